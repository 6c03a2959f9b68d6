/*
 * Tests the tether layer's network adapter by running a real TTetheringManager with a FakeProfile
 * and the FakeAdapter it holds. The adapter's comm thread records what it would send, and a shared
 * journal records what the adapter did. The fixture builds the manager, the profile and the
 * adapter, records every end-of-discovery list in discoveries, and clears the journal before each
 * test. Tests drive discovery timers and their cancelling, the text form of relayed commands, the
 * per-connection records, and the parsing of profile lists. Every wait polls platform::wait_until
 * with a bound, so a broken path fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Fakes.h"
#include "platform/Crypto.h"

using namespace std::chrono_literals;

namespace tether {
namespace {

using fakes::FakeAdapter;
using fakes::FakeCommThread;
using fakes::FakeProfile;
using fakes::RemoteManager;
using fakes::RemoteProfile;

// Two manager identifiers that differ only in their last character, so that the list tests can
// tell a duplicate manager from a distinct one.
const std::string Peer = "{0A1B2C3D-0000-4000-8000-00000000000A}";
const std::string Other = "{0A1B2C3D-0000-4000-8000-00000000000B}";

class AdapterTest : public fakes::TetherTest {
 protected:
  void SetUp() override {
    fakes::TetherTest::SetUp();
    manager = std::make_unique<TTetheringManager>();
    manager->SetName("mngr");
    manager->SetText("MyPresentation");
    profile = std::make_unique<FakeProfile>();
    profile->SetManager(manager.get());
    // The fixture does not own the adapter; the test that removes it from the manager sets this
    // pointer to null afterwards. The ASSERT stops SetUp when the manager yields no FakeAdapter.
    adapter = AdapterOf(*manager);
    ASSERT_NE(adapter, nullptr);
    manager->OnEndManagersDiscovery = [this](platform::TObject*, const TTetheringManagerInfoList& AList) {
      discoveries.push_back(AList);
    };
    // Journal entries made while the manager and profile were set up would otherwise show up in
    // each test's comparisons of Entries().
    ClearJournal();
  }
  void TearDown() override {
    // The profile was attached to the manager with SetManager, so it is destroyed while that
    // manager still exists.
    profile.reset();
    manager.reset();
    fakes::TetherTest::TearDown();
  }

  std::unique_ptr<TTetheringManager> manager;
  std::unique_ptr<FakeProfile> profile;
  FakeAdapter* adapter = nullptr;
  std::vector<TTetheringManagerInfoList> discoveries;
};

TEST(AdapterConnectionText, IsTakenOverOnlyWhenItNamesAnAddress) {
  FakeAdapter adapter;
  EXPECT_EQ(adapter.AdapterConnectionString(), "EMPTYTOKEN");
  const struct {
    std::string offered;
    std::string kept;
  } cases[] = {
      {"", "EMPTYTOKEN"},
      {"EMPTYTOKEN", "EMPTYTOKEN"},
      {"192.168.1.5$2020", "192.168.1.5$2020"},
      {"", "192.168.1.5$2020"},
      {"EMPTYTOKEN", "192.168.1.5$2020"},
      {"127.0.0.1$2021", "127.0.0.1$2021"},
  };
  for (const auto& c : cases) {
    adapter.SetAdapterConnectionString(c.offered);
    EXPECT_EQ(adapter.AdapterConnectionString(), c.kept) << "offered '" << c.offered << "'";
  }
}

// Managers are keyed by identifier, and the first entry wins: the second Peer entry, with its new
// name and port, is dropped. Profiles are keyed by manager plus profile identifier, so the renamed
// "{P1}" under Peer is dropped, while "{P1}" under Other is kept.
TEST(AdapterLists, KeepOneEntryPerManagerAndPerManagersProfile) {
  FakeAdapter adapter;
  adapter.AddRemoteManager(Peer, "phone", "RC", "10.0.0.9$2020");
  adapter.AddRemoteManager(Peer, "phone again", "RC", "10.0.0.9$2021");
  adapter.AddRemoteManager(Other, "tablet", "RC", "10.0.0.8$2020");
  EXPECT_EQ(adapter.RemoteManagers(), (TTetheringManagerInfoList{{Peer, "phone", "RC", "10.0.0.9$2020", &adapter},
                                                                 {Other, "tablet", "RC", "10.0.0.8$2020", &adapter}}));

  adapter.AddRemoteProfile(RemoteProfile(Peer, "{P1}"));
  adapter.AddRemoteProfile(RemoteProfile(Peer, "{P1}", "Renamed"));
  adapter.AddRemoteProfile(RemoteProfile(Other, "{P1}"));
  EXPECT_EQ(adapter.RemoteProfiles(), (TTetheringProfileInfoList{RemoteProfile(Peer, "{P1}"), RemoteProfile(Other, "{P1}")}));
}

// DiscoverManagers without a timeout uses DefaultTimeout, which the journal shows as 30. With no
// answers, the report is a single empty list, delivered on the main thread.
TEST_F(AdapterTest, ADiscoveryReportsAfterTheDefaultTimeOutEvenWhenNobodyAnswers) {
  adapter->DefaultTimeout = 30;
  bool onMain = false;
  manager->OnEndManagersDiscovery = [&](platform::TObject*, const TTetheringManagerInfoList& AList) {
    onMain = platform::is_main_thread();
    discoveries.push_back(AList);
  };
  manager->DiscoverManagers("");
  ASSERT_TRUE(platform::wait_until([&] { return !discoveries.empty(); }, 10s));
  EXPECT_EQ(discoveries, std::vector<TTetheringManagerInfoList>{{}});
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(platform::wait_until([] { return !Entries().empty(); }, 10s));
  EXPECT_EQ(Entries(), std::vector<std::string>{"Network Discover 30 ''"});
}

TEST_F(AdapterTest, ADiscoveryReportsEachManagerOnceAndTheManagerMergesThem) {
  const auto first = RemoteManager(Peer, adapter);
  const auto second = RemoteManager(Other, adapter);
  const auto third = RemoteManager("{THIRD}", adapter);
  // Each discovery is ended by hand, as its timer would, once every answer is in.
  const auto discover = [&](const TTetheringManagerInfoList& AAnswers, const std::string& ATarget) {
    ClearJournal();
    adapter->Answers = AAnswers;
    manager->DiscoverManagers(600000, ATarget);
    ASSERT_TRUE(platform::wait_until([] { return !Entries().empty(); }, 10s));
    EXPECT_EQ(Entries(), std::vector<std::string>{"Network Discover 600000 '" + ATarget + "'"});
    adapter->EndManagersDiscovery();
  };

  // The answers repeat first, and the report lists it once.
  discover({first, first, second}, "10.0.0.0");
  ASSERT_EQ(discoveries.size(), 1u);
  EXPECT_EQ(discoveries[0], (TTetheringManagerInfoList{first, second}));

  discover({second, third}, "");
  ASSERT_EQ(discoveries.size(), 2u);
  EXPECT_EQ(discoveries[1], (TTetheringManagerInfoList{second, third}));
  // Each report holds only its own discovery's answers, while the manager's list merges them
  // across discoveries: second is not repeated, and third is appended.
  EXPECT_EQ(manager->RemoteManagers(), (TTetheringManagerInfoList{first, second, third}));
}

TEST_F(AdapterTest, ACancelledDiscoveryReportsNothing) {
  manager->DiscoverManagers(600000, "");
  manager->CancelDiscoverManagers();
  // The timer is gone once the cancel returns: nothing can report any more.
  platform::check_synchronize();
  EXPECT_TRUE(discoveries.empty());
}

// Starting a second discovery before the first one ends replaces it. Only the 20 ms discovery
// reports, and after check_synchronize the count is still one.
TEST_F(AdapterTest, ANewDiscoveryReplacesAPendingOne) {
  manager->DiscoverManagers(600000, "");
  manager->DiscoverManagers(20, "");
  ASSERT_TRUE(platform::wait_until([&] { return discoveries.size() == 1; }, 10s));
  platform::check_synchronize();
  EXPECT_EQ(discoveries.size(), 1u);
}

// AutoConnect runs a discovery with the default timeout but ends it through OnEndAutoConnect,
// never through OnEndManagersDiscovery.
TEST_F(AdapterTest, AnAutoConnectDiscoveryEndsTheAutoConnect) {
  int autoConnectEnded = 0;
  manager->OnEndAutoConnect = [&](platform::TObject*) { ++autoConnectEnded; };
  adapter->DefaultTimeout = 20;
  manager->AutoConnect("");
  ASSERT_TRUE(platform::wait_until([&] { return autoConnectEnded == 1; }, 10s));
  EXPECT_TRUE(discoveries.empty());
}

// DiscoveryWait keeps the fake's discovery worker waiting. The removal runs on its own worker so
// that the main thread can keep polling; it must return well before that wait ends.
TEST_F(AdapterTest, DestroyingTheAdapterEndsAWaitingDiscoveryWorkerAtOnce) {
  adapter->DiscoveryWait = 600000;
  manager->DiscoverManagers(600000, "");
  ASSERT_TRUE(platform::wait_until(
      [] { return fakes::Journal::Instance().Contains("Network Discover 600000 ''"); }, 10s));
  profile->FreeProtocols();
  std::atomic<bool> gone{false};
  platform::Worker destroyer([&] {
    manager->RemoveAdapter(adapter);
    gone = true;
  });
  EXPECT_TRUE(platform::wait_until([&] { return gone.load(); }, 10s));
  destroyer.join();
  adapter = nullptr;
  EXPECT_TRUE(manager->Adapters().empty());
  const auto& journal = fakes::Journal::Instance();
  EXPECT_LT(journal.IndexOf("Network discovery cut short"), journal.IndexOf("Network destroyed"));
  // IndexOf gives -1 for a missing entry, so this check keeps the EXPECT_LT above from passing on
  // an absent "cut short" line.
  EXPECT_NE(journal.IndexOf("Network discovery cut short"), -1);
  EXPECT_TRUE(discoveries.empty());
}

// Disabling the manager stops and drops the listening thread. Enabling it again creates a new
// thread instead of restarting the old one.
TEST_F(AdapterTest, StoppingAndStartingAgainListensOnAFreshThread) {
  auto first = adapter->Thread();
  ASSERT_NE(first, nullptr);
  manager->SetEnabled(false);
  EXPECT_EQ(adapter->Thread(), nullptr);
  EXPECT_FALSE(first->started());
  manager->SetEnabled(true);
  auto second = adapter->Thread();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->started());
}

// An invisible profile is left out. Each line reads manager id|profile
// id|text|group|type|protocols| followed by a line feed. The second profile's line is empty in
// both its group and its protocol field.
TEST_F(AdapterTest, TheLocalProfilesAreTheVisibleOnesEachFollowedByALineFeed) {
  adapter->SetAdapterConnectionString("127.0.0.1$2020");
  profile->SetVisible(false);
  EXPECT_EQ(adapter->GetLocalProfiles(), "");

  FakeProfile first;
  first.SetText("One");
  first.SetGroup("Quorvik");
  first.SetManager(manager.get());
  FakeProfile second(nullptr, {});
  second.SetText("Two");
  second.SetManager(manager.get());
  const std::string id = manager->Identifier();
  EXPECT_EQ(adapter->GetLocalProfiles(),
            id + "|" + first.Identifier() + "|One|Quorvik|FAKEPROFILE|FAKE,Network,127.0.0.1$2035;|\n" + id + "|" +
                second.Identifier() + "|Two||FAKEPROFILE||\n");
}

// Every relayed command reads word|own connection string|rest and goes to the peer's connection
// string. Pair and unpair append this manager's identifier, name and text. After the rows, the
// peer's pairing state is WaitingPairResponse.
TEST_F(AdapterTest, TheRelayedFormCarriesTheOwnConnectionAfterTheWord) {
  adapter->SetAdapterConnectionString("127.0.0.1$2020");
  const auto peer = RemoteManager(Peer, adapter, "10.0.0.9$2021");
  const std::string own = manager->Identifier() + "|mngr|MyPresentation";
  const struct {
    const char* name;
    std::function<void()> send;
    std::string sent;
  } cases[] = {
      {"pair", [&] { adapter->PairManager(peer); }, "TetheringRequestPair|127.0.0.1$2020|" + own},
      {"unpair", [&] { adapter->UnPairManager(peer); }, "TetheringRequestUnPair|127.0.0.1$2020|" + own},
      {"notify", [&] { adapter->SendNotification(peer, "{P}", "NOT_UPDRES", "7"); },
       "TetheringNotification|127.0.0.1$2020|{P}|NOT_UPDRES|7"},
      {"profiles", [&] { adapter->StartProfilesDiscovery(peer, 5000); }, "TetheringDiscoverProfiles|127.0.0.1$2020"},
  };
  auto thread = adapter->Thread();
  for (const auto& c : cases) {
    const std::size_t before = thread->Sent().size();
    c.send();
    const auto sent = thread->Sent();
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back(), std::make_pair(std::string("10.0.0.9$2021"), c.sent)) << c.name;
  }
  EXPECT_EQ(thread->GetPairingState("10.0.0.9$2021"), TPairingState::WaitingPairResponse);
}

// With the manager disabled, nothing is sent: not through the adapter, and not even through
// SendCommand on a thread that StartListening provided.
TEST_F(AdapterTest, ADisabledManagerSendsNothingAndAStoppedAdapterHasNothingToSendWith) {
  const auto peer = RemoteManager(Peer, adapter);
  manager->SetEnabled(false);
  adapter->PairManager(peer);
  adapter->StartListening();
  auto thread = adapter->Thread();
  ASSERT_NE(thread, nullptr);
  adapter->PairManager(peer);
  thread->SendCommand("10.0.0.9$2020", "TetheringDiscoverProfiles");
  EXPECT_TRUE(thread->Sent().empty());
  adapter->StopListening();
}

// ProcessCommand clears the response it is given. CommandStr joins the word, the "EMPTYTOKEN"
// connection token and the fields with '|', keeping empty fields. SplitCommand splits on both '|'
// and line feeds; "A|b\nc|" yields A, b and c, with no trailing empty piece.
TEST_F(AdapterTest, TheBaseThreadAnswersNothingAndBuildsTheRelayedForm) {
  auto thread = adapter->Thread();
  std::string response = "left over";
  thread->ProcessCommand("TetheringDiscoverProfiles", "10.0.0.9$2020", response);
  EXPECT_EQ(response, "");
  EXPECT_EQ(thread->CommandStr("TetheringDiscoverProfiles", {}), "TetheringDiscoverProfiles|EMPTYTOKEN");
  EXPECT_EQ(thread->CommandStr("Word", {"", "b"}), "Word|EMPTYTOKEN||b");
  EXPECT_EQ(thread->GetConnectionToken("10.0.0.9$2020"), "EMPTYTOKEN");
  EXPECT_EQ(FakeCommThread::SplitCommand("A|b\nc|"), (std::vector<std::string>{"A", "b", "c"}));
}

// Reading a pairing state creates no record, but each setter does. After two connections get the
// same manager id, FindNetworkInfo finds the later one, 10.0.0.8. GetManagerId on an unknown
// connection returns "" yet creates a record.
TEST_F(AdapterTest, ConnectionRecordsAreMadeWhenWrittenAndNotWhenAStateIsRead) {
  auto thread = adapter->Thread();
  EXPECT_EQ(thread->GetPairingState("10.0.0.9$2020"), TPairingState::Waiting);
  EXPECT_FALSE(thread->HasNetworkInfo("10.0.0.9$2020"));

  thread->SetPairingState("10.0.0.9$2020", TPairingState::Paired);
  thread->SetManagerId("10.0.0.9$2020", Peer);
  thread->SetManagerId("10.0.0.8$2020", Peer);
  EXPECT_EQ(thread->GetPairingState("10.0.0.9$2020"), TPairingState::Paired);
  EXPECT_EQ(thread->GetPairingState("10.0.0.8$2020"), TPairingState::Waiting);
  EXPECT_EQ(thread->FindNetworkInfo(Peer), std::optional<std::string>("10.0.0.8$2020"));
  EXPECT_EQ(thread->FindNetworkInfo(Other), std::nullopt);
  EXPECT_EQ(thread->GetManagerId("10.0.0.7$2020"), "");
  EXPECT_TRUE(thread->HasNetworkInfo("10.0.0.7$2020"));

  // The challenge has 10 characters from platform::token_characters and is stored per connection.
  // A new challenge replaces it.
  const std::string challenge = thread->NewRandomString("10.0.0.6$2020");
  EXPECT_EQ(challenge.size(), 10u);
  EXPECT_EQ(challenge.find_first_not_of(platform::token_characters), std::string::npos);
  EXPECT_EQ(thread->GetRandomString("10.0.0.6$2020"), challenge);
  EXPECT_NE(thread->NewRandomString("10.0.0.6$2020"), challenge);
}

// For an unknown connection, StartProfilesTimer does nothing and adds no record. Once
// SetPairingState has made the record, the 10 ms timer reports the adapter's whole profile list.
TEST_F(AdapterTest, AProfilesTimerRunsOnlyForAKnownConnectionAndReportsTheAdaptersList) {
  std::vector<TTetheringProfileInfoList> ended;
  manager->OnEndProfilesDiscovery = [&](platform::TObject*, const TTetheringProfileInfoList* AList) {
    // A null list is recorded as an empty one.
    ended.push_back(AList ? *AList : TTetheringProfileInfoList{});
  };
  auto thread = adapter->Thread();
  thread->StartProfilesTimer("10.0.0.9$2020", 10);
  EXPECT_FALSE(thread->HasNetworkInfo("10.0.0.9$2020"));

  adapter->AddRemoteProfile(RemoteProfile(Peer, "{P1}"));
  thread->SetPairingState("10.0.0.9$2020", TPairingState::Paired);
  thread->StartProfilesTimer("10.0.0.9$2020", 10);
  ASSERT_TRUE(platform::wait_until([&] { return ended.size() == 1; }, 10s));
  EXPECT_EQ(ended[0], TTetheringProfileInfoList{RemoteProfile(Peer, "{P1}")});
}

// The peer is marked paired so that DiscoverProfiles starts a timer, which the cancel must then
// stop before it reports.
TEST_F(AdapterTest, ACancelledProfilesDiscoveryReportsNothing) {
  int ended = 0;
  manager->OnEndProfilesDiscovery = [&](platform::TObject*, const TTetheringProfileInfoList*) { ++ended; };
  auto thread = adapter->Thread();
  const auto peer = RemoteManager(Peer, adapter, "10.0.0.9$2020");
  thread->SetPairingState(peer.ConnectionString, TPairingState::Paired);
  manager->DiscoverProfiles(peer, 600000);
  manager->CancelDiscoverProfiles(peer);
  platform::check_synchronize();
  EXPECT_EQ(ended, 0);
}

TEST_F(AdapterTest, AProfileListAddsEachDescriptorOnceAndReportsTheEnd) {
  std::vector<TTetheringProfileInfoList> ended;
  manager->OnEndProfilesDiscovery = [&](platform::TObject*, const TTetheringProfileInfoList* AList) {
    ended.push_back(AList ? *AList : TTetheringProfileInfoList{});
  };
  auto thread = adapter->Thread();
  // The first line is a well-formed descriptor. The two malformed lines each parse to an empty
  // TTetheringProfileInfo, which the per-profile dedup keeps once, hence the single default entry
  // expected after it.
  const std::string body = Peer + "|{P1}|One|Quorvik|APPLICATION|TCP,Network,10.0.0.9$2035;|\nbroken\nalso|broken\n";
  thread->ProcessProfiles("10.0.0.9$2020", body);
  const TTetheringProfileInfoList expected{
      {Peer, "{P1}", "One", "Quorvik", "APPLICATION", {{"TCP", "Network", "10.0.0.9$2035"}}},
      TTetheringProfileInfo{}};
  EXPECT_EQ(adapter->RemoteProfiles(), expected);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], expected);
}

// This thread is built apart from the adapter's own, and profiles it processes never reach the
// adapter's list.
TEST_F(AdapterTest, AProfileListIsIgnoredWithoutSomebodyToTell) {
  platform::ManualResetEvent ready;
  auto bare = std::make_shared<FakeCommThread>(adapter, &ready);
  bare->ProcessProfiles("10.0.0.9$2020", Peer + "|{P1}|One|G|APPLICATION||\n");
  EXPECT_TRUE(adapter->RemoteProfiles().empty());
}

TEST(PairingStateNames, AreTheNamesTheLogShows) {
  EXPECT_STREQ(PairingStateName(TPairingState::Waiting), "Waiting");
  EXPECT_STREQ(PairingStateName(TPairingState::WaitingPairResponse), "WaitingPairResponse");
  EXPECT_STREQ(PairingStateName(TPairingState::Paired), "Paired");
  EXPECT_STREQ(PairingStateName(TPairingState::WaitingPassword), "WaitingPassword");
}

}  // namespace
}  // namespace tether
