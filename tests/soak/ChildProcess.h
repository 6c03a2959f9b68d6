#pragma once
// A program of this project running as a child process: the headless
// receiver or a phone. Its standard output is collected line by line on a
// worker, so that a test can wait for a line, look at /proc while it runs, or
// kill it in the middle of a request. Killed and reaped when the object goes.

#include <dirent.h>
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
#include <fstream>
#include <functional>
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

namespace soak {

class ChildProcess {
 public:
  ChildProcess(const std::string& APath, const std::vector<std::string>& AArgs) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    platform::UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    platform::UniqueFd err_read(err[0]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    std::vector<std::string> args = {APath};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + APath + ": " + std::strerror(spawned));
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

  pid_t Pid() const { return FPid; }

  // Called on the reader's thread with each line of standard output, before
  // the line is stored; a test uses it to kill a phone mid-request.
  void OnLine(std::function<void(const std::string&)> AHandler) {
    std::lock_guard lock(FLock);
    FOnLine = std::move(AHandler);
  }

  std::optional<std::smatch> WaitForLine(const std::regex& APattern, std::chrono::milliseconds ATimeout) {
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
        ATimeout);
    return found;
  }

  std::size_t CountLines(const std::regex& APattern) {
    std::lock_guard lock(FLock);
    return static_cast<std::size_t>(std::count_if(
        FOut.begin(), FOut.end(), [&](const std::string& line) { return std::regex_search(line, APattern); }));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(FLock);
    return FOut;
  }

  std::string Output() {
    std::lock_guard lock(FLock);
    std::string all;
    for (const auto& line : FOut) all += line + "\n";
    return all + FErr;
  }

  // True once the child closed its output, which it does when it ends.
  bool Closed() {
    std::lock_guard lock(FLock);
    return FClosed;
  }

  void Kill(int ASignal = SIGKILL) {
    if (FPid > 0) ::kill(FPid, ASignal);
  }

  // Waits for the child to end; its exit status, or -1 when it did not end
  // in time or was ended by a signal.
  int Wait(std::chrono::milliseconds ATimeout) {
    if (FPid <= 0) return FStatus;
    if (!platform::wait_until([&] { return Closed(); }, ATimeout)) return -1;
    return Reap();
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
        if (i == 1) {
          std::lock_guard lock(FLock);
          FErr.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        partial.append(buffer, static_cast<std::size_t>(n));
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          const std::string line = partial.substr(0, end);
          partial.erase(0, end + 1);
          std::function<void(const std::string&)> handler;
          {
            std::lock_guard lock(FLock);
            handler = FOnLine;
          }
          if (handler) handler(line);
          std::lock_guard lock(FLock);
          FOut.push_back(line);
        }
      }
      platform::notify_waiters();
    }
    {
      std::lock_guard lock(FLock);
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
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FStatus;
  }

  pid_t FPid = -1;
  int FStatus = -1;
  std::mutex FLock;  // guards the fields below
  std::function<void(const std::string&)> FOnLine;
  std::vector<std::string> FOut;
  std::string FErr;
  bool FClosed = false;
  platform::Worker FReader;
};

// What /proc says of a running process.
struct ProcessUsage {
  long Threads = 0;
  long Descriptors = 0;
  long RssKiB = 0;
};

inline ProcessUsage UsageOf(pid_t APid) {
  ProcessUsage usage;
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) usage.Threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) usage.RssKiB = std::stol(line.substr(6));
  }
  const std::string fds = "/proc/" + std::to_string(APid) + "/fd";
  if (auto* dir = ::opendir(fds.c_str())) {
    while (auto* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++usage.Descriptors;
    ::closedir(dir);
  }
  return usage;
}

}  // namespace soak
