/*
 * Unit-tests a single TTetheringManager driven through a fake adapter that writes each network
 * call to a journal read by Entries(). The fixture builds a manager with one fake profile, takes
 * the adapter it created and clears the journal, so every test sees only its own commands.
 * OnCommThread runs adapter callbacks on the adapter's thread, which lets tests check that the
 * manager moves its events to the main thread. The tests cover password proofs, key derivation and
 * replacement, generated-token proofs, bookkeeping for pairing, unpairing and remote shutdown, the
 * auto-connect flow, discovery on a disabled manager, custom storage and random tokens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "Fakes.h"
#include "platform/Crypto.h"
#include "platform/Text.h"
#include "tether/Exceptions.h"

using namespace std::chrono_literals;

namespace tether {
namespace {

using fakes::FakeAdapter;
using fakes::FakeProfile;
using fakes::RemoteManager;
using fakes::RemoteProfile;

// Two fixed identifiers; some tests pass them through ascii_lower to show that lookups ignore
// case.
const std::string Peer = "{0A1B2C3D-0000-4000-8000-00000000000A}";
const std::string Other = "{0A1B2C3D-0000-4000-8000-00000000000B}";

// A manager equipped with the fake transport and one registered profile.
class PairingTest : public fakes::TetherTest {
 protected:
  // The journal is cleared after the profile is attached, so any setup traffic stays out of each
  // test's Entries().
  void SetUp() override {
    fakes::TetherTest::SetUp();
    manager = std::make_unique<TTetheringManager>();
    profile = std::make_unique<FakeProfile>();
    profile->SetManager(manager.get());
    adapter = AdapterOf(*manager);
    ASSERT_NE(adapter, nullptr);
    ClearJournal();
  }
  // The profile is reset first because SetManager gave it a pointer to the manager.
  void TearDown() override {
    profile.reset();
    manager.reset();
    fakes::TetherTest::TearDown();
  }
  // Runs AJob the way the adapter's command handling would, on its thread.
  void OnCommThread(std::function<void()> AJob) { ASSERT_TRUE(RunOnCommThread(adapter, std::move(AJob))); }

  std::unique_ptr<TTetheringManager> manager;
  std::unique_ptr<FakeProfile> profile;
  // The adapter belongs to the manager, so this raw pointer is valid only while manager lives.
  FakeAdapter* adapter = nullptr;
};

// A proof must equal Sha1Hex(password + challenge) exactly. A different password case, a missing
// password, lowercased hex and an empty proof are all refused, while an empty password makes the
// hash of the challenge alone valid.
TEST_F(PairingTest, APasswordProofIsTheHashOfPasswordAndChallenge) {
  const std::string challenge = "Ab3+-/*_9z";
  const struct {
    std::string password;
    std::string proof;
    bool accepted;
  } cases[] = {
      {"secret", TTetheringManager::Sha1Hex("secret" + challenge), true},
      {"secret", TTetheringManager::Sha1Hex("Secret" + challenge), false},
      {"secret", TTetheringManager::Sha1Hex(challenge), false},
      {"secret", platform::ascii_lower(TTetheringManager::Sha1Hex("secret" + challenge)), false},
      {"", TTetheringManager::Sha1Hex(challenge), true},
      {"secret", "", false},
  };
  // The password is set again for each case, so the cases do not depend on one another.
  for (const auto& c : cases) {
    manager->SetPassword(c.password);
    EXPECT_EQ(manager->CheckPassword(c.proof, challenge), c.accepted)
        << "password '" << c.password << "' proof " << c.proof;
  }
}

// A stored line is "id=" plus Sha1Hex(password + seed). Adding Peer again with a new seed replaces
// its line, which then comes after Other's, and lookup ignores the case of the identifier.
TEST_F(PairingTest, AcceptingAPasswordStoresTheKeyOfPasswordAndSeed) {
  manager->SetPassword("pw");
  manager->AddKnownManager(Peer, "T1seed0001");
  EXPECT_EQ(manager->KnownManagers(), TStringList{Peer + "=" + TTetheringManager::Sha1Hex("pwT1seed0001")});

  manager->AddKnownManager(Other, "T2seed0002");
  manager->AddKnownManager(Peer, "T3seed0003");
  EXPECT_EQ(manager->KnownManagers(), (TStringList{Other + "=" + TTetheringManager::Sha1Hex("pwT2seed0002"),
                                                   Peer + "=" + TTetheringManager::Sha1Hex("pwT3seed0003")}));
  EXPECT_TRUE(manager->IsKnownManager(platform::ascii_lower(Peer)));
}

// The generated token is Sha1Hex(storedKey + challenge). It fails for another challenge or for a
// password-based hash. For an unknown manager it is empty, and no proof is accepted, not even an
// empty one.
TEST_F(PairingTest, AGeneratedTokenProvesTheStoredKey) {
  manager->SetPassword("pw");
  manager->AddKnownManager(Peer, "KeySeed123");
  const std::string key = TTetheringManager::Sha1Hex("pwKeySeed123");
  const std::string proof = TTetheringManager::Sha1Hex(key + "Challenge2");

  EXPECT_EQ(manager->GetGeneratedToken(Peer, "Challenge2"), proof);
  EXPECT_TRUE(manager->CheckGeneratedToken(Peer, "Challenge2", proof));
  EXPECT_TRUE(manager->CheckGeneratedToken(platform::ascii_lower(Peer), "Challenge2", proof));
  EXPECT_FALSE(manager->CheckGeneratedToken(Peer, "Challenge3", proof));
  EXPECT_FALSE(manager->CheckGeneratedToken(Peer, "Challenge2", TTetheringManager::Sha1Hex("pw" + std::string("Challenge2"))));

  EXPECT_EQ(manager->GetGeneratedToken(Other, "Challenge2"), "");
  EXPECT_FALSE(manager->CheckGeneratedToken(Other, "Challenge2", TTetheringManager::Sha1Hex("Challenge2")));
  EXPECT_FALSE(manager->CheckGeneratedToken(Other, "Challenge2", ""));
}

TEST_F(PairingTest, TheTypedPasswordBecomesTheKeyWhenThePeerAccepts) {
  // Starts as true, so the check below fails if the handler never runs.
  std::atomic<bool> askedOnMain{true};
  manager->OnRequestManagerPassword = [&](platform::TObject*, const std::string& ARemoteIdentifier,
                                          std::string& Password) {
    askedOnMain = platform::is_main_thread();
    Password = "typed:" + ARemoteIdentifier;
  };
  std::string answer;
  // The handler runs on the comm thread, unlike the events, because the adapter needs the typed
  // value returned to it.
  OnCommThread([&] { answer = adapter->RequestManagerPassword(Peer); });
  EXPECT_EQ(answer, "typed:" + Peer);
  EXPECT_FALSE(askedOnMain);
  EXPECT_TRUE(manager->KnownManagers().empty());

  // The typed password is kept only until a seed arrives; the key becomes Sha1Hex(typed + seed),
  // and the second call stores nothing because the password was cleared.
  manager->AddKnownManagerFromTempPassword(Peer, "SeedFromPr");
  const TStringList expected{Peer + "=" + TTetheringManager::Sha1Hex(answer + "SeedFromPr")};
  EXPECT_EQ(manager->KnownManagers(), expected);

  // The typed password is forgotten once it made the key.
  manager->AddKnownManagerFromTempPassword(Peer, "OtherSeed1");
  EXPECT_EQ(manager->KnownManagers(), expected);
}

// With no handler, the password argument is left as it came, and with no typed password an
// EMPTYTOKEN seed stores no key.
TEST_F(PairingTest, WithoutAPasswordHandlerNothingIsTypedAndNothingStored) {
  std::string password = "as it came";
  manager->DoRequestManagerPassword(Peer, password);
  EXPECT_EQ(password, "as it came");
  manager->AddKnownManagerFromTempPassword(Peer, std::string(EMPTYTOKEN));
  EXPECT_TRUE(manager->KnownManagers().empty());
}

// The table of member pointers lets one loop check both adapter report methods against their
// matching events.
TEST_F(PairingTest, ARefusedProofForgetsTheKeyAndRaisesTheMatchingEvent) {
  using TReport = void (TTetheringAdapter::*)(const std::string&);
  const struct {
    const char* name;
    TReport report;
    TTetheringErrorAuthEvent TTetheringManager::*event;
  } cases[] = {
      {"from local", &TTetheringAdapter::AuthErrorFromLocal, &TTetheringManager::OnAuthErrorFromLocal},
      {"from remote", &TTetheringAdapter::AuthErrorFromRemote, &TTetheringManager::OnAuthErrorFromRemote},
  };
  for (const auto& c : cases) {
    manager->SetPassword("pw");
    manager->AddKnownManager(Peer, "KeySeed123");
    manager->AddKnownManager(Other, "KeySeed456");
    std::vector<std::string> raised;
    bool onMain = false;
    (*manager).*c.event = [&](platform::TObject*, const std::string& AManagerIdentifier) {
      onMain = platform::is_main_thread();
      raised.push_back(AManagerIdentifier);
    };
    OnCommThread([&] { (adapter->*c.report)(Peer); });
    EXPECT_EQ(raised, std::vector<std::string>{Peer}) << c.name;
    EXPECT_TRUE(onMain) << c.name;
    EXPECT_EQ(manager->KnownManagers(), TStringList{Other + "=" + TTetheringManager::Sha1Hex("pwKeySeed456")})
        << c.name;
    (*manager).*c.event = nullptr;
    manager->UnPairManager(RemoteManager(Other, adapter));
  }
}

// Repeated PairedFromLocal calls for one identifier raise the event and request discovery each
// time, but PairedManagers keeps the manager only once; no key is stored without a password.
TEST_F(PairingTest, APairingIsKeptOnceAsksForTheProfilesAndIsAnnounced) {
  std::vector<std::string> fromLocal;
  std::vector<std::string> toRemote;
  manager->OnPairedFromLocal = [&](platform::TObject*, const TTetheringManagerInfo& AInfo) {
    fromLocal.push_back(AInfo.ManagerIdentifier);
  };
  manager->OnPairedToRemote = [&](platform::TObject*, const TTetheringManagerInfo& AInfo) {
    toRemote.push_back(AInfo.ManagerIdentifier);
  };
  OnCommThread([&] {
    adapter->PairedFromLocal(Peer, "phone", "RC", "10.0.0.9$2020");
    adapter->PairedFromLocal(Peer, "phone", "RC", "10.0.0.9$2020");
    adapter->PairedToRemote(Other, "tablet", "RC", "10.0.0.8$2020");
  });
  EXPECT_EQ(fromLocal, (std::vector<std::string>{Peer, Peer}));
  EXPECT_EQ(toRemote, std::vector<std::string>{Other});
  EXPECT_EQ(manager->PairedManagers(),
            (TTetheringManagerInfoList{{Peer, "phone", "RC", "10.0.0.9$2020", adapter},
                                       {Other, "tablet", "RC", "10.0.0.8$2020", adapter}}));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Network StartProfilesDiscovery " + Peer + " 5000",
                                                 "Network StartProfilesDiscovery " + Peer + " 5000",
                                                 "Network StartProfilesDiscovery " + Other + " 5000"}));
  EXPECT_TRUE(manager->KnownManagers().empty());
}

// PairManager sends a request only while the manager is not yet paired, so the second call after
// DoPairedToRemote leaves the journal empty.
TEST_F(PairingTest, PairingAPairedManagerSendsNothing) {
  manager->PairManager(RemoteManager(Peer, adapter));
  EXPECT_EQ(Entries(), std::vector<std::string>{"Network PairManager " + Peer});
  manager->DoPairedToRemote(RemoteManager(Peer, adapter));
  ClearJournal();
  manager->PairManager(RemoteManager(Peer, adapter));
  EXPECT_TRUE(Entries().empty());
}

// A local unpair tells the peer and disconnects its profiles. It drops the manager and its
// profiles from the remote lists and forgets its key, but OnUnPairManager, which is raised for
// peer-initiated unpairs, stays silent.
TEST_F(PairingTest, UnpairingHereTellsThePeerForgetsItAndRaisesNothing) {
  const auto peer = RemoteManager(Peer, adapter);
  const auto other = RemoteManager(Other, adapter);
  const TTetheringManagerInfoList managers{peer, other};
  manager->MergeRemoteManagers(&managers);
  const TTetheringProfileInfoList profiles{RemoteProfile(Peer, "{P1}"), RemoteProfile(Other, "{P2}")};
  manager->MergeRemoteProfiles(&profiles);
  manager->DoPairedFromLocal(peer);
  manager->AddKnownManager(Peer, "KeySeed123");
  bool raised = false;
  manager->OnUnPairManager = [&](platform::TObject*, const TTetheringManagerInfo&) { raised = true; };
  ClearJournal();

  manager->UnPairManager(Peer);

  EXPECT_EQ(Entries(), std::vector<std::string>{"Network UnPairManager " + Peer});
  EXPECT_EQ(profile->Calls(), std::vector<std::string>{"DisconnectManagerProfiles " + Peer});
  EXPECT_TRUE(manager->PairedManagers().empty());
  EXPECT_EQ(manager->RemoteManagers(), TTetheringManagerInfoList{other});
  EXPECT_EQ(manager->RemoteProfiles(), TTetheringProfileInfoList{RemoteProfile(Other, "{P2}")});
  EXPECT_TRUE(manager->KnownManagers().empty());
  EXPECT_FALSE(raised);
}

// Unpairing by identifier or with a record that has no adapter sends nothing and keeps the key. A
// record with an adapter sends the unpair and forgets the key, but it touches no profile because
// nothing was paired.
TEST_F(PairingTest, UnpairingAManagerThatIsNotPaired) {
  manager->AddKnownManager(Peer, "KeySeed123");
  manager->UnPairManager(Peer);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(manager->KnownManagers().size(), 1u);

  TTetheringManagerInfo withoutAdapter = RemoteManager(Peer, nullptr);
  manager->UnPairManager(withoutAdapter);
  EXPECT_EQ(manager->KnownManagers().size(), 1u);

  // A record with an adapter still tells the peer and still forgets its key.
  manager->UnPairManager(RemoteManager(Peer, adapter));
  EXPECT_EQ(Entries(), std::vector<std::string>{"Network UnPairManager " + Peer});
  EXPECT_TRUE(manager->KnownManagers().empty());
  EXPECT_TRUE(profile->Calls().empty());
}

// An unpair from the peer is announced and forgets the key even when the manager was never paired;
// no profile is disconnected.
TEST_F(PairingTest, AnUnpairingByThePeerIsAnnouncedEvenWhenItWasNotPaired) {
  manager->AddKnownManager(Peer, "KeySeed123");
  std::vector<TTetheringManagerInfo> raised;
  manager->OnUnPairManager = [&](platform::TObject*, const TTetheringManagerInfo& AInfo) { raised.push_back(AInfo); };
  const auto peer = RemoteManager(Peer, adapter);
  OnCommThread([&] { adapter->RemoteUnPair(peer); });
  EXPECT_EQ(raised, std::vector<TTetheringManagerInfo>{peer});
  EXPECT_TRUE(manager->KnownManagers().empty());
  EXPECT_TRUE(profile->Calls().empty());
}

// A shutdown disconnects only the paired manager's profiles and removes it from the paired and
// remote lists, but the key stays so a later pairing can use it.
TEST_F(PairingTest, APairedManagersShutdownDisconnectsItsProfilesAndKeepsItsKey) {
  const auto peer = RemoteManager(Peer, adapter);
  const TTetheringManagerInfoList managers{peer};
  manager->MergeRemoteManagers(&managers);
  const auto first = RemoteProfile(Peer, "{P1}");
  const auto second = RemoteProfile(Peer, "{P2}");
  const auto unrelated = RemoteProfile(Other, "{P3}");
  const TTetheringProfileInfoList profiles{first, unrelated, second};
  manager->MergeRemoteProfiles(&profiles);
  manager->DoPairedFromLocal(peer);
  manager->AddKnownManager(Peer, "KeySeed123");
  profile->AddConnectedProfile(first);
  profile->AddConnectedProfile(second);
  profile->AddConnectedProfile(unrelated);
  std::vector<std::string> disconnected;
  profile->OnDisconnect = [&](platform::TObject*, const TTetheringProfileInfo& AInfo) {
    disconnected.push_back(AInfo.ProfileIdentifier);
  };
  std::vector<std::string> raised;
  manager->OnRemoteManagerShutdown = [&](platform::TObject*, const std::string& AId) { raised.push_back(AId); };

  OnCommThread([&] { adapter->RemoteShutdown(Peer); });

  // The profiles are disconnected in the reverse of the order they were connected.
  EXPECT_EQ(disconnected, (std::vector<std::string>{"{P2}", "{P1}"}));
  EXPECT_EQ(profile->GetConnectedProfiles(), TTetheringProfileInfoList{unrelated});
  EXPECT_EQ(manager->RemoteProfiles(), TTetheringProfileInfoList{unrelated});
  EXPECT_TRUE(manager->PairedManagers().empty());
  EXPECT_TRUE(manager->RemoteManagers().empty());
  EXPECT_EQ(manager->KnownManagers().size(), 1u);
  EXPECT_EQ(raised, std::vector<std::string>{Peer});
}

// A shutdown from an unpaired manager raises nothing and leaves the remote profiles as they were.
TEST_F(PairingTest, TheShutdownOfAManagerThatIsNotPairedChangesNothing) {
  const TTetheringProfileInfoList profiles{RemoteProfile(Peer, "{P1}")};
  manager->MergeRemoteProfiles(&profiles);
  bool raised = false;
  manager->OnRemoteManagerShutdown = [&](platform::TObject*, const std::string&) { raised = true; };
  OnCommThread([&] { adapter->RemoteShutdown(Peer); });
  EXPECT_FALSE(raised);
  EXPECT_EQ(manager->RemoteProfiles(), profiles);
}

// Both DiscoverManagers overloads throw and journal nothing; the message names the manager as
// "Manager <id> is disabled".
TEST_F(PairingTest, DiscoveringOnADisabledManagerFailsNamingIt) {
  manager->SetEnabled(false);
  ClearJournal();
  try {
    manager->DiscoverManagers(100, "");
    FAIL() << "no exception";
  } catch (const ETetheringException& e) {
    EXPECT_EQ(std::string(e.what()), "Manager " + manager->Identifier() + " is disabled");
  }
  EXPECT_THROW(manager->DiscoverManagers(""), ETetheringException);
  EXPECT_TRUE(Entries().empty());

  TTetheringManager bare;
  bare.SetEnabled(false);
  try {
    bare.DiscoverManagers("");
    FAIL() << "no exception";
  } catch (const ETetheringException& e) {
    // A manager with no profile attached has an empty identifier, which leaves two spaces in the
    // message.
    EXPECT_STREQ(e.what(), "Manager  is disabled");
  }
}

// What an auto-connect announced, on the main thread.
struct AutoConnectEvents {
  // Counts of the two events, bumped by the handlers that Watch installs.
  int ended = 0;
  int profilesEnded = 0;
  void Watch(TTetheringManager& AManager) {
    AManager.OnEndAutoConnect = [this](platform::TObject*) { ++ended; };
    AManager.OnEndProfilesDiscovery = [this](platform::TObject*, const TTetheringProfileInfoList*) {
      ++profilesEnded;
    };
  }
};

// A null list and an empty list together end the auto-connect only once, without sending anything.
TEST_F(PairingTest, AnAutoConnectThatFindsNobodyEndsAtOnce) {
  AutoConnectEvents events;
  events.Watch(*manager);
  const TTetheringManagerInfoList nobody;
  OnCommThread([&] {
    manager->DoEndAutoConnectDiscover(nullptr);
    manager->DoEndAutoConnectDiscover(&nobody);
  });
  EXPECT_EQ(events.ended, 1);
  EXPECT_EQ(events.profilesEnded, 0);
  EXPECT_TRUE(Entries().empty());
}

// Every found manager is asked to pair. A remote profile connects only to a local profile whose
// group matches exactly, so "quorvik" and an ungrouped profile stay idle. Profile discoveries
// inside an auto-connect are not announced, and the run ends only once every manager is done.
TEST_F(PairingTest, AnAutoConnectPairsConnectsEqualGroupsAndEndsWhenEveryManagerIsDone) {
  AutoConnectEvents events;
  events.Watch(*manager);
  profile->SetGroup("Quorvik");
  FakeProfile ungrouped;
  ungrouped.SetManager(manager.get());
  FakeProfile otherCase;
  otherCase.SetGroup("quorvik");
  otherCase.SetManager(manager.get());
  ClearJournal();
  const TTetheringManagerInfoList found{RemoteManager(Peer, adapter), RemoteManager(Other, adapter)};

  // The found managers are merged into RemoteManagers as well as asked to pair.
  OnCommThread([&] { manager->DoEndAutoConnectDiscover(&found); });
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Network PairManager " + Peer, "Network PairManager " + Other}));
  EXPECT_EQ(manager->RemoteManagers(), found);

  const TTetheringProfileInfoList peerProfiles{RemoteProfile(Peer, "{P1}", "Quorvik"),
                                               RemoteProfile(Peer, "{P2}", "Elsewhere")};
  OnCommThread([&] { manager->DoEndProfilesDiscovery(&peerProfiles); });
  EXPECT_EQ(profile->Calls(), std::vector<std::string>{"Connect {P1} '' ''"});
  EXPECT_TRUE(ungrouped.Calls().empty());
  EXPECT_TRUE(otherCase.Calls().empty());
  EXPECT_EQ(events.profilesEnded, 0);
  EXPECT_EQ(events.ended, 0);
  EXPECT_EQ(manager->RemoteProfiles(), peerProfiles);

  // The other manager refuses: struck off, and the auto-connect is over.
  OnCommThread([&] { adapter->AuthErrorFromRemote(Other); });
  EXPECT_EQ(events.ended, 1);
  EXPECT_EQ(events.profilesEnded, 0);
}

// A manager that is already paired is asked straight for its profiles instead of being asked to
// pair again, and handling its list ends the auto-connect.
TEST_F(PairingTest, AnAutoConnectAsksAnAlreadyPairedManagerForItsProfilesDirectly) {
  AutoConnectEvents events;
  events.Watch(*manager);
  profile->SetGroup("Quorvik");
  const auto peer = RemoteManager(Peer, adapter);
  manager->DoPairedToRemote(peer);
  ClearJournal();
  const TTetheringManagerInfoList found{peer};
  OnCommThread([&] { manager->DoEndAutoConnectDiscover(&found); });
  EXPECT_EQ(Entries(), std::vector<std::string>{"Network StartProfilesDiscovery " + Peer + " 5000"});

  const TTetheringProfileInfoList peerProfiles{RemoteProfile(Peer, "{P1}", "Quorvik")};
  OnCommThread([&] { manager->DoEndProfilesDiscovery(&peerProfiles); });
  EXPECT_EQ(profile->Calls(), std::vector<std::string>{"Connect {P1} '' ''"});
  EXPECT_EQ(events.ended, 1);
}

// Outside an auto-connect, each discovery is announced with its list, or with null. Merging keeps
// the record already held for a known profile id, so P1 keeps its original group while P2 is
// added, and nothing is connected.
TEST_F(PairingTest, AProfileDiscoveryOutsideAnAutoConnectIsAnnouncedWithItsList) {
  std::vector<std::optional<TTetheringProfileInfoList>> raised;
  manager->OnEndProfilesDiscovery = [&](platform::TObject*, const TTetheringProfileInfoList* AList) {
    raised.push_back(AList ? std::optional(*AList) : std::nullopt);
  };
  const TTetheringProfileInfoList first{RemoteProfile(Peer, "{P1}")};
  const TTetheringProfileInfoList again{RemoteProfile(Peer, "{P1}", "Renamed"), RemoteProfile(Peer, "{P2}")};
  OnCommThread([&] {
    manager->DoEndProfilesDiscovery(&first);
    manager->DoEndProfilesDiscovery(nullptr);
    manager->DoEndProfilesDiscovery(&again);
  });
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0], first);
  EXPECT_EQ(raised[1], std::nullopt);
  EXPECT_EQ(raised[2], again);
  EXPECT_EQ(manager->RemoteProfiles(),
            (TTetheringProfileInfoList{RemoteProfile(Peer, "{P1}"), RemoteProfile(Peer, "{P2}")}));
  EXPECT_TRUE(profile->Calls().empty());
}

// When the profile is attached, the storage is requested once. It supplies the identifier and the
// key lines, and a stored value after '=' is used as the key itself. Every key change saves the
// whole list, the identifier is never saved back, and the storage is destroyed with the manager.
TEST_F(PairingTest, AStorageSuppliesTheIdentifierAndTheKeysAndReceivesEveryChange) {
  auto record = std::make_shared<fakes::FakeStorage::Record>();
  record->Identifier = "{STORED00-0000-4000-8000-000000000000}";
  record->Lines = {Other + "=OLDKEY"};
  {
    TTetheringManager stored;
    int asked = 0;
    stored.OnRequestStorage = [&](platform::TObject*, std::unique_ptr<TTetheringCustomStorage>& AStorage) {
      ++asked;
      AStorage = std::make_unique<fakes::FakeStorage>(record);
    };
    FakeProfile attached;
    attached.SetManager(&stored);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stored.Identifier(), record->Identifier);
    EXPECT_EQ(stored.KnownManagers(), record->Lines);
    EXPECT_EQ(stored.GetGeneratedToken(Other, "N"), TTetheringManager::Sha1Hex("OLDKEYN"));

    stored.SetPassword("pw");
    stored.AddKnownManager(Peer, "KeySeed123");
    ASSERT_EQ(record->Saves.size(), 1u);
    EXPECT_EQ(record->Saves.back(), stored.KnownManagers());
    stored.UnPairManager(RemoteManager(Other, AdapterOf(stored)));
    ASSERT_EQ(record->Saves.size(), 2u);
    EXPECT_EQ(record->Saves.back(), (TStringList{Peer + "=" + TTetheringManager::Sha1Hex("pwKeySeed123")}));
    EXPECT_EQ(record->IdentifierSaves, 0);
    EXPECT_FALSE(record->Destroyed);
  }
  EXPECT_TRUE(record->Destroyed);
}

// A storage that has no identifier leaves the manager's identifier empty, so adding the next
// adapter asks for storage again.
TEST_F(PairingTest, AStorageWithoutIdentifierIsAskedAgainByTheNextAdapter) {
  auto record = std::make_shared<fakes::FakeStorage::Record>();
  TTetheringManager stored;
  int asked = 0;
  stored.OnRequestStorage = [&](platform::TObject*, std::unique_ptr<TTetheringCustomStorage>& AStorage) {
    ++asked;
    AStorage = std::make_unique<fakes::FakeStorage>(record);
  };
  stored.SetEnabled(false);
  stored.AddAdapter(std::make_unique<FakeAdapter>());
  EXPECT_EQ(stored.Identifier(), "");
  stored.AddAdapter(std::make_unique<FakeAdapter>());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(stored.Adapters().size(), 2u);
}

TEST_F(PairingTest, TokensAreTenCharactersOfTheTokenSet) {
  // Twenty samples check the length and character set of random tokens without depending on their
  // values.
  for (int i = 0; i < 20; ++i) {
    const std::string token = TTetheringManager::RandomToken(10);
    ASSERT_EQ(token.size(), 10u);
    EXPECT_EQ(token.find_first_not_of(platform::token_characters), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace tether
