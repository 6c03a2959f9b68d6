#pragma once
// A program of this project run as a child process, its standard output
// collected line by line and its standard error as text on a worker. Its
// standard input is /dev/null, so a program that would ask on the terminal
// finds none. Killed and reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Socket.h"

extern char** environ;

namespace support {

using namespace std::chrono_literals;

// Generous: it bounds waits on a loaded machine, it does not measure them.
inline constexpr std::chrono::milliseconds ProcessWait = 30s;

class ChildProcess {
 public:
  ChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    platform::UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    std::vector<std::string> args = {AProgram};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + AProgram + ": " + std::strerror(spawned));
    FReader = platform::Worker([this, o = std::make_shared<platform::UniqueFd>(std::move(out_read)),
                                e = std::make_shared<platform::UniqueFd>(std::move(err_read))] { Read(*o, *e); });
  }

  ~ChildProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      Reap();
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line of standard output that matches APattern, waiting for it.
  std::optional<std::smatch> WaitForLine(const std::regex& APattern) {
    std::optional<std::smatch> found;
    platform::wait_until(
        [&] {
          std::lock_guard lock(FLock);
          for (const auto& line : FOut) {
            std::smatch match;
            if (std::regex_search(line, match, APattern)) {
              found = match;
              return true;
            }
          }
          return FClosed;
        },
        ProcessWait);
    return found;
  }

  // Waits until ACount lines of standard output match APattern.
  bool WaitForLines(const std::regex& APattern, std::size_t ACount) {
    return platform::wait_until(
        [&] {
          std::lock_guard lock(FLock);
          const auto matching = std::count_if(FOut.begin(), FOut.end(),
                                              [&](const std::string& line) { return std::regex_search(line, APattern); });
          return static_cast<std::size_t>(matching) >= ACount;
        },
        ProcessWait);
  }

  // Waits for the process to end; its exit status, or -1 when it did not
  // end in time or was killed by a signal.
  int Wait() {
    if (!platform::wait_until(
            [&] {
              std::lock_guard lock(FLock);
              return FClosed;
            },
            ProcessWait))
      return -1;
    return Reap();
  }

  int Signal(int ASignal) {
    ::kill(FPid, ASignal);
    return Wait();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(FLock);
    return FOut;
  }

  std::string Output() {
    std::lock_guard lock(FLock);
    std::string all;
    for (const auto& line : FOut) all += line + "\n";
    return all;
  }

  std::string Errors() {
    std::lock_guard lock(FLock);
    return FErr;
  }

 private:
  void Read(const platform::UniqueFd& AOut, const platform::UniqueFd& AErr) {
    std::string partial;
    std::array<pollfd, 2> fds = {{{AOut.get(), POLLIN, 0}, {AErr.get(), POLLIN, 0}}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          fds[i].fd = -1;
          continue;
        }
        std::lock_guard lock(FLock);
        if (i == 1) {
          FErr.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        partial.append(buffer, static_cast<std::size_t>(n));
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          FOut.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
      }
      platform::notify_waiters();
    }
    {
      std::lock_guard lock(FLock);
      if (!partial.empty()) FOut.push_back(partial);
      FClosed = true;
    }
    platform::notify_waiters();
  }

  int Reap() {
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    FReader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t FPid = -1;
  std::mutex FLock;  // guards the three below
  std::vector<std::string> FOut;
  std::string FErr;
  bool FClosed = false;
  platform::Worker FReader;
};

// A run to the end: exit status (-1 when it hung or was killed), output, errors.
struct Finished {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline Finished run_to_end(const std::string& AProgram, const std::vector<std::string>& AArgs) {
  ChildProcess process(AProgram, AArgs);
  Finished result;
  result.Status = process.Wait();
  result.Out = process.Output();
  result.Err = process.Errors();
  return result;
}

}  // namespace support
