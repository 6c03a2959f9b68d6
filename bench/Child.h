#pragma once
// A program the benchmark runs as a process of its own: commands go to its
// standard input, its standard output is collected line by line on a
// worker, and what it costs is read from /proc. Waits run the main thread's
// hand-offs, so the harness may host tethering objects meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Socket.h"

extern char** environ;

namespace bench {

// What a process has cost so far, summed over its live threads.
struct ProcessCost {
  std::uint64_t CpuNs = 0;       // time on a CPU, to the nanosecond
  std::uint64_t Switches = 0;    // voluntary and involuntary context switches
  std::size_t Threads = 0;
  // Time on a CPU to the clock tick, threads that have ended included.
  std::uint64_t CpuAllThreadsNs = 0;
};

inline std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of a "Name:   value" line of a /proc status file; 0 when absent.
inline std::uint64_t StatusField(const std::string& AStatus, const std::string& AName) {
  const auto at = AStatus.find("\n" + AName + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(AStatus.substr(at + AName.size() + 2));
}

inline std::uint64_t ResidentBytes(pid_t APid) {
  return StatusField(ReadFile("/proc/" + std::to_string(APid) + "/status"), "VmRSS") * 1024;
}

// User and system time of the whole process from /proc/PID/stat.
inline std::uint64_t CpuOfAllThreadsNs(pid_t APid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(APid) + "/stat");
  // The fields after the command name, which may hold spaces, in parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * (1000000000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

inline ProcessCost CostOf(pid_t APid) {
  ProcessCost cost;
  cost.CpuAllThreadsNs = CpuOfAllThreadsNs(APid);
  const std::string tasks = "/proc/" + std::to_string(APid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) throw std::runtime_error("cannot read " + tasks + ": " + std::strerror(errno));
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    const std::string schedstat = ReadFile(task + "/schedstat");
    if (schedstat.empty()) continue;  // the thread has just ended
    cost.CpuNs += std::stoull(schedstat);
    const std::string status = ReadFile(task + "/status");
    cost.Switches += StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
    ++cost.Threads;
  }
  return cost;
}

class Child {
 public:
  static constexpr std::chrono::milliseconds DefaultWait{20000};

  // With AOutputFile, standard output goes to that file, which is read only
  // while the harness waits for a line: a program that prints a line per
  // request then wakes no reader in the harness while it is measured.
  explicit Child(const std::vector<std::string>& AArgs, std::string AOutputFile = {})
      : FName(AArgs.at(0)), FOutputFile(std::move(AOutputFile)) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe for " + FName + ": " + std::strerror(errno));
    platform::UniqueFd in_read(input[0]), out_write(output[1]);
    FInput.reset(input[1]);
    auto out_read = std::make_shared<platform::UniqueFd>(output[0]);
    if (!FOutputFile.empty()) {
      out_write.reset(::open(FOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!out_write) throw std::runtime_error("cannot write " + FOutputFile + ": " + std::strerror(errno));
      out_read->reset();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    std::vector<std::string> args = AArgs;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + FName + ": " + std::strerror(spawned));
    if (FOutputFile.empty()) FReader = platform::Worker([this, out_read] { Read(out_read->get()); });
  }

  ~Child() {
    try {
      Stop(SIGKILL);
    } catch (const std::exception&) {
      // Reaping only; the process is gone either way.
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return FPid; }

  void Send(const std::string& ALine) {
    const std::string line = ALine + "\n";
    if (::write(FInput.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot send \"" + ALine + "\" to " + FName);
  }

  // Takes the first line not taken yet that starts with APrefix, waiting for
  // it; an "error" line or the end of the output fails.
  std::string Expect(const std::string& APrefix, std::chrono::milliseconds AWait = DefaultWait) {
    std::optional<std::string> found;
    std::optional<std::string> failure;
    const auto deadline = Clock::now() + AWait;
    const auto look = [&] {
      ReadOutputFile();
      std::lock_guard lock(FLock);
      for (auto line = FLines.begin(); line != FLines.end(); ++line) {
        if (line->starts_with(APrefix)) {
          found = std::move(*line);
          FLines.erase(line);
          return true;
        }
        if (line->starts_with("error ")) {
          failure = *line;
          return true;
        }
      }
      if (FClosed) failure = "the process ended";
      return FClosed;
    };
    if (FOutputFile.empty()) {
      platform::wait_until(look, AWait);
    } else {
      // Nothing wakes a wait on a file: look again every few milliseconds.
      while (!look() && Clock::now() < deadline) platform::wait_until([] { return false; }, FilePollInterval);
    }
    if (found) return *found;
    throw std::runtime_error(FName + ": waiting for \"" + APrefix + "\": " + failure.value_or("timed out"));
  }

  // Drops every line collected so far.
  void Forget() {
    std::lock_guard lock(FLock);
    FLines.clear();
  }

  // Closes standard input, which ends the bench's own programs, or sends
  // ASignal; waits for the end, then kills what is left.
  void Stop(int ASignal = 0) {
    if (FPid <= 0) return;
    if (ASignal != 0)
      ::kill(FPid, ASignal);
    else
      FInput.reset();
    const auto ended = platform::wait_until(
        [&] {
          if (!FOutputFile.empty()) {
            int status = 0;
            return ::waitpid(FPid, &status, WNOHANG) == FPid;
          }
          std::lock_guard lock(FLock);
          return FClosed;
        },
        std::chrono::seconds(5));
    if (!ended) ::kill(FPid, SIGKILL);
    int status = 0;
    while ((!ended || FOutputFile.empty()) && ::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    FInput.reset();
    FReader.join();
  }

 private:
  void Read(int AFd) {
    std::string partial;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(AFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(FLock);
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          FLines.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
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

  // Appends the complete lines that the output file has gained.
  void ReadOutputFile() {
    if (FOutputFile.empty()) return;
    const std::string text = ReadFile(FOutputFile);
    std::lock_guard lock(FLock);
    for (auto end = text.find('\n', FFileOffset); end != std::string::npos; end = text.find('\n', FFileOffset)) {
      FLines.push_back(text.substr(FFileOffset, end - FFileOffset));
      FFileOffset = end + 1;
    }
  }

  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FilePollInterval{5};

  std::string FName;
  std::string FOutputFile;
  std::size_t FFileOffset = 0;  // guarded by FLock
  pid_t FPid = -1;
  platform::UniqueFd FInput;
  std::mutex FLock;  // guards FLines and FClosed
  std::deque<std::string> FLines;
  bool FClosed = false;
  platform::Worker FReader;
};

}  // namespace bench
