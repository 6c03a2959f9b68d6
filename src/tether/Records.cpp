/*
 * Writes and reads the profile descriptor. Five identity fields are each closed by "|"; then come
 * the allowed connections, each as protocol, adapter and connection joined by "," and closed by
 * ";"; a final "|" ends the text.
 */
#include "tether/Records.h"

#include <cstddef>
#include <initializer_list>

#include "tether/Split.h"

namespace tether {
namespace {

constexpr std::string_view FieldSeparator = "|";
constexpr std::string_view ConnectionSeparator = ";";
constexpr std::string_view PartSeparator = ",";
constexpr std::size_t DescriptorPieces = 6;
constexpr std::size_t ConnectionParts = 3;

}  // namespace

std::string ProfileInfoToString(const TTetheringProfileInfo& AProfileInfo) {
  // Example: identifiers m and p, text t, group g, type ty and one connection (pr, ad, co) give
  // "m|p|t|g|ty|pr,ad,co;|".
  std::string text;
  for (const std::string* field : {&AProfileInfo.ManagerIdentifier, &AProfileInfo.ProfileIdentifier,
                                   &AProfileInfo.ProfileText, &AProfileInfo.ProfileGroup, &AProfileInfo.ProfileType}) {
    text += *field;
    text += FieldSeparator;
  }
  for (const TTetheringAllowedConnection& connection : AProfileInfo.AllowedConnections) {
    text += connection.ProtocolType;
    text += PartSeparator;
    text += connection.AdapterType;
    text += PartSeparator;
    text += connection.Connection;
    text += ConnectionSeparator;
  }
  text += FieldSeparator;
  return text;
}

TTetheringProfileInfo StringToProfileInfo(std::string_view AProfileString) {
  TTetheringProfileInfo info;
  const std::vector<std::string> pieces = SplitText(AProfileString, FieldSeparator);
  if (pieces.size() != DescriptorPieces) return info;
  info.ManagerIdentifier = pieces[0];
  info.ProfileIdentifier = pieces[1];
  info.ProfileText = pieces[2];
  info.ProfileGroup = pieces[3];
  info.ProfileType = pieces[4];
  for (const std::string& entry : SplitText(pieces[5], ConnectionSeparator)) {
    // The entry is added before its parts are checked, so connection positions match entry
    // positions in the text.
    TTetheringAllowedConnection& connection = info.AllowedConnections.emplace_back();
    const std::vector<std::string> parts = SplitText(entry, PartSeparator);
    if (parts.size() != ConnectionParts) continue;
    connection.ProtocolType = parts[0];
    connection.AdapterType = parts[1];
    connection.Connection = parts[2];
  }
  return info;
}

}  // namespace tether
