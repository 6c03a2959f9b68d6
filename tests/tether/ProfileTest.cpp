/*
 * Exercises a profile through its fake subclass and the shared fixture: its identity and defaults,
 * how Text falls back to Name, how protocols are built from protocol-adapter pairs once a manager
 * is set, and how connected profiles are added, disconnected and reported. Most tests create a
 * TTetheringManager, attach the profile with SetManager, clear the journal, act, then compare the
 * journal's entries or the recorded callbacks with the exact sequence expected. The journal is
 * state shared across the whole run, and setting a manager already writes start-up entries, so
 * tests clear it when only the step under test should show.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "tether/Exceptions.h"

namespace tether {
namespace {

using fakes::FakeProfile;
using fakes::RemoteManager;
using fakes::RemoteProfile;

// A braced identifier used as the remote manager of connected profiles and as the paired manager;
// a later test compares it with a lower-case copy and with one differing only in its last
// character.
const std::string Peer = "{0A1B2C3D-0000-4000-8000-00000000000A}";

class ProfileTest : public fakes::TetherTest {};

TEST_F(ProfileTest, ANewProfileHasAnIdentityAndNothingElse) {
  FakeProfile profile;
  FakeProfile another;
  EXPECT_TRUE(fakes::IsBracedGuid(profile.Identifier())) << profile.Identifier();
  EXPECT_NE(profile.Identifier(), another.Identifier());
  EXPECT_TRUE(profile.Visible());
  EXPECT_TRUE(profile.Enabled());
  EXPECT_EQ(profile.Manager(), nullptr);
  EXPECT_TRUE(profile.Protocols().empty());
  // Before any manager is set, the profile already declares one FAKE/Network pair, yet it has
  // built no protocol from it.
  EXPECT_EQ(profile.ImplementedProtocolAdapters(), (TProtocolAdapterPairs{{"FAKE", "Network"}}));
  EXPECT_EQ(profile.ProfileType(), "FAKEPROFILE");
}

TEST_F(ProfileTest, TheTextFollowsTheNameUntilItIsGivenItsOwn) {
  FakeProfile profile;
  profile.SetName("thrngprfl1");
  EXPECT_EQ(profile.Text(), "thrngprfl1");
  // Once SetText gives the text its own value, a later SetName changes only the name.
  profile.SetText("Slides of Tuesday");
  profile.SetName("thrngprfl2");
  EXPECT_EQ(profile.Text(), "Slides of Tuesday");
  EXPECT_EQ(profile.Name(), "thrngprfl2");
}

TEST_F(ProfileTest, ProtocolsAreBuiltOnlyForPairsWhoseAdapterAndProtocolExist) {
  TTetheringManager manager;
  // Of the three pairs, only the first has both a protocol type and an adapter the manager offers;
  // the other two are skipped without any error being raised.
  FakeProfile profile(nullptr, {{"FAKE", "Network"}, {"FAKE", "Bluetooth"}, {"NOPE", "Network"}});
  profile.SetManager(&manager);
  const auto protocols = profile.Protocols();
  ASSERT_EQ(protocols.size(), 1u);
  EXPECT_EQ(protocols[0]->ProtocolType(), "FAKE");
  EXPECT_EQ(protocols[0]->Adapter(), manager.Adapters()[0]);
  // The adapter starts listening before the protocol is started; this is the order in which
  // SetManager brings them up.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Network StartListening", "FAKE started"}));

  std::vector<TTetheringCommand> response;
  // A command arriving on the protocol reaches the profile's HandleCommand, which the fake records
  // by command name.
  protocols[0]->OnCommand(protocols[0], TTetheringCommand("RUN_ACTION"), response);
  EXPECT_EQ(profile.Calls(), std::vector<std::string>{"HandleCommand RUN_ACTION"});
}

TEST_F(ProfileTest, ADisabledProfileBuildsItsProtocolsWithoutStartingThem) {
  TTetheringManager manager;
  FakeProfile profile;
  // Disabling before the manager is set means SetManager creates the protocol but never starts it.
  profile.SetEnabled(false);
  profile.SetManager(&manager);
  EXPECT_EQ(profile.Protocols().size(), 1u);
  EXPECT_FALSE(fakes::Journal::Instance().Contains("FAKE started"));
}

TEST_F(ProfileTest, ProtocolsCannotBeBuiltWithoutAManager) {
  FakeProfile profile;
  try {
    // Changing the pairs rebuilds the protocols, which needs a manager, so this throws; the check
    // after the catch shows the pairs were left unchanged.
    profile.SetImplementedProtocolAdapters({{"FAKE", "Bluetooth"}});
    FAIL() << "no exception";
  } catch (const ETetheringException& e) {
    EXPECT_STREQ(e.what(), "Manager property not assigned");
  }
  EXPECT_EQ(profile.ImplementedProtocolAdapters(), (TProtocolAdapterPairs{{"FAKE", "Network"}}));
  EXPECT_THROW(profile.CreateProtocols(), ETetheringException);
}

TEST_F(ProfileTest, NewPairsRebuildTheProtocols) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  ClearJournal();
  // A duplicated pair is kept. The old protocol is freed once, then one protocol is built and
  // started for each pair, which gives two.
  profile.SetImplementedProtocolAdapters({{"FAKE", "Network"}, {"FAKE", "Network"}});
  EXPECT_EQ(profile.Protocols().size(), 2u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"FAKE freed", "FAKE started", "FAKE started"}));
  // Lookup compares protocol and adapter types case-sensitively.
  EXPECT_TRUE(profile.ImplementsProtocolAdapter("FAKE", "Network"));
  EXPECT_FALSE(profile.ImplementsProtocolAdapter("fake", "Network"));
  EXPECT_FALSE(profile.ImplementsProtocolAdapter("FAKE", "Bluetooth"));
}

TEST_F(ProfileTest, DisablingDisconnectsTheLaterConnectedProfileFirst) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  const auto first = RemoteProfile(Peer, "{P1}");
  const auto second = RemoteProfile(Peer, "{P2}");
  profile.AddConnectedProfile(first);
  profile.AddConnectedProfile(second);
  std::vector<std::string> disconnected;
  profile.OnDisconnect = [&](platform::TObject* Sender, const TTetheringProfileInfo& AInfo) {
    EXPECT_EQ(Sender, &profile);
    disconnected.push_back(AInfo.ProfileIdentifier);
  };
  ClearJournal();

  // Connected profiles are disconnected newest first, so {P2} goes before {P1}. Each OnDisconnect
  // names the profile itself as sender.
  profile.SetEnabled(false);

  EXPECT_EQ(disconnected, (std::vector<std::string>{"{P2}", "{P1}"}));
  EXPECT_TRUE(profile.GetConnectedProfiles().empty());
  // Only the stop of the one protocol is journalled; disabling does not free it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"FAKE stopped"});
}

TEST_F(ProfileTest, DisablingTheManagerDisconnectsToo) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  profile.AddConnectedProfile(RemoteProfile(Peer, "{P1}"));
  int disconnected = 0;
  profile.OnDisconnect = [&](platform::TObject*, const TTetheringProfileInfo&) { ++disconnected; };
  // Disabling the manager disconnects the profile's peers but leaves the profile's own Enabled
  // flag true.
  manager.SetEnabled(false);
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(profile.Enabled());
}

TEST_F(ProfileTest, ConnectingToTheSameProfileAgainKeepsOneEntryAtTheEnd) {
  FakeProfile profile;
  const auto first = RemoteProfile(Peer, "{P1}");
  const auto second = RemoteProfile(Peer, "{P2}");
  const auto firstAgain = RemoteProfile(Peer, "{P1}", "Renamed");
  profile.AddConnectedProfile(first);
  profile.AddConnectedProfile(second);
  // The same manager and profile identifiers with another text count as the same profile: the old
  // entry is removed and the new one is appended after {P2}.
  profile.AddConnectedProfile(firstAgain);
  EXPECT_EQ(profile.GetConnectedProfiles(), (TTetheringProfileInfoList{second, firstAgain}));
  // A different manager identifier makes a separate entry, even with a repeated profile
  // identifier.
  profile.AddConnectedProfile(RemoteProfile("{ANOTHER}", "{P1}"));
  EXPECT_EQ(profile.GetConnectedProfiles().size(), 3u);
}

TEST_F(ProfileTest, DisconnectingAProfileThatIsNotConnectedDoesNothing) {
  FakeProfile profile;
  profile.AddConnectedProfile(RemoteProfile(Peer, "{P1}"));
  int disconnected = 0;
  profile.OnDisconnect = [&](platform::TObject*, const TTetheringProfileInfo&) { ++disconnected; };
  // Disconnect acts only on an entry equal to the given record, whereas AddConnectedProfile above
  // matched by identifiers. A record differing in the third RemoteProfile field, or one with an
  // unknown profile identifier, therefore leaves the list alone.
  profile.Disconnect(RemoteProfile(Peer, "{P1}", "Another group"));
  profile.Disconnect(RemoteProfile(Peer, "{P9}"));
  EXPECT_EQ(disconnected, 0);
  EXPECT_EQ(profile.GetConnectedProfiles().size(), 1u);
}

TEST_F(ProfileTest, EnabledToItsStoredValueDoesNothingEvenAfterTheManagerStopped) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  manager.SetEnabled(false);
  ClearJournal();
  // Setting the value already stored changes nothing: no protocol is started, even though the
  // manager was disabled in the meantime.
  profile.SetEnabled(true);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ProfileTest, DestructionDisconnectsNobodyAndUnregisters) {
  TTetheringManager manager;
  auto profile = std::make_unique<FakeProfile>();
  profile->SetManager(&manager);
  profile->AddConnectedProfile(RemoteProfile(Peer, "{P1}"));
  int disconnected = 0;
  profile->OnDisconnect = [&](platform::TObject*, const TTetheringProfileInfo&) { ++disconnected; };
  ClearJournal();
  // Destroying the profile unregisters it from the manager and frees its protocol, yet raises no
  // OnDisconnect for its connected peer.
  profile.reset();
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(manager.RegisteredProfiles().empty());
  EXPECT_EQ(Entries(), std::vector<std::string>{"FAKE freed"});
}

TEST_F(ProfileTest, AProfileOutlivingItsManagerForgetsIt) {
  FakeProfile profile;
  {
    TTetheringManager manager;
    profile.SetManager(&manager);
  }
  // The manager was destroyed when its scope closed, which left the profile without a manager or
  // protocols. The queries below then give empty results, and SetEnabled(false) runs with no
  // manager at all.
  EXPECT_EQ(profile.Manager(), nullptr);
  EXPECT_TRUE(profile.Protocols().empty());
  EXPECT_FALSE(profile.IsManagerPaired(Peer));
  EXPECT_EQ(profile.FindAdapter("Network"), nullptr);
  profile.SetEnabled(false);
}

TEST_F(ProfileTest, SettingTheSameManagerAgainRegistersOnceAndRebuilds) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  ClearJournal();
  // Setting the current manager again keeps a single registration but still frees the protocol and
  // builds it again.
  profile.SetManager(&manager);
  EXPECT_EQ(manager.RegisteredProfiles(), std::vector<TTetheringProfile*>{&profile});
  EXPECT_EQ(Entries(), (std::vector<std::string>{"FAKE freed", "FAKE started"}));
}

TEST_F(ProfileTest, MovingToAnotherManagerLeavesTheFirst) {
  TTetheringManager first;
  TTetheringManager second;
  FakeProfile profile;
  profile.SetManager(&first);
  // Switching managers unregisters the profile from the first and rebuilds its protocols on the
  // second manager's adapter.
  profile.SetManager(&second);
  EXPECT_TRUE(first.RegisteredProfiles().empty());
  EXPECT_EQ(second.RegisteredProfiles(), std::vector<TTetheringProfile*>{&profile});
  ASSERT_EQ(profile.Protocols().size(), 1u);
  EXPECT_EQ(profile.Protocols()[0]->Adapter(), second.Adapters()[0]);
  // A null manager unregisters the profile without registering it anywhere else.
  profile.SetManager(nullptr);
  EXPECT_TRUE(second.RegisteredProfiles().empty());
}

TEST_F(ProfileTest, APairedManagerIsRecognisedIgnoringCase) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  manager.SetEnabled(false);
  // The pairing is fed in directly while the manager is disabled. Identifier comparison then
  // ignores case but not a differing character.
  manager.DoPairedFromLocal(RemoteManager(Peer, AdapterOf(manager)));
  EXPECT_TRUE(profile.IsManagerPaired(Peer));
  EXPECT_TRUE(profile.IsManagerPaired("{0a1b2c3d-0000-4000-8000-00000000000a}"));
  EXPECT_FALSE(profile.IsManagerPaired("{0A1B2C3D-0000-4000-8000-00000000000B}"));
}

TEST_F(ProfileTest, AdaptersAreFoundByTheirExactType) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  // Adapter types, unlike manager identifiers, match case-sensitively.
  EXPECT_EQ(profile.FindAdapter("Network"), manager.Adapters()[0]);
  EXPECT_EQ(profile.FindAdapter("network"), nullptr);
  EXPECT_EQ(profile.FindAdapter("Bluetooth"), nullptr);
}

TEST_F(ProfileTest, TheDescriptionNamesTheManagerAndEachProtocolsConnection) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetText("MyPresentation");
  profile.SetGroup("Quorvik");
  profile.SetManager(&manager);
  AdapterOf(manager)->SetAdapterConnectionString("10.0.0.7$2020");
  const TTetheringProfileInfo expected{manager.Identifier(), profile.Identifier(), "MyPresentation", "Quorvik",
                                       "FAKEPROFILE",        {{"FAKE", "Network", "10.0.0.7$2035"}}};
  // Text and group come from the setters, and the identifiers from the manager and the profile.
  // The one connection keeps the adapter's host but shows a different port from the adapter string
  // just set, as the FAKE protocol reports its connection.
  EXPECT_EQ(profile.GetProfileInfo(), expected);
}

}  // namespace
}  // namespace tether
