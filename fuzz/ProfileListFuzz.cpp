// Profile list bodies and profile descriptors: the text of a received
// profile list cut by position, each descriptor read, and the records
// written and read again.
//
// Input: the text of one datagram. It is read as a profile list when it
// frames as one, and on its own as one descriptor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "tether/ManagerCommands.h"
#include "tether/Records.h"
#include "tether/Split.h"

namespace {

using namespace tether;

// The splitting rule written the plain way: a piece ends at each
// separator, and what follows the last separator counts when not empty.
std::vector<std::string> ReferenceSplit(std::string_view AText, std::string_view ASeparators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : AText) {
    if (ASeparators.find(c) != std::string_view::npos) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// A record read from a text writes back to a text that reads as the same
// record: the reader never keeps a separator inside a field. One loss is
// the descriptor text's own: a connection with an empty address is
// written as "protocol,adapter," whose trailing separator adds no third
// part, so it reads back as an entry with every field empty.
TTetheringProfileInfo AsWritten(const TTetheringProfileInfo& AInfo) {
  TTetheringProfileInfo written = AInfo;
  for (TTetheringAllowedConnection& connection : written.AllowedConnections)
    if (connection.Connection.empty()) connection = {};
  return written;
}

void CheckRoundTrip(const TTetheringProfileInfo& AInfo) {
  if (StringToProfileInfo(ProfileInfoToString(AInfo)) != AsWritten(AInfo))
    fuzz::Fail("a descriptor does not read back as the record it was written from: " + ProfileInfoToString(AInfo));
}

std::vector<TTetheringProfileInfo> ReadBody(const std::string& ABody) {
  std::vector<TTetheringProfileInfo> profiles;
  for (const std::string& descriptor : SplitText(ABody, "\n")) profiles.push_back(StringToProfileInfo(descriptor));
  return profiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);

  const std::vector<std::string> fields = SplitManagerCommand(text);
  if (fields != ReferenceSplit(text, "|\n")) fuzz::Fail("the command split differs from the splitting rule");

  const TTetheringProfileInfo single = StringToProfileInfo(text);
  CheckRoundTrip(single);
  if (single != TTetheringProfileInfo{} && ReferenceSplit(text, "|").size() != 6)
    fuzz::Fail("a descriptor without six pieces was read");

  if (!IsProfileList(fields)) return 0;
  const std::string body = ProfileListBody(text);
  const std::size_t framing = ManagerCommand::BeginProfiles.size() + ManagerCommand::EndProfiles.size() + 2;
  if (body.size() != (text.size() > framing ? text.size() - framing : 0))
    fuzz::Fail("the profile list body has the wrong length");

  const std::vector<TTetheringProfileInfo> profiles = ReadBody(body);
  std::string rewritten;
  std::vector<TTetheringProfileInfo> written;
  for (const TTetheringProfileInfo& profile : profiles) {
    CheckRoundTrip(profile);
    rewritten += ProfileInfoToString(profile) + "\n";
    written.push_back(AsWritten(profile));
  }
  // A list written from what was read frames and reads the same way.
  const std::string list = ProfileListCommand(rewritten);
  if (!IsProfileList(SplitManagerCommand(list))) fuzz::Fail("a written profile list is not recognised");
  if (ReadBody(ProfileListBody(list)) != written) fuzz::Fail("a written profile list reads differently");

  // The adapter keeps one entry per manager and profile, however often
  // and in whatever form a profile arrives.
  fuzz::TMemoryAdapter adapter;
  for (const TTetheringProfileInfo& profile : profiles) adapter.AddRemoteProfile(profile);
  for (const TTetheringProfileInfo& profile : profiles) adapter.AddRemoteProfile(profile);
  const TTetheringProfileInfoList kept = adapter.RemoteProfiles();
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = i + 1; j < kept.size(); ++j)
      if (kept[i].ManagerIdentifier == kept[j].ManagerIdentifier &&
          kept[i].ProfileIdentifier == kept[j].ProfileIdentifier)
        fuzz::Fail("the adapter lists one profile twice");
  return 0;
}
