// The requesting side of the application profile: connecting to a peer's
// profile, learning what it shares, subscribing, reading values, running
// its actions and sending it strings and streams.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "tether/AppProfile.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/Protocol.h"
#include "tether/Registries.h"
#include "tether/Split.h"
#include "tether/Stream.h"

namespace tether {

namespace {

// Answers carry their parameters after the word and its "$".
constexpr std::size_t AnswerParametersOffset = 11;

// Reads exactly one command from the peer and reports whether its word is AWord. An answer with
// another word is consumed anyway, so it is never left behind for the next read on the connection.
bool Answered(TTetheringProtocol& AProtocol, const char* AWord) {
  return platform::same_text(AProtocol.ReadCommand().Command, AWord);
}

// Compares only the two identifiers, so descriptors that differ in other fields still share one
// connection. The item tables below compare whole descriptors with == instead.
bool SameProfile(const TTetheringProfileInfo& A, const TTetheringProfileInfo& B) {
  return A.ManagerIdentifier == B.ManagerIdentifier && A.ProfileIdentifier == B.ProfileIdentifier;
}

// A resource type as a peer wrote it in its resource list: a number that
// fits the enumeration's integer, since converting any other is undefined.
bool IsResourceTypeNumber(const nlohmann::ordered_json& AValue) {
  // The bounds of int, the type RefreshRemoteResources later reads the value back as through
  // get<int>().
  constexpr auto Lowest = std::numeric_limits<int>::min();
  constexpr auto Highest = std::numeric_limits<int>::max();
  // Unsigned JSON numbers have no lower bound to check. For example, 4294967296 is rejected while
  // 7 passes.
  if (AValue.is_number_unsigned()) return AValue.get<std::uint64_t>() <= static_cast<std::uint64_t>(Highest);
  if (AValue.is_number_integer()) {
    const auto value = AValue.get<std::int64_t>();
    return value >= Lowest && value <= Highest;
  }
  // Floats pass when truncating them lands inside int. So 3.7 passes and is later read as 3, while
  // 2147483648.0 fails because it is not below Highest + 1.
  if (!AValue.is_number_float()) return false;
  const auto value = AValue.get<double>();
  return value > static_cast<double>(Lowest) - 1.0 && value < static_cast<double>(Highest) + 1.0;
}

// Turns a numeric field sent by the peer into an int. Any text parse_int32 rejects, such as an
// empty or non-numeric field, throws ETetheringException with that text in the message.
int DecimalOrThrow(const std::string& AText) {
  const std::optional<int> value = platform::parse_int32(AText);
  if (!value) throw ETetheringException(FormatMessage("'%s' is not a valid integer value", AText));
  return *value;
}

}  // namespace

// --- connections -------------------------------------------------------------

TTetheringAppProfile::TConnectionPtr TTetheringAppProfile::FindConnection(const TTetheringProfileInfo& AProfile) const {
  // Returns the first entry whose identifiers match, or null when none does. The shared pointer it
  // returns keeps the connection alive even if another thread erases the entry.
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, connection] : FConnections)
    if (SameProfile(profile, AProfile)) return connection;
  return nullptr;
}

// An existing connection is returned whatever its pair, so the protocol and adapter types matter
// only when the first connection to this profile is made. A failure to make one becomes an
// exception, not null.
TTetheringAppProfile::TConnectionPtr TTetheringAppProfile::GetConnection(const TTetheringProfileInfo& AProfile,
                                                                         const std::string& AProtocolType,
                                                                         const std::string& AnAdapterType) {
  TConnectionPtr connection = FindConnection(AProfile);
  if (!connection) connection = MakeConnection(AProfile, AProtocolType, AnAdapterType);
  if (!connection)
    throw ETetheringException(FormatMessage("Can't get a connection to profile %s", AProfile.ProfileIdentifier));
  return connection;
}

TTetheringAppProfile::TConnectionPtr TTetheringAppProfile::MakeConnection(const TTetheringProfileInfo& AProfile,
                                                                          const std::string& AProtocolType,
                                                                          const std::string& AnAdapterType) {
  const std::string& id = AProfile.ProfileIdentifier;
  if (AProfile.AllowedConnections.empty())
    throw ETetheringException(FormatMessage("No available connections to %s", id));
  // When both types are empty, the code picks the pair; giving exactly one of them is an error.
  // For example, ("P", "") throws the protocol-and-adapter message, while ("", "") takes the first
  // allowed entry whose pair this program implements.
  const bool chooseTypes = AProtocolType.empty() && AnAdapterType.empty();
  if (!chooseTypes && (AProtocolType.empty() || AnAdapterType.empty()))
    throw ETetheringException(FormatMessage("You need to add a protocol and an adapter connecting to %s", id));
  if (!chooseTypes && !ImplementsProtocolAdapter(AProtocolType, AnAdapterType))
    throw ETetheringException(FormatMessage("No available connections to %s", id));

  // Entries are tried in the order the peer listed them. When types are given, only an entry whose
  // protocol and adapter both equal them exactly counts.
  const auto allowed = std::find_if(
      AProfile.AllowedConnections.begin(), AProfile.AllowedConnections.end(),
      [&](const TTetheringAllowedConnection& entry) {
        return chooseTypes ? ImplementsProtocolAdapter(entry.ProtocolType, entry.AdapterType)
                           : entry.ProtocolType == AProtocolType && entry.AdapterType == AnAdapterType;
      });
  if (allowed == AProfile.AllowedConnections.end())
    throw ETetheringException(FormatMessage("No available connections to %s", id));

  auto connection = std::make_shared<TTetheringConnection>();
  connection->ConnectionString = allowed->Connection;
  connection->ProtocolType = allowed->ProtocolType;
  // Both flags are passed as true on the requesting side. A protocol that throws while being built
  // is treated the same as one that comes back null.
  try {
    connection->Protocol =
        TTetheringProtocols::GetProtocolInstance(allowed->ProtocolType, FindAdapter(allowed->AdapterType), true, true);
  } catch (const std::exception&) {
    // A protocol that cannot start gives no connection; the caller says so.
    return nullptr;
  }
  if (!connection->Protocol) return nullptr;

  // The protocol was built without holding the table lock, and only the insertion is guarded. A
  // connection built here but beaten by another thread is simply dropped.
  std::lock_guard lock(FTableLock);
  // Another thread may have made one meanwhile: there is one per profile.
  for (const auto& [profile, existing] : FConnections)
    if (SameProfile(profile, AProfile)) return existing;
  FConnections.emplace_back(AProfile, connection);
  return connection;
}

void TTetheringAppProfile::Exchange(const TTetheringProfileInfo& AProfile,
                                    const std::function<void(TTetheringProtocol&)>& ARequest) {
  // Empty types let a first connection choose the first usable pair; otherwise the pair already
  // chosen by Connect is reused.
  const TConnectionPtr connection = GetConnection(AProfile, "", "");
  // Data on a connection has no framing: a request and its answers must not
  // interleave with another thread's. A connection that is down is opened
  // again inside the same exchange, so nobody else's request comes between.
  std::lock_guard exchange(connection->ExchangeLock);
  TTetheringProtocol& protocol = *connection->Protocol;
  // Reconnects lazily while holding the exchange lock. If reconnecting fails, the guard releases
  // the lock and the exception leaves before the request is sent.
  if (!protocol.IsConnected() && !protocol.Connect(*connection))
    throw ETetheringException(FormatMessage("Can't connect to profile %s", AProfile.ProfileIdentifier));
  // The request and every read of its answers run under the exchange lock. Anything the callback
  // throws propagates to the caller once the lock is released.
  ARequest(protocol);
}

bool TTetheringAppProfile::Connect(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType,
                                   const std::string& AnAdapterType) {
  // When a connection to this profile already exists, AProtocolType and AnAdapterType are ignored
  // and the existing pair is used.
  const TConnectionPtr connection = GetConnection(AProfile, AProtocolType, AnAdapterType);
  TTetheringManager* manager = Manager();
  const std::string managerId = manager ? manager->Identifier() : std::string();
  {
    std::lock_guard exchange(connection->ExchangeLock);
    TTetheringProtocol& protocol = *connection->Protocol;
    // An open connection is closed and reopened, so each call to Connect starts the peer's
    // handshake afresh.
    if (protocol.IsConnected()) protocol.Disconnect();
    if (!protocol.Connect(*connection)) return false;
    // The peer accepts us only when our manager is paired with its own;
    // a refused connection object stays, to be connected again later.
    protocol.SendCommand("CON_PROFIL", std::vector<std::string>{managerId, Identifier()});
    // On refusal the profile is not recorded as connected and nothing is learnt from the peer.
    // Only the socket is closed, not the table entry.
    if (!Answered(protocol, "RES_OKCON")) {
      protocol.Disconnect();
      return false;
    }
  }
  // The exchange lock was released at the end of the block above. Each refresh and subscription
  // below takes it again through Exchange, so another thread's request may fall between them. An
  // exception from any of them propagates after the profile has already been recorded.
  AddConnectedProfile(AProfile);
  RefreshRemoteActions(AProfile);
  RefreshRemoteResources(AProfile);
  SubscribeMirrors(AProfile);
  return true;
}

void TTetheringAppProfile::Disconnect(const TTetheringProfileInfo& AProfile) {
  // The base class bookkeeping runs first, even when no connection to this profile exists.
  TTetheringProfile::Disconnect(AProfile);
  TConnectionPtr connection;
  {
    std::lock_guard lock(FTableLock);
    const auto it = std::find_if(FConnections.begin(), FConnections.end(),
                                 [&](const auto& entry) { return SameProfile(entry.first, AProfile); });
    if (it == FConnections.end()) return;
    // The entry is taken out under the table lock, so a new Exchange afterwards makes a fresh
    // connection instead of using this one.
    connection = std::move(it->second);
    FConnections.erase(it);
  }
  // An exchange in progress on it ends first; the connection goes with the
  // last thread that holds it.
  std::lock_guard exchange(connection->ExchangeLock);
  connection->Protocol->Disconnect();
}

void TTetheringAppProfile::DisconnectManagerProfiles(const std::string& AManagerIdentifier) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lock(FTableLock);
    // Works on a copy because Disconnect takes FTableLock itself and may change these tables
    // during the loop.
    pairs = FConnectedManagerProfileIds;
  }
  for (const auto& [profileId, managerId] : pairs) {
    if (!platform::same_text(managerId, AManagerIdentifier)) continue;
    // Manager identifiers are compared with same_text. Profiles that FindRemoteProfile no longer
    // resolves are skipped.
    if (const std::optional<TTetheringProfileInfo> remote = FindRemoteProfile(profileId)) Disconnect(*remote);
  }
}

// --- learning what a peer shares -------------------------------------------------

bool TTetheringAppProfile::RefreshRemoteActions(const TTetheringProfileInfo& AProfile) {
  std::string answer;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("GET_ACTION");
    answer = protocol.ReadStringData();
  });
  // The answer's parameters follow the first "$". Example: "W$Go*_*1*_*Starts#*#Stop*_*0" gives Go
  // with kind 1 and hint Starts, and Stop with kind 0 and an empty hint.
  const std::vector<std::string> pieces = SplitText(answer, "$");
  // An answer without parameters returns false and keeps the actions learnt earlier.
  if (pieces.size() < 2) return false;

  TRemoteItemList actions;
  for (const std::string& entry : SplitBy(pieces[1], "#*#")) {
    const std::vector<std::string> fields = SplitBy(entry, "*_*");
    if (fields.size() < 2) continue;
    auto action = std::make_shared<TRemoteAction>();
    action->SetName(fields[0]);
    action->SetProfile(this);
    // A kind that is not an integer throws here. The table stays unchanged because replacement
    // happens only after the whole list has parsed.
    action->SetKind(static_cast<TTetheringRemoteKind>(DecimalOrThrow(fields[1])));
    action->SetRemoteProfileId(AProfile.ProfileIdentifier);
    action->SetHint(fields.size() > 2 ? fields[2] : std::string());
    actions.push_back(std::move(action));
  }
  // Only this peer's actions are replaced; its resources stay as they were.
  ReplaceRemoteItems(AProfile, TTetheringRemoteItemType::Action, std::move(actions));
  return true;
}

void TTetheringAppProfile::RefreshRemoteResources(const TTetheringProfileInfo& AProfile) {
  std::string answer;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("GET_RESRCS");
    answer = protocol.ReadData();
  });
  // The members are taken in the order the peer wrote them.
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  // Parsing with exceptions off yields a discarded value rather than throwing. An answer that is
  // too short or is not a JSON object leaves the table empty, which clears this peer's resource
  // list.
  if (answer.size() > AnswerParametersOffset) {
    nlohmann::ordered_json parsed =
        nlohmann::ordered_json::parse(answer.begin() + AnswerParametersOffset, answer.end(), nullptr, false);
    if (parsed.is_object()) table = std::move(parsed);
  }

  TRemoteItemList resources;
  for (const auto& [name, description] : table.items()) {
    // Each member must be [hint, type]. Example: "Temp": ["Room", 3] gives resource Temp with hint
    // Room and type 3. Any malformed member throws and leaves the previous list in place.
    if (!description.is_array() || description.size() != 2 || !description[0].is_string() ||
        !IsResourceTypeNumber(description[1]))
      throw ETetheringException(
          FormatMessage("Can't find resource list for profile %s", AProfile.ProfileIdentifier));
    auto resource = std::make_shared<TRemoteResource>();
    resource->SetName(name);
    resource->SetResType(static_cast<TRemoteResourceType>(description[1].get<int>()));
    resource->SetHint(description[0].get<std::string>());
    resource->SetRemoteProfileId(AProfile.ProfileIdentifier);
    resource->SetProfile(this);
    resources.push_back(std::move(resource));
  }
  ReplaceRemoteItems(AProfile, TTetheringRemoteItemType::Resource, std::move(resources));
}

void TTetheringAppProfile::ReplaceRemoteItems(const TTetheringProfileInfo& AProfile,
                                              TTetheringRemoteItemType AItemType, TRemoteItemList AItems) {
  // The entry is found by whole-descriptor == and created when absent, which is how RemoteItemsOf
  // later tells "refreshed, nothing shared" apart from "never refreshed".
  std::lock_guard lock(FTableLock);
  auto entry = std::find_if(FRemoteItems.begin(), FRemoteItems.end(),
                            [&](const auto& candidate) { return candidate.first == AProfile; });
  if (entry == FRemoteItems.end()) {
    FRemoteItems.emplace_back(AProfile, TRemoteItemList());
    entry = std::prev(FRemoteItems.end());
  }
  TRemoteItemList& list = entry->second;
  // Old proxies of this kind leave the list but stay alive wherever callers or subscriptions still
  // hold them.
  std::erase_if(list, [&](const auto& item) { return item->ItemType() == AItemType; });
  std::move(AItems.begin(), AItems.end(), std::back_inserter(list));
}

void TTetheringAppProfile::SubscribeMirrors(const TTetheringProfileInfo& AProfile) {
  const std::string group = Group();
  // Mirroring happens only between profiles whose group is non-empty and matches by same_text.
  if (group.empty() || !platform::same_text(group, AProfile.ProfileGroup)) return;
  TRemoteItemList mirrored;
  {
    std::lock_guard lock(FTableLock);
    const auto entry = std::find_if(FRemoteItems.begin(), FRemoteItems.end(),
                                    [&](const auto& candidate) { return candidate.first == AProfile; });
    if (entry == FRemoteItems.end()) return;
    const auto collect = [&](const TCustomLocalItem& local, TTetheringRemoteItemType type) {
      // A local item of kind Mirror takes every peer item of the same type and name whose kind is
      // Shared.
      if (local.Kind() != TTetheringRemoteKind::Mirror) return;
      for (const auto& item : entry->second)
        if (item->ItemType() == type && item->Kind() == TTetheringRemoteKind::Shared &&
            platform::same_text(item->Name(), local.Name()))
          mirrored.push_back(item);
    };
    for (int i = 0; i < FSharedResources->Count(); ++i)
      collect(*FSharedResources->Items(i), TTetheringRemoteItemType::Resource);
    for (int i = 0; i < FSharedActions->Count(); ++i)
      collect(*FSharedActions->Items(i), TTetheringRemoteItemType::Action);
  }
  // Subscribing happens after the lock is released, because SubscribeToRemoteItem exchanges with
  // the peer and takes FTableLock. The proxy overload is used, so no initial value is read here.
  for (const auto& item : mirrored) SubscribeToRemoteItem(AProfile, item);
}

std::optional<std::vector<TRemoteItemSummary>> TTetheringAppProfile::RemoteItemsOf(
    const TTetheringProfileInfo& AProfile) const {
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, items] : FRemoteItems) {
    // Yields nullopt when no refresh has recorded this descriptor, and an empty list when one has
    // but found nothing.
    if (!(profile == AProfile)) continue;
    std::vector<TRemoteItemSummary> summary;
    for (const auto& item : items) summary.push_back({item->ItemType(), item->Kind(), item->Name()});
    return summary;
  }
  return std::nullopt;
}

std::optional<TRemoteItems<TRemoteAction>> TTetheringAppProfile::GetRemoteProfileActions(
    const TTetheringProfileInfo& AProfile) const {
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, items] : FRemoteItems) {
    if (!(profile == AProfile)) continue;
    TRemoteItems<TRemoteAction> actions;
    for (const auto& item : items)
      if (auto action = std::dynamic_pointer_cast<TRemoteAction>(item)) actions.push_back(std::move(action));
    return actions;
  }
  return std::nullopt;
}

std::optional<TRemoteItems<TRemoteResource>> TTetheringAppProfile::GetRemoteProfileResources(
    const TTetheringProfileInfo& AProfile) const {
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, items] : FRemoteItems) {
    if (!(profile == AProfile)) continue;
    TRemoteItems<TRemoteResource> resources;
    for (const auto& item : items)
      if (auto resource = std::dynamic_pointer_cast<TRemoteResource>(item)) resources.push_back(std::move(resource));
    return resources;
  }
  return std::nullopt;
}

std::shared_ptr<TCustomRemoteItem> TTetheringAppProfile::FindRemoteItem(
    const TTetheringProfileInfo& AProfile, const std::string& AName,
    std::optional<TTetheringRemoteItemType> AItemType) const {
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, items] : FRemoteItems) {
    if (!(profile == AProfile)) continue;
    for (const auto& item : items)
      if ((!AItemType || item->ItemType() == *AItemType) && platform::same_text(item->Name(), AName)) return item;
    // Only the first entry equal to AProfile is searched.
    return nullptr;
  }
  return nullptr;
}

std::optional<std::pair<TTetheringProfileInfo, std::shared_ptr<TCustomRemoteItem>>>
TTetheringAppProfile::FindProfileOfItem(const TCustomRemoteItem* AItem) const {
  std::lock_guard lock(FTableLock);
  for (const auto& [profile, items] : FRemoteItems)
    for (const auto& item : items)
      if (item.get() == AItem) return std::make_pair(profile, item);
  return std::nullopt;
}

// --- subscriptions -------------------------------------------------------------

bool TTetheringAppProfile::SubscribeToRemoteItem(const TTetheringProfileInfo& AProfile,
                                                 const std::shared_ptr<TCustomRemoteItem>& ARemoteItem) {
  // A null item returns false without contacting the peer.
  if (!ARemoteItem) return false;
  bool subscribed = false;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    // The request parameters are the item's name, its item type as a number, and this profile's
    // identifier.
    protocol.SendCommand("SUB_RESOUR", std::vector<std::string>{ARemoteItem->Name(),
                                                                std::to_string(static_cast<int>(ARemoteItem->ItemType())),
                                                                Identifier()});
    subscribed = Answered(protocol, "RES_SUBSCR");
  });
  if (!subscribed) return false;
  std::lock_guard lock(FTableLock);
  // The subscription is recorded only after the peer agrees. Subscribing twice records two
  // entries.
  FSubscribedRemoteProfiles.emplace_back(AProfile, ARemoteItem);
  return true;
}

bool TTetheringAppProfile::SubscribeToRemoteItem(const TTetheringProfileInfo& AProfile,
                                                 const std::string& ARemoteItemName) {
  const std::shared_ptr<TCustomRemoteItem> item = FindRemoteItem(AProfile, ARemoteItemName, std::nullopt);
  if (!item || !SubscribeToRemoteItem(AProfile, item)) return false;
  // Updates bring only changes: the value of now is read at once.
  if (auto* resource = dynamic_cast<TRemoteResource*>(item.get())) FetchRemoteResourceValue(resource, AProfile);
  return true;
}

bool TTetheringAppProfile::UnSubscribeFromRemoteItem(const TTetheringProfileInfo& AProfile,
                                                     const std::shared_ptr<TCustomRemoteItem>& ARemoteItem) {
  if (!ARemoteItem) return false;
  bool unsubscribed = false;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("UNS_RESOUR", std::vector<std::string>{ARemoteItem->Name(),
                                                                std::to_string(static_cast<int>(ARemoteItem->ItemType())),
                                                                Identifier()});
    unsubscribed = Answered(protocol, "RES_UNSUBS");
  });
  if (!unsubscribed) return false;
  std::lock_guard lock(FTableLock);
  // Entries are matched by profile identifier and item name, not by pointer, so a proxy replaced
  // by a refresh still removes the older entry.
  const auto it = std::find_if(
      FSubscribedRemoteProfiles.begin(), FSubscribedRemoteProfiles.end(), [&](const auto& entry) {
        return platform::same_text(entry.first.ProfileIdentifier, AProfile.ProfileIdentifier) &&
               platform::same_text(entry.second->Name(), ARemoteItem->Name());
      });
  // Reaching this point means the peer has already dropped the subscription; false only means no
  // local record matched.
  if (it == FSubscribedRemoteProfiles.end()) return false;
  FSubscribedRemoteProfiles.erase(it);
  return true;
}

bool TTetheringAppProfile::UnSubscribeFromRemoteItem(const TTetheringProfileInfo& AProfile,
                                                     const std::string& ARemoteItemName) {
  const std::shared_ptr<TCustomRemoteItem> item = FindRemoteItem(AProfile, ARemoteItemName, std::nullopt);
  return item && UnSubscribeFromRemoteItem(AProfile, item);
}

// --- values --------------------------------------------------------------------

TRemoteResource* TTetheringAppProfile::FetchRemoteResourceValue(TRemoteResource* R,
                                                                const TTetheringProfileInfo& AProfile) {
  // Non-stream values come back as JSON after the fixed answer prefix.
  if (R->ResType() != TRemoteResourceType::Stream) {
    std::string answer;
    Exchange(AProfile, [&](TTetheringProtocol& protocol) {
      protocol.SendCommand("GET_RESVAL", R->Name());
      answer = protocol.ReadData();
    });
    return UpdateResourceFromJson(R, answer, AnswerParametersOffset);
  }
  // The resource's existing stream is reused, so holders of that stream see the new content; one
  // is created on first use.
  TStream* stream = R->Value().FStream;
  if (!stream) {
    auto fresh = std::make_unique<TStream>();
    stream = fresh.get();
    R->SetStream(std::move(fresh));
  }
  bool read = false;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("GET_RESVAL", R->Name());
    // The stream lock is held from clearing until the read ends, so others taking that lock never
    // see half of a value.
    std::lock_guard content(stream->Lock());
    stream->Clear();
    read = protocol.ReadStream(*stream);
  });
  // On a failed read the stream keeps whatever was read so far, and null is returned.
  return read ? R : nullptr;
}

TRemoteResource* TTetheringAppProfile::UpdateResourceFromJson(TRemoteResource* R, const std::string& Bytes,
                                                              std::size_t Offset) {
  // Returns null without touching R whenever the answer does not carry a usable value.
  if (Bytes.size() <= Offset) return nullptr;
  const nlohmann::json object = nlohmann::json::parse(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset),
                                                      Bytes.end(), nullptr, false);
  if (!object.is_object()) return nullptr;
  const auto dataType = object.find("DataType");
  const auto value = object.find("Value");
  // Example: {"DataType":2,"Value":"x"} updates R, while a DataType written as 2.0 is not an
  // integer and is rejected.
  if (dataType == object.end() || !dataType->is_number_integer() || value == object.end()) return nullptr;
  const auto type = dataType->get<std::int64_t>();
  if (type < std::numeric_limits<int>::min() || type > std::numeric_limits<int>::max()) return nullptr;
  R->UpdateValue(static_cast<int>(type), *value);
  return R;
}

std::shared_ptr<TRemoteResource> TTetheringAppProfile::GetRemoteResourceValue(const TTetheringProfileInfo& AProfile,
                                                                              const std::string& ARemoteResName) {
  // Throws when the name is not among the resources from the last refresh. A null result means the
  // peer's answer gave no value.
  const auto resource = std::static_pointer_cast<TRemoteResource>(
      FindRemoteItem(AProfile, ARemoteResName, TTetheringRemoteItemType::Resource));
  if (!resource) throw ETetheringException("Remote resource not found");
  return FetchRemoteResourceValue(resource.get(), AProfile) ? resource : nullptr;
}

std::shared_ptr<TRemoteResource> TTetheringAppProfile::GetRemoteResourceValue(const TRemoteResource* ARemoteRes) {
  // The lookup is by identity, so a proxy that a later refresh dropped from the table throws here
  // even though it is still alive.
  const auto owner = FindProfileOfItem(ARemoteRes);
  if (!owner)
    throw ETetheringException(
        FormatMessage("Can't find profile for resource %s", ARemoteRes ? ARemoteRes->Name() : std::string()));
  const auto resource = std::static_pointer_cast<TRemoteResource>(owner->second);
  return FetchRemoteResourceValue(resource.get(), owner->first) ? resource : nullptr;
}

// --- running a peer's actions -----------------------------------------------------

bool TTetheringAppProfile::RunRemoteAction(const TTetheringProfileInfo& AProfile, const std::string& AnActionName) {
  const auto action = FindRemoteItem(AProfile, AnActionName, TTetheringRemoteItemType::Action);
  if (!action) throw ETetheringException(FormatMessage("Can't find profile for action %s", AnActionName));
  return RequestRunAction(AProfile, action->Name());
}

bool TTetheringAppProfile::RunRemoteAction(TRemoteAction* AnAction) {
  const auto owner = FindProfileOfItem(AnAction);
  if (!owner)
    throw ETetheringException(
        FormatMessage("Can't find profile for action %s", AnAction ? AnAction->Name() : std::string()));
  // The run is requested by name on the owning peer, so it reaches whichever action the peer now
  // shares under that name.
  return RequestRunAction(owner->first, AnAction->Name());
}

bool TTetheringAppProfile::RequestRunAction(const TTetheringProfileInfo& AProfile, const std::string& AName) {
  // The peer answers once its action has finished.
  bool ran = false;
  // The exchange lock stays held until the peer's action finishes, so other requests to the same
  // peer wait behind it.
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("RUN_ACTION", AName);
    ran = Answered(protocol, "RES_RUNOKI");
  });
  return ran;
}

// --- strings and streams ------------------------------------------------------------

void TTetheringAppProfile::SendString(const TTetheringProfileInfo& AProfile, const std::string& Description,
                                      const std::string& AString) {
  TTetheringManager* manager = Manager();
  // Requires a manager and a peer known to FindRemoteProfile. The string travels as a manager
  // notification, not over this profile's connection.
  if (!manager || !FindRemoteProfile(AProfile.ProfileIdentifier))
    throw ETetheringException(FormatMessage("Can't find profile %s", AProfile.ProfileIdentifier));
  // The peer is told where the string waits and reads it with "GET_RESVAL",
  // which drops it here.
  const TLocalResource* resource = CreateTempLocalResource(Description, AString);
  // The fields, joined by "#*#", are this profile's identifier, the temporary resource's name,
  // Description, the Data type number and the string itself. A "#*#" inside Description or AString
  // is not escaped.
  const std::string data = Identifier() + "#*#" + resource->Name() + "#*#" + Description + "#*#" +
                           std::to_string(static_cast<int>(TRemoteResourceType::Data)) + "#*#" + AString;
  manager->SendNotification(AProfile.ManagerIdentifier, AProfile.ProfileIdentifier, "NOT_SNDRES", data);
}

TLocalResource* TTetheringAppProfile::CreateTempLocalResource(const std::string& Description,
                                                              const std::string& AString) {
  TLocalResource* item = nullptr;
  // Named while public, so that the peers hear of a new item, then hidden:
  // only the peer it is meant for asks for it by name.
  ChangeItems([&] {
    // The collection owns the new item, and the raw pointer returned stays tied to its membership
    // there. The table lock is held for the whole change.
    item = FSharedResources->Add();
    item->SetResType(TRemoteResourceType::Data);
    item->StoreValue(TResourceValue(AString));
    item->SetHint(Description);
    item->SetIsPublic(true);
    item->SetName(platform::new_guid());
    item->SetIsPublic(false);
    // Marking the item temporary is what lets a later value request remove it.
    item->SetIsTemp(true);
  });
  return item;
}

bool TTetheringAppProfile::SendStream(const TTetheringProfileInfo& AProfile, const std::string& Description,
                                      TStream& AStream) {
  // Unlike SendString, the stream goes over the profile's own connection, with the handshake run
  // inside one exchange.
  if (!FindRemoteProfile(AProfile.ProfileIdentifier))
    throw ETetheringException(FormatMessage("Can't find profile %s", AProfile.ProfileIdentifier));
  bool delivered = false;
  Exchange(AProfile, [&](TTetheringProtocol& protocol) {
    protocol.SendCommand("SND_STREAM", Description);
    // Each refused or failed step returns with delivered still false, and the exchange lock is
    // released on the way out.
    if (!Answered(protocol, "SND_STROK")) return;
    if (!protocol.TransferStream(AStream)) return;
    // The peer's final answer confirms receipt; only that word counts as delivered.
    delivered = Answered(protocol, "RES_STRCNT");
  });
  return delivered;
}

}  // namespace tether
