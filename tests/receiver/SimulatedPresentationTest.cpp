/*
 * Drives the simulated presentation only through the automation objects that the registered server
 * hands out for PresentationProgId. The tests check that every new application object reaches the
 * one shared presentation and that a show starts at slide 1 and stays at its first and last
 * slides. They also check that objects of an ended show, or of a closed or reopened presentation,
 * throw AutomationError. View and Run walk the member chain again from the application object they
 * are given.
 */
#include <gtest/gtest.h>

#include "platform/Automation.h"
#include "receiver/SimulatedPresentation.h"
#include "receiver/SlideShowCommands.h"

namespace receiver {
namespace {

using platform::AutomationError;
using platform::AutomationObjectPtr;
using platform::Variant;

class SimulatedPresentationTest : public ::testing::Test {
 protected:
  // Every test opens three slides on the one instance that Presentation() returns to all tests.
  SimulatedPresentationTest() { Presentation().Open(3); }

  static TSimulatedPresentation& Presentation() { return TSimulatedPresentation::Instance(); }

  static AutomationObjectPtr Application() { return platform::create_automation_object(PresentationProgId); }

  // Throws AutomationError while no show runs, because SlideShowWindow has no window to give.
  static AutomationObjectPtr View(const AutomationObjectPtr& AApplication) {
    return AApplication->get("ActivePresentation").to_object()->get("SlideShowWindow").to_object()->get("View").to_object();
  }

  static void Run(const AutomationObjectPtr& AApplication) {
    AApplication->get("ActivePresentation").to_object()->get("SlideShowSettings").to_object()->call("Run");
  }

  // Member initializers run before the constructor body, so the server is registered before
  // Open(3) and stays registered for the whole test.
  platform::AutomationRegistration FServing = Presentation().Serve();
};

TEST_F(SimulatedPresentationTest, EveryApplicationObjectReachesTheOnePresentation) {
  Run(Application());
  View(Application())->call("Next");
  EXPECT_EQ(Presentation().SlideIndex(), 2);
  auto slide = View(Application())->get("Slide").to_object();
  EXPECT_EQ(slide->get("SlideIndex"), Variant(2));
  EXPECT_EQ(Application()->get("ActivePresentation").to_object()->get("Slides").to_object()->get("Count"), Variant(3));
}

TEST_F(SimulatedPresentationTest, ShowRunsFromTheFirstSlideAndStopsAtBothEnds) {
  auto application = Application();
  EXPECT_THROW(View(application), AutomationError);
  Run(application);
  EXPECT_TRUE(Presentation().ShowRunning());
  EXPECT_EQ(Presentation().SlideIndex(), 1);
  auto view = View(application);
  struct Step {
    const char* member;
    int index;
  };
  // Member names match in any letter case. Moves stop at the ends: Previous on slide 1 stays at 1,
  // and Next on slide 3 of 3 stays at 3.
  for (const Step& step : {Step{"Previous", 1}, Step{"NEXT", 2}, Step{"last", 3}, Step{"Next", 3}, Step{"first", 1}}) {
    view->call(step.member);
    EXPECT_EQ(Presentation().SlideIndex(), step.index) << step.member;
  }
  view->call("Next");
  // Running again from slide 2 restarts the show at slide 1.
  Run(application);
  EXPECT_EQ(Presentation().SlideIndex(), 1);
}

TEST_F(SimulatedPresentationTest, ObjectsOfAnEndedShowOrClosedPresentationNoLongerAnswer) {
  auto application = Application();
  Run(application);
  auto view = View(application);
  auto slide = view->get("Slide").to_object();
  view->call("exit");
  EXPECT_FALSE(Presentation().ShowRunning());
  EXPECT_THROW(view->call("Next"), AutomationError);
  EXPECT_THROW(View(application), AutomationError);
  // A slide is a slide of the presentation, not of the show.
  EXPECT_EQ(slide->get("SlideIndex"), Variant(1));

  Run(application);
  view = View(application);
  auto presentation = application->get("ActivePresentation").to_object();
  // Reopening with four slides invalidates the view and presentation objects taken before, so both
  // throw.
  Presentation().Open(4);
  EXPECT_THROW(view->call("Next"), AutomationError);
  EXPECT_THROW(presentation->get("Slides"), AutomationError);
  Presentation().Close();
  EXPECT_THROW(application->get("ActivePresentation"), AutomationError);
}

TEST_F(SimulatedPresentationTest, MembersAreCommandsOrPropertiesAsTheProgramHasThem) {
  auto application = Application();
  Run(application);
  auto view = View(application);
  // Slide is a property only, so calling it throws. Next is a command that also answers a get,
  // while Count answers a get only.
  EXPECT_THROW(view->call("Slide"), AutomationError);
  EXPECT_NO_THROW(view->get("Next"));
  EXPECT_THROW(application->get("ActivePresentation").to_object()->get("Slides").to_object()->call("Count"),
               AutomationError);
}

}  // namespace
}  // namespace receiver
