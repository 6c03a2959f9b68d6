// The Impress server against a real LibreOffice: a private office (its own
// user installation and connection pipe, invisible, on a virtual display of
// its own) started by the server itself on the first command, with a
// five-slide presentation that the test makes through the office's API. The
// six slide-show commands drive it exactly as the receiver does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/drawing/XDrawPages.hpp>
#include <com/sun/star/drawing/XDrawPagesSupplier.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include "platform/Dispatcher.h"
#include "receiver/ImpressPresentation.h"
#include "receiver/LinkControl.h"
#include "receiver/Phone.h"
#include "receiver/SlideShowCommands.h"
#include "support/Netns.h"
#include "tether/Startup.h"

namespace {

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using receiver::TSlideShowCommands;
using Published = std::vector<std::pair<std::string, std::int32_t>>;
using Command = void (TSlideShowCommands::*)(platform::TObject*);
using namespace std::chrono_literals;

constexpr int Slides = 5;
// A first start with a fresh user installation sets the installation up and
// restarts itself; on a busy machine that takes tens of seconds.
constexpr auto OfficeStartBound = 90s;
constexpr auto EventBound = 10s;

std::string Slurp(const std::filesystem::path& APath) {
  std::ifstream file(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Ends every process whose command line names ANeedle, which is unique to
// this test run (the office's private user installation).
void KillProcessesNaming(const std::string& ANeedle) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if (Slurp(entry.path() / "cmdline").find(ANeedle) != std::string::npos) ::kill(pid, SIGKILL);
  }
}

// Everything the tests share: the virtual display, the office's private
// folder and pipe, the server's registration, and a connection of the test's
// own to the office, through which it plays the presenter.
class Office {
 public:
  static Office& Get() {
    static Office office;
    return office;
  }

  bool Ready() const { return FReady; }
  const std::string& Folder() const { return FFolder; }
  const std::string& Pipe() const { return FPipe; }

  receiver::TImpressOptions Options() const {
    receiver::TImpressOptions options;
    options.PipeName = FPipe;
    options.OfficeArguments = {"--invisible", "--nologo", "--nodefault", "--nolockcheck",
                               "-env:UserInstallation=file://" + FFolder + "/profile"};
    options.StartTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(OfficeStartBound);
    return options;
  }

  void Start() {
    char folder[] = "/tmp/pointhop-impress-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    FFolder = folder;
    FPipe = "pointhop-impress-test-" + std::to_string(::getpid());
    StartDisplay();
    receiver::TImpressPresentation::Instance().Configure(Options());
    FServing = receiver::TImpressPresentation::Instance().Serve();
    FReady = true;
  }

  void Stop() {
    FServing.reset();
    receiver::TImpressPresentation::Instance().Disconnect();
    FDesktop.clear();
    if (!FFolder.empty()) KillProcessesNaming(FFolder + "/profile");
    if (FDisplayServer > 0) {
      ::kill(FDisplayServer, SIGTERM);
      ::waitpid(FDisplayServer, nullptr, 0);
      FDisplayServer = 0;
    }
    std::error_code error;
    if (!FFolder.empty()) std::filesystem::remove_all(FFolder, error);
    // A killed office leaves its pipe's socket behind.
    std::filesystem::remove("/tmp/OSL_PIPE_" + std::to_string(::getuid()) + "_" + FPipe, error);
  }

  // The presenter's own connection, made again when the office was replaced.
  // The server starts the office when none runs.
  Reference<css::frame::XDesktop2> Desktop() {
    if (FDesktop.is()) {
      try {
        FDesktop->getComponents();
        return FDesktop;
      } catch (const css::uno::RuntimeException&) {
        FDesktop.clear();
      }
    }
    platform::create_automation_object(receiver::PresentationProgId);
    if (!FLocal.is()) {
      rtl::Bootstrap::set(rtl::OUString::createFromAscii("URE_BOOTSTRAP"),
                          rtl::OUString::createFromAscii("vnd.sun.star.pathname:" LIBREOFFICE_PROGRAM_DIR "/fundamentalrc"));
      FLocal = cppu::defaultBootstrap_InitialComponentContext();
    }
    const auto resolver = css::bridge::UnoUrlResolver::create(FLocal);
    const Reference<css::uno::XComponentContext> remote(
        resolver->resolve(rtl::OUString::createFromAscii(
            ("uno:pipe,name=" + FPipe + ";urp;StarOffice.ComponentContext").c_str())),
        UNO_QUERY_THROW);
    FDesktop = css::frame::Desktop::create(remote);
    return FDesktop;
  }

  // Closes every document and opens a new presentation of ASlides slides.
  Reference<css::lang::XComponent> NewPresentation(int ASlides) {
    CloseDocuments();
    const Reference<css::frame::XComponentLoader> loader(Desktop(), UNO_QUERY_THROW);
    const auto document = loader->loadComponentFromURL(rtl::OUString::createFromAscii("private:factory/simpress"),
                                                       rtl::OUString::createFromAscii("_blank"), 0, {});
    const auto pages = Reference<css::drawing::XDrawPagesSupplier>(document, UNO_QUERY_THROW)->getDrawPages();
    while (pages->getCount() < ASlides) pages->insertNewByIndex(pages->getCount() - 1);
    return document;
  }

  void CloseDocuments() {
    const auto documents = Desktop()->getComponents()->createEnumeration();
    std::vector<Reference<css::util::XCloseable>> open;
    while (documents->hasMoreElements()) open.emplace_back(documents->nextElement(), UNO_QUERY);
    for (const auto& document : open)
      if (document.is()) document->close(true);
  }

  // The running show as the presenter's keyboard reaches it.
  Reference<css::presentation::XSlideShowController> Show(const Reference<css::lang::XComponent>& ADocument) {
    const Reference<css::presentation::XPresentationSupplier> supplier(ADocument, UNO_QUERY_THROW);
    return Reference<css::presentation::XPresentation2>(supplier->getPresentation(), UNO_QUERY_THROW)
        ->getController();
  }

  // The office goes away as after a crash.
  void Crash() {
    FDesktop.clear();
    KillProcessesNaming(FFolder + "/profile");
  }

 private:
  // A display of the office's own: a slide show needs one, and the tests
  // must never draw on the user's screen.
  void StartDisplay() {
    int numbers[2];
    ASSERT_EQ(::pipe(numbers), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The display server keeps no descriptor of the test's: its output
    // must end with the test, whatever becomes of the server.
    posix_spawn_file_actions_adddup2(&actions, numbers[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int error = ::posix_spawnp(&FDisplayServer, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(numbers[1]);
    ASSERT_EQ(error, 0) << "cannot start Xvfb";
    std::string display;
    char c = 0;
    while (::read(numbers[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(numbers[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb reported no display";
    // Set before any thread of the office connection exists; the office
    // started by the server inherits it.
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
  }

  bool FReady = false;
  std::string FFolder;
  std::string FPipe;
  pid_t FDisplayServer = 0;
  platform::AutomationRegistration FServing;
  Reference<css::uno::XComponentContext> FLocal;
  Reference<css::frame::XDesktop2> FDesktop;
};

class ImpressTest : public support::NetnsTest {
 protected:
  static void SetUpTestSuite() {
    if (!support::in_private_netns()) return;
    Office::Get().Start();
  }
  static void TearDownTestSuite() { Office::Get().Stop(); }

  void SetUp() override {
    support::NetnsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Office::Get().Ready()) << "the office's display or folder could not be set up";
  }

  // Runs a command as the receiver does; its automation failure, if any,
  // is returned.
  std::optional<platform::AutomationError> Run(Command ACommand) {
    FPublished.clear();
    const auto started = std::chrono::steady_clock::now();
    std::optional<platform::AutomationError> failure;
    try {
      (FCommands.*ACommand)(nullptr);
    } catch (const platform::AutomationError& error) {
      failure = error;
    }
    FLastDuration = std::chrono::steady_clock::now() - started;
    return failure;
  }

  void RunOk(Command ACommand, const Published& AExpected) {
    const auto failure = Run(ACommand);
    ASSERT_FALSE(failure) << failure->what();
    EXPECT_EQ(FPublished, AExpected);
    EXPECT_TRUE(FReports.empty()) << WhyNoApplication();
  }

  // Runs the main thread's hand-offs (the show's events) until ADone holds.
  bool WaitFor(const std::function<bool()>& ADone) {
    return platform::wait_until(ADone, std::chrono::duration_cast<std::chrono::milliseconds>(EventBound));
  }

  // Why the application object cannot be had, for the failure messages.
  static std::string WhyNoApplication() {
    try {
      platform::create_automation_object(receiver::PresentationProgId);
      return "the application object can be had now";
    } catch (const platform::AutomationError& error) {
      return error.what();
    }
  }

  double LastMilliseconds() const { return std::chrono::duration<double, std::milli>(FLastDuration).count(); }

  Published FPublished;
  std::vector<std::string> FReports;
  std::chrono::steady_clock::duration FLastDuration{};
  TSlideShowCommands FCommands{[this](const std::string& AName, std::int32_t AValue) {
                                 FPublished.emplace_back(AName, AValue);
                               },
                               [this](const std::string& AText) { FReports.push_back(AText); }};
};

TEST_F(ImpressTest, WithoutAPresentationTheCommandsFailAtActivePresentation) {
  // The first command starts the office, which has no document open.
  const auto failure = Run(&TSlideShowCommands::actStartPExecute);
  ASSERT_TRUE(failure) << WhyNoApplication();
  EXPECT_EQ(failure->called(), "ActivePresentation");
  EXPECT_NE(failure->description().find("No presentation"), std::string::npos) << failure->description();
  EXPECT_TRUE(FPublished.empty());
  EXPECT_TRUE(FReports.empty());
}

TEST_F(ImpressTest, TheSixCommandsDriveTheShowAndPublishWhatItShows) {
  Office::Get().NewPresentation(Slides);

  // Before the show runs there is no window to move.
  const auto idle = Run(&TSlideShowCommands::actNextSExecute);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->called(), "SlideShowWindow");
  EXPECT_TRUE(FPublished.empty());

  RunOk(&TSlideShowCommands::actStartPExecute, {{"SCount", Slides}, {"SNumber", 1}});
  std::cout << "[ impress  ] Run took " << LastMilliseconds() << " ms\n";

  const struct {
    Command command;
    const char* name;
    int expected;
  } moves[] = {
      {&TSlideShowCommands::actNextSExecute, "Next", 2},     {&TSlideShowCommands::actNextSExecute, "Next", 3},
      {&TSlideShowCommands::actPrevSExecute, "Previous", 2}, {&TSlideShowCommands::actLastSExecute, "last", 5},
      {&TSlideShowCommands::actNextSExecute, "Next", 5},     {&TSlideShowCommands::actFirstSExecute, "first", 1},
      {&TSlideShowCommands::actPrevSExecute, "Previous", 1}, {&TSlideShowCommands::actNextSExecute, "Next", 2},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    RunOk(move.command, {{"SNumber", move.expected}});
    std::cout << "[ impress  ] " << move.name << " to slide " << move.expected << " took " << LastMilliseconds()
              << " ms\n";
  }

  RunOk(&TSlideShowCommands::actExitPExecute, {});
  const auto ended = Run(&TSlideShowCommands::actLastSExecute);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->called(), "SlideShowWindow");
  EXPECT_TRUE(FPublished.empty());
}

TEST_F(ImpressTest, MovesMadeInTheOfficeArePublishedOncePerChange) {
  const auto document = Office::Get().NewPresentation(Slides);
  RunOk(&TSlideShowCommands::actStartPExecute, {{"SCount", Slides}, {"SNumber", 1}});
  FPublished.clear();

  const auto show = Office::Get().Show(document);
  ASSERT_TRUE(show.is());
  show->gotoSlideIndex(3);
  EXPECT_TRUE(WaitFor([&] { return !FPublished.empty(); }));
  EXPECT_EQ(FPublished, (Published{{"SNumber", 4}}));

  // A command's own move is published by the command, not again by the show.
  RunOk(&TSlideShowCommands::actPrevSExecute, {{"SNumber", 3}});
  FPublished.clear();
  show->gotoNextSlide();
  EXPECT_TRUE(WaitFor([&] { return !FPublished.empty(); }));
  EXPECT_EQ(FPublished, (Published{{"SNumber", 4}}));

  RunOk(&TSlideShowCommands::actExitPExecute, {});
}

TEST_F(ImpressTest, APhoneDrivesTheShowAndFollowsTheRoom) {
  const auto document = Office::Get().NewPresentation(Slides);
  const tether::TTetheringRegistrations registrations;
  receiver::TLinkControl link([this](const std::string& AText) { FReports.push_back(AText); });
  ASSERT_EQ(link.Click("MyPresentation", ""), receiver::TLinkControl::TClickResult::Started);

  support::Phone phone;
  const auto profile = phone.ConnectTo(link.thrngmngr1->Identifier(), "MyPresentation");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(phone.Subscribe(*profile, "SCount"));
  ASSERT_TRUE(phone.Subscribe(*profile, "SNumber"));

  ASSERT_TRUE(phone.Run(*profile, "actStartP"));
  EXPECT_EQ(phone.WaitForUpdates(2), (Published{{"SCount", Slides}, {"SNumber", 1}}));
  ASSERT_TRUE(phone.Run(*profile, "actNextS"));
  EXPECT_EQ(phone.WaitForUpdates(3).back(), (std::pair<std::string, std::int32_t>{"SNumber", 2}));

  // The presenter moves on with the laptop's keyboard.
  Office::Get().Show(document)->gotoSlideIndex(4);
  EXPECT_EQ(phone.WaitForUpdates(4).back(), (std::pair<std::string, std::int32_t>{"SNumber", 5}));

  ASSERT_TRUE(phone.Run(*profile, "actExitP"));
  EXPECT_TRUE(FReports.empty());
  link.Stop();
}

TEST_F(ImpressTest, AnOfficeThatWentAwayIsStartedAgain) {
  const auto document = Office::Get().NewPresentation(Slides);
  RunOk(&TSlideShowCommands::actStartPExecute, {{"SCount", Slides}, {"SNumber", 1}});

  Office::Get().Crash();
  // The new office has no presentation open: the command reaches it and
  // fails where the presentation program without one fails.
  const auto failure = Run(&TSlideShowCommands::actNextSExecute);
  ASSERT_TRUE(failure) << WhyNoApplication();
  EXPECT_EQ(failure->called(), "ActivePresentation");
  EXPECT_TRUE(FReports.empty());

  Office::Get().NewPresentation(Slides);
  RunOk(&TSlideShowCommands::actStartPExecute, {{"SCount", Slides}, {"SNumber", 1}});
  RunOk(&TSlideShowCommands::actNextSExecute, {{"SNumber", 2}});
  RunOk(&TSlideShowCommands::actExitPExecute, {});
}

TEST_F(ImpressTest, AnOfficeThatCannotBeStartedIsReportedAsError) {
  auto unstartable = Office::Get().Options();
  unstartable.OfficeProgram = Office::Get().Folder() + "/no-such-office";
  auto elsewhere = unstartable;
  elsewhere.PipeName += "-elsewhere";
  const struct {
    const char* name;
    receiver::TImpressOptions options;
    bool crash;
  } cases[] = {
      {"no office on the pipe", elsewhere, false},
      {"the office went away", unstartable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Office::Get().Desktop();
    receiver::TImpressPresentation::Instance().Configure(c.options);
    if (c.crash)
      Office::Get().Crash();
    else
      receiver::TImpressPresentation::Instance().Disconnect();
    const auto failure = Run(&TSlideShowCommands::actNextSExecute);
    EXPECT_FALSE(failure) << failure->what();
    EXPECT_EQ(FReports, std::vector<std::string>{"Error..."});
    EXPECT_TRUE(FPublished.empty());
    FReports.clear();
    receiver::TImpressPresentation::Instance().Configure(Office::Get().Options());
    receiver::TImpressPresentation::Instance().Disconnect();
  }
}

}  // namespace
