#pragma once
// The exception types of the tethering code. ETetheringException reports a
// failure of the manager, the registries, the adapters or the profiles;
// ETetheringCommException is kept apart so that a caller can tell a malformed
// network target from every other failure.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tether {

class ETetheringException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ETetheringCommException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills a fixed message: the first "%s" of the pattern becomes the argument
// (a type name, an identifier, a profile or resource name).
inline std::string FormatMessage(std::string_view APattern, std::string_view AArg) {
  std::string message(APattern);
  const std::size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, AArg);
  return message;
}

}  // namespace tether
