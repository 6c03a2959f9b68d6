/*
 * Checks the text form of profile records and the equality of records. ProfileInfoToString joins
 * five fields and a connection list with "|", writing each connection as three comma-separated
 * parts ended by ";"; StringToProfileInfo splits that text back into a record. Sample records are
 * round-tripped through both functions, and malformed texts are fed to the reader.
 * TTetheringProfileInfo and TTetheringManagerInfo are then compared field by field.
 */
#include <gtest/gtest.h>

#include <string>

#include "tether/Records.h"

namespace tether {
namespace {

const std::string ManagerId = "{0F3A5C1E-7B22-4D8E-9A11-3C5D7E9F0B24}";
const std::string ProfileId = "{A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D}";

// Fixes the identifiers, text, group and type, so that only the connection list varies between
// cases.
TTetheringProfileInfo Profile(std::vector<TTetheringAllowedConnection> AConnections) {
  return TTetheringProfileInfo{ManagerId, ProfileId, "MyPresentation", "Quorvik", "APPLICATION",
                               std::move(AConnections)};
}

TEST(Records, DescriptorTextJoinsFieldsAndConnections) {
  EXPECT_EQ(ProfileInfoToString(Profile({{"TCP", "Network", "192.168.1.20$2035"}})),
            ManagerId + "|" + ProfileId + "|MyPresentation|Quorvik|APPLICATION|TCP,Network,192.168.1.20$2035;|");
  // An empty connection list still leaves the closing separator, so each record gives six "|"
  // characters; even the default record becomes "||||||".
  EXPECT_EQ(ProfileInfoToString(Profile({})), ManagerId + "|" + ProfileId + "|MyPresentation|Quorvik|APPLICATION||");
  EXPECT_EQ(ProfileInfoToString(TTetheringProfileInfo{}), "||||||");
}

TEST(Records, DescriptorsReadBackToTheSameRecord) {
  // The cases include an all-empty connection and empty text and group, which must come back
  // unchanged.
  const TTetheringProfileInfo profiles[] = {
      Profile({}),
      Profile({{"TCP", "Network", "192.168.1.20$2035"}}),
      Profile({{"TCP", "Network", "10.0.0.1$2040"}, {"TCP", "Bluetooth", "AA:BB$1"}}),
      Profile({{"", "", ""}, {"TCP", "Network", "C"}}),
      TTetheringProfileInfo{"M", "P", "", "", "APPLICATION", {}},
  };
  for (const TTetheringProfileInfo& profile : profiles) {
    const std::string text = ProfileInfoToString(profile);
    EXPECT_EQ(StringToProfileInfo(text), profile) << text;
  }
}

TEST(Records, DescriptorsWithoutSixPiecesReadAsTheEmptyRecord) {
  // Each text has fewer or more fields than the writer produces, and each one reads as the default
  // record rather than a partly filled one.
  const std::string texts[] = {
      "",
      "M|P|T|G|APPLICATION",
      "M|P|T|G|APPLICATION|",
      // A profile text holding "|" makes seven pieces.
      "M|P|T|x|G|APPLICATION||",
      "M|P|T|G|APPLICATION|TCP,Network,C;|extra|",
  };
  for (const std::string& text : texts) EXPECT_EQ(StringToProfileInfo(text), TTetheringProfileInfo{}) << text;
}

TEST(Records, AMalformedConnectionKeepsItsPlaceEmpty) {
  // The first connection has only two parts. It becomes an empty connection in its place rather
  // than being dropped, so the second stays at index 1.
  const TTetheringProfileInfo info = StringToProfileInfo("M|P|T|G|APPLICATION|TCP,Network;TCP,Network,C;|");
  EXPECT_EQ(info.ManagerIdentifier, "M");
  EXPECT_EQ(info.ProfileIdentifier, "P");
  EXPECT_EQ(info.ProfileText, "T");
  EXPECT_EQ(info.ProfileGroup, "G");
  EXPECT_EQ(info.ProfileType, "APPLICATION");
  const std::vector<TTetheringAllowedConnection> expected{{"", "", ""}, {"TCP", "Network", "C"}};
  EXPECT_EQ(info.AllowedConnections, expected);

  // Four parts are as wrong as two; a connection may end without ";".
  const TTetheringProfileInfo more = StringToProfileInfo("M|P|T|G|A|TCP,Network,C,D;TCP,Network,C|");
  // The last connection here has no closing ";" and is still read.
  const std::vector<TTetheringAllowedConnection> expectedMore{{"", "", ""}, {"TCP", "Network", "C"}};
  EXPECT_EQ(more.AllowedConnections, expectedMore);
}

TEST(Records, RecordsAreEqualOnlyWhenEveryFieldIs) {
  const TTetheringProfileInfo base = Profile({{"TCP", "Network", "C"}});
  // Each copy changes one field, some only in letter case, so every inequality below comes from a
  // single field.
  TTetheringProfileInfo changed[6] = {base, base, base, base, base, base};
  changed[0].ManagerIdentifier += "x";
  changed[1].ProfileIdentifier += "x";
  changed[2].ProfileText = "mypresentation";
  changed[3].ProfileGroup += "x";
  changed[4].ProfileType = "application";
  changed[5].AllowedConnections[0].Connection = "D";
  EXPECT_EQ(base, Profile({{"TCP", "Network", "C"}}));
  for (const TTetheringProfileInfo& other : changed) EXPECT_NE(base, other) << ProfileInfoToString(other);

  // The adapter is only compared, never used, so any two addresses serve.
  int first = 0;
  int second = 0;
  // Manager records also compare the adapter pointer and the connection string.
  const TTetheringManagerInfo manager{ManagerId, "thrngmngr1", "MyPresentation", "127.0.0.1$2020",
                                      reinterpret_cast<TTetheringAdapter*>(&first)};
  TTetheringManagerInfo otherAdapter = manager;
  otherAdapter.Adapter = reinterpret_cast<TTetheringAdapter*>(&second);
  TTetheringManagerInfo otherConnection = manager;
  otherConnection.ConnectionString = "127.0.0.1$2021";
  EXPECT_EQ(manager, TTetheringManagerInfo(manager));
  EXPECT_NE(manager, otherAdapter);
  EXPECT_NE(manager, otherConnection);
  // A default manager record holds a null adapter.
  EXPECT_EQ(TTetheringManagerInfo{}.Adapter, nullptr);
}

}  // namespace
}  // namespace tether
