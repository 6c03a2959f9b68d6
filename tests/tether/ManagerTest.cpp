/*
 * Exercises TTetheringManager against fake profiles and adapters that record events in a shared
 * journal; tests clear the journal and then compare entries to check call order. Attaching a
 * profile makes the manager adopt adapters and create its identifier. Enabled and AllowedAdapters
 * then start, stop or replace the adapters, notifications are routed to adapters or registered
 * profiles, and destruction tears everything down in a fixed order. Events raised on an adapter's
 * communication thread run on the main thread while that thread waits, and timers and
 * TTetheringLog are checked for the thread they call back on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Fakes.h"
#include "tether/Exceptions.h"

using namespace std::chrono_literals;

namespace tether {
namespace {

using fakes::FakeAdapter;
using fakes::FakeProfile;
using fakes::RemoteManager;

class ManagerTest : public fakes::TetherTest {};

// The identifier stays empty until the first profile attaches and an adapter is adopted. It is
// then a 38-character braced GUID: 36 characters plus two braces. A second profile reuses the same
// adapter and identifier, and profiles are listed in attach order.
TEST_F(ManagerTest, IdentifierIsMadeWhenTheFirstAdapterIsAdoptedAndNeverChanges) {
  TTetheringManager manager;
  EXPECT_EQ(manager.Identifier(), "");
  EXPECT_TRUE(manager.Adapters().empty());

  FakeProfile first;
  first.SetManager(&manager);
  const std::string identifier = manager.Identifier();
  EXPECT_EQ(identifier.size(), 38u);
  EXPECT_TRUE(fakes::IsBracedGuid(identifier)) << identifier;
  ASSERT_EQ(manager.Adapters().size(), 1u);
  EXPECT_EQ(manager.Adapters()[0]->Manager(), &manager);

  FakeProfile second;
  second.SetManager(&manager);
  EXPECT_EQ(manager.Identifier(), identifier);
  EXPECT_EQ(manager.Adapters().size(), 1u);
  EXPECT_EQ(manager.RegisteredProfiles(), (std::vector<TTetheringProfile*>{&first, &second}));
}

// With no profile attached there is nothing to start or stop, so SetEnabled only stores the flag
// and the journal stays empty.
TEST_F(ManagerTest, WithoutAProfileThereAreNoAdaptersAndEnabledOnlyFlips) {
  TTetheringManager manager;
  EXPECT_TRUE(manager.Enabled());
  manager.SetEnabled(false);
  EXPECT_FALSE(manager.Enabled());
  manager.SetEnabled(true);
  EXPECT_TRUE(manager.Enabled());
  EXPECT_TRUE(manager.Adapters().empty());
  EXPECT_EQ(manager.Identifier(), "");
  EXPECT_TRUE(Entries().empty());
}

// Setting the value already held records nothing. A real change acts on the adapter first and the
// profile second, in both directions.
TEST_F(ManagerTest, EnabledDrivesAdaptersThenProfilesAndTheSameValueCallsNothing) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->Listening());

  // Cleared so only the entries from the calls below are compared.
  ClearJournal();
  manager.SetEnabled(true);
  EXPECT_TRUE(Entries().empty());

  manager.SetEnabled(false);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Network StopListening", "FAKE stopped"}));
  EXPECT_FALSE(adapter->Listening());

  ClearJournal();
  manager.SetEnabled(false);
  EXPECT_TRUE(Entries().empty());

  manager.SetEnabled(true);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Network StartListening", "FAKE started"}));
  EXPECT_TRUE(adapter->Listening());
}

// The adapter is still adopted, but a disabled manager never starts it listening.
TEST_F(ManagerTest, AnAdapterAdoptedByADisabledManagerDoesNotListen) {
  TTetheringManager manager;
  manager.SetEnabled(false);
  FakeProfile profile;
  profile.SetManager(&manager);
  ASSERT_NE(AdapterOf(manager), nullptr);
  EXPECT_FALSE(AdapterOf(manager)->Listening());
  EXPECT_FALSE(fakes::Journal::Instance().Contains("Network StartListening"));
}

// Writing splits at semicolons and reading joins with bars. Empty text reads as Network, and text
// already holding a bar reads back unchanged. A trailing empty name is dropped but a leading one
// stays, so ";Network" reads "|Network"; spaces are not trimmed.
TEST_F(ManagerTest, AllowedAdaptersReadsBackJoinedWithBars) {
  const struct {
    std::string written;
    std::string read;
  } cases[] = {
      {"", "Network"},
      {"Network;Bluetooth", "Network|Bluetooth"},
      {"Network|Bluetooth;Serial", "Network|Bluetooth|Serial"},
      {"Network;", "Network"},
      {";Network", "|Network"},
      {" Network", " Network"},
  };
  for (const auto& c : cases) {
    TTetheringManager manager;
    manager.SetAllowedAdapters(c.written);
    EXPECT_EQ(manager.AllowedAdapters(), c.read) << "written: '" << c.written << "'";
  }
}

// Text equal to the default Network neither throws nor touches the adapter, even though the
// manager is running.
TEST_F(ManagerTest, AllowedAdaptersOfTheSameTextChangeNothingEvenWhenStarted) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  ClearJournal();
  manager.SetAllowedAdapters("Network");
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(AdapterOf(manager), adapter);
}

// A different list on an enabled manager with an adapter throws, and the list, the adapter and the
// journal all stay as they were.
TEST_F(ManagerTest, AllowedAdaptersCannotChangeOnAStartedManager) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  ClearJournal();
  try {
    manager.SetAllowedAdapters("Bluetooth");
    FAIL() << "no exception";
  } catch (const ETetheringException& e) {
    EXPECT_STREQ(e.what(), "Cannot change AllowedAdapters, Manager already started.");
  }
  EXPECT_EQ(manager.AllowedAdapters(), "Network");
  EXPECT_EQ(AdapterOf(manager), adapter);
  EXPECT_TRUE(Entries().empty());
}

// On a stopped manager the new list replaces the adapter. The journal shows, in order: the paired
// manager unpaired through the old adapter, FAKE freed, the old adapter destroyed, then FAKE
// started. The profile's single protocol ends up bound to the new Bluetooth adapter, and the
// pairing list is emptied.
TEST_F(ManagerTest, AllowedAdaptersChangedOnAStoppedManagerReplaceTheAdapters) {
  RegisterBluetooth();
  TTetheringManager manager;
  manager.SetEnabled(false);
  // The profile names two protocol and adapter pairs, yet only the Network one gets an adapter
  // under the default list.
  FakeProfile profile(nullptr, {{"FAKE", "Network"}, {"FAKE", "Bluetooth"}});
  profile.SetManager(&manager);
  FakeAdapter* network = AdapterOf(manager);
  ASSERT_EQ(manager.Adapters().size(), 1u);
  // A paired manager reached through the Network adapter, so the replacement has to unpair it
  // first.
  manager.DoPairedFromLocal(RemoteManager("{P}", network));
  ClearJournal();

  manager.SetAllowedAdapters("Bluetooth");

  ASSERT_EQ(manager.Adapters().size(), 1u);
  EXPECT_EQ(manager.Adapters()[0]->AdapterType(), "Bluetooth");
  EXPECT_TRUE(manager.PairedManagers().empty());
  ASSERT_EQ(profile.Protocols().size(), 1u);
  EXPECT_EQ(profile.Protocols()[0]->Adapter(), manager.Adapters()[0]);
  const auto& journal = fakes::Journal::Instance();
  EXPECT_LT(journal.IndexOf("Network UnPairManager {P}"), journal.IndexOf("FAKE freed"));
  EXPECT_LT(journal.IndexOf("FAKE freed"), journal.IndexOf("Network destroyed"));
  EXPECT_NE(journal.IndexOf("FAKE started"), -1);
  EXPECT_LT(journal.IndexOf("Network destroyed"), journal.IndexOf("FAKE started"));
}

// With no adapters yet, the list is only stored; the first profile to attach then gets a Bluetooth
// adapter.
TEST_F(ManagerTest, AllowedAdaptersOfAManagerWithoutAdaptersAreOnlyStored) {
  RegisterBluetooth();
  TTetheringManager manager;
  manager.SetAllowedAdapters("Bluetooth");
  EXPECT_TRUE(manager.Adapters().empty());
  FakeProfile profile(nullptr, {{"FAKE", "Bluetooth"}});
  profile.SetManager(&manager);
  ASSERT_EQ(manager.Adapters().size(), 1u);
  EXPECT_EQ(manager.Adapters()[0]->AdapterType(), "Bluetooth");
}

// Serial is allowed but has no registered type, so nothing is adopted. The still-empty identifier
// shows that it comes only with an adapter.
TEST_F(ManagerTest, AnAllowedNameWithoutRegisteredTypeMakesNoAdapterAndNoIdentifier) {
  TTetheringManager manager;
  manager.SetAllowedAdapters("Serial");
  FakeProfile profile(nullptr, {{"FAKE", "Serial"}});
  profile.SetManager(&manager);
  EXPECT_TRUE(manager.Adapters().empty());
  EXPECT_EQ(manager.Identifier(), "");
  EXPECT_TRUE(profile.Protocols().empty());
}

// Text mirrors the name until SetText gives it a value of its own; renaming after that leaves Text
// alone. ManagerName reads the same value as Name.
TEST_F(ManagerTest, TheTextFollowsTheNameUntilItIsGivenItsOwn) {
  TTetheringManager manager;
  EXPECT_EQ(manager.Text(), "");
  manager.SetName("thrngmngr1");
  EXPECT_EQ(manager.Text(), "thrngmngr1");
  EXPECT_EQ(manager.ManagerName(), "thrngmngr1");
  manager.SetName("thrngmngr2");
  EXPECT_EQ(manager.Text(), "thrngmngr2");
  manager.SetText("MyPresentation");
  manager.SetName("thrngmngr3");
  EXPECT_EQ(manager.Text(), "MyPresentation");
  EXPECT_EQ(manager.Name(), "thrngmngr3");
}

// Sending to the manager's own identifier reaches each adapter with a manager info holding only
// that adapter's connection string. The Bluetooth adapter has none set and gets EMPTYTOKEN.
TEST_F(ManagerTest, ANotificationToTheOwnIdentifierGivesEachAdapterOnlyItsOwnConnection) {
  RegisterBluetooth();
  TTetheringManager manager;
  manager.SetAllowedAdapters("Network;Bluetooth");
  FakeProfile profile;
  profile.SetManager(&manager);
  ASSERT_EQ(manager.Adapters().size(), 2u);
  AdapterOf(manager, 0)->SetAdapterConnectionString("127.0.0.1$2020");

  manager.SendNotification(manager.Identifier(), profile.Identifier(), "NOT_UPDRES", "data");

  TTetheringManagerInfo network;
  network.ConnectionString = "127.0.0.1$2020";
  TTetheringManagerInfo bluetooth;
  bluetooth.ConnectionString = "EMPTYTOKEN";
  EXPECT_EQ(AdapterOf(manager, 0)->Notified(), std::vector<TTetheringManagerInfo>{network});
  EXPECT_EQ(AdapterOf(manager, 1)->Notified(), std::vector<TTetheringManagerInfo>{bluetooth});
}

// An unknown identifier sends nothing. A paired identifier is reached only through the adapter it
// was paired on, which receives the full info plus the profile, notification and data.
TEST_F(ManagerTest, ANotificationReachesAPairedManagerOnlyThroughItsAdapter) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  const auto paired = RemoteManager("{P}", adapter);
  manager.DoPairedFromLocal(paired);

  manager.SendNotification("{UNKNOWN}", "{PROFILE}", "NOT_UPDRES", "1");
  EXPECT_TRUE(adapter->Notified().empty());

  manager.SendNotification("{P}", "{PROFILE}", "NOT_UPDRES", "1");
  EXPECT_EQ(adapter->Notified(), std::vector<TTetheringManagerInfo>{paired});
  EXPECT_TRUE(fakes::Journal::Instance().Contains("Network SendNotification {PROFILE} NOT_UPDRES 1"));
}

// NotifyProfile looks up the profile by identifier and calls its Notify. An unknown identifier is
// ignored without error, and the lookup returns null for it.
TEST_F(ManagerTest, ANotificationForARegisteredProfileReachesItsNotify) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  manager.NotifyProfile(profile.Identifier(), "NOT_UPDRES", "x");
  manager.NotifyProfile("{NOBODY}", "NOT_UPDRES", "y");
  EXPECT_EQ(profile.Calls(), std::vector<std::string>{"Notify NOT_UPDRES x"});
  EXPECT_EQ(manager.FindRegisteredProfile(profile.Identifier()), &profile);
  EXPECT_EQ(manager.FindRegisteredProfile("{NOBODY}"), nullptr);
}

// The profile lives outside the block so it can be checked after the manager is gone. The adapter
// announces the shutdown, the protocol is freed, and only then is the adapter destroyed. The
// profile is left with no manager and no protocols.
TEST_F(ManagerTest, DestructionAnnouncesTheShutdownThenDetachesProfilesThenDestroysAdapters) {
  FakeProfile profile;
  {
    TTetheringManager manager;
    profile.SetManager(&manager);
    ClearJournal();
  }
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"Network NotifyShutdown", "FAKE freed", "Network destroyed"}));
  EXPECT_EQ(profile.Manager(), nullptr);
  EXPECT_TRUE(profile.Protocols().empty());
}

// The handler records whether the raising code had returned yet; seeing false proves the comm
// thread blocks until the main thread has run the handler. The info carries the adapter it arrived
// through, and the sender is the manager.
TEST_F(ManagerTest, EventsRunOnTheMainThreadWhileTheRaisingThreadWaits) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  std::atomic<bool> raiserReturned{false};
  bool onMain = false;
  bool raiserWaited = false;
  platform::TObject* sender = nullptr;
  TTetheringManagerInfo received;
  manager.OnPairedFromLocal = [&](platform::TObject* Sender, const TTetheringManagerInfo& AManagerInfo) {
    onMain = platform::is_main_thread();
    raiserWaited = !raiserReturned;
    sender = Sender;
    received = AManagerInfo;
  };

  ASSERT_TRUE(RunOnCommThread(adapter, [&] {
    adapter->PairedFromLocal("{R}", "phone", "Pointhop RC", "10.0.0.9$2020");
    raiserReturned = true;
  }));

  EXPECT_TRUE(onMain);
  EXPECT_TRUE(raiserWaited);
  EXPECT_EQ(sender, &manager);
  EXPECT_EQ(received, (TTetheringManagerInfo{"{R}", "phone", "Pointhop RC", "10.0.0.9$2020", adapter}));
}

// An exception thrown by a handler on the main thread is rethrown on the raising thread. The comm
// thread records its message, and the code after the raise never runs.
TEST_F(ManagerTest, AnExceptionFromAHandlerComesBackToTheRaisingThread) {
#if defined(__SANITIZE_THREAD__)
  // The exception object is shared between the two threads by the C++
  // runtime, whose reference counting ThreadSanitizer cannot see.
  GTEST_SKIP() << "an exception carried between threads is reported falsely under ThreadSanitizer";
#endif
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  manager.OnNewManager = [](platform::TObject*, const TTetheringManagerInfo&) {
    throw std::runtime_error("handler refused");
  };
  std::atomic<bool> wentOn{false};
  ASSERT_TRUE(RunOnCommThread(adapter, [&] {
    adapter->NewManagerAnnounced(RemoteManager("{N}", adapter));
    wentOn = true;
  }));
  EXPECT_EQ(adapter->Thread()->LastError(), "handler refused");
  EXPECT_FALSE(wentOn);
}

// Disabling from the handler stops the very adapter whose thread is blocked waiting on that
// handler, and the thread must still go on and finish.
TEST_F(ManagerTest, AHandlerMayDisableTheManagerThatTheRaisingThreadBelongsTo) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  FakeAdapter* adapter = AdapterOf(manager);
  // Held weakly so the test does not keep the thread alive; its expiry shows the thread was
  // released.
  std::weak_ptr<fakes::FakeCommThread> thread = adapter->Thread();
  manager.OnUnPairManager = [&](platform::TObject*, const TTetheringManagerInfo&) { manager.SetEnabled(false); };
  std::atomic<bool> raiserWentOn{false};

  adapter->Thread()->Post([&] {
    adapter->RemoteUnPair(RemoteManager("{U}", adapter));
    raiserWentOn = true;
  });

  // The thread goes on once the handler has returned, ends, and only then
  // is it released.
  ASSERT_TRUE(platform::wait_until([&] { return raiserWentOn && thread.expired(); }, 10s));
  EXPECT_FALSE(manager.Enabled());
  EXPECT_FALSE(adapter->Listening());

  // Re-enabling starts listening again, which shows the stop left the adapter reusable.
  manager.SetEnabled(true);
  EXPECT_TRUE(adapter->Listening());
}

// The timer does not start on creation, and its callback runs off the main thread. onMain starts
// true, so the test passes only if the callback actually reports a non-main thread.
TEST_F(ManagerTest, ATimerCallsBackOnItsOwnThreadOnceTheTimeIsUp) {
  TTetheringManager manager;
  std::atomic<bool> fired{false};
  std::atomic<bool> onMain{true};
  auto timer = manager.CreateTimer(10, [&] {
    onMain = platform::is_main_thread();
    fired = true;
  });
  EXPECT_FALSE(timer->started());
  timer->start();
  ASSERT_TRUE(platform::wait_until([&] { return fired.load(); }, 10s));
  EXPECT_FALSE(onMain);
}

// Cancelled well within its 200 ms. The timer still reaches finished, and the callback never runs.
TEST_F(ManagerTest, ACancelledTimerNeverFires) {
  TTetheringManager manager;
  std::atomic<int> fired{0};
  auto timer = manager.CreateTimer(200, [&] { ++fired; });
  timer->start();
  timer->Cancel();
  ASSERT_TRUE(platform::wait_until([&] { return timer->finished(); }, 10s));
  EXPECT_EQ(fired, 0);
}

// A ten-minute time-out: dropping the last reference from another thread must return within the 10
// s wait, and the callback never fires.
TEST_F(ManagerTest, ReleasingATimerNeverWaitsOutItsTimeOut) {
  TTetheringManager manager;
  std::atomic<int> fired{0};
  auto timer = manager.CreateTimer(600000, [&] { ++fired; });
  timer->start();
  std::atomic<bool> released{false};
  platform::Worker releaser([&] {
    timer.reset();
    released = true;
  });
  EXPECT_TRUE(platform::wait_until([&] { return released.load(); }, 10s));
  releaser.join();
  EXPECT_EQ(fired, 0);
}

// The callback cancels the timer that is running it; this must not deadlock, must fire exactly
// once, and must still reach finished. The timer is captured by reference and assigned before
// start, so the callback sees it.
TEST_F(ManagerTest, ATimerMayCancelItselfFromItsCallback) {
  TTetheringManager manager;
  std::atomic<int> fired{0};
  TThreadTimerPtr timer;
  timer = manager.CreateTimer(1, [&] {
    ++fired;
    timer->Cancel();
  });
  timer->start();
  ASSERT_TRUE(platform::wait_until([&] { return timer->finished(); }, 10s));
  EXPECT_EQ(fired, 1);
}

// Removing the handler after each test keeps a closure over a finished test's locals from being
// called later.
class LogTest : public fakes::TetherTest {
 protected:
  void TearDown() override {
    TTetheringLog::RegisterLog(nullptr);
    fakes::TetherTest::TearDown();
  }
};

// Lines logged with no handler are not kept. A handler registered afterwards receives nothing,
// even once check_synchronize has run the pending main-thread work.
TEST_F(LogTest, WithoutAHandlerNothingIsKept) {
  TTetheringLog::RegisterLog(nullptr);
  EXPECT_FALSE(TTetheringLog::Enabled());
  TTetheringLog::Log("dropped");
  std::vector<std::string> lines;
  TTetheringLog::RegisterLog([&](const std::string& Msg) { lines.push_back(Msg); });
  platform::check_synchronize();
  EXPECT_TRUE(lines.empty());
}

// Registering through TTetheringAdapter is enough to enable TTetheringLog, so the two share one
// handler. Lines logged from a worker arrive later, on the main thread, in the order they were
// logged.
TEST_F(LogTest, LinesReachTheHandlerOnTheMainThreadInOrder) {
  std::vector<std::string> lines;
  bool allOnMain = true;
  TTetheringAdapter::RegisterLog([&](const std::string& Msg) {
    allOnMain = allOnMain && platform::is_main_thread();
    lines.push_back(Msg);
  });
  EXPECT_TRUE(TTetheringLog::Enabled());
  platform::Worker producer([] {
    TTetheringLog::Log("In(10.0.0.9$2020): MyPresentation: Waiting -> TetheringDiscoverProfiles");
    TTetheringLog::Log("Out(10.0.0.9$2020): state: Waiting; Resp: ");
  });
  producer.join();
  ASSERT_TRUE(platform::wait_until([&] { return lines.size() == 2; }, 10s));
  EXPECT_EQ(lines, (std::vector<std::string>{"In(10.0.0.9$2020): MyPresentation: Waiting -> TetheringDiscoverProfiles",
                                             "Out(10.0.0.9$2020): state: Waiting; Resp: "}));
  EXPECT_TRUE(allOnMain);
}

// The worker only queues the line, and delivery happens on the main thread. Because the handler is
// removed first, check_synchronize finds no handler and the line is dropped.
TEST_F(LogTest, LinesStillQueuedWhenLoggingIsSwitchedOffAreDropped) {
  std::vector<std::string> lines;
  TTetheringLog::RegisterLog([&](const std::string& Msg) { lines.push_back(Msg); });
  platform::ManualResetEvent logged;
  platform::Worker producer([&] {
    TTetheringLog::Log("late");
    logged.set();
  });
  // Waiting on the event runs no hand-off: the line is still queued.
  logged.wait();
  TTetheringLog::RegisterLog(nullptr);
  producer.join();
  platform::check_synchronize();
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tether
