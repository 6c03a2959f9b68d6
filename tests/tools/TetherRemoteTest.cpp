// The interactive remote on a pseudo-terminal, against the headless
// receiver: keys move the slides, the slide line follows, and the terminal
// gets its mode back however the remote ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/Netns.h"
#include "tools/Process.h"

namespace {

using namespace std::chrono_literals;

// `tether remote` with a pseudo-terminal as its standard input and output.
class RemoteOnTerminal {
 public:
  // argv points into the strings of AArgs, which are still alive in the child when execv copies
  // them.
  explicit RemoteOnTerminal(std::vector<std::string> AArgs) {
    // execv takes the program path both as the file to run and as argv[0].
    AArgs.insert(AArgs.begin(), {TETHER_PATH, "remote"});
    std::vector<char*> argv;
    for (auto& arg : AArgs) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child gets a new pseudo-terminal as its controlling terminal and as standard input,
    // output and error; the parent keeps the master side in FMaster.
    FPid = ::forkpty(&FMaster, nullptr, nullptr, nullptr);
    // The child leaves with _exit and status 127 when execv fails, so it never returns into the
    // test holding a copy of the test's state.
    if (FPid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (FPid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  }

  // A remote that is still running is killed and reaped; Wait sets FPid to -1 once it has reaped
  // the child, so nothing is signalled twice.
  ~RemoteOnTerminal() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FMaster);
  }

  // A copy would kill the same process and close the same descriptor twice.
  RemoteOnTerminal(const RemoteOnTerminal&) = delete;
  RemoteOnTerminal& operator=(const RemoteOnTerminal&) = delete;

  // Reads the screen output until its tail matches APattern.
  bool WaitFor(const std::regex& APattern) {
    // Each pass reads at most one chunk, polling for up to 100 ms, until the current line matches
    // or ProcessWait has passed.
    const auto deadline = std::chrono::steady_clock::now() + support::ProcessWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::regex_search(Tail(), APattern)) return true;
      // ReadSome fails once the output has ended, and what was read is checked one last time.
      if (!ReadSome()) return std::regex_search(Tail(), APattern);
    }
    return false;
  }

  // ASSERT_EQ in a void member: a short write fails the test and returns from Type.
  void Type(const std::string& AKeys) { ASSERT_EQ(::write(FMaster, AKeys.data(), AKeys.size()), static_cast<ssize_t>(AKeys.size())); }

  // The exit status once the remote has ended; -1 when it did not in time
  // or a signal killed it.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + support::ProcessWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps the loop polling, and reading the terminal in the meantime keeps the remote
      // from blocking on a full terminal buffer before it can exit.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ReadSome();
    }
    return -1;
  }

  void Signal(int ASignal) { ::kill(FPid, ASignal); }

  // The terminal's line mode: what a shell finds after the remote.
  bool CookedWithEcho() const {
    termios mode{};
    if (::tcgetattr(FMaster, &mode) != 0) return false;
    // A shell needs line editing, echo and the signal keys back, so all three flags must be set.
    return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_lflag & ISIG);
  }

  bool Raw() const {
    termios mode{};
    // Raw requires only line mode and echo to be off; the signal keys are not checked.
    return ::tcgetattr(FMaster, &mode) == 0 && !(mode.c_lflag & ICANON) && !(mode.c_lflag & ECHO);
  }

  const std::string& Screen() const { return FScreen; }

 private:
  // The text after the last line start or carriage return: what the slide line shows now.
  std::string Tail() const {
    // Searching from the last character, the cut keeps the "\r" or "\n" itself: "Slide 2 /
    // 4\rSlide 3 / 4" gives "\rSlide 3 / 4", so an earlier slide line no longer matches.
    const auto cut = FScreen.find_last_of("\r\n", FScreen.size() > 0 ? FScreen.size() - 1 : 0);
    return cut == std::string::npos ? FScreen : FScreen.substr(cut);
  }

  bool ReadSome() {
    pollfd fd{FMaster, POLLIN, 0};
    // A poll that finds nothing to read, or fails, still returns true, so the caller keeps waiting
    // until its deadline.
    if (::poll(&fd, 1, 100) <= 0) return true;
    char buffer[512];
    const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
    // Zero or an error means the terminal has no more output, as happens after the remote has
    // closed it.
    if (n <= 0) return false;
    FScreen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int FMaster = -1;
  pid_t FPid = -1;
  std::string FScreen;
};

class TetherRemoteTest : public support::NetnsTest {
 protected:
  std::string StartReceiver() {
    FReceiver = std::make_unique<support::ChildProcess>(
        POINTHOP_RECEIVERD_PATH, std::vector<std::string>{"--name", "Talk", "--presentation", "simulated:4"});
    // This pattern has only one group: the manager identifier.
    const auto serving = FReceiver->WaitForLine(std::regex(R"re(serving .* manager (\{[0-9A-F-]+\}))re"));
    if (!serving || !FReceiver->WaitForLine(std::regex("^state: listening"))) return {};
    return (*serving)[1];
  }

  std::unique_ptr<support::ChildProcess> FReceiver;
};

TEST_F(TetherRemoteTest, KeysMoveTheSlidesAndTheLineFollows) {
  const auto id = StartReceiver();
  ASSERT_FALSE(id.empty());
  RemoteOnTerminal remote({"--manager", id, "--to", "Talk", "--timeout", "800"});
  // The remote shows its slide line before the show starts and has put the terminal in raw mode.
  ASSERT_TRUE(remote.WaitFor(std::regex("Slide - / 0"))) << remote.Screen();
  EXPECT_TRUE(remote.Raw());

  struct Step {
    const char* keys;
    const char* line;
  };
  // Starting from slide 1 after "s": right arrow gives 2, space 3, left arrow 2, End 4, Home 1,
  // and Page Down 2.
  const Step steps[] = {
      {"s", "Slide 1 / 4"},      {"\x1b[C", "Slide 2 / 4"}, {" ", "Slide 3 / 4"},  {"\x1b[D", "Slide 2 / 4"},
      {"\x1b[F", "Slide 4 / 4"}, {"\x1b[H", "Slide 1 / 4"}, {"\x1b[6~", "Slide 2 / 4"},
  };
  for (const Step& step : steps) {
    remote.Type(step.keys);
    ASSERT_TRUE(remote.WaitFor(std::regex(step.line))) << testing::PrintToString(step.keys) << "\n" << remote.Screen();
  }
  // q runs actExitP and ends the remote with status 0, leaving the terminal cooked.
  remote.Type("q");
  EXPECT_EQ(remote.Wait(), 0) << remote.Screen();
  EXPECT_TRUE(remote.CookedWithEcho());
  EXPECT_TRUE(FReceiver->WaitForLine(std::regex("^command actExitP:"))) << FReceiver->Output();
}

TEST_F(TetherRemoteTest, ASignalLeavesTheTerminalAsItWas) {
  const auto id = StartReceiver();
  ASSERT_FALSE(id.empty());
  RemoteOnTerminal remote({"--manager", id, "--timeout", "800"});
  // Any slide index will do; only the presence of the slide line matters before the signal.
  ASSERT_TRUE(remote.WaitFor(std::regex("Slide . / "))) << remote.Screen();
  ASSERT_TRUE(remote.Raw());
  remote.Signal(SIGTERM);
  // Ending on SIGTERM is still a normal exit with status 0, and the terminal mode is restored.
  EXPECT_EQ(remote.Wait(), 0) << remote.Screen();
  EXPECT_TRUE(remote.CookedWithEcho());
}

}  // namespace
