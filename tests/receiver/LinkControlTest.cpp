/*
 * Tests TLinkControl with TSimulatedPresentation served as the automation object, and in the later
 * tests with a support::Phone on loopback. The fixture gives the link a reporter that collects
 * error texts and a poster that queues calls into a shared Posted list, which stands in for the
 * main loop. Tests drain that list with RunPosted or WaitForCaption, which is the only way posted
 * reactions take effect. OnChange records each view change and OnCommandRun records each command
 * run, so tests compare whole sequences. The checks cover the declared components, the button's
 * state table, pairing and stopping events, dropped reactions, published values and actions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Phone.h"
#include "platform/Automation.h"
#include "platform/Dispatcher.h"
#include "receiver/LinkControl.h"
#include "receiver/SimulatedPresentation.h"
#include "support/Netns.h"
#include "tether/Startup.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;

// Each view holds state, button caption, light and a final flag, which is true in each Stopped
// view here. A stop made with the button gives StoppedAtStart, while a stop that comes through a
// posted reaction gives the caption "Sart RC".
const TLinkView StoppedAtStart{TReceiverState::Stopped, "Start RC", LightStopped, true};
const TLinkView Listening{TReceiverState::Listening, "Stop RC", LightStarted, false};
const TLinkView Paired{TReceiverState::Paired, "Stop RC", LightPaired, false};
const TLinkView StoppedByPhone{TReceiverState::Stopped, "Sart RC", LightStopped, true};

class LinkControlTest : public support::NetnsTest {
 protected:
  // Opens a five-slide simulated presentation and serves it before the link control exists. The
  // tethering registrations are also created before the link that uses them.
  void SetUp() override {
    NetnsTest::SetUp();
    if (HasFatalFailure()) return;
    TSimulatedPresentation::Instance().Open(5);
    FServing = TSimulatedPresentation::Instance().Serve();
    FRegistrations = std::make_unique<tether::TTetheringRegistrations>();
    // The poster captures the shared Posted by value rather than through this. Calls queued by the
    // link therefore remain runnable after the link is destroyed, which the dropped-reactions test
    // relies on.
    FLink = std::make_unique<TLinkControl>([this](const std::string& AText) { FReports.push_back(AText); },
                                           [posted = FPosted](std::function<void()> ACall) {
                                             {
                                               std::lock_guard lock(posted->lock);
                                               posted->calls.push_back(std::move(ACall));
                                             }
                                             // Wakes any wait_until so RunPosted or WaitForCaption
                                             // sees the new call.
                                             platform::notify_waiters();
                                           });
    FLink->OnChange = [this](const TLinkView& AView) { FChanges->push_back(AView); };
    FLink->OnCommandRun = [this](const TCommandRun& ARun) { FRuns.push_back(ARun); };
  }

  // The link is destroyed before the registrations it was created after.
  void TearDown() override {
    FLink.reset();
    FRegistrations.reset();
  }

  TLinkControl& Link() { return *FLink; }

  // Asserts that a click with the name "MyPresentation" and an empty password starts the receiver.
  void Start() { ASSERT_EQ(Link().Click("MyPresentation", ""), TLinkControl::TClickResult::Started); }

  // The main loop's own queue, run at its top like a front end would.
  struct Posted {
    std::mutex lock;
    std::vector<std::function<void()>> calls;
  };

  std::size_t PostedCount() {
    std::lock_guard lock(FPosted->lock);
    return FPosted->calls.size();
  }

  // Serves hand-offs until ACount calls are posted, then runs what is posted.
  bool RunPosted(std::size_t ACount = 1) {
    // Returns false if ACount calls are not posted within PhoneWait. The list is swapped out under
    // the lock and run after it is released, so a call that posts again neither deadlocks nor runs
    // in this batch. With ACount 0 it runs whatever is queued without waiting.
    if (!platform::wait_until([&] { return PostedCount() >= ACount; }, support::PhoneWait)) return false;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(FPosted->lock);
      calls.swap(FPosted->calls);
    }
    for (auto& call : calls) call();
    return true;
  }

  // Runs the main loop (hand-offs, then posted calls) until the caption reads ACaption.
  bool WaitForCaption(const std::string& ACaption) {
    return platform::wait_until(
        [&] {
          // Posted calls are run before each caption check because the stopping reactions change
          // the view only when they run.
          if (PostedCount() > 0) RunPosted();
          return Link().View().Caption == ACaption;
        },
        support::PhoneWait);
  }

  // Pairs the phone and connects it once the receiver knows the phone's
  // profile: only then does the receiver connect back and count the phone's
  // profile as connected.
  void ConnectPhone(support::Phone& APhone) {
    // Discovers the receiver by its manager identifier, then pairs the phone with it. The test
    // then waits until the phone's profile is listed among the receiver's remote profiles before
    // connecting. At the end the view must be Paired and the profile must have a connected peer.
    const auto id = Link().thrngmngr1->Identifier();
    auto receiver = APhone.Discover(id);
    ASSERT_TRUE(receiver) << "the receiver was not discovered";
    ASSERT_TRUE(APhone.Pair(*receiver));
    const auto phone_profile = APhone.Profile->Identifier();
    ASSERT_TRUE(platform::wait_until(
        [&] {
          for (const auto& info : Link().thrngmngr1->RemoteProfiles())
            if (info.ProfileIdentifier == phone_profile) return true;
          return false;
        },
        support::PhoneWait));
    auto profile = APhone.FindProfile(*receiver, "MyPresentation");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(APhone.Connect(*profile));
    ASSERT_TRUE(platform::wait_until([&] { return Link().View() == Paired; }, support::PhoneWait));
    ASSERT_TRUE(platform::wait_until([&] { return !Link().thrngprfl1->GetConnectedProfiles().empty(); },
                                     support::PhoneWait));
  }

  std::int32_t ResourceValue(const std::string& AName) {
    // Reads the current integer value of a named resource of thrngprfl1.
    return Link().thrngprfl1->Resources().FindByName(AName)->Value().FSimpleValue.Integer();
  }

  platform::AutomationRegistration FServing;
  std::shared_ptr<Posted> FPosted = std::make_shared<Posted>();
  std::unique_ptr<tether::TTetheringRegistrations> FRegistrations;
  std::unique_ptr<TLinkControl> FLink;
  // Shared so that a test can watch it outlive the link control.
  std::shared_ptr<std::vector<TLinkView>> FChanges = std::make_shared<std::vector<TLinkView>>();
  std::vector<std::string> FReports;
  std::vector<TCommandRun> FRuns;
};

TEST_F(LinkControlTest, ComponentsAreDeclaredAsTheWindowHasThem) {
  auto& manager = *Link().thrngmngr1;
  EXPECT_EQ(manager.Text(), "MyPresentation");
  EXPECT_FALSE(manager.Enabled());
  EXPECT_EQ(manager.AllowedAdapters(), "Network");
  EXPECT_EQ(manager.Password(), "");
  EXPECT_FALSE(manager.Identifier().empty());

  auto& profile = *Link().thrngprfl1;
  EXPECT_EQ(profile.Manager(), &manager);
  EXPECT_EQ(profile.Text(), "thrngprfl1");
  EXPECT_EQ(profile.Group(), "Quorvik");
  EXPECT_EQ(manager.RegisteredProfiles(), std::vector<tether::TTetheringProfile*>{&profile});

  // The six actions appear in this order. Each is public and sends no update notices. Each is the
  // same object as the entry of that name in actlst2, and its caption is its name.
  const std::vector<std::string> actions = {"actStartP", "actNextS", "actPrevS", "actLastS", "actFirstS", "actExitP"};
  ASSERT_EQ(profile.Actions().Count(), 6);
  ASSERT_EQ(Link().actlst2->Count(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto* shared = profile.Actions().Items(i);
    EXPECT_EQ(shared->Name(), actions[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(shared->IsPublic());
    EXPECT_FALSE(shared->NotifyUpdates());
    ASSERT_NE(shared->Action(), nullptr);
    EXPECT_EQ(shared->Action(), Link().actlst2->Find(shared->Name()));
    EXPECT_EQ(shared->Action()->Caption(), shared->Name());
  }
  ASSERT_EQ(profile.Resources().Count(), 2);
  EXPECT_EQ(profile.Resources().Items(0)->Name(), "SCount");
  EXPECT_EQ(profile.Resources().Items(1)->Name(), "SNumber");
  EXPECT_TRUE(profile.Resources().Items(0)->IsPublic());
  EXPECT_TRUE(profile.Resources().Items(1)->IsPublic());

  EXPECT_EQ(Link().View(), StoppedAtStart);
}

TEST_F(LinkControlTest, ButtonFollowsTheStateTable) {
  struct Click {
    const char* name;
    const char* password;
    TLinkControl::TClickResult result;
    TLinkView view;
  };
  // The rows run in order against one link. An empty name is refused in either state, and any
  // click while running stops and ignores its inputs. A name of only spaces still counts as a
  // name. The profile text and the manager password follow the last successful start, while the
  // manager text stays "MyPresentation".
  const Click clicks[] = {
      {"", "secret", TLinkControl::TClickResult::NameMissing, StoppedAtStart},
      {"Talk", "", TLinkControl::TClickResult::Started, Listening},
      {"ignored while running", "x", TLinkControl::TClickResult::Stopped, StoppedAtStart},
      {"  ", "pw", TLinkControl::TClickResult::Started, Listening},  // spaces are a name
      {"", "", TLinkControl::TClickResult::NameMissing, Listening},
  };
  // Before any start the profile text is its component name.
  std::string started_name = "thrngprfl1";
  std::string started_password;
  for (const Click& click : clicks) {
    SCOPED_TRACE(std::string("click with \"") + click.name + "\"");
    EXPECT_EQ(Link().Click(click.name, click.password), click.result);
    EXPECT_EQ(Link().View(), click.view);
    if (click.result == TLinkControl::TClickResult::Started) {
      started_name = click.name;
      started_password = click.password;
    }
    EXPECT_EQ(Link().thrngmngr1->Enabled(), click.view.State != TReceiverState::Stopped);
    EXPECT_EQ(Link().thrngprfl1->Text(), started_name);
    EXPECT_EQ(Link().thrngmngr1->Password(), started_password);
    EXPECT_EQ(Link().thrngmngr1->Text(), "MyPresentation");
  }
  // A refused click changes nothing, so it tells nobody.
  EXPECT_EQ(*FChanges, (std::vector<TLinkView>{Listening, StoppedAtStart, Listening}));
}

TEST_F(LinkControlTest, PairedEventsOnlyTurnTheLightGreenInAnyState) {
  const std::vector<std::function<void(TLinkControl&)>> events = {
      [](TLinkControl& l) { l.thrngmngr1->OnPairedFromLocal(l.thrngmngr1.get(), {}); },
      [](TLinkControl& l) { l.thrngmngr1->OnPairedToRemote(l.thrngmngr1.get(), {}); },
      [](TLinkControl& l) { l.thrngmngr1->OnEndAutoConnect(l.thrngmngr1.get()); },
  };
  // For each of the three paired events, the view becomes Paired while running. After Stop, the
  // event changes only the light, and the state, caption and disabled manager stay as they were.
  for (const auto& raise : events) {
    Start();
    raise(Link());
    EXPECT_EQ(Link().View(), Paired);
    Link().Stop();
    raise(Link());
    EXPECT_EQ(Link().View(), (TLinkView{TReceiverState::Stopped, "Start RC", LightPaired, true}));
    EXPECT_FALSE(Link().thrngmngr1->Enabled());
  }
}

TEST_F(LinkControlTest, StoppingReactionsRunOnlyAfterTheRaisingCallHasReturned) {
  struct Event {
    const char* name;
    std::function<void(TLinkControl&)> raise;
  };
  const Event events[] = {
      {"OnUnPairManager", [](TLinkControl& l) { l.thrngmngr1->OnUnPairManager(l.thrngmngr1.get(), {}); }},
      {"OnRemoteManagerShutdown",
       [](TLinkControl& l) { l.thrngmngr1->OnRemoteManagerShutdown(l.thrngmngr1.get(), "{gone}"); }},
      {"OnDisconnect on the main thread",
       [](TLinkControl& l) { l.thrngprfl1->OnDisconnect(l.thrngprfl1.get(), {}); }},
      {"OnDisconnect on a connection thread",
       [](TLinkControl& l) {
         // A plain join: joining a platform::Worker here would serve the
         // posted reaction while waiting.
         std::thread connection([&] { l.thrngprfl1->OnDisconnect(l.thrngprfl1.get(), {}); });
         connection.join();
       }},
  };
  for (const Event& event : events) {
    SCOPED_TRACE(event.name);
    Start();
    // Pairing first gives a known Paired view, so the check after the event can tell that the
    // event did not change it yet.
    Link().thrngmngr1->OnPairedFromLocal(nullptr, {});
    event.raise(Link());
    // The raising operation is still on the stack here, as far as the
    // receiver knows: nothing may have changed yet.
    EXPECT_EQ(Link().View(), Paired);
    EXPECT_TRUE(Link().thrngmngr1->Enabled());
    // Only running the posted reaction applies the stop and disables the manager.
    ASSERT_TRUE(WaitForCaption("Sart RC"));
    EXPECT_EQ(Link().View(), StoppedByPhone);
    EXPECT_FALSE(Link().thrngmngr1->Enabled());
  }
}

TEST_F(LinkControlTest, ASecondReactionOnlySetsTheControlsAgainAndTheButtonStartsAgain) {
  Start();
  FChanges->clear();
  // Two stopping reactions are queued, and each one sets StoppedByPhone. That gives two change
  // notices of the same view, and a click afterwards starts normally from that state.
  Link().thrngprfl1->OnDisconnect(nullptr, {});
  Link().thrngmngr1->OnRemoteManagerShutdown(nullptr, "{gone}");
  ASSERT_TRUE(RunPosted(2));
  EXPECT_EQ(*FChanges, (std::vector<TLinkView>{StoppedByPhone, StoppedByPhone}));

  EXPECT_EQ(Link().Click("MyPresentation", ""), TLinkControl::TClickResult::Started);
  EXPECT_EQ(Link().View(), Listening);
}

TEST_F(LinkControlTest, ReactionsPendingWhenDestroyedAreDropped) {
  Start();
  // Two reactions are queued and the link is then destroyed. The posted calls still run, because
  // Posted is shared, but they must report no change.
  Link().thrngmngr1->OnUnPairManager(nullptr, {});
  Link().thrngprfl1->OnDisconnect(nullptr, {});
  const auto changes = FChanges;
  const auto seen = changes->size();
  FLink.reset();
  EXPECT_TRUE(RunPosted(2));
  EXPECT_EQ(changes->size(), seen);
}

TEST_F(LinkControlTest, PublishingAssignsAnIntegerValueEvenWhenUnchanged) {
  // Names are matched without ASCII case, so "scount" sets SCount. The stored value is typed
  // Integer, and a name that is not declared throws logic_error.
  Link().PublishValue("SNumber", 3);
  Link().PublishValue("scount", 12);
  EXPECT_EQ(ResourceValue("SNumber"), 3);
  EXPECT_EQ(ResourceValue("SCount"), 12);
  EXPECT_EQ(Link().thrngprfl1->Resources().FindByName("SNumber")->Value().FDataType, tether::TResourceType::Integer);
  EXPECT_THROW(Link().PublishValue("SSlides", 1), std::logic_error);
}

TEST_F(LinkControlTest, ActionsRunTheSlideShowCommandsAndReportThem) {
  auto run = [&](const char* AAction) { return Link().actlst2->Find(AAction)->Execute(); };
  // After actExitP, actNextS throws an AutomationError that names SlideShowWindow. All four runs
  // are still reported with what each one published, and the resources keep the last values
  // published.
  EXPECT_TRUE(run("actStartP"));
  EXPECT_TRUE(run("actNextS"));
  EXPECT_TRUE(run("actExitP"));
  EXPECT_THROW(run("actNextS"), platform::AutomationError);
  ASSERT_EQ(FRuns.size(), 4u);
  EXPECT_EQ(FRuns[0].Action, "actStartP");
  EXPECT_EQ(FRuns[0].Published, (std::vector<std::pair<std::string, std::int32_t>>{{"SCount", 5}, {"SNumber", 1}}));
  EXPECT_EQ(FRuns[1].Published, (std::vector<std::pair<std::string, std::int32_t>>{{"SNumber", 2}}));
  EXPECT_TRUE(FRuns[2].Published.empty());
  EXPECT_TRUE(FRuns[2].Failure.empty());
  EXPECT_NE(FRuns[3].Failure.find("SlideShowWindow"), std::string::npos);
  EXPECT_EQ(ResourceValue("SCount"), 5);
  EXPECT_EQ(ResourceValue("SNumber"), 2);

  // With the automation object no longer served, the action still returns true, reports
  // "Error...", and publishes nothing, so SNumber stays 2.
  FServing.reset();
  EXPECT_TRUE(run("actFirstS"));
  EXPECT_EQ(FReports, std::vector<std::string>{"Error..."});
  EXPECT_EQ(ResourceValue("SNumber"), 2);
}

// --- with a phone on the loopback network -------------------------------------

TEST_F(LinkControlTest, StopWithAConnectedPhoneEndsInSartRC) {
  Start();
  support::Phone phone;
  ConnectPhone(phone);
  if (HasFatalFailure()) return;

  // Clicking while paired first restores StoppedAtStart. Stopping disconnects the phone's profile,
  // and that posted reaction later gives StoppedByPhone with no paired managers left.
  EXPECT_EQ(Link().Click("MyPresentation", ""), TLinkControl::TClickResult::Stopped);
  EXPECT_EQ(Link().View(), StoppedAtStart);
  EXPECT_FALSE(Link().thrngmngr1->Enabled());
  // Stopping disconnected the phone's profile; that reaction unpairs it.
  ASSERT_TRUE(WaitForCaption("Sart RC"));
  EXPECT_EQ(Link().View(), StoppedByPhone);
  EXPECT_TRUE(Link().thrngmngr1->PairedManagers().empty());
}

TEST_F(LinkControlTest, PhoneShuttingDownWhileConnectedStopsTheReceiverThroughBothReactions) {
  // Watch the two events, and check that handling each one changed nothing
  // before the raising operation returned.
  std::atomic<int> disconnects{0};
  int shutdowns = 0;
  bool changed_inside = false;
  // Wraps the existing handlers to count calls. On the main thread, a wrapper also compares the
  // view before and after the original handler, because any difference would mean that the event
  // acted before its raising call returned.
  auto disconnect = Link().thrngprfl1->OnDisconnect;
  Link().thrngprfl1->OnDisconnect = [&, disconnect](platform::TObject* Sender, const tether::TTetheringProfileInfo& AInfo) {
    ++disconnects;
    if (!platform::is_main_thread()) return disconnect(Sender, AInfo);
    const auto before = Link().View();
    disconnect(Sender, AInfo);
    changed_inside |= !(Link().View() == before);
  };
  auto shutdown = Link().thrngmngr1->OnRemoteManagerShutdown;
  Link().thrngmngr1->OnRemoteManagerShutdown = [&, shutdown](platform::TObject* Sender, const std::string& AId) {
    ++shutdowns;
    const auto before = Link().View();
    shutdown(Sender, AId);
    changed_inside |= !(Link().View() == before);
  };

  Start();
  support::Phone phone;
  ConnectPhone(phone);
  if (HasFatalFailure()) return;
  FChanges->clear();

  // Disabling the phone's manager raises both the profile disconnect and the remote manager
  // shutdown on the receiver.
  phone.Manager->SetEnabled(false);
  ASSERT_TRUE(platform::wait_until(
      [&] {
        if (PostedCount() > 0) RunPosted();
        return disconnects > 0 && shutdowns > 0 && FChanges->size() >= 2;
      },
      support::PhoneWait));
  while (platform::check_synchronize() || PostedCount() > 0) RunPosted(0);
  // After the remaining hand-offs and posted calls are drained, neither event may have changed the
  // view inside its handler. Every recorded change must be StoppedByPhone.
  EXPECT_FALSE(changed_inside);
  EXPECT_EQ(Link().View(), StoppedByPhone);
  for (const auto& view : *FChanges) EXPECT_EQ(view, StoppedByPhone);
  EXPECT_TRUE(Link().thrngmngr1->PairedManagers().empty());
}

}  // namespace
}  // namespace receiver
