#pragma once
// The value records that describe another manager, a profile and one way of
// reaching a profile, and the descriptor text in which managers exchange
// their profiles: "M|P|T|G|TYPE|PROTOCOL,ADAPTER,CONNECTION;...|".

#include <string>
#include <string_view>
#include <vector>

namespace tether {

class TTetheringAdapter;

// The manager protocol's word for "no value"; also an adapter's own
// connection text until a peer has told it its address.
inline constexpr std::string_view EMPTYTOKEN = "EMPTYTOKEN";

// One protocol of a profile, on one adapter type, and where it listens.
struct TTetheringAllowedConnection {
  std::string ProtocolType;
  std::string AdapterType;
  std::string Connection;

  bool operator==(const TTetheringAllowedConnection&) const = default;
};

struct TTetheringManagerInfo {
  std::string ManagerIdentifier;
  std::string ManagerName;
  std::string ManagerText;
  std::string ConnectionString;
  // The local adapter through which that manager is reached; not owned.
  TTetheringAdapter* Adapter = nullptr;

  bool operator==(const TTetheringManagerInfo&) const = default;
};

struct TTetheringProfileInfo {
  std::string ManagerIdentifier;
  std::string ProfileIdentifier;
  std::string ProfileText;
  std::string ProfileGroup;
  std::string ProfileType;
  // In the profile's protocol order.
  std::vector<TTetheringAllowedConnection> AllowedConnections;

  bool operator==(const TTetheringProfileInfo&) const = default;
};

using TTetheringManagerInfoList = std::vector<TTetheringManagerInfo>;
using TTetheringProfileInfoList = std::vector<TTetheringProfileInfo>;

// The descriptor text of a profile. Fields are written as they are, without
// escaping, so a field holding "|" (or a connection field holding "," or
// ";") does not read back.
std::string ProfileInfoToString(const TTetheringProfileInfo& AProfileInfo);

// Reads a descriptor; a text that is not exactly six "|" pieces gives the
// empty record, and a connection that is not three "," parts keeps its place
// with every field empty.
TTetheringProfileInfo StringToProfileInfo(std::string_view AProfileString);

}  // namespace tether
