#include "tether/Keys.h"

#include <array>
#include <utility>

namespace tethertool {

namespace {

constexpr char Escape = '\x1b';

// The sequences that xterm-like terminals and the Linux console send.
constexpr std::array<std::pair<std::string_view, RemoteKey>, 19> Sequences = {{
    {"\x1b[C", RemoteKey::Next},      {"\x1bOC", RemoteKey::Next},      {"\x1b[6~", RemoteKey::Next},
    {"\x1b[D", RemoteKey::Previous},  {"\x1bOD", RemoteKey::Previous},  {"\x1b[5~", RemoteKey::Previous},
    {"\x1b[H", RemoteKey::First},     {"\x1bOH", RemoteKey::First},     {"\x1b[1~", RemoteKey::First},
    {"\x1b[7~", RemoteKey::First},    {"\x1b[F", RemoteKey::Last},      {"\x1bOF", RemoteKey::Last},
    {"\x1b[4~", RemoteKey::Last},     {"\x1b[8~", RemoteKey::Last},     {"\x1b[15~", RemoteKey::Start},
    {"\x1b[[E", RemoteKey::Start},    {"\x1b[15;2~", RemoteKey::Start}, {"\x1b[1;2C", RemoteKey::Next},
    {"\x1b[1;2D", RemoteKey::Previous},
}};

// The length of the escape sequence at the start of AInput when it is
// complete (a CSI sequence ends at a byte from '@' to '~', an SS3 one after
// one more byte); 0 when it is not complete yet.
std::size_t sequence_length(std::string_view AInput) {
  if (AInput.size() < 2) return 0;
  if (AInput[1] == 'O') return AInput.size() >= 3 ? 3 : 0;
  if (AInput[1] != '[') return 1;
  // The console's function keys: ESC [ [ letter.
  if (AInput.size() >= 3 && AInput[2] == '[') return AInput.size() >= 4 ? 4 : 0;
  for (std::size_t i = 2; i < AInput.size(); ++i)
    if (AInput[i] >= '@' && AInput[i] <= '~') return i + 1;
  return 0;
}

}  // namespace

DecodedKey decode_key(std::string_view AInput, bool AMoreMayFollow) {
  if (AInput.empty()) return {RemoteKey::Other, 0};
  const char first = AInput.front();
  if (first != Escape) {
    switch (first) {
      case ' ':
        return {RemoteKey::Next, 1};
      case 's':
      case 'S':
        return {RemoteKey::Start, 1};
      case 'q':
      case 'Q':
        return {RemoteKey::End, 1};
      case '\x03':  // Ctrl-C: the terminal is raw, so it arrives as a byte
      case '\x04':  // Ctrl-D
        return {RemoteKey::Leave, 1};
      default:
        return {RemoteKey::Other, 1};
    }
  }
  const std::size_t length = sequence_length(AInput);
  if (length == 0) {
    if (AMoreMayFollow) return {RemoteKey::Other, 0};
    // Nothing followed the escape byte in time: the Esc key itself, or a
    // sequence cut short that stands for no key of ours.
    return AInput.size() == 1 ? DecodedKey{RemoteKey::End, 1} : DecodedKey{RemoteKey::Other, AInput.size()};
  }
  // ESC followed by an ordinary byte: Esc pressed, then that key.
  if (length == 1) return {RemoteKey::End, 1};
  const std::string_view sequence = AInput.substr(0, length);
  for (const auto& [bytes, key] : Sequences)
    if (bytes == sequence) return {key, length};
  return {RemoteKey::Other, length};
}

std::optional<std::string> action_for_key(RemoteKey AKey) {
  switch (AKey) {
    case RemoteKey::Next:
      return "actNextS";
    case RemoteKey::Previous:
      return "actPrevS";
    case RemoteKey::First:
      return "actFirstS";
    case RemoteKey::Last:
      return "actLastS";
    case RemoteKey::Start:
      return "actStartP";
    case RemoteKey::End:
      return "actExitP";
    case RemoteKey::Leave:
    case RemoteKey::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tethertool
