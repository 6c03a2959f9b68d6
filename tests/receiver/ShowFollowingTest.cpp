// The phone follows the room: moves that the presentation program makes by
// itself reach the slide-show commands as the program's slide-change event,
// on the main thread, and are published once per change. Also the Impress
// server's loader where its module cannot be had.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "receiver/ImpressPresentation.h"
#include "receiver/SimulatedPresentation.h"
#include "receiver/SlideShowCommands.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;
using Published = std::vector<std::pair<std::string, std::int32_t>>;

class ShowFollowingTest : public ::testing::Test {
 protected:
  ShowFollowingTest() {
    Presentation().Open(5);
    FServing = Presentation().Serve();
  }
  ~ShowFollowingTest() override {
    FCommands.reset();
    // Events still on their way find no handler.
    platform::check_synchronize();
  }

  static TSimulatedPresentation& Presentation() { return TSimulatedPresentation::Instance(); }

  void MakeCommands() {
    FCommands.emplace(
        [this](const std::string& AName, std::int32_t AValue) {
          FOnMainThread = FOnMainThread && platform::is_main_thread();
          FPublished.emplace_back(AName, AValue);
        },
        [this](const std::string& AText) { FReports.push_back(AText); });
  }

  // Runs the events that have arrived.
  static void DeliverEvents() { platform::check_synchronize(); }

  platform::AutomationRegistration FServing;
  std::optional<TSlideShowCommands> FCommands;
  Published FPublished;
  std::vector<std::string> FReports;
  bool FOnMainThread = true;
};

TEST_F(ShowFollowingTest, AMoveOfTheProgramIsPublishedOncePerChange) {
  MakeCommands();
  FCommands->actStartPExecute(nullptr);
  FPublished.clear();

  Presentation().MoveBySelf(3);
  DeliverEvents();
  EXPECT_EQ(FPublished, (Published{{"SNumber", 3}}));

  // Told twice of the same slide, or of the slide a command has just
  // published, the phone hears nothing more.
  Presentation().MoveBySelf(3);
  DeliverEvents();
  FCommands->actNextSExecute(nullptr);
  Presentation().MoveBySelf(4);
  DeliverEvents();
  EXPECT_EQ(FPublished, (Published{{"SNumber", 3}, {"SNumber", 4}}));

  Presentation().MoveBySelf(99);
  DeliverEvents();
  EXPECT_EQ(FPublished.back(), (std::pair<std::string, std::int32_t>{"SNumber", 5}));
  EXPECT_TRUE(FReports.empty());
}

TEST_F(ShowFollowingTest, EventsFromTheProgramsThreadsArePublishedOnTheMainThread) {
  MakeCommands();
  FCommands->actStartPExecute(nullptr);
  FPublished.clear();

  std::thread presenter([] {
    for (int index = 2; index <= 5; ++index) Presentation().MoveBySelf(index);
  });
  const bool followed = platform::wait_until(
      [&] { return !FPublished.empty() && FPublished.back().second == 5; }, 10s);
  presenter.join();
  DeliverEvents();
  EXPECT_TRUE(followed);
  EXPECT_TRUE(FOnMainThread);
  // Each event reads the show as it is when it is delivered: every value is
  // a slide the show was at, in order, and none is sent twice in a row.
  for (std::size_t i = 0; i < FPublished.size(); ++i) {
    EXPECT_EQ(FPublished[i].first, "SNumber");
    if (i > 0) {
      EXPECT_LT(FPublished[i - 1].second, FPublished[i].second);
    }
  }
}

TEST_F(ShowFollowingTest, NothingIsPublishedWithoutARunningShowOrWithoutCommands) {
  MakeCommands();
  // No show: the program has nothing to report.
  Presentation().MoveBySelf(2);
  DeliverEvents();
  EXPECT_TRUE(FPublished.empty());

  // The show ends before its event arrives: there is no slide to follow.
  FCommands->actStartPExecute(nullptr);
  FPublished.clear();
  Presentation().MoveBySelf(2);
  FCommands->actExitPExecute(nullptr);
  DeliverEvents();
  EXPECT_TRUE(FPublished.empty());

  // Commands that are gone follow nothing.
  FCommands->actStartPExecute(nullptr);
  FPublished.clear();
  Presentation().MoveBySelf(4);
  FCommands.reset();
  DeliverEvents();
  EXPECT_TRUE(FPublished.empty());
}

TEST_F(ShowFollowingTest, EventsOfAnotherProgramAreNotFollowed) {
  MakeCommands();
  FCommands->actStartPExecute(nullptr);
  FPublished.clear();
  platform::raise_automation_event("Other.Application", std::string(ShowMovedEvent),
                                   platform::Variant(std::string("not a window")));
  platform::raise_automation_event(PresentationProgId, "SlideShowBegin", platform::Variant());
  // The right event with an argument that is no window is ignored as well.
  platform::raise_automation_event(PresentationProgId, std::string(ShowMovedEvent), platform::Variant(7));
  DeliverEvents();
  EXPECT_TRUE(FPublished.empty());
}

TEST(ImpressLoaderTest, WithoutItsModuleTheCommandsReportError) {
  TImpressOptions options;
  options.ModulePath = "/nonexistent/pointhop-impress.so";
  options.OfficeProgram = "/nonexistent/soffice";
  TImpressPresentation::Instance().Configure(options);
  const auto serving = TImpressPresentation::Instance().Serve();

  Published published;
  std::vector<std::string> reports;
  TSlideShowCommands commands([&](const std::string& AName, std::int32_t AValue) { published.emplace_back(AName, AValue); },
                              [&](const std::string& AText) { reports.push_back(AText); });
  commands.actStartPExecute(nullptr);
  commands.actNextSExecute(nullptr);
  EXPECT_EQ(reports, (std::vector<std::string>{"Error...", "Error..."}));
  EXPECT_TRUE(published.empty());
  try {
    platform::create_automation_object(PresentationProgId);
    ADD_FAILURE() << "an application object without its module";
  } catch (const platform::AutomationError& error) {
    EXPECT_NE(error.description().find("LibreOffice Impress"), std::string::npos) << error.description();
  }
}

TEST(ImpressLoaderTest, LooksForItsModuleNextToTheProgramAndWhereItIsInstalled) {
  const auto candidates = TImpressPresentation::ModuleCandidates();
  ASSERT_GE(candidates.size(), 2u);
  for (const auto& candidate : candidates) EXPECT_TRUE(candidate.ends_with("/pointhop-impress.so")) << candidate;
  EXPECT_EQ(TImpressPresentation::DefaultPipeName().rfind("pointhop-impress-", 0), 0u);
}

}  // namespace
}  // namespace receiver
