/*
 * Turns tethering records and resource values into tab-separated lines for people or nlohmann JSON
 * for scripts. Each record kind has a line function and a JSON function built from the same
 * fields. Private helpers join a profile's allowed connections, read a stream's size while holding
 * that stream's lock, and print floating values at full precision. Resource values are sorted
 * first by the remote resource kind (stream or not) and then by their stored data type.
 */
#include "tether/Format.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "tether/Stream.h"

namespace tethertool {

namespace {

// Writes each allowed connection as "protocol,adapter,connection" and puts ";" only between
// entries. Two connections give "a,b,c;d,e,f". No connections give an empty string, so
// profile_line then ends in a bare tab.
std::string connections_text(const tether::TTetheringProfileInfo& AProfile) {
  std::string text;
  for (const auto& connection : AProfile.AllowedConnections) {
    if (!text.empty()) text += ";";
    text += connection.ProtocolType + "," + connection.AdapterType + "," + connection.Connection;
  }
  return text;
}

// A null stream counts as 0 bytes. Otherwise the size is read while the stream's own lock is held,
// so other holders of that lock cannot change it mid-read.
std::size_t stream_size(tether::TStream* AStream) {
  if (!AStream) return 0;
  std::lock_guard lock(AStream->Lock());
  return AStream->Size();
}

// %.17g keeps enough significant digits for a double to read back unchanged, so 0.1 prints as
// 0.10000000000000001. Single values are widened to double first, so 0.1f prints as
// 0.10000000149011612.
std::string number_text(double AValue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", AValue);
  return buffer;
}

}  // namespace

// The fields are joined as they are, so a tab or line break inside a field passes through
// unchanged.
std::string manager_line(const tether::TTetheringManagerInfo& AManager) {
  return AManager.ManagerIdentifier + "\t" + AManager.ManagerName + "\t" + AManager.ManagerText + "\t" +
         AManager.ConnectionString;
}

nlohmann::json manager_json(const tether::TTetheringManagerInfo& AManager) {
  return {{"identifier", AManager.ManagerIdentifier},
          {"name", AManager.ManagerName},
          {"text", AManager.ManagerText},
          {"connection", AManager.ConnectionString}};
}

std::string profile_line(const tether::TTetheringProfileInfo& AProfile) {
  return AProfile.ProfileIdentifier + "\t" + AProfile.ProfileText + "\t" + AProfile.ProfileGroup + "\t" +
         AProfile.ProfileType + "\t" + connections_text(AProfile);
}

// Unlike profile_line, the JSON also carries the manager identifier. Connections stay an array of
// objects rather than a joined string, so an empty list becomes [].
nlohmann::json profile_json(const tether::TTetheringProfileInfo& AProfile) {
  nlohmann::json connections = nlohmann::json::array();
  for (const auto& connection : AProfile.AllowedConnections)
    connections.push_back({{"protocol", connection.ProtocolType},
                           {"adapter", connection.AdapterType},
                           {"connection", connection.Connection}});
  return {{"identifier", AProfile.ProfileIdentifier},
          {"manager", AProfile.ManagerIdentifier},
          {"text", AProfile.ProfileText},
          {"group", AProfile.ProfileGroup},
          {"type", AProfile.ProfileType},
          {"connections", connections}};
}

// A stream kind is decided before FDataType is looked at, so a stream value shows only its byte
// count. Other kinds switch on FDataType. A data type with no case falls out of the switch to a
// message that names it through ResourceTypeName.
std::string value_text(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind) {
  if (AKind == tether::TRemoteResourceType::Stream)
    return "(stream of " + std::to_string(stream_size(AValue.FStream)) + " bytes)";
  switch (AValue.FDataType) {
    case tether::TResourceType::Integer:
      return std::to_string(AValue.FSimpleValue.Integer());
    case tether::TResourceType::Single:
      return number_text(AValue.FSimpleValue.Single());
    case tether::TResourceType::Double:
      return number_text(AValue.FSimpleValue.Double());
    case tether::TResourceType::Int64:
      return std::to_string(AValue.FSimpleValue.Int64());
    case tether::TResourceType::Boolean:
      return AValue.FSimpleValue.Boolean() ? "true" : "false";
    case tether::TResourceType::String:
      return AValue.FString;
  }
  return "(a value of unknown type " + tether::ResourceTypeName(AValue.FDataType) + ")";
}

// Uses the same order of checks as value_text, but numbers and booleans stay JSON numbers and
// booleans. A data type with no case gives JSON null.
nlohmann::json value_json(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind) {
  if (AKind == tether::TRemoteResourceType::Stream) return {{"stream", stream_size(AValue.FStream)}};
  switch (AValue.FDataType) {
    case tether::TResourceType::Integer:
      return AValue.FSimpleValue.Integer();
    case tether::TResourceType::Single:
      return AValue.FSimpleValue.Single();
    case tether::TResourceType::Double:
      return AValue.FSimpleValue.Double();
    case tether::TResourceType::Int64:
      return AValue.FSimpleValue.Int64();
    case tether::TResourceType::Boolean:
      return AValue.FSimpleValue.Boolean();
    case tether::TResourceType::String:
      return AValue.FString;
  }
  return nullptr;
}

std::string type_name(const tether::TResourceValue& AValue, tether::TRemoteResourceType AKind) {
  if (AKind == tether::TRemoteResourceType::Stream) return "Stream";
  return tether::ResourceTypeName(AValue.FDataType);
}

// Whole seconds go through to_time_t and POSIX localtime_r into local time. Milliseconds are the
// epoch count modulo 1000, so a count ending in ...042 prints .042. tm_year counts from 1900 and
// tm_mon from 0, which is why 1900 and 1 are added.
std::string time_stamp(std::chrono::system_clock::time_point ATime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ATime);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(ATime.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

// An absent value prints "?" and a slide number of zero or less prints "-". So (3, 12) gives
// "Slide 3 / 12", (0, 12) gives "Slide - / 12", and (nullopt, nullopt) gives "Slide ? / ?".
std::string slide_status(std::optional<int> ANumber, std::optional<int> ACount) {
  const std::string number = !ANumber ? "?" : *ANumber <= 0 ? "-" : std::to_string(*ANumber);
  const std::string count = ACount ? std::to_string(*ACount) : "?";
  return "Slide " + number + " / " + count;
}

}  // namespace tethertool
