/*
 * Exercises pairing between two live managers on a local network harness, and between one manager
 * and a raw peer that sends and reads wire commands directly. The Pair helper makes one side
 * request pairing and waits on both sides' event recorders. The tests then check the exchanged
 * manager and profile records, the password challenge and shared key, unpairing from either side,
 * notifications and log output. The raw-peer tests pin the exact pipe-separated text of each
 * command and reply, and they check that challenges, seeds and keys show only as *** in the log.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "NetworkHarness.h"
#include "platform/Crypto.h"
#include "tether/ManagerCommands.h"

namespace tether {
namespace {

using namespace harness;

// Adds nothing to NetworkTest; it gives the tests one suite name and serves as the base of the
// parameterised UnpairingTest.
class PairingExchangeTest : public NetworkTest {};

bool HasManager(const TTetheringManagerInfoList& AList, const std::string& AId) {
  return TTetheringManager::ContainsManager(AList, AId);
}

bool IsToken(const std::string& AText) {
  // Challenges and seeds are random, so the tests check only their shape: exactly ten characters,
  // each from platform::token_characters.
  return AText.size() == 10 && AText.find_first_not_of(platform::token_characters) == std::string::npos;
}

// The field of a received command at AIndex (the word is 0).
std::string FieldOf(const std::string& ACommand, std::size_t AIndex) {
  const auto fields = SplitManagerCommand(ACommand);
  // Returns "<missing>" instead of indexing past the end, so a reply with too few fields fails the
  // following EXPECT_EQ with a readable value; for "TetheringRequestPassword|id|abc", index 2
  // gives "abc".
  return AIndex < fields.size() ? fields[AIndex] : "<missing>";
}

// Pairs A with B (B answering) and waits until both sides say so.
void Pair(TTestManager& A, TTestManager& B) {
  // Both counts are read before the request, so each wait targets one more than before; a second
  // Pair after an unpairing therefore waits for size 2, not 1.
  const std::size_t toRemote = A.PairedToRemote.Size();
  const std::size_t fromLocal = B.PairedFromLocal.Size();
  // A is the requester and raises PairedToRemote, while B answers and raises PairedFromLocal.
  A.Manager().PairManager(A.InfoOf(B));
  ASSERT_TRUE(A.PairedToRemote.WaitForSize(toRemote + 1));
  ASSERT_TRUE(B.PairedFromLocal.WaitForSize(fromLocal + 1));
}

TEST_F(PairingExchangeTest, WithoutPasswordPairsAtOnceAndExchangesProfiles) {
  // With no password on either side, no password is asked for and no key is stored, as the checks
  // below confirm.
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "");
  Pair(a, b);

  const TTetheringManagerInfo atB = b.PairedFromLocal.Items()[0];
  EXPECT_EQ(atB.ManagerIdentifier, a.Id());
  EXPECT_EQ(atB.ManagerName, "ManagerA");
  EXPECT_EQ(atB.ManagerText, "Text of ManagerA");
  // Connection strings take the form address$port; the harness managers here listen on 2020 and
  // 2021.
  EXPECT_EQ(atB.ConnectionString, "127.0.0.1$2020");
  EXPECT_EQ(atB.Adapter, &b.Adapter());
  const TTetheringManagerInfo atA = a.PairedToRemote.Items()[0];
  EXPECT_EQ(atA.ManagerIdentifier, b.Id());
  EXPECT_EQ(atA.ConnectionString, "127.0.0.1$2021");
  EXPECT_TRUE(HasManager(a.Manager().PairedManagers(), b.Id()));
  EXPECT_TRUE(HasManager(b.Manager().PairedManagers(), a.Id()));
  EXPECT_EQ(a.PasswordRequests.Size(), 0u);
  EXPECT_TRUE(a.Manager().KnownManagers().empty());
  EXPECT_TRUE(b.Manager().KnownManagers().empty());

  // Each side asks the other for its profiles as soon as it is paired.
  for (auto [asker, owner] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(asker->ProfileDiscoveries.WaitForSize(1));
    const TTetheringProfileInfoList profiles = asker->ProfileDiscoveries.Items()[0];
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].ManagerIdentifier, owner->Id());
    EXPECT_EQ(profiles[0].ProfileIdentifier, owner->Profile().Identifier());
    EXPECT_EQ(profiles[0].ProfileText, owner->Profile().Text());
    EXPECT_EQ(profiles[0].ProfileGroup, owner->Profile().Group());
    EXPECT_EQ(profiles[0].ProfileType, "FAKE");
  }
}

// With a password on the answering side, A is asked once, naming B, and each side then stores one
// "identifier=key" line under the other's identifier.
TEST_F(PairingExchangeTest, RightPasswordPairsAndBothSidesKeepTheSameKey) {
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "secret");
  a.PasswordToGive = "secret";
  Pair(a, b);

  EXPECT_EQ(a.PasswordRequests.Items(), std::vector<std::string>{b.Id()});
  const auto keysAtA = a.Manager().KnownManagers();
  const auto keysAtB = b.Manager().KnownManagers();
  ASSERT_EQ(keysAtA.size(), 1u);
  ASSERT_EQ(keysAtB.size(), 1u);
  // Takes everything after the first '='; the two lines below then prove both sides hold the same
  // key, which is 40 characters long, the length of a SHA-1 hex digest.
  const std::string key = keysAtA[0].substr(keysAtA[0].find('=') + 1);
  EXPECT_EQ(keysAtA[0], b.Id() + "=" + key);
  EXPECT_EQ(keysAtB[0], a.Id() + "=" + key);
  EXPECT_EQ(key.size(), 40u);
}

// A wrong answer is reported on both sides: A gets an auth error from the remote naming B, B gets
// one from the local side naming A, and nothing is paired or stored.
TEST_F(PairingExchangeTest, WrongPasswordIsDeniedAndReportedOnBothSides) {
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "secret");
  a.PasswordToGive = "guess";
  a.Manager().PairManager(a.InfoOf(b));

  ASSERT_TRUE(a.AuthErrorsFromRemote.WaitForSize(1));
  ASSERT_TRUE(b.AuthErrorsFromLocal.WaitForSize(1));
  EXPECT_EQ(a.AuthErrorsFromRemote.Items()[0], b.Id());
  EXPECT_EQ(b.AuthErrorsFromLocal.Items()[0], a.Id());
  EXPECT_TRUE(a.Manager().PairedManagers().empty());
  EXPECT_TRUE(b.Manager().PairedManagers().empty());
  EXPECT_TRUE(b.Manager().KnownManagers().empty());
}

TEST_F(PairingExchangeTest, AfterAShutdownTheStoredKeyPairsAgainWithoutThePassword) {
  TLogLines log;
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "secret");
  a.PasswordToGive = "secret";
  Pair(a, b);
  const auto keysAtA = a.Manager().KnownManagers();
  const auto keysAtB = b.Manager().KnownManagers();

  // A paired manager's shutdown unpairs it but leaves its key.
  b.Manager().SetEnabled(false);
  ASSERT_TRUE(a.RemoteShutdowns.WaitForSize(1));
  EXPECT_EQ(a.RemoteShutdowns.Items()[0], b.Id());
  EXPECT_TRUE(a.Manager().PairedManagers().empty());
  EXPECT_EQ(a.Manager().KnownManagers(), keysAtA);

  b.Manager().SetEnabled(true);
  // B must come back on the same port so that the connection string A stored for B still reaches
  // it.
  ASSERT_EQ(b.Port(), 2021);
  Pair(a, b);
  // The request count stays at 1, so the second pairing was made with the stored key, not a typed
  // password.
  EXPECT_EQ(a.PasswordRequests.Size(), 1u);
  // The log shows the key exchange: B challenges with TetheringPairingToken, A answers with a
  // TetheringGeneratedToken proof, and B accepts with EMPTYTOKEN because no new seed is needed;
  // the challenge and proof appear as ***.
  EXPECT_TRUE(log.WaitForLine("Resp: TetheringPairingToken|" + b.Id() + "|***"));
  EXPECT_TRUE(log.WaitForLine("Resp: TetheringGeneratedToken|" + a.Id() + "|ManagerA|Text of ManagerA|***"));
  EXPECT_TRUE(log.WaitForLine("Resp: TetheringPairAccepted|" + b.Id() + "|ManagerB|Text of ManagerB|EMPTYTOKEN|"));
  EXPECT_EQ(a.Manager().KnownManagers(), keysAtA);
  EXPECT_EQ(b.Manager().KnownManagers(), keysAtB);
}

// operator<< prints only the name, so gtest failure messages show "Requester" or "Responder"
// instead of raw bytes.
struct TUnpairCase {
  const char* name;
  bool requesterUnpairs;
  friend std::ostream& operator<<(std::ostream& AOut, const TUnpairCase& ACase) { return AOut << ACase.name; }
};

class UnpairingTest : public PairingExchangeTest, public ::testing::WithParamInterface<TUnpairCase> {};

TEST_P(UnpairingTest, EitherSideEndsThePairingForBoth) {
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "");
  Pair(a, b);
  // requesterUnpairs selects whether A, who asked to pair, or B, who answered, ends the pairing.
  TTestManager& leaving = GetParam().requesterUnpairs ? a : b;
  TTestManager& told = GetParam().requesterUnpairs ? b : a;

  leaving.Manager().UnPairManager(told.Id());
  ASSERT_TRUE(told.UnPaired.WaitForSize(1));
  const TTetheringManagerInfo gone = told.UnPaired.Items()[0];
  EXPECT_EQ(gone.ManagerIdentifier, leaving.Id());
  EXPECT_EQ(gone.ConnectionString, leaving.Connection());
  EXPECT_TRUE(a.Manager().PairedManagers().empty());
  EXPECT_TRUE(b.Manager().PairedManagers().empty());
  // Only the side that is told raises UnPaired; the leaving side raises nothing for its own
  // request.
  EXPECT_EQ(leaving.UnPaired.Size(), 0u);
}

// The name generator turns each case into a test name suffix such as /Requester.
INSTANTIATE_TEST_SUITE_P(BothSides, UnpairingTest,
                         ::testing::Values(TUnpairCase{"Requester", true}, TUnpairCase{"Responder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingExchangeTest, NotificationsReachTheAddressedProfile) {
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "");
  Pair(a, b);

  // The payload is passed through unchanged, so the JSON text arrives exactly as sent.
  a.Manager().SendNotification(b.Id(), b.Profile().Identifier(), "NOT_UPDRES", "{\"v\":3}");
  ASSERT_TRUE(b.Profile().Notifications.WaitForSize(1));
  EXPECT_EQ(b.Profile().Notifications.Items()[0], (TNotification{"NOT_UPDRES", "{\"v\":3}"}));

  // A manager's own profile is told directly.
  a.Manager().SendNotification(a.Id(), a.Profile().Identifier(), "NOT_OWN", "x");
  ASSERT_TRUE(a.Profile().Notifications.WaitForSize(1));
  EXPECT_EQ(a.Profile().Notifications.Items()[0], (TNotification{"NOT_OWN", "x"}));
}

constexpr const char* RawId = "{00000000-0000-4000-8000-0000000000AA}";

// B has no password, so a raw peer's request is accepted at once, and each later command is
// checked byte for byte.
TEST_F(PairingExchangeTest, AResponderWithoutPasswordAnswersAPeerByteForByte) {
  TLogLines log;
  TTestManager b("ManagerB", "");
  TRawPeer peer;
  const std::string raw = RawId;
  const std::string bIdentity = b.Id() + "|ManagerB|Text of ManagerB";

  // The fields of a pair request are the requester's identifier, name and text, followed by the
  // connection string it is addressing.
  peer.Send(b.Port(), "TetheringRequestPair|" + raw + "|RawName|RawText|127.0.0.1$" + std::to_string(b.Port()));
  // Nth(n) is the n-th command the peer receives; the acceptance carries B's identity, EMPTYTOKEN
  // as there is no seed, and the peer's own connection string.
  EXPECT_EQ(peer.Nth(1), "TetheringPairAccepted|" + bIdentity + "|EMPTYTOKEN|" + peer.Connection());
  // The answer left before the manager's own profile request.
  EXPECT_EQ(peer.Nth(2), "TetheringDiscoverProfiles");

  // Fields after the command word are ignored, so B still replies with its full profile list.
  peer.Send(b.Port(), "TetheringDiscoverProfiles|ignored|fields");
  // A profile descriptor holds the manager id, profile id, text, group and type, followed by two
  // empty trailing fields.
  const std::string descriptor = b.Id() + "|" + b.Profile().Identifier() + "|Profile of ManagerB|Group of ManagerB|FAKE||";
  EXPECT_EQ(peer.Nth(3), "TetheringBeginProfiles\n" + descriptor + "\nTetheringEndProfiles");

  // The peer sends its own list in the same framing, and B records it as a profile discovery.
  peer.Send(b.Port(), "TetheringBeginProfiles\n" + raw + "|{RP}|RawProfile|RawGroup|FAKE||\nTetheringEndProfiles");
  ASSERT_TRUE(b.ProfileDiscoveries.WaitForSize(1));
  ASSERT_EQ(b.ProfileDiscoveries.Items()[0].size(), 1u);
  EXPECT_EQ(b.ProfileDiscoveries.Items()[0][0].ProfileIdentifier, "{RP}");
  EXPECT_EQ(b.ProfileDiscoveries.Items()[0][0].ProfileGroup, "RawGroup");

  peer.Send(b.Port(), "TetheringNotification|" + b.Profile().Identifier() + "|NOT_X|data");
  ASSERT_TRUE(b.Profile().Notifications.WaitForSize(1));
  EXPECT_EQ(b.Profile().Notifications.Items()[0], (TNotification{"NOT_X", "data"}));

  // An announcement on a paired connection ends the pairing and is read anew.
  peer.Send(b.Port(), "TetheringNewManager|" + raw + "|RawName|RawText|2030");
  ASSERT_TRUE(b.NewManagers.WaitForSize(1));
  EXPECT_EQ(b.NewManagers.Items()[0].ConnectionString, "127.0.0.1$2030");
  EXPECT_TRUE(log.WaitForLine("Unpairing unexcepted command: TetheringNewManager"));
}

// A responder with a password sends a challenge, denies a wrong proof, accepts a right one with a
// seed and stores a key; a second socket then pairs by proving that key. No secret ever reaches
// the log.
TEST_F(PairingExchangeTest, AResponderWithPasswordChallengesAndNeverLogsSecrets) {
  TLogLines log;
  TTestManager b("ManagerB", "pw");
  TRawPeer peer;
  const std::string raw = RawId;
  const std::string request = "TetheringRequestPair|" + raw + "|RawName|RawText|127.0.0.1$" + std::to_string(b.Port());
  const std::string bIdentity = b.Id() + "|ManagerB|Text of ManagerB";

  peer.Send(b.Port(), request);
  // Field 2 of "TetheringRequestPassword|<B id>|<challenge>" is the challenge itself.
  const std::string firstChallenge = FieldOf(peer.Nth(1), 2);
  EXPECT_EQ(peer.Nth(1), "TetheringRequestPassword|" + b.Id() + "|" + firstChallenge);
  EXPECT_TRUE(IsToken(firstChallenge)) << firstChallenge;
  // The proof is sha1_hex of the password followed by the challenge; using "wrong" gets a denial,
  // and B reports the raw identifier as a local auth error.
  peer.Send(b.Port(), "TetheringPassword|" + platform::sha1_hex("wrong" + firstChallenge) + "|" + raw + "|RawName|RawText");
  EXPECT_EQ(peer.Nth(2), "TetheringPairDenied|" + b.Id());
  ASSERT_TRUE(b.AuthErrorsFromLocal.WaitForSize(1));
  EXPECT_EQ(b.AuthErrorsFromLocal.Items()[0], raw);

  // After a denial, the same connection can ask again and receives a fresh challenge.
  peer.Send(b.Port(), request);
  const std::string challenge = FieldOf(peer.Nth(3), 2);
  EXPECT_EQ(peer.Nth(3), "TetheringRequestPassword|" + b.Id() + "|" + challenge);
  peer.Send(b.Port(), "TetheringPassword|" + platform::sha1_hex("pw" + challenge) + "|" + raw + "|RawName|RawText");
  // Field 4 of the acceptance is the seed, after the word, id, name and text.
  const std::string seed = FieldOf(peer.Nth(4), 4);
  EXPECT_TRUE(IsToken(seed)) << seed;
  EXPECT_EQ(peer.Nth(4), "TetheringPairAccepted|" + bIdentity + "|" + seed + "|" + peer.Connection());
  // The stored key is sha1_hex(password + seed), kept under the raw peer's identifier.
  const std::string key = platform::sha1_hex("pw" + seed);
  EXPECT_EQ(b.Manager().KnownManagers(), std::vector<std::string>{raw + "=" + key});

  // From another socket the same manager proves the key; a wrong proof gets no answer.
  TRawPeer again;
  again.Send(b.Port(), request);
  const std::string keyChallenge = FieldOf(again.Nth(1), 2);
  EXPECT_EQ(again.Nth(1), "TetheringPairingToken|" + b.Id() + "|" + keyChallenge);
  // The wrong proof is sent first; because the next reply, Nth(2), is the acceptance, the wrong
  // proof drew no reply at all.
  again.Send(b.Port(), "TetheringGeneratedToken|" + raw + "|RawName|RawText|" + platform::sha1_hex("nokey" + keyChallenge));
  again.Send(b.Port(), "TetheringGeneratedToken|" + raw + "|RawName|RawText|" + platform::sha1_hex(key + keyChallenge));
  EXPECT_EQ(again.Nth(2), "TetheringPairAccepted|" + bIdentity + "|EMPTYTOKEN|" + again.Connection());

  // Waiting for the last expected line ensures that all earlier lines are logged before the scan
  // below.
  ASSERT_TRUE(log.WaitForLine("Resp: TetheringPairAccepted|" + bIdentity + "|EMPTYTOKEN|" + again.Connection()));
  EXPECT_TRUE(log.Contains("Resp: TetheringRequestPassword|" + b.Id() + "|***"));
  EXPECT_TRUE(log.Contains("-> TetheringPassword|***|" + raw));
  // No challenge, seed or key value may appear anywhere in the log.
  for (const std::string& line : log.Lines())
    for (const std::string& secret : {firstChallenge, challenge, seed, keyChallenge, key})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace tether
