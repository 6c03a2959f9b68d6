/*
 * Checks the text protocol helpers. Builders join a leading command word and its arguments with
 * bars, and the splitter cuts received text at bars and line feeds. Also covered are prefix
 * recognition of internal requests, the profile-list frame, parsers for ports, timeouts and
 * address$port connections, the loopback test and the masking of secrets before logging. Each test
 * walks a table of inputs and streams the case name or input into any failure, so a failing row is
 * identified while the rest still run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tether/ManagerCommands.h"

namespace tether {
namespace {

using Fields = std::vector<std::string>;

// One builder call already evaluated into built, paired with its exact expected text and a name
// for failure messages.
struct BuiltCase {
  const char* name;
  std::string built;
  std::string expected;
};

TEST(ManagerCommandsTest, EveryCommandIsBuiltExactly) {
  // A braced identifier spliced into most rows. The expectations show arguments passed through
  // verbatim, with empty ones leaving adjacent bars.
  const std::string I = "{A1B2C3D4-0000-4000-8000-000000000001}";
  const BuiltCase cases[] = {
      {"discover", DiscoverManagersCommand(2021), "TetheringDiscoverManagers|2021"},
      {"discovered", ServerDiscoveredCommand(I, "N", "T", "192.168.1.35$2021"),
       "TetheringServerDiscovered|" + I + "|N|T|192.168.1.35$2021"},
      {"new manager", NewManagerCommand(I, "N", "T", 2020), "TetheringNewManager|" + I + "|N|T|2020"},
      {"new manager, empty name and text", NewManagerCommand(I, "", "", 2040),
       "TetheringNewManager|" + I + "|||2040"},
      {"shutdown", ShutdownCommand(I), "TetheringShutdown|" + I},
      {"request pair", RequestPairCommand(I, "N", "T", "10.0.0.2$2020"),
       "TetheringRequestPair|" + I + "|N|T|10.0.0.2$2020"},
      {"request password", RequestPasswordCommand(I, "a+B-c/D*e_"), "TetheringRequestPassword|" + I + "|a+B-c/D*e_"},
      {"pairing token", PairingTokenCommand(I, "0123456789"), "TetheringPairingToken|" + I + "|0123456789"},
      {"password", PasswordCommand("PROOF", I, "N", "T"), "TetheringPassword|PROOF|" + I + "|N|T"},
      {"generated token", GeneratedTokenCommand(I, "N", "T", "PROOF"),
       "TetheringGeneratedToken|" + I + "|N|T|PROOF"},
      {"pair accepted", PairAcceptedCommand(I, "N", "T", "EMPTYTOKEN", "192.168.1.40$2020"),
       "TetheringPairAccepted|" + I + "|N|T|EMPTYTOKEN|192.168.1.40$2020"},
      {"pair denied", PairDeniedCommand(I), "TetheringPairDenied|" + I},
      {"request unpair", RequestUnPairCommand(I, "N", "T", "2022"), "TetheringRequestUnPair|" + I + "|N|T|2022"},
      {"discover profiles", DiscoverProfilesCommand(), "TetheringDiscoverProfiles"},
      {"notification", NotificationCommand("{P}", "NOT_UPDRES", "{\"v\":1}"),
       "TetheringNotification|{P}|NOT_UPDRES|{\"v\":1}"},
      {"start request pair", StartRequestPairCommand("1.2.3.4$2020", I, "N", "T", "1.2.3.4$2020"),
       "TetheringStartRequestPair|1.2.3.4$2020|" + I + "|N|T|1.2.3.4$2020"},
      {"start request unpair", StartRequestUnPairCommand("1.2.3.4$2020", I, "N", "T", 2021),
       "TetheringStartRequestUnPair|1.2.3.4$2020|" + I + "|N|T|2021"},
      {"start discover profiles", StartDiscoverProfilesCommand("1.2.3.4$2020", 5000),
       "TetheringStartDiscoverProfiles|1.2.3.4$2020|5000"},
      {"start notification", StartNotificationCommand("1.2.3.4$2020", "{P}", "NOT_X", "data"),
       "TetheringStartNotification|1.2.3.4$2020|{P}|NOT_X|data"},
  };
  for (const BuiltCase& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(ManagerCommandsTest, ProfileListFramesEachDescriptorWithALineFeed) {
  // The body goes verbatim between "TetheringBeginProfiles\n" and "TetheringEndProfiles" and no
  // line feed is added. An empty body therefore leaves one line feed between the markers, and a
  // body that already ends in one is not doubled.
  EXPECT_EQ(ProfileListCommand(""), "TetheringBeginProfiles\nTetheringEndProfiles");
  EXPECT_EQ(ProfileListCommand("M|P1|T|G|APP||\nM|P2|T|G|APP||\n"),
            "TetheringBeginProfiles\nM|P1|T|G|APP||\nM|P2|T|G|APP||\nTetheringEndProfiles");
}

// Descriptors hold bars, so rebuilding the body from split fields would lose them. The
// expectations show the body comes back as the text between the markers, less one separator at
// each end when present; a bar after the opening marker works like a line feed.
TEST(ManagerCommandsTest, ProfileListBodyIsCutByPosition) {
  const std::string body = "M|P1|T|G|APPLICATION|TCP,Network,1.2.3.4$2035;|\nM|P2|T|G|APPLICATION||\n";
  const std::string list = ProfileListCommand(body);
  EXPECT_TRUE(IsProfileList(SplitManagerCommand(list)));
  // The body loses the line feed that ends its last descriptor.
  EXPECT_EQ(ProfileListBody(list), body.substr(0, body.size() - 1));
  EXPECT_EQ(ProfileListBody(ProfileListCommand("")), "");
  EXPECT_EQ(ProfileListBody("TetheringBeginProfiles|TetheringEndProfiles"), "");
}

// Only the first and last fields are compared, case-sensitively. A trailing bar adds no field, so
// the closing marker is still last, and an empty field list is not a list.
TEST(ManagerCommandsTest, ProfileListIsKnownByItsFirstAndLastFieldsOnly) {
  EXPECT_TRUE(IsProfileList(SplitManagerCommand("TetheringBeginProfiles\nTetheringEndProfiles")));
  EXPECT_TRUE(IsProfileList(SplitManagerCommand("TetheringBeginProfiles|x|y|z|TetheringEndProfiles|")));
  EXPECT_FALSE(IsProfileList(SplitManagerCommand("TetheringBeginProfiles\nx")));
  EXPECT_FALSE(IsProfileList(SplitManagerCommand("tetheringbeginprofiles\nTetheringEndProfiles")));
  EXPECT_FALSE(IsProfileList({}));
}

struct SplitCase {
  const char* text;
  Fields expected;
};

// Bars and line feeds both end a field. Inner empty fields stay, while a trailing empty one is
// dropped, so "|" gives one empty field and the empty string gives none.
TEST(ManagerCommandsTest, CommandsSplitAtBarsAndLineFeeds) {
  const SplitCase cases[] = {
      {"", {}},
      {"TetheringShutdown|", {"TetheringShutdown"}},
      {"TetheringShutdown|{I}", {"TetheringShutdown", "{I}"}},
      {"TetheringNewManager|{I}|||2020", {"TetheringNewManager", "{I}", "", "", "2020"}},
      // Empty data arrives one field short.
      {"TetheringNotification|{P}|NOT_X|", {"TetheringNotification", "{P}", "NOT_X"}},
      {"a\nb|c", {"a", "b", "c"}},
      {"|", {""}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(SplitManagerCommand(c.text), c.expected) << c.text;
}

struct RequestCase {
  const char* text;
  TInternalRequest kind;
  Fields args;
};

// The request word must match case-sensitively at the start. The remainder is split like a
// command, so a trailing empty field is dropped as in "t|p|n|". A word with nothing after it
// yields no arguments, and a non-internal command such as TetheringNotification gives None with an
// empty list.
TEST(ManagerCommandsTest, InternalRequestsAreKnownByTheirLeadingWord) {
  const RequestCase cases[] = {
      {"TetheringStartRequestPair|1.2.3.4$2020|I|N|T|1.2.3.4$2020",
       TInternalRequest::StartRequestPair,
       {"1.2.3.4$2020", "I", "N", "T", "1.2.3.4$2020"}},
      {"TetheringStartRequestUnPair|1.2.3.4$2020|I|N|T|2021",
       TInternalRequest::StartRequestUnPair,
       {"1.2.3.4$2020", "I", "N", "T", "2021"}},
      {"TetheringStartDiscoverProfiles|1.2.3.4$2020|5000",
       TInternalRequest::StartDiscoverProfiles,
       {"1.2.3.4$2020", "5000"}},
      {"TetheringStartNotification|t|p|n|", TInternalRequest::StartNotification, {"t", "p", "n"}},
      // The character after the word is skipped whatever it is.
      {"TetheringStartNotificationXt|p|n|d", TInternalRequest::StartNotification, {"t", "p", "n", "d"}},
      {"TetheringStartNotification", TInternalRequest::StartNotification, {}},
      {"TetheringNotification|p|n|d", TInternalRequest::None, {}},
      {"tetheringstartrequestpair|a", TInternalRequest::None, {}},
  };
  for (const RequestCase& c : cases) {
    const TRecognisedRequest request = RecogniseInternalRequest(c.text);
    EXPECT_EQ(request.Kind, c.kind) << c.text;
    EXPECT_EQ(request.Args, c.args) << c.text;
  }
}

// Only bare decimal digits are accepted, with no sign, space, hex prefix or letter. The value must
// fit 0..65535 for ports or the 32-bit unsigned range for timeouts, so one past either limit
// fails.
TEST(ManagerCommandsTest, PortsAndTimeoutsAreUnsignedDecimals) {
  EXPECT_EQ(ParsePort("2020"), 2020);
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "+20", "20 ", "2O20", "0x10", "99999999999"})
    EXPECT_FALSE(ParsePort(bad).has_value()) << bad;
  EXPECT_EQ(ParseTimeout("4294967295"), 4294967295u);
  EXPECT_FALSE(ParseTimeout("4294967296").has_value());
  EXPECT_FALSE(ParseTimeout("1.5").has_value());
}

TEST(ManagerCommandsTest, ConnectionsAreAddressDollarPort) {
  EXPECT_EQ(ConnectionText("192.168.1.5", 2020), "192.168.1.5$2020");
  EXPECT_EQ(ConnectionAddress("192.168.1.5$2020"), "192.168.1.5");
  EXPECT_EQ(ConnectionAddress("EMPTYTOKEN"), "EMPTYTOKEN");
  const auto parsed = ParseConnection("127.0.0.1$2021");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Address, "127.0.0.1");
  EXPECT_EQ(parsed->Port, 2021);
  for (const char* bad : {"EMPTYTOKEN", "1.2.3.4$", "1.2.3.4$x", "a$1$2", "1.2.3.4$70000"})
    EXPECT_FALSE(ParseConnection(bad).has_value()) << bad;
}

// The accepted rows are four-part dotted addresses starting with 127. A three-part address, a host
// name, the empty string and the IPv6 form ::1 are all rejected.
TEST(ManagerCommandsTest, LoopbackIsAllOf127Slash8) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "127.255.255.254"}) EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  for (const char* no : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "localhost", "", "127.0.0", "::1"})
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
}

// The secret is picked by its place in the command. It is the challenge or token after the
// identifier, the proof before the identifier in TetheringPassword, the last field of
// TetheringGeneratedToken, and the key seed before the connection in TetheringPairAccepted unless
// it is EMPTYTOKEN. Commands without a secret, and the empty string, pass unchanged.
TEST(ManagerCommandsTest, LogTextHidesChallengesProofsAndKeySeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"TetheringRequestPassword|{I}|a+B-c/D*e_", "TetheringRequestPassword|{I}|***"},
      {"TetheringPairingToken|{I}|0123456789", "TetheringPairingToken|{I}|***"},
      {"TetheringPassword|ABCDEF|{I}|N|T", "TetheringPassword|***|{I}|N|T"},
      {"TetheringGeneratedToken|{I}|N|T|ABCDEF", "TetheringGeneratedToken|{I}|N|T|***"},
      // A separator in the text must not move the proof out of the mask.
      {"TetheringGeneratedToken|{I}|N|T|x|ABCDEF", "TetheringGeneratedToken|{I}|N|T|x|***"},
      {"TetheringPairAccepted|{I}|N|T|SEEDSEED12|1.2.3.4$2020", "TetheringPairAccepted|{I}|N|T|***|1.2.3.4$2020"},
      {"TetheringPairAccepted|{I}|N|T|EMPTYTOKEN|1.2.3.4$2020",
       "TetheringPairAccepted|{I}|N|T|EMPTYTOKEN|1.2.3.4$2020"},
      // Too few fields to place the secret: every argument is hidden.
      {"TetheringGeneratedToken|{I}|ABCDEF", "TetheringGeneratedToken|***|***"},
      {"TetheringRequestPair|{I}|N|T|1.2.3.4$2020", "TetheringRequestPair|{I}|N|T|1.2.3.4$2020"},
      {"", ""},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(MaskSecrets(text), logged) << text;
}

}  // namespace
}  // namespace tether
