#pragma once
// What `tether` prints: one line per manager, profile or item for people,
// JSON for scripts, resource values as text, time stamps and the remote's
// slide line.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "tether/Records.h"
#include "tether/ResourceValue.h"

namespace tethertool {

// Tab-separated: identifier, name, text, connection.
std::string manager_line(const tether::TTetheringManagerInfo& AManager);
nlohmann::json manager_json(const tether::TTetheringManagerInfo& AManager);

// Tab-separated: identifier, text, group, type, connections (protocol,
// adapter and connection, joined by ",", ";" between connections).
std::string profile_line(const tether::TTetheringProfileInfo& AProfile);
nlohmann::json profile_json(const tether::TTetheringProfileInfo& AProfile);

// A value as people read it: the number, true/false, the text, or the size
// of a stream.
std::string value_text(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind);
// The same as a JSON value; a stream is {"stream": size}.
nlohmann::json value_json(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind);
// "Integer", "String", ... or "Stream".
std::string type_name(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind);

// Local time with milliseconds: 2026-03-01T14:05:09.042.
std::string time_stamp(std::chrono::system_clock::time_point ATime);

// "Slide 3 / 12"; "-" for the slide while no show runs (index 0) and "?"
// for what the receiver has not told yet.
std::string slide_status(std::optional<int> ANumber, std::optional<int> ACount);

}  // namespace tethertool
