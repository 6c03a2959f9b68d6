/*
 * Builds and parses the text commands that tethering managers send each other: a command word
 * followed by fields joined with '|', split on receipt at '|' or line feed. Every builder goes
 * through Join, which escapes nothing, so a field holding a separator arrives as extra fields. The
 * parsers for ports, time-outs and address$port connections accept only plain decimal digits
 * within the target type's range and return nullopt otherwise. MaskSecrets uses the SecretFields
 * table to replace a command's secret field with a mask.
 */
#include "tether/ManagerCommands.h"

#include <arpa/inet.h>

#include <initializer_list>
#include <limits>

#include "tether/Records.h"
#include "tether/Split.h"

namespace tether {

namespace {

// Both characters end a field, so a profile list framed with line feeds splits by the same rule as
// '|'-joined commands.
constexpr std::string_view FieldSeparators = "|\n";
constexpr char LineFeed = '\n';
constexpr std::string_view Masked = "***";

// Fields are appended unescaped after a '|'; word W with fields {"a","b"} gives "W|a|b", and with
// no fields the word alone.
std::string Join(std::string_view AWord, std::initializer_list<std::string_view> AFields) {
  std::string text(AWord);
  for (std::string_view field : AFields) {
    text += '|';
    text += field;
  }
  return text;
}

// Takes only 1 to 10 ASCII digits, with no sign or spaces; ten digits stay below 10^10, so the
// 64-bit sum cannot overflow before the AMax check. Leading zeros pass, so "080" reads as 80.
std::optional<std::uint64_t> ParseDigits(std::string_view AText, std::uint64_t AMax) {
  if (AText.empty() || AText.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > AMax) return std::nullopt;
  return value;
}

struct TFieldSpan {
  std::size_t Start;
  std::size_t Length;
};

// Where each field lies in the text, by the same rule as SplitManagerCommand.
std::vector<TFieldSpan> FieldSpans(std::string_view AText) {
  std::vector<TFieldSpan> spans;
  std::size_t start = 0;
  // A separator at the very end adds no empty trailing span, and empty text yields no spans;
  // adjacent separators give a zero-length span, e.g. "W|a||b" gives (0,1), (2,1), (4,0), (5,1).
  while (start < AText.size()) {
    const std::size_t at = AText.find_first_of(FieldSeparators, start);
    if (at == std::string_view::npos) {
      spans.push_back({start, AText.size() - start});
      break;
    }
    spans.push_back({start, at - start});
    start = at + 1;
  }
  return spans;
}

// Which field holds the secret, for a command of the expected count.
struct TSecretField {
  std::string_view Word;
  std::size_t ExpectedFields;
  // Counted from the start when FromEnd is false, from the end otherwise
  // (1 is the last field), so that a Name or Text holding a separator
  // cannot move the secret out of the mask.
  std::size_t Position;
  bool FromEnd;
};

// The secret is the last field for the request-password, pairing-token and generated-token
// commands, the first field after the word for the password command, and the second from last for
// pair-accepted, where PairAcceptedCommand puts the key seed.
constexpr TSecretField SecretFields[] = {
    {ManagerCommand::RequestPassword, ManagerCommand::RequestPasswordFields, 1, true},
    {ManagerCommand::PairingToken, ManagerCommand::PairingTokenFields, 1, true},
    {ManagerCommand::Password, ManagerCommand::PasswordFields, 1, false},
    {ManagerCommand::GeneratedToken, ManagerCommand::GeneratedTokenFields, 1, true},
    {ManagerCommand::PairAccepted, ManagerCommand::PairAcceptedFields, 2, true},
};

}  // namespace

std::string DiscoverManagersCommand(std::uint16_t APort) {
  return Join(ManagerCommand::DiscoverManagers, {std::to_string(APort)});
}

std::string ServerDiscoveredCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                    std::string_view AConnection) {
  return Join(ManagerCommand::ServerDiscovered, {AIdentifier, AName, AText, AConnection});
}

std::string NewManagerCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                              std::uint16_t APort) {
  return Join(ManagerCommand::NewManager, {AIdentifier, AName, AText, std::to_string(APort)});
}

std::string ShutdownCommand(std::string_view AIdentifier) {
  return Join(ManagerCommand::Shutdown, {AIdentifier});
}

std::string RequestPairCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                               std::string_view AConnection) {
  return Join(ManagerCommand::RequestPair, {AIdentifier, AName, AText, AConnection});
}

std::string RequestPasswordCommand(std::string_view AIdentifier, std::string_view AChallenge) {
  return Join(ManagerCommand::RequestPassword, {AIdentifier, AChallenge});
}

std::string PairingTokenCommand(std::string_view AIdentifier, std::string_view AChallenge) {
  return Join(ManagerCommand::PairingToken, {AIdentifier, AChallenge});
}

std::string PasswordCommand(std::string_view AProof, std::string_view AIdentifier, std::string_view AName,
                            std::string_view AText) {
  return Join(ManagerCommand::Password, {AProof, AIdentifier, AName, AText});
}

std::string GeneratedTokenCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                  std::string_view AProof) {
  return Join(ManagerCommand::GeneratedToken, {AIdentifier, AName, AText, AProof});
}

std::string PairAcceptedCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                std::string_view AKeySeed, std::string_view AConnection) {
  return Join(ManagerCommand::PairAccepted, {AIdentifier, AName, AText, AKeySeed, AConnection});
}

std::string PairDeniedCommand(std::string_view AIdentifier) {
  return Join(ManagerCommand::PairDenied, {AIdentifier});
}

std::string RequestUnPairCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                 std::string_view APort) {
  return Join(ManagerCommand::RequestUnPair, {AIdentifier, AName, AText, APort});
}

std::string DiscoverProfilesCommand() { return std::string(ManagerCommand::DiscoverProfiles); }

std::string NotificationCommand(std::string_view AProfileId, std::string_view ANotification,
                                std::string_view AData) {
  return Join(ManagerCommand::Notification, {AProfileId, ANotification, AData});
}

// No separator is added between the body and the end word; the end word stands as its own last
// field only when the body ends in '|' or a line feed, which IsProfileList checks.
std::string ProfileListCommand(std::string_view ABody) {
  std::string text(ManagerCommand::BeginProfiles);
  text += LineFeed;
  text += ABody;
  text += ManagerCommand::EndProfiles;
  return text;
}

std::string StartRequestPairCommand(std::string_view ATarget, std::string_view AIdentifier, std::string_view AName,
                                    std::string_view AText, std::string_view ATargetAsSeen) {
  return Join(ManagerCommand::StartRequestPair, {ATarget, AIdentifier, AName, AText, ATargetAsSeen});
}

std::string StartRequestUnPairCommand(std::string_view ATarget, std::string_view AIdentifier,
                                      std::string_view AName, std::string_view AText, std::uint16_t APort) {
  return Join(ManagerCommand::StartRequestUnPair, {ATarget, AIdentifier, AName, AText, std::to_string(APort)});
}

// The time-out goes out in decimal so ParseTimeout can read it back.
std::string StartDiscoverProfilesCommand(std::string_view ATarget, std::uint32_t ATimeout) {
  return Join(ManagerCommand::StartDiscoverProfiles, {ATarget, std::to_string(ATimeout)});
}

std::string StartNotificationCommand(std::string_view ATarget, std::string_view AProfileId,
                                     std::string_view ANotification, std::string_view AData) {
  return Join(ManagerCommand::StartNotification, {ATarget, AProfileId, ANotification, AData});
}

TRecognisedRequest RecogniseInternalRequest(std::string_view AText) {
  // The order matters only in principle: no word is a prefix of another.
  static constexpr std::pair<std::string_view, TInternalRequest> Words[] = {
      {ManagerCommand::StartRequestPair, TInternalRequest::StartRequestPair},
      {ManagerCommand::StartRequestUnPair, TInternalRequest::StartRequestUnPair},
      {ManagerCommand::StartDiscoverProfiles, TInternalRequest::StartDiscoverProfiles},
      {ManagerCommand::StartNotification, TInternalRequest::StartNotification},
  };
  for (const auto& [word, kind] : Words) {
    if (!AText.starts_with(word)) continue;
    // The character after the word is skipped without being checked; a text that is just the word,
    // or the word plus one character, yields no fields. Text matching no word gives a
    // default-constructed result.
    const std::size_t from = word.size() + 1;
    return {kind, from < AText.size() ? SplitManagerCommand(AText.substr(from)) : std::vector<std::string>{}};
  }
  return {};
}

std::vector<std::string> SplitManagerCommand(std::string_view AText) { return SplitText(AText, FieldSeparators); }

bool IsProfileList(const std::vector<std::string>& AFields) {
  // The emptiness check comes first because front() and back() need at least one field.
  return !AFields.empty() && AFields.front() == ManagerCommand::BeginProfiles &&
         AFields.back() == ManagerCommand::EndProfiles;
}

std::string ProfileListBody(std::string_view AText) {
  // With a begin word of length b and end word of length e, a text of size n gives the n-b-e-2
  // characters from index b+1: the begin word and its line feed are dropped at the front, and the
  // end word plus the one character before it at the back.
  const std::size_t framing = ManagerCommand::BeginProfiles.size() + ManagerCommand::EndProfiles.size() + 2;
  if (AText.size() <= framing) return {};
  return std::string(AText.substr(ManagerCommand::BeginProfiles.size() + 1, AText.size() - framing));
}

std::string ConnectionText(std::string_view AAddress, std::uint16_t APort) {
  std::string text(AAddress);
  text += '$';
  text += std::to_string(APort);
  return text;
}

std::string ConnectionAddress(std::string_view AConnection) {
  // With no '$', find returns npos and the whole text comes back as the address.
  return std::string(AConnection.substr(0, AConnection.find('$')));
}

std::optional<TManagerConnection> ParseConnection(std::string_view AConnection) {
  const std::vector<std::string> pieces = SplitText(AConnection, "$");
  if (pieces.size() != 2) return std::nullopt;
  const std::optional<std::uint16_t> port = ParsePort(pieces[1]);
  if (!port) return std::nullopt;
  return TManagerConnection{pieces[0], *port};
}

std::optional<std::uint16_t> ParsePort(std::string_view AText) {
  // "65535" is accepted and "65536" rejected, as is any text with a sign or space.
  const auto value = ParseDigits(AText, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> ParseTimeout(std::string_view AText) {
  // Values up to 4294967295 pass; eleven or more digits are already refused by ParseDigits.
  const auto value = ParseDigits(AText, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool IsLoopbackAddress(std::string_view AAddress) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(AAddress).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string MaskSecrets(std::string_view AText) {
  const std::vector<TFieldSpan> spans = FieldSpans(AText);
  if (spans.empty()) return std::string(AText);
  const std::string_view word = AText.substr(spans[0].Start, spans[0].Length);
  std::vector<bool> masked(spans.size(), false);
  for (const TSecretField& secret : SecretFields) {
    if (word != secret.Word) continue;
    // When the command has fewer fields than expected, no position can be trusted, so every field
    // after the word is masked.
    if (spans.size() < secret.ExpectedFields) {
      // Too short to tell which field is which: hide them all.
      for (std::size_t i = 1; i < spans.size(); ++i) masked[i] = true;
    } else {
      // From the end, Position 1 is index spans.size()-1; a pairing-token text W|id|c with the
      // expected count becomes W|id|***.
      masked[secret.FromEnd ? spans.size() - secret.Position : secret.Position] = true;
    }
  }
  std::string text;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string_view field = AText.substr(spans[i].Start, spans[i].Length);
    // Empty fields and EMPTYTOKEN stay as they are, so an absent secret still reads as absent.
    if (!masked[i] || field.empty() || field == EMPTYTOKEN) continue;
    // The text between the previous masked field and this one is copied byte for byte, separators
    // included, so only masked fields change.
    text += AText.substr(copied, spans[i].Start - copied);
    text += Masked;
    copied = spans[i].Start + spans[i].Length;
  }
  // Whatever follows the last masked field, or the whole text when none was masked, is appended
  // unchanged.
  text += AText.substr(copied);
  return text;
}

}  // namespace tether
