// The headless receiver as a real process, driven by the library's
// requesting side playing the phone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Phone.h"
#include "platform/Dispatcher.h"
#include "platform/Socket.h"
#include "support/Netns.h"
#include "tether/Startup.h"

// Passed to posix_spawn below, so the receiver inherits the test process's environment unchanged.
extern char** environ;

namespace receiver {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::pair<std::string, std::int32_t>>;

// pointhop-receiverd running as a child process; its output is collected
// line by line on a worker. Killed and reaped when the object goes.
class ReceiverProcess {
 public:
  // Both pipes are close-on-exec so the child does not keep stray copies. The file actions' dup2
  // onto standard output and standard error gives the child its own descriptors without that flag.
  explicit ReceiverProcess(const std::vector<std::string>& AArgs) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The write ends close when the constructor returns, even on a throw. Once the child has
    // exited, no writer is left, so the reader sees end of file.
    platform::UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // The simulated presentation unless a test names another: these tests
    // must never start an office.
    std::vector<std::string> args = {POINTHOP_RECEIVERD_PATH, "--presentation", "simulated:10"};
    // Test arguments follow the default, so a test's own --presentation comes later. The first
    // test relies on the later one taking effect, since it expects SCount=4.
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> argv;
    // The pointers point into args, which outlives the posix_spawn call because both live until
    // the constructor ends.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure as its return value rather than through errno, hence
    // strerror(spawned) below.
    const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(std::string("cannot start the receiver: ") + std::strerror(spawned));
    // The read ends move into the reader's callable, so the constructor's locals close only the
    // write ends.
    FReader = platform::Worker([this, o = std::make_shared<platform::UniqueFd>(std::move(out_read)),
                                e = std::make_shared<platform::UniqueFd>(std::move(err_read))] { Read(*o, *e); });
  }

  // FPid is -1 once Wait or Signal has reaped the child, so a finished child is neither killed nor
  // waited for twice. A Wait that timed out leaves FPid set, and the child is killed here.
  ~ReceiverProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      Reap();
    }
  }

  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  // The first line of standard output that matches APattern, waiting for it.
  std::optional<std::smatch> WaitForLine(const std::regex& APattern) {
    // Every wake rescans all lines from the start. It therefore returns the earliest match ever
    // printed, even one an earlier call already matched, and gives nullopt once the pipes close
    // with no match.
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
        support::PhoneWait);
    return found;
  }

  // Waits until ACount lines of standard output match APattern.
  bool WaitForLines(const std::regex& APattern, std::size_t ACount) {
    // Counts across the whole history, so asking for 2 "state: listening" lines means the receiver
    // has started listening a second time.
    return platform::wait_until(
        [&] {
          std::lock_guard lock(FLock);
          const auto matching = std::count_if(FOut.begin(), FOut.end(),
                                              [&](const std::string& line) { return std::regex_search(line, APattern); });
          return static_cast<std::size_t>(matching) >= ACount;
        },
        support::PhoneWait);
  }

  // Compares whole lines exactly, without their newline, and does not wait.
  bool HasLine(const std::string& ALine) {
    std::lock_guard lock(FLock);
    return std::find(FOut.begin(), FOut.end(), ALine) != FOut.end();
  }

  // Waits for the process to end; its exit status, or -1 when it did not
  // end in time or was killed by a signal.
  int Wait() {
    // Waits for both pipes to close, not for the exit itself; Reap then collects the status.
    if (!platform::wait_until(
            [&] {
              std::lock_guard lock(FLock);
              return FClosed;
            },
            support::PhoneWait))
      return -1;
    return Reap();
  }

  // The tests expect status 0 after SIGTERM or SIGINT, that is, an orderly exit rather than death
  // by the signal.
  int Signal(int ASignal) {
    ::kill(FPid, ASignal);
    return Wait();
  }

  // Standard output comes first, then all of standard error, so the order between the two streams
  // is lost.
  std::string Output() {
    std::lock_guard lock(FLock);
    std::string all;
    for (const auto& line : FOut) all += line + "\n";
    return all + FErr;
  }

  std::string Errors() {
    std::lock_guard lock(FLock);
    return FErr;
  }

 private:
  // Runs on the reader worker until both streams reach end of file or poll fails with something
  // other than EINTR.
  void Read(const platform::UniqueFd& AOut, const platform::UniqueFd& AErr) {
    std::string partial;
    std::array<pollfd, 2> fds = {{{AOut.get(), POLLIN, 0}, {AErr.get(), POLLIN, 0}}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // A hang-up also sets revents. The read then returns 0 and the descriptor is set to -1,
        // which poll ignores from then on.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          fds[i].fd = -1;
          continue;
        }
        std::lock_guard lock(FLock);
        // Standard error is kept as raw text, while standard output is split into lines.
        if (i == 1) {
          FErr.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        // partial carries an unfinished line across reads. For example, reading "state: lis" then
        // "tening\nco" adds "state: listening" and leaves "co".
        partial.append(buffer, static_cast<std::size_t>(n));
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          FOut.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
      }
      // Wakes every wait_until so its predicate is checked against the new output.
      platform::notify_waiters();
    }
    {
      std::lock_guard lock(FLock);
      // Set only after both streams have closed.
      FClosed = true;
    }
    platform::notify_waiters();
  }

  // Joining the reader after waitpid means every line the child wrote is in FOut before the status
  // is returned.
  int Reap() {
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    FReader.join();
    // Death by a signal, including the destructor's SIGKILL, maps to -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // -1 means there is no child left to kill or reap.
  pid_t FPid = -1;
  std::mutex FLock;  // guards the three below
  std::vector<std::string> FOut;
  std::string FErr;
  bool FClosed = false;
  platform::Worker FReader;
};

// Group 1 is the quoted name and group 2 the manager identifier with its braces, drawn only from
// uppercase hex digits and dashes.
const std::regex Serving(R"re(serving "([^"]*)".* manager (\{[0-9A-F-]+\}))re");

class ReceiverdTest : public support::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // NetnsTest::SetUp failed fatally, so the test body will not run and nothing more is set up.
    if (HasFatalFailure()) return;
    FRegistrations = std::make_unique<tether::TTetheringRegistrations>();
  }

  void TearDown() override {
    if (!FPasswordFile.empty()) std::filesystem::remove(FPasswordFile);
  }

  std::string PasswordFile(const std::string& AContent) {
    // The name depends only on the process id, so a second call within one test rewrites the same
    // file.
    FPasswordFile = std::filesystem::temp_directory_path() / ("pointhop-password-" + std::to_string(::getpid()));
    // Binary mode writes the content byte for byte, including the trailing newline the password
    // test depends on.
    std::ofstream(FPasswordFile, std::ios::binary) << AContent;
    return FPasswordFile.string();
  }

  // The identifier the receiver announced once it listens.
  static std::string IdentifierOf(ReceiverProcess& AProcess) {
    auto serving = AProcess.WaitForLine(Serving);
    if (!serving) {
      ADD_FAILURE() << "the receiver never said it was serving:\n" << AProcess.Output();
      return {};
    }
    // Group 2, braces included, which is what the phone compares against ManagerIdentifier.
    return (*serving)[2];
  }

  std::unique_ptr<tether::TTetheringRegistrations> FRegistrations;
  std::filesystem::path FPasswordFile;
};

TEST_F(ReceiverdTest, PhoneRunsTheShowAndFollowsTheSlideIndex) {
  ReceiverProcess receiverd({"--name", "Quarterly review", "--presentation", "simulated:4"});
  const auto id = IdentifierOf(receiverd);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(receiverd.WaitForLine(std::regex("^state: listening")));

  support::Phone phone;
  auto profile = phone.ConnectTo(id, "Quarterly review");
  ASSERT_TRUE(profile) << receiverd.Output();
  ASSERT_TRUE(receiverd.WaitForLine(std::regex("^state: paired")));
  ASSERT_TRUE(phone.Subscribe(*profile, "SNumber"));

  ASSERT_TRUE(phone.Run(*profile, "actStartP"));
  ASSERT_TRUE(phone.Run(*profile, "actNextS"));
  // The simulated show has 4 slides: start gives 1, next gives 2, last gives 4, and next past the
  // end gives 4 again. That makes four updates in all.
  EXPECT_EQ(phone.WaitForUpdates(2), (Values{{"SNumber", 1}, {"SNumber", 2}}));
  // The last slide, then one past it: the show stays there and says so.
  ASSERT_TRUE(phone.Run(*profile, "actLastS"));
  ASSERT_TRUE(phone.Run(*profile, "actNextS"));
  EXPECT_EQ(phone.WaitForUpdates(4), (Values{{"SNumber", 1}, {"SNumber", 2}, {"SNumber", 4}, {"SNumber", 4}}));

  EXPECT_TRUE(receiverd.HasLine("command actStartP: SCount=4 SNumber=1")) << receiverd.Output();
  EXPECT_TRUE(receiverd.HasLine("command actNextS: SNumber=2")) << receiverd.Output();

  EXPECT_EQ(receiverd.Signal(SIGTERM), 0) << receiverd.Output();
  EXPECT_TRUE(receiverd.HasLine("pointhop-receiverd: SIGTERM received, stopping"));
}

TEST_F(ReceiverdTest, PasswordFromAFileDecidesWhoPairs) {
  ReceiverProcess receiverd({"--password-file", PasswordFile("open sesame\n")});
  const auto id = IdentifierOf(receiverd);
  ASSERT_FALSE(id.empty());

  // Same as the file's bytes, newline included, yet refused. The next phone, with the newline
  // dropped, pairs.
  support::Phone stranger("open sesame\n");
  auto found = stranger.Discover(id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(stranger.Pair(*found));

  support::Phone phone("open sesame");
  auto profile = phone.ConnectTo(id, "MyPresentation");
  ASSERT_TRUE(profile) << receiverd.Output();
  ASSERT_TRUE(phone.Subscribe(*profile, "SNumber"));
  ASSERT_TRUE(phone.Run(*profile, "actStartP"));
  EXPECT_EQ(phone.WaitForUpdates(1), (Values{{"SNumber", 1}}));

  EXPECT_EQ(receiverd.Signal(SIGINT), 0) << receiverd.Output();
}

TEST_F(ReceiverdTest, ServesTheNextPhoneAfterOneShutsDown) {
  ReceiverProcess receiverd({});
  const auto id = IdentifierOf(receiverd);
  ASSERT_FALSE(id.empty());
  {
    support::Phone first;
    ASSERT_TRUE(first.ConnectTo(id, "MyPresentation")) << receiverd.Output();
    ASSERT_TRUE(receiverd.WaitForLine(std::regex("^state: paired")));
  }
  // The first phone's destructor ran at the end of the block above, which is what stops the
  // session.
  ASSERT_TRUE(receiverd.WaitForLine(std::regex(R"(^state: stopped \(button "Sart RC")"))) << receiverd.Output();
  // Listening again, for the next phone: under load its manager may well get
  // the port the receiver had before, and the receiver a new one.
  ASSERT_TRUE(receiverd.WaitForLines(std::regex("^state: listening"), 2)) << receiverd.Output();
  support::Phone second;
  const auto profile = second.ConnectTo(id, "MyPresentation");
  ASSERT_TRUE(profile) << receiverd.Output();
  ASSERT_TRUE(second.Subscribe(*profile, "SNumber"));
  ASSERT_TRUE(second.Run(*profile, "actStartP"));
  EXPECT_EQ(second.WaitForUpdates(1), (Values{{"SNumber", 1}}));

  EXPECT_EQ(receiverd.Signal(SIGTERM), 0) << receiverd.Output();
}

// Refused before any socket is opened; still inside the namespace, in case
// a fault let the receiver start.
TEST_F(ReceiverdTest, BadOptionsAndUnreadablePasswordFileExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each case must make the receiver exit with status 2 and print the given text on standard
  // error.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown argument"},
      {{"--name"}, "needs a value"},
      {{"--name", ""}, "must not be empty"},
      {{"--password", "secret"}, "never from the command line"},
      {{"--presentation", "slides.pptx"}, "expected simulated:N"},
      {{"--presentation", "simulated:-1"}, "slide count"},
      {{"--presentation=simulated:ten"}, "slide count"},
      {{"--password-file", "/nonexistent/pointhop-password"}, "cannot read the password file"},
  };
  for (const Case& c : cases) {
    ReceiverProcess receiverd(c.args);
    // The first argument names the failing case.
    EXPECT_EQ(receiverd.Wait(), 2) << c.args.front();
    EXPECT_NE(receiverd.Errors().find(c.message), std::string::npos) << receiverd.Errors();
  }
}

TEST_F(ReceiverdTest, HelpDocumentsTheOptions) {
  ReceiverProcess receiverd({"--help"});
  EXPECT_EQ(receiverd.Wait(), 0);
  // Output includes standard error, so the options are found whichever stream the help went to.
  const auto help = receiverd.Output();
  for (const char* option : {"--name NAME", "--password-file PATH", "--presentation simulated:N", "SIGTERM"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace receiver
