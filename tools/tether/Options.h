#pragma once
// The command line of `tether`: a subcommand, its operands and the options
// shared by all subcommands. Parsing never touches the network or a file,
// so a bad command line is refused before anything is sent.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tethertool {

enum class Subcommand {
  Help,
  Discover,
  Profiles,
  Actions,
  Resources,
  Run,
  Get,
  Watch,
  SendString,
  SendFile,
  Remote,
};

struct Options {
  Subcommand Command = Subcommand::Help;
  // The subcommand's operands, in order: an action, resources, a
  // description and a text or a path.
  std::vector<std::string> Operands;
  // The receiver, by the text of one of its profiles or of its manager.
  std::optional<std::string> To;
  // The receiver, by its manager identifier.
  std::optional<std::string> Manager;
  // Where discovery looks: addresses separated by ";", a x.y.z.0 entry
  // standing for its /24 network; empty means a broadcast.
  std::string Target;
  std::uint32_t TimeoutMs = 2000;
  std::optional<std::string> PasswordFile;
  bool Json = false;
};

// A command line that cannot be carried out as written (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments after the program name.
Options parse_arguments(const std::vector<std::string>& args);

// What `tether --help` prints.
const char* usage_text();

}  // namespace tethertool
