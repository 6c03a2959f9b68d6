#pragma once
// The language that managers speak to each other over UDP: one command per
// datagram, its fields joined by "|" with no quoting, the command word
// first. The profile list alone also uses line feeds, one per descriptor.
// Builders here write every command exactly; the readers take received
// texts apart by the same splitting rule as descriptors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tether {

namespace ManagerCommand {
inline constexpr std::string_view DiscoverManagers = "TetheringDiscoverManagers";
inline constexpr std::string_view ServerDiscovered = "TetheringServerDiscovered";
inline constexpr std::string_view NewManager = "TetheringNewManager";
inline constexpr std::string_view Shutdown = "TetheringShutdown";
inline constexpr std::string_view RequestPair = "TetheringRequestPair";
inline constexpr std::string_view RequestPassword = "TetheringRequestPassword";
inline constexpr std::string_view PairingToken = "TetheringPairingToken";
inline constexpr std::string_view Password = "TetheringPassword";
inline constexpr std::string_view GeneratedToken = "TetheringGeneratedToken";
inline constexpr std::string_view PairAccepted = "TetheringPairAccepted";
inline constexpr std::string_view PairDenied = "TetheringPairDenied";
inline constexpr std::string_view RequestUnPair = "TetheringRequestUnPair";
inline constexpr std::string_view DiscoverProfiles = "TetheringDiscoverProfiles";
inline constexpr std::string_view BeginProfiles = "TetheringBeginProfiles";
inline constexpr std::string_view EndProfiles = "TetheringEndProfiles";
inline constexpr std::string_view Notification = "TetheringNotification";

// Requests that an adapter sends to its own manager socket over loopback,
// asking it to send the real command from there.
inline constexpr std::string_view StartRequestPair = "TetheringStartRequestPair";
inline constexpr std::string_view StartRequestUnPair = "TetheringStartRequestUnPair";
inline constexpr std::string_view StartDiscoverProfiles = "TetheringStartDiscoverProfiles";
inline constexpr std::string_view StartNotification = "TetheringStartNotification";

// Field counts, the word included, that a received command must have.
inline constexpr std::size_t DiscoverManagersFields = 2;
inline constexpr std::size_t ServerDiscoveredFields = 5;
inline constexpr std::size_t NewManagerFields = 5;
inline constexpr std::size_t ShutdownFields = 2;
inline constexpr std::size_t RequestPairFields = 5;
inline constexpr std::size_t RequestPasswordFields = 3;
inline constexpr std::size_t PairingTokenFields = 3;
inline constexpr std::size_t PasswordFields = 5;
inline constexpr std::size_t GeneratedTokenFields = 5;
inline constexpr std::size_t PairAcceptedFields = 6;
inline constexpr std::size_t PairDeniedFields = 2;
inline constexpr std::size_t RequestUnPairFields = 5;
inline constexpr std::size_t NotificationFields = 4;
// Internal requests count their fields after the word.
inline constexpr std::size_t StartRequestPairArgs = 5;
inline constexpr std::size_t StartRequestUnPairArgs = 5;
inline constexpr std::size_t StartDiscoverProfilesArgs = 2;
inline constexpr std::size_t StartNotificationArgs = 4;
}  // namespace ManagerCommand

// --- commands between managers ---------------------------------------------
std::string DiscoverManagersCommand(std::uint16_t APort);
std::string ServerDiscoveredCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                    std::string_view AConnection);
std::string NewManagerCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                              std::uint16_t APort);
std::string ShutdownCommand(std::string_view AIdentifier);
std::string RequestPairCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                               std::string_view AConnection);
std::string RequestPasswordCommand(std::string_view AIdentifier, std::string_view AChallenge);
std::string PairingTokenCommand(std::string_view AIdentifier, std::string_view AChallenge);
std::string PasswordCommand(std::string_view AProof, std::string_view AIdentifier, std::string_view AName,
                            std::string_view AText);
std::string GeneratedTokenCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                  std::string_view AProof);
std::string PairAcceptedCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                std::string_view AKeySeed, std::string_view AConnection);
std::string PairDeniedCommand(std::string_view AIdentifier);
// APort passes through as received: an unpair request relays it unread.
std::string RequestUnPairCommand(std::string_view AIdentifier, std::string_view AName, std::string_view AText,
                                 std::string_view APort);
std::string DiscoverProfilesCommand();
std::string NotificationCommand(std::string_view AProfileId, std::string_view ANotification,
                                std::string_view AData);
// ABody: descriptors, each followed by a line feed (empty for none).
std::string ProfileListCommand(std::string_view ABody);

// --- internal requests -------------------------------------------------------
std::string StartRequestPairCommand(std::string_view ATarget, std::string_view AIdentifier, std::string_view AName,
                                    std::string_view AText, std::string_view ATargetAsSeen);
std::string StartRequestUnPairCommand(std::string_view ATarget, std::string_view AIdentifier,
                                      std::string_view AName, std::string_view AText, std::uint16_t APort);
std::string StartDiscoverProfilesCommand(std::string_view ATarget, std::uint32_t ATimeout);
std::string StartNotificationCommand(std::string_view ATarget, std::string_view AProfileId,
                                     std::string_view ANotification, std::string_view AData);

enum class TInternalRequest { None, StartRequestPair, StartRequestUnPair, StartDiscoverProfiles, StartNotification };

struct TRecognisedRequest {
  TInternalRequest Kind = TInternalRequest::None;
  // The request's fields after its word, split like a command.
  std::vector<std::string> Args;
};

// Internal requests are known by their leading word alone; their arguments
// start one character after it, wherever that character is a "|" or not.
TRecognisedRequest RecogniseInternalRequest(std::string_view AText);

// --- reading -----------------------------------------------------------------
// Fields split at "|" and at line feeds; a trailing separator adds no field.
std::vector<std::string> SplitManagerCommand(std::string_view AText);

// A profile list is known by its first and last fields, whatever lies between.
bool IsProfileList(const std::vector<std::string>& AFields);

// The descriptors of a profile list, cut out by position: the text between
// the line feed after the leading word and the line feed before the
// trailing one. Descriptors contain "|", so the list is never read by fields.
std::string ProfileListBody(std::string_view AText);

// A manager's address: "address$port".
struct TManagerConnection {
  std::string Address;
  std::uint16_t Port = 0;
};
std::string ConnectionText(std::string_view AAddress, std::uint16_t APort);
// The part before the first "$"; the whole text when it has none.
std::string ConnectionAddress(std::string_view AConnection);
// Exactly two "$" pieces with a valid port; nullopt otherwise.
std::optional<TManagerConnection> ParseConnection(std::string_view AConnection);

// Decimal digits only, no sign, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view AText);
// Decimal digits only, no sign, within 32 bits.
std::optional<std::uint32_t> ParseTimeout(std::string_view AText);

// Any address of 127.0.0.0/8.
bool IsLoopbackAddress(std::string_view AAddress);

// The command text with every challenge, proof and key seed written as
// "***", for log lines. "EMPTYTOKEN" carries no key material and is kept.
std::string MaskSecrets(std::string_view AText);

}  // namespace tether
