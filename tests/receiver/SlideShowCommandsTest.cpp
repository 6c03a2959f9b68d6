/*
 * Tests TSlideShowCommands against the simulated presentation. They check which name and value
 * each command publishes through its first callback, when it reports "Error..." through its
 * second, and when an AutomationError escapes instead. They also check the exact chain of members
 * each command walks. Trace puts a Tracer factory in front of the server so that each invoked
 * member is logged in order. UnreadableIndex is a server whose SlideIndex cannot be read as a
 * slide number. Commands are stored as member pointers and run with a null sender, so tables of
 * them can be looped over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Automation.h"
#include "receiver/SimulatedPresentation.h"
#include "receiver/SlideShowCommands.h"

namespace receiver {
namespace {

using platform::AutomationError;
using platform::AutomationObject;
using platform::AutomationObjectPtr;
using platform::AutomationRegistration;
using platform::DispatchId;
using platform::Variant;

using Command = void (TSlideShowCommands::*)(platform::TObject*);
using Published = std::vector<std::pair<std::string, std::int32_t>>;
using Calls = std::vector<std::string>;

// Stands between the commands and a server, logging every member invoked as
// "Name" (used result) or "Name!" (command whose result is dropped), and
// wrapping the objects it hands out so that whole chains are logged.
class Tracer : public AutomationObject {
 public:
  // Every Tracer in one chain shares the same log, so a single list records the calls across all
  // wrapped objects in order.
  Tracer(AutomationObjectPtr AInner, std::shared_ptr<Calls> ALog) : FInner(std::move(AInner)), FLog(std::move(ALog)) {}

  // Remembers the name behind each id so that invoke can log names rather than ids. FNames is
  // mutable because this lookup is const.
  std::optional<DispatchId> get_id_of_name(std::string_view name) const override {
    auto id = FInner->get_id_of_name(name);
    if (id) FNames[*id] = std::string(name);
    return id;
  }

  Variant invoke(DispatchId id, unsigned kinds) override {
    // Only a call made exactly as a method counts as a command and gets the "!" suffix; property
    // gets are logged by bare name.
    const bool command = kinds == platform::invoke_method;
    FLog->push_back(FNames[id] + (command ? "!" : ""));
    Variant result = FInner->invoke(id, kinds);
    // Object results are wrapped as well. For example, the View returned by SlideShowWindow is
    // logged when it is later invoked.
    if (result.type() == Variant::Type::object) return Variant(std::make_shared<Tracer>(result.to_object(), FLog));
    return result;
  }

 private:
  AutomationObjectPtr FInner;
  std::shared_ptr<Calls> FLog;
  mutable std::map<DispatchId, std::string> FNames;
};

class SlideShowCommandsTest : public ::testing::Test {
 protected:
  static constexpr int kSlides = 5;

  SlideShowCommandsTest() {
    Presentation().Open(kSlides);
    FServing = Presentation().Serve();
  }

  static TSimulatedPresentation& Presentation() { return TSimulatedPresentation::Instance(); }

  // Puts a tracer in front of whatever server is registered now.
  void Trace() {
    auto application = platform::create_automation_object(PresentationProgId);
    // Captures the current server's application object once. Each later request is counted and
    // answered with a new Tracer around that same object.
    FTracing = AutomationRegistration(std::string(PresentationProgId), [this, application] {
      ++FApplicationRequests;
      return std::make_shared<Tracer>(application, FCalls);
    });
  }

  // Calls the member pointer on FCommands with a null sender, as the command tables below need.
  void Run(Command ACommand) { (FCommands.*ACommand)(nullptr); }

  Published FPublished;
  std::vector<std::string> FReports;
  TSlideShowCommands FCommands{[this](const std::string& name, std::int32_t value) { FPublished.emplace_back(name, value); },
                               [this](const std::string& text) { FReports.push_back(text); }};
  std::shared_ptr<Calls> FCalls = std::make_shared<Calls>();
  int FApplicationRequests = 0;
  AutomationRegistration FServing;
  AutomationRegistration FTracing;
};

struct NamedCommand {
  const char* name;
  Command command;
};

// The six commands with readable names, so loops can tag each failure with the command that caused
// it.
const NamedCommand kAllCommands[] = {
    {"actStartP", &TSlideShowCommands::actStartPExecute}, {"actNextS", &TSlideShowCommands::actNextSExecute},
    {"actPrevS", &TSlideShowCommands::actPrevSExecute},   {"actFirstS", &TSlideShowCommands::actFirstSExecute},
    {"actLastS", &TSlideShowCommands::actLastSExecute},   {"actExitP", &TSlideShowCommands::actExitPExecute},
};

TEST_F(SlideShowCommandsTest, WithoutApplicationObjectEveryCommandReportsErrorAndWritesNothing) {
  // With no server registered, each command reports exactly one "Error..." and does not throw.
  FServing.reset();
  for (const auto& c : kAllCommands) {
    FReports.clear();
    EXPECT_NO_THROW(Run(c.command)) << c.name;
    EXPECT_EQ(FReports, std::vector<std::string>{"Error..."}) << c.name;
  }
  EXPECT_TRUE(FPublished.empty());
}

TEST_F(SlideShowCommandsTest, RefusedApplicationObjectReportsError) {
  // A factory that throws stands for a server refusing to create its object. The command reports
  // this instead of letting the error escape.
  AutomationRegistration refusing(std::string(PresentationProgId),
                                  []() -> AutomationObjectPtr { throw AutomationError("Server busy"); });
  Run(&TSlideShowCommands::actNextSExecute);
  EXPECT_EQ(FReports, std::vector<std::string>{"Error..."});
  EXPECT_TRUE(FPublished.empty());
}

TEST_F(SlideShowCommandsTest, FailingActivePresentationEndsEveryCommandSilently) {
  // With the presentation closed, every command throws from ActivePresentation, and error.called()
  // names that failing member. Nothing is reported or published.
  Presentation().Close();
  for (const auto& c : kAllCommands) {
    try {
      Run(c.command);
      ADD_FAILURE() << c.name << " succeeded without a presentation";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.called(), "ActivePresentation") << c.name;
    }
  }
  EXPECT_TRUE(FReports.empty());
  EXPECT_TRUE(FPublished.empty());
}

// Start publishes the slide count first and then the index of the slide shown.
TEST_F(SlideShowCommandsTest, StartPublishesCountThenIndex) {
  Run(&TSlideShowCommands::actStartPExecute);
  EXPECT_EQ(FPublished, (Published{{"SCount", kSlides}, {"SNumber", 1}}));
  EXPECT_TRUE(Presentation().ShowRunning());
  EXPECT_TRUE(FReports.empty());
}

TEST_F(SlideShowCommandsTest, StartWhoseIndexChainFailsHasWrittenOnlyTheCount) {
  // A presentation without slides: the show ends as soon as it runs, so
  // "Run" succeeds and "SlideShowWindow" fails afterwards.
  Presentation().Open(0);
  try {
    Run(&TSlideShowCommands::actStartPExecute);
    FAIL() << "the index of an empty show was read";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.called(), "SlideShowWindow");
  }
  // The count was published before the index chain failed, so that one value remains.
  EXPECT_EQ(FPublished, (Published{{"SCount", 0}}));
}

TEST_F(SlideShowCommandsTest, WithoutRunningShowMovesAndExitWriteNothing) {
  for (const auto& c : kAllCommands) {
    // Start is skipped because it would start the show that the other commands lack here.
    if (c.command == &TSlideShowCommands::actStartPExecute) continue;
    try {
      Run(c.command);
      ADD_FAILURE() << c.name << " succeeded without a show";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.called(), "SlideShowWindow") << c.name;
    }
  }
  EXPECT_TRUE(FPublished.empty());
  EXPECT_TRUE(FReports.empty());
}

TEST_F(SlideShowCommandsTest, EachMovePublishesTheShownIndexOnceEvenWhenUnchanged) {
  Run(&TSlideShowCommands::actStartPExecute);
  struct Step {
    Command command;
    std::int32_t index;
  };
  // Starting at slide 1 of 5: Prev stays at 1, Next goes to 2 and then 3, Prev returns to 2, Last
  // goes to 5, and Next stays at 5. Each step publishes exactly one SNumber even when the slide
  // did not change.
  const Step steps[] = {
      {&TSlideShowCommands::actPrevSExecute, 1},  {&TSlideShowCommands::actNextSExecute, 2},
      {&TSlideShowCommands::actNextSExecute, 3},  {&TSlideShowCommands::actPrevSExecute, 2},
      {&TSlideShowCommands::actLastSExecute, 5},  {&TSlideShowCommands::actNextSExecute, 5},
      {&TSlideShowCommands::actLastSExecute, 5},  {&TSlideShowCommands::actFirstSExecute, 1},
      {&TSlideShowCommands::actFirstSExecute, 1},
  };
  for (const Step& step : steps) {
    FPublished.clear();
    Run(step.command);
    EXPECT_EQ(FPublished, (Published{{"SNumber", step.index}}));
    EXPECT_EQ(Presentation().SlideIndex(), step.index);
  }
}

TEST_F(SlideShowCommandsTest, ExitEndsTheShowAndWritesNothing) {
  Run(&TSlideShowCommands::actStartPExecute);
  Run(&TSlideShowCommands::actNextSExecute);
  FPublished.clear();
  Run(&TSlideShowCommands::actExitPExecute);
  EXPECT_TRUE(FPublished.empty());
  EXPECT_FALSE(Presentation().ShowRunning());
}

TEST_F(SlideShowCommandsTest, EveryChainStartsAgainAtTheApplicationObject) {
  // The show is started before tracing so that moves and exit have a running show. The Start case
  // in the table then restarts it.
  Run(&TSlideShowCommands::actStartPExecute);
  Trace();
  // After its move, each command reads the index with a fresh chain from ActivePresentation rather
  // than reusing the view.
  const Calls index = {"ActivePresentation", "SlideShowWindow", "View", "Slide", "SlideIndex"};
  auto move = [&](const char* command) {
    Calls calls = {"ActivePresentation", "SlideShowWindow", "View", command};
    calls.insert(calls.end(), index.begin(), index.end());
    return calls;
  };
  // In Start, Run is the only command whose result is dropped. Count and the index are each read
  // through a new chain from ActivePresentation.
  Calls start = {"ActivePresentation", "SlideShowSettings", "Run!", "ActivePresentation", "Slides", "Count"};
  start.insert(start.end(), index.begin(), index.end());

  struct Case {
    Command command;
    Calls calls;
  };
  const Case cases[] = {
      {&TSlideShowCommands::actStartPExecute, start},
      {&TSlideShowCommands::actNextSExecute, move("Next!")},
      {&TSlideShowCommands::actPrevSExecute, move("Previous!")},
      {&TSlideShowCommands::actFirstSExecute, move("first!")},
      {&TSlideShowCommands::actLastSExecute, move("last!")},
      {&TSlideShowCommands::actExitPExecute, {"ActivePresentation", "SlideShowWindow", "View", "exit!"}},
  };
  for (const Case& c : cases) {
    FCalls->clear();
    FApplicationRequests = 0;
    Run(c.command);
    EXPECT_EQ(*FCalls, c.calls);
    // Start walks from ActivePresentation three times yet asks for the application object once, so
    // every chain of a command starts at that one object.
    EXPECT_EQ(FApplicationRequests, 1);
  }
}

// A server whose slide index is not a number.
class UnreadableIndex : public platform::DispatchObject, public std::enable_shared_from_this<UnreadableIndex> {
 public:
  // Each navigation member returns the object itself, so ActivePresentation → SlideShowWindow →
  // View → Slide ends here. Next does nothing, and SlideIndex returns the Variant given.
  explicit UnreadableIndex(Variant AIndex) {
    add_property("ActivePresentation", [this] { return Variant(self()); });
    add_property("SlideShowWindow", [this] { return Variant(self()); });
    add_property("View", [this] { return Variant(self()); });
    add_property("Slide", [this] { return Variant(self()); });
    add_method("Next", [] { return Variant(); });
    add_property("SlideIndex", [AIndex] { return AIndex; });
  }

 private:
  // shared_from_this needs the object to be owned by a shared_ptr, which the factory provides
  // through make_shared.
  AutomationObjectPtr self() { return shared_from_this(); }
};

TEST_F(SlideShowCommandsTest, IndexThatIsNoNumberLeavesTheCommandUnwritten) {
  // A string, an empty Variant and 1e12 (beyond the int32 range) each make actNextS throw
  // AutomationError without publishing anything.
  for (const Variant& index : {Variant("first slide"), Variant(), Variant(1e12)}) {
    AutomationRegistration odd(std::string(PresentationProgId),
                               [index] { return std::make_shared<UnreadableIndex>(index); });
    EXPECT_THROW(Run(&TSlideShowCommands::actNextSExecute), AutomationError);
  }
  EXPECT_TRUE(FPublished.empty());
}

}  // namespace
}  // namespace receiver
