// `tether` as a user runs it, against the headless receiver as a real
// process. Each test has a network namespace of its own (see
// tests/CMakeLists.txt), so the receivers found are the test's own.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/Netns.h"
#include "tools/Process.h"

namespace {

using support::ChildProcess;
using support::Finished;
using support::run_to_end;

// Matches the receiver's startup line: group 1 is the quoted profile name, group 2 the braced
// manager identifier.
const std::regex Serving(R"re(serving "([^"]*)".* manager (\{[0-9A-F-]+\}))re");
// Short, so that a test that finds nothing ends soon; discovery on
// loopback answers within milliseconds.
const std::string Timeout = "800";

// Each test starts the receiver as a child process and runs the tether program against it; the
// files File writes are removed after the test.
class TetherProgramTest : public support::NetnsTest {
 protected:
  void TearDown() override {
    // Removes every file File wrote, whether the test passed or failed.
    for (const auto& file : FFiles) std::filesystem::remove(file);
  }

  // Starts the receiver and returns its manager identifier once it listens.
  // The simulated presentation of 4 slides unless AArgs names another.
  std::string StartReceiver(std::vector<std::string> AArgs) {
    // The default presentation is added only when the caller chose none, so tests that pass
    // --presentation keep their own.
    if (std::find(AArgs.begin(), AArgs.end(), "--presentation") == AArgs.end())
      AArgs.insert(AArgs.end(), {"--presentation", "simulated:4"});
    FReceiver = std::make_unique<ChildProcess>(POINTHOP_RECEIVERD_PATH, AArgs);
    const auto serving = FReceiver->WaitForLine(Serving);
    // Both the serving line and the listening state must appear; on failure the receiver's output
    // goes into the test log, and the empty identifier returned makes the caller's ASSERT stop the
    // test.
    if (!serving || !FReceiver->WaitForLine(std::regex("^state: listening"))) {
      ADD_FAILURE() << "the receiver did not start:\n" << FReceiver->Output() << FReceiver->Errors();
      return {};
    }
    // Group 2 of Serving: the manager identifier.
    return (*serving)[2];
  }

  std::string File(const std::string& AContent) {
    // The process id and the number of files made so far keep the names apart, both within one
    // test and between tests that run at the same time.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tether-test-" + std::to_string(::getpid()) + "-" + std::to_string(FFiles.size()));
    // Binary mode writes the content byte for byte, so a trailing "\n" reaches the file exactly as
    // given.
    std::ofstream(path, std::ios::binary) << AContent;
    FFiles.push_back(path);
    return path.string();
  }

  // Every run gets the short timeout, appended after the caller's arguments.
  static Finished Tether(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.end(), {"--timeout", Timeout});
    return run_to_end(TETHER_PATH, AArgs);
  }

  std::unique_ptr<ChildProcess> FReceiver;
  std::vector<std::filesystem::path> FFiles;
};

TEST_F(TetherProgramTest, DiscoverListsTheReceiverOneALine) {
  const auto id = StartReceiver({});
  ASSERT_FALSE(id.empty());

  const auto text = Tether({"discover"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  // Identifier, name, text, connection.
  EXPECT_TRUE(std::regex_match(text.Out, std::regex(R"(\{[0-9A-F-]+\}\t[^\t]+\tMyPresentation\t127\.0\.0\.1\$20[2-4][0-9]\n)")))
      << text.Out;
  // The first field is the identifier the receiver printed, so the line belongs to this test's
  // receiver.
  EXPECT_TRUE(text.Out.starts_with(id + "\t")) << text.Out;

  const auto json = Tether({"discover", "--json"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const auto list = nlohmann::json::parse(json.Out);
  // Exactly one receiver is listed: the one this test started.
  ASSERT_EQ(list.size(), 1u) << json.Out;
  EXPECT_EQ(list[0]["identifier"], id);
  EXPECT_EQ(list[0]["text"], "MyPresentation");
}

TEST_F(TetherProgramTest, ProfilesOfTheReceiverNamedByItsProfileText) {
  ASSERT_FALSE(StartReceiver({"--name", "Quarterly review"}).empty());

  const auto result = Tether({"profiles", "--to", "Quarterly review"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  // The whole output must be the one profile line, ending in the profile server's TCP connection
  // on loopback.
  EXPECT_TRUE(std::regex_search(result.Out, std::regex("^\\{[0-9A-F-]+\\}\tQuarterly review\tQuorvik\tAPPLICATION\t"
                                                       "TCP,Network,127\\.0\\.0\\.1\\$[0-9]+\n$")))
      << result.Out;
}

TEST_F(TetherProgramTest, RunsAnActionOnTheReceiver) {
  const auto id = StartReceiver({"--presentation", "simulated:4"});
  ASSERT_FALSE(id.empty());

  const auto result = Tether({"run", "actStartP", "--manager", id});
  EXPECT_EQ(result.Status, 0) << result.Err;
  // On the 4 simulated slides, starting the show publishes a count of 4 and slide 1, and the
  // receiver prints both on its command line.
  EXPECT_TRUE(FReceiver->WaitForLine(std::regex("^command actStartP: SCount=4 SNumber=1$")))
      << FReceiver->Output();
}

TEST_F(TetherProgramTest, ListsTheSharedActionsAndResources) {
  const auto id = StartReceiver({});
  ASSERT_FALSE(id.empty());

  const auto actions = Tether({"actions", "--manager", id, "--json"});
  ASSERT_EQ(actions.Status, 0) << actions.Err;
  std::vector<std::string> names;
  for (const auto& action : nlohmann::json::parse(actions.Out)) names.push_back(action["name"]);
  // The listed names, and their order, must match the receiver's actions.
  EXPECT_EQ(names, (std::vector<std::string>{"actStartP", "actNextS", "actPrevS", "actLastS", "actFirstS", "actExitP"}));
}

TEST_F(TetherProgramTest, WatchPrintsTheSlideIndexAsItChanges) {
  const auto id = StartReceiver({"--presentation", "simulated:4"});
  ASSERT_FALSE(id.empty());

  ChildProcess watch(TETHER_PATH, {"watch", "SNumber", "--manager", id, "--timeout", Timeout});
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
  // The value as it is: the watch has subscribed.
  ASSERT_TRUE(watch.WaitForLine(std::regex(R"(^\S+ SNumber 0$)"))) << watch.Output() << watch.Errors();

  const auto run = Tether({"run", "actStartP", "--manager", id});
  ASSERT_EQ(run.Status, 0) << run.Err;
  ASSERT_TRUE(watch.WaitForLine(std::regex(R"(^\S+ SNumber 1$)"))) << watch.Output() << watch.Errors();
  // Every line seen so far must start with a timestamp to the millisecond, followed by a space.
  for (const auto& line : watch.Lines()) EXPECT_TRUE(std::regex_search(line, stamp)) << line;

  // Interrupted, or ended by the receiver's restart once the other phone left.
  const int status = watch.Signal(SIGINT);
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << watch.Errors();
}

TEST_F(TetherProgramTest, PasswordFromAFile) {
  // The receiver's file ends in a line break and tether's does not; the receiver drops one
  // trailing line break, so both sides hold the same password.
  const auto id = StartReceiver({"--password-file", File("open sesame\n")});
  ASSERT_FALSE(id.empty());

  const auto result = Tether({"run", "actStartP", "--manager", id, "--password-file", File("open sesame")});
  EXPECT_EQ(result.Status, 0) << result.Err;
  // The command reaching the receiver shows that pairing succeeded.
  EXPECT_TRUE(FReceiver->WaitForLine(std::regex("^command actStartP:"))) << FReceiver->Output();
}

TEST_F(TetherProgramTest, RefusedPasswordsExitWithStatus1AndSayWhy) {
  const auto id = StartReceiver({"--password-file", File("open sesame\n")});
  ASSERT_FALSE(id.empty());
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--password-file", File("Open sesame\n")}, "refused the password"},
      // No file and no terminal to ask on.
      {{}, "wants a password: give --password-file PATH"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "actNextS", "--manager", id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = Tether(args);
    EXPECT_EQ(result.Status, 1) << result.Err;
    EXPECT_NE(result.Err.find(c.reason), std::string::npos) << result.Err;
    // The reason must fit on a single line of standard error.
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
  }
  // Neither refused run may have made the receiver run a command.
  EXPECT_EQ(FReceiver->Output().find("command "), std::string::npos) << FReceiver->Output();
}

// No receiver is started, so discovery, a run by name and a watch by identifier all find nothing.
TEST_F(TetherProgramTest, NothingAnsweringExitsWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"discover"}, "no receiver found"},
      {{"run", "actNextS", "--to", "MyPresentation"}, "no receiver found"},
      {{"watch", "SNumber", "--manager", "{00000000-0000-0000-0000-000000000000}"}, "no receiver found"},
  };
  for (const auto& c : cases) {
    const auto result = Tether(c.args);
    EXPECT_EQ(result.Status, 1) << c.args.front();
    // Standard error must be exactly the program name, the reason and a line break, with nothing
    // more.
    EXPECT_EQ(result.Err, std::string("tether: ") + c.reason + "\n") << c.args.front();
  }
}

TEST_F(TetherProgramTest, UnknownItemsAreRefusedWithStatus1) {
  const auto id = StartReceiver({});
  ASSERT_FALSE(id.empty());
  // The receiver is found, but it shares no action by that name.
  const auto result = Tether({"run", "actJump", "--manager", id});
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(result.Err, "tether: the receiver shares no action \"actJump\"\n");
}

TEST_F(TetherProgramTest, BadCommandLinesExitWithStatus2BeforeAnyNetwork) {
  // No receiver runs here, so a command that got as far as discovery would end with status 1;
  // status 2 shows that each line was refused before that, including a send-file whose file does
  // not exist.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"jump"}, {"run", "--to", "X"}, {"run", "actNextS"}, {"discover", "--password", "secret"},
           {"discover", "--timeout", "soon"}, {"remote", "--to", "X"}, {"send-file", "D", "/nonexistent/file", "--to", "X"}}) {
    // Called without Tether's added --timeout, so each command line is exactly the one shown.
    const auto result = run_to_end(TETHER_PATH, args);
    EXPECT_EQ(result.Status, 2) << args.front() << ": " << result.Err;
    // Every refusal must point the user to the help text.
    EXPECT_NE(result.Err.find("Try 'tether --help'"), std::string::npos) << result.Err;
  }
}

}  // namespace
