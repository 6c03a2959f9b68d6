#pragma once
// The keys of the terminal remote: the bytes a terminal sends for a key
// press, read into remote commands, and the receiver's action each one runs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tethertool {

enum class RemoteKey {
  Next,
  Previous,
  First,
  Last,
  Start,
  // Ends the show and leaves the remote.
  End,
  // Leaves the remote; the show goes on.
  Leave,
  // A key the remote does not use.
  Other,
};

struct DecodedKey {
  RemoteKey Key = RemoteKey::Other;
  // How many bytes of the input the key took; 0 when the input is the
  // beginning of an escape sequence whose rest has not arrived yet.
  std::size_t Length = 0;
};

// The first key in AInput (which must not be empty). With AMoreMayFollow a
// lone escape byte, or an unfinished sequence, waits for more input; without
// it, a lone escape byte is the Esc key and an unfinished sequence is an
// unused key.
DecodedKey decode_key(std::string_view AInput, bool AMoreMayFollow);

// The receiver's action for a key ("actNextS"); none for Leave and Other.
std::optional<std::string> action_for_key(RemoteKey AKey);

}  // namespace tethertool
