/*
 * Serves a peer's requests to this application profile, reacts to the notifications peers send it,
 * and pushes its own item changes out to peers. Requests arrive through HandleCommand, which fills
 * Response with the commands the connection carries out next; peer notifications arrive through
 * Notify and go to the program's events on the main thread. The action and resource collections,
 * the subscriber table, the connected profile and manager pairs and the subscribed remote items
 * all share FTableLock. Item changes run through ChangeItems, which holds that lock and sends any
 * profile-update announcement raised meanwhile only after releasing it.
 */
#include "tether/AppProfile.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/Crypto.h"
#include "platform/Dispatcher.h"
#include "platform/Text.h"
#include "tether/Exceptions.h"
#include "tether/Json.h"
#include "tether/Manager.h"
#include "tether/Registries.h"
#include "tether/Split.h"
#include "tether/Stream.h"

namespace tether {

namespace {

// Returned by GetProfileType and also used as the key for looking up the allowed protocol and
// adapter pairs.
constexpr const char* ProfileTypeName = "APPLICATION";
// Separates the fields of a notification and ends each entry of the action list;
// EntryFieldSeparator separates the name, kind and hint inside one entry, so action "Go" of kind 0
// with hint "h" becomes "Go*_*0*_*h#*#".
const std::string FieldSeparator = "#*#";
const std::string EntryFieldSeparator = "*_*";

// While a thread changes the items under the table lock, an item setter that
// announces a profile update would send from inside the lock: the
// announcement is noted here and sent once the lock is released.
thread_local const TTetheringAppProfile* DeferringProfile = nullptr;
// Both are per thread, so a change on one thread never holds back another thread's announcements.
thread_local bool AnnouncementPending = false;

// Saves the thread's outer deferral state and restores it on destruction, so deferrals can nest;
// an inner pending flag is dropped on restore, which is why ChangeItems reads Pending() before
// leaving its scope.
class TDeferAnnouncements {
 public:
  explicit TDeferAnnouncements(const TTetheringAppProfile* AProfile)
      : FOuterProfile(DeferringProfile), FOuterPending(AnnouncementPending) {
    DeferringProfile = AProfile;
    AnnouncementPending = false;
  }
  ~TDeferAnnouncements() {
    DeferringProfile = FOuterProfile;
    AnnouncementPending = FOuterPending;
  }
  TDeferAnnouncements(const TDeferAnnouncements&) = delete;
  TDeferAnnouncements& operator=(const TDeferAnnouncements&) = delete;

  // Meaningful only while this object is alive, because the destructor puts back the outer flag.
  bool Pending() const { return AnnouncementPending; }

 private:
  const TTetheringAppProfile* const FOuterProfile;
  const bool FOuterPending;
};

// Replaces the whole response with one command; an empty parameter adds no parameter at all.
void SetResponse(TTetheringCommandType AType, const std::string& ACommand, TStream* AData,
                 std::vector<TTetheringCommand>& Response, const std::string& AParameter) {
  TTetheringCommand entry(AType, ACommand);
  entry.Data = AData;
  if (!AParameter.empty()) entry.Parameters.push_back(AParameter);
  Response.assign(1, std::move(entry));
}

// A plain answer with no stream attached.
void Answer(const std::string& AWord, std::vector<TTetheringCommand>& Response, const std::string& AParameter = "") {
  SetResponse(TTetheringCommandType::SendResponse, AWord, nullptr, Response, AParameter);
}

// A Boolean text as peers write it: a number (zero is false) or the words
// true and false in any letter case. Anything else counts as true.
bool BooleanText(const std::string& AText) {
  // "0" gives false and "2" gives true; "FALSE" matches the word whatever its case; a word such as
  // "yes" falls through to true.
  if (const auto number = platform::parse_decimal(AText)) return *number != 0;
  if (platform::same_text(AText, "false")) return false;
  return true;
}

// Compares without letter case, so subscriber ids that differ only in case count as the same
// entry.
bool ContainsText(const std::vector<std::string>& AList, const std::string& AText) {
  return std::any_of(AList.begin(), AList.end(),
                     [&](const std::string& entry) { return platform::same_text(entry, AText); });
}

}  // namespace

// --- construction ---------------------------------------------------------------

TTetheringAppProfile::TTetheringAppProfile(platform::TComponent* AOwner)
    : TTetheringProfile(AOwner, GetAllowedProtocolsAdapters()),
      FSharedActions(std::make_unique<TActionCollection>(this)),
      FSharedResources(std::make_unique<TResourceCollection>(this)) {}

// Order matters: detaching first stops new commands and notifications, and only then are the
// tables torn down.
TTetheringAppProfile::~TTetheringAppProfile() {
  // Peers must stop reaching the tables before they go: end every served
  // connection and leave the manager, which then notifies us no more.
  Detach();
  std::vector<std::pair<TTetheringProfileInfo, TConnectionPtr>> connections;
  {
    std::lock_guard lock(FTableLock);
    connections.swap(FConnections);
  }
  // The connections are ended here, outside the lock, so the table lock is free while they close.
  connections.clear();
  // Destroying the action items unlinks their UI actions, which ends the watching.
  FSharedActions.reset();
  FSharedResources.reset();
  // The remaining tables are emptied under the lock, as every other reader takes it.
  std::lock_guard lock(FTableLock);
  FSubscribedRemoteProfiles.clear();
  FSubscribedProfiles.clear();
  FConnectedManagerProfileIds.clear();
  FRemoteItems.clear();
}

// Without a manager the profile gets no owner component and is neither registered nor attached;
// with one it is registered before its manager is set.
TTetheringProfile* TTetheringAppProfile::CreateInstance(TTetheringManager* AOwnerManager) {
  auto* profile = new TTetheringAppProfile(AOwnerManager ? AOwnerManager->Owner() : nullptr);
  if (AOwnerManager) {
    AOwnerManager->RegisterProfile(profile);
    profile->SetManager(AOwnerManager);
  }
  return profile;
}

// The pairs come from the profile registry under this profile's type name.
TProtocolAdapterPairs TTetheringAppProfile::GetAllowedProtocolsAdapters() {
  return TTetheringProfiles::GetProfileProtocolAdapters(ProfileTypeName);
}

std::string TTetheringAppProfile::GetProfileType() const { return ProfileTypeName; }

// Assign runs inside ChangeItems, so any announcement raised by the replaced items is sent once,
// after the lock is released.
void TTetheringAppProfile::SetActions(const TActionCollection& Value) {
  ChangeItems([&] { FSharedActions->Assign(Value); });
}

void TTetheringAppProfile::SetResources(const TResourceCollection& Value) {
  ChangeItems([&] { FSharedResources->Assign(Value); });
}

bool TTetheringAppProfile::NotifyProfileUpdates() const { return FNotifyProfileUpdates.load(); }

void TTetheringAppProfile::SetNotifyProfileUpdates(bool Value) { FNotifyProfileUpdates.store(Value); }

std::string TTetheringAppProfile::Group() const { return TTetheringProfile::Group(); }

std::vector<TTetheringProfileInfo> TTetheringAppProfile::GetConnectedProfiles() const {
  return TTetheringProfile::GetConnectedProfiles();
}

// The lock guard is declared after the deferral object, so it is released first; the pending flag
// is read while both are still held, and the single announcement goes out once both are gone,
// however many setters asked for one.
void TTetheringAppProfile::ChangeItems(const std::function<void()>& AChange) {
  bool announce = false;
  {
    TDeferAnnouncements defer(this);
    std::lock_guard lock(FTableLock);
    AChange();
    announce = defer.Pending();
  }
  if (announce) NotifyProfileUpdate();
}

// An empty name takes the UI action's own name; with no action as well, the item keeps the empty
// name.
void TTetheringAppProfile::RegisterAction(platform::TContainedAction* AnAction, const std::string& AName) {
  ChangeItems([&] {
    TLocalAction* item = FSharedActions->Add();
    item->SetAction(AnAction);
    item->SetIsPublic(true);
    item->SetIsTemp(false);
    item->SetName(AName.empty() && AnAction ? AnAction->Name() : AName);
  });
}

// The returned item belongs to the resource collection; it is set inside the change so that the
// caller gets it after the lock is released.
TLocalResource* TTetheringAppProfile::CreateResource(const std::string& AName, TRemoteResourceType AResType,
                                                     const TResourceValue& AValue) {
  TLocalResource* item = nullptr;
  ChangeItems([&] {
    item = FSharedResources->Add();
    item->SetResType(AResType);
    item->StoreValue(AValue);
    item->SetIsPublic(true);
    item->SetIsTemp(false);
    item->SetName(AName);
  });
  return item;
}

// --- watching linked UI actions --------------------------------------------------

void TTetheringAppProfile::WatchAction(platform::TContainedAction* AnAction) {
  if (!AnAction) return;
  // A reference count per UI action: the free notification is asked for only on the first watch,
  // so that one notification covers every item linked to the action.
  if (FWatchedActions[AnAction]++ == 0) FreeNotification(AnAction);
}

// Unknown actions are ignored; the notification is removed only when the last watcher goes.
void TTetheringAppProfile::UnwatchAction(platform::TContainedAction* AnAction) {
  const auto it = FWatchedActions.find(AnAction);
  if (it == FWatchedActions.end()) return;
  if (--it->second > 0) return;
  FWatchedActions.erase(it);
  RemoveFreeNotification(AnAction);
}

void TTetheringAppProfile::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  TTetheringProfile::Notification(AComponent, Operation);
  // Only the removal of a watched UI action is handled here; every other notification stops after
  // the base class.
  if (Operation != platform::TOperation::opRemove || !FWatchedActions.contains(AComponent)) return;
  // A linked UI action is going: no item may keep pointing at it.
  ChangeItems([&] {
    // The collection is checked on each pass because the destructor resets it while watched
    // actions may still be going.
    for (int i = 0; FSharedActions && i < FSharedActions->Count(); ++i) {
      TLocalAction* item = FSharedActions->Items(i);
      if (static_cast<platform::TComponent*>(item->Action()) == AComponent) item->SetAction(nullptr);
    }
  });
  // The whole count is dropped at once, since the component is being removed whatever its count
  // was.
  FWatchedActions.erase(AComponent);
}

// --- answering a peer's requests ---------------------------------------------------

void TTetheringAppProfile::HandleCommand(platform::TObject*, const TTetheringCommand& ACommand,
                                         std::vector<TTetheringCommand>& Response) {
  // Command words are compared without letter case; any other word gets RES_BADCOM.
  const std::string& word = ACommand.Command;
  if (platform::same_text(word, "CON_PROFIL"))
    AcceptProfileConnection(ACommand, Response);
  else if (platform::same_text(word, "RUN_ACTION"))
    RunLocalAction(ACommand, Response);
  else if (platform::same_text(word, "GET_ACTION"))
    SendLocalActions(Response);
  else if (platform::same_text(word, "GET_RESRCS"))
    SendLocalResources(Response);
  else if (platform::same_text(word, "GET_RESVAL"))
    SendLocalResourceValue(ACommand, Response);
  else if (platform::same_text(word, "SUB_RESOUR"))
    SubscribeLocalResource(ACommand, Response);
  else if (platform::same_text(word, "UNS_RESOUR"))
    UnSubscribeLocalResource(ACommand, Response);
  else if (platform::same_text(word, "SND_STREAM"))
    ReceiveStream(ACommand, Response);
  else
    Answer("RES_BADCOM", Response);
}

void TTetheringAppProfile::AcceptProfileConnection(const TTetheringCommand& ACommand,
                                                   std::vector<TTetheringCommand>& Response) {
  // With fewer than two parameters the response is left untouched, so nothing is answered.
  if (ACommand.Parameters.size() < 2) return;
  const std::string& managerId = ACommand.Parameters[0];
  const std::string& profileId = ACommand.Parameters[1];
  // With a password, the greeting proved which manager is at the other end;
  // a connection may not pass itself off as another paired manager's.
  const TTetheringManager* manager = Manager();
  // Only checked when the manager has a password, since otherwise no identifier was proven by the
  // greeting.
  const bool speaksForAnother = manager && !manager->Password().empty() &&
                                ACommand.ProvenManagerIdentifier != managerId;
  if (speaksForAnother || !IsManagerPaired(managerId)) {
    // The refusal is followed by closing the connection.
    Response = {TTetheringCommand(TTetheringCommandType::SendResponse, "RES_ERCON"),
                TTetheringCommand(TTetheringCommandType::CloseConnection, "")};
    return;
  }
  // The CreateConnection entry carries the peer's profile id, so the connection is bound to that
  // profile.
  Response = {TTetheringCommand(TTetheringCommandType::SendResponse, "RES_OKCON"),
              TTetheringCommand(TTetheringCommandType::CreateConnection, profileId)};
  {
    std::lock_guard lock(FTableLock);
    // Recorded as (profile, manager); NotifyProfileUpdate and ManagerOfProfile read this list.
    FConnectedManagerProfileIds.emplace_back(profileId, managerId);
  }
  // A peer of our group that connected to us gets connected to in turn, so
  // that we learn its items too. The answer leaves only after this, so the
  // peer sees our connection before it sees its own accepted.
  const std::string group = Group();
  // Without a group, or without a manager to list remote profiles, no connection is made back.
  if (group.empty() || !manager) return;
  // Only the first matching remote profile is connected, and one that already has a connection is
  // skipped.
  for (const TTetheringProfileInfo& remote : manager->RemoteProfiles()) {
    if (remote.ManagerIdentifier != managerId || remote.ProfileIdentifier != profileId ||
        !platform::same_text(remote.ProfileGroup, group) || FindConnection(remote))
      continue;
    Connect(remote);
    break;
  }
}

void TTetheringAppProfile::RunLocalAction(const TTetheringCommand& ACommand,
                                          std::vector<TTetheringCommand>& Response) {
  // Exactly one parameter, the action name, is accepted.
  if (ACommand.Parameters.size() != 1) {
    Answer("RES_BADCOM", Response);
    return;
  }
  const std::string& name = ACommand.Parameters[0];
  {
    std::lock_guard lock(FTableLock);
    const TLocalAction* item = FSharedActions->FindByName(name);
    // A missing or non-public action is refused; the lock is released before the action runs.
    if (!item || !item->IsPublic()) {
      Answer("RES_RUNERR", Response);
      return;
    }
  }
  // The success answer is given before the action runs, so it does not mean the action succeeded.
  Answer("RES_RUNOKI", Response);
  // UI actions live on the main thread, and are looked up again there: the
  // program may have unlinked or freed the action meanwhile. An error of the
  // action comes back here and ends this connection without an answer.
  platform::synchronize([this, name] {
    platform::TContainedAction* action = nullptr;
    {
      std::lock_guard lock(FTableLock);
      if (const TLocalAction* item = FSharedActions->FindByName(name)) action = item->Action();
    }
    if (action) action->Execute();
  });
}

// Each entry is name, kind number and hint, joined by EntryFieldSeparator and ended by
// FieldSeparator; no actions give an empty list.
void TTetheringAppProfile::SendLocalActions(std::vector<TTetheringCommand>& Response) {
  std::string list;
  {
    std::lock_guard lock(FTableLock);
    for (int i = 0; i < FSharedActions->Count(); ++i) {
      const TLocalAction* item = FSharedActions->Items(i);
      list += item->Name() + EntryFieldSeparator + std::to_string(static_cast<int>(item->Kind())) +
              EntryFieldSeparator + item->Hint() + FieldSeparator;
    }
  }
  Answer("RES_GETACT", Response, list);
}

void TTetheringAppProfile::SendLocalResources(std::vector<TTetheringCommand>& Response) {
  // Builds a JSON object mapping each public resource name to its hint and type number; checking
  // table.size() > 1 puts a comma before every entry but the first, and no public resources give
  // "{}".
  std::string table = "{";
  {
    std::lock_guard lock(FTableLock);
    for (int i = 0; i < FSharedResources->Count(); ++i) {
      const TLocalResource* item = FSharedResources->Items(i);
      if (!item->IsPublic()) continue;
      if (table.size() > 1) table += ',';
      table += JsonString(item->Name()) + ":[" + JsonString(item->Hint()) + "," +
               std::to_string(static_cast<int>(item->ResType())) + "]";
    }
  }
  table += '}';
  Answer("RES_GETRES", Response, table);
}

void TTetheringAppProfile::SendLocalResourceValue(const TTetheringCommand& ACommand,
                                                  std::vector<TTetheringCommand>& Response) {
  // The lock is held for the whole answer, including deleting a temporary resource, so no other
  // thread sees it half removed.
  std::lock_guard lock(FTableLock);
  TLocalResource* item = ACommand.Parameters.empty() ? nullptr : FSharedResources->FindByName(ACommand.Parameters[0]);
  if (!item) {
    Answer("RES_BADCOM", Response);
    return;
  }
  // Stream resources answer with the stream itself and the resource name as parameter; other types
  // answer with their notification text.
  if (item->ResType() == TRemoteResourceType::Stream)
    SetResponse(TTetheringCommandType::SendStream, "RES_GETVST", item->Value().FStream, Response, item->Name());
  else
    Answer("RES_GETVAL", Response, item->GetNotificationData());
  // A temporary resource carries one string to one peer: it is read once.
  if (item->IsTemp()) {
    // Its subscriber entry goes first, so the table keeps no key for a deleted item.
    FSubscribedProfiles.erase(item);
    FSharedResources->Delete(item->Index());
  }
}

void TTetheringAppProfile::SubscribeLocalResource(const TTetheringCommand& ACommand,
                                                  std::vector<TTetheringCommand>& Response) {
  // Expected parameters are the resource name, the item type and the subscriber's profile id.
  if (ACommand.Parameters.size() != 3) {
    Answer("RES_BADCOM", Response);
    return;
  }
  // Only resources can be subscribed to, so the item type is not read.
  const std::string& subscriber = ACommand.Parameters[2];
  std::lock_guard lock(FTableLock);
  const TLocalResource* item = FSharedResources->FindByName(ACommand.Parameters[0]);
  if (!item) {
    Answer("RES_UNKNOWN", Response);
    return;
  }
  // The subscriber list is created on the first subscription to the resource.
  std::vector<std::string>& subscribers = FSubscribedProfiles[item];
  // A repeated subscription, in any letter case, adds nothing but is still answered as accepted.
  if (!ContainsText(subscribers, subscriber)) subscribers.push_back(subscriber);
  Answer("RES_SUBSCR", Response);
}

void TTetheringAppProfile::UnSubscribeLocalResource(const TTetheringCommand& ACommand,
                                                    std::vector<TTetheringCommand>& Response) {
  if (ACommand.Parameters.size() != 3) {
    Answer("RES_BADCOM", Response);
    return;
  }
  const std::string& subscriber = ACommand.Parameters[2];
  std::lock_guard lock(FTableLock);
  const TLocalResource* item = FSharedResources->FindByName(ACommand.Parameters[0]);
  if (!item) {
    Answer("RES_UNKNOWN", Response);
    return;
  }
  // An unknown subscriber is still answered RES_UNSUBS; an emptied list stays in the table.
  if (const auto it = FSubscribedProfiles.find(item); it != FSubscribedProfiles.end()) {
    auto& subscribers = it->second;
    const auto found = std::find_if(subscribers.begin(), subscribers.end(),
                                    [&](const std::string& entry) { return platform::same_text(entry, subscriber); });
    if (found != subscribers.end()) subscribers.erase(found);
  }
  Answer("RES_UNSUBS", Response);
}

void TTetheringAppProfile::ReceiveStream(const TTetheringCommand& ACommand,
                                         std::vector<TTetheringCommand>& Response) {
  // ReadStream tells the connection to read the stream that follows; it then reaches
  // HandleStreamReceived with this description.
  const std::string description = ACommand.Parameters.empty() ? std::string() : ACommand.Parameters[0];
  SetResponse(TTetheringCommandType::ReadStream, "SND_STROK", nullptr, Response, description);
}

void TTetheringAppProfile::HandleStreamReceived(platform::TObject*, const std::string& AProfileId,
                                                std::unique_ptr<TStream> AStream, const std::string& ADescription) {
  // The resource is destroyed when this returns, so the accept and received handlers must not keep
  // the pointer.
  const std::unique_ptr<TRemoteResource> resource =
      CreateTempRemoteResource(TRemoteResourceType::Stream, ADescription, std::move(AStream), "");
  bool accept = true;
  DoAcceptResource(AProfileId, resource.get(), accept);
  if (accept) DoResourceReceived(resource.get());
}

std::unique_ptr<TRemoteResource> TTetheringAppProfile::CreateTempRemoteResource(TRemoteResourceType AResType,
                                                                                const std::string& AHint,
                                                                                std::unique_ptr<TStream> AStream,
                                                                                const std::string& AString) {
  auto resource = std::make_unique<TRemoteResource>();
  // A fresh GUID names each temporary resource, so two received values never share a name.
  resource->SetName(platform::new_guid());
  resource->SetResType(AResType);
  if (AResType == TRemoteResourceType::Stream)
    resource->SetStream(std::move(AStream));
  else
    resource->SetValue(TResourceValue(AString));
  resource->SetHint(AHint);
  resource->SetProfile(this);
  // Not public and temporary, so it is never offered to peers as an item of this profile.
  resource->SetIsPublic(false);
  resource->SetIsTemp(true);
  return resource;
}

// --- notifications from peers, on the manager's thread ------------------------------

void TTetheringAppProfile::Notify(const std::string& ANotification, const std::string& Data) {
  // A peer's notification that does not fit is dropped: nothing answers a
  // notification, and the manager's thread must go on serving.
  try {
    // The fields are the sender's profile id, the item name and, when present, the value text.
    const std::vector<std::string> fields = SplitBy(Data, FieldSeparator);
    if (platform::same_text(ANotification, "NOT_UPDRES")) {
      // The value text is the last field and may itself hold the separator.
      std::string value;
      // E.g. Data "P#*#R#*#a#*#b" gives offset 1+1+2*3=8 and the value "a#*#b", keeping the
      // separator inside the value.
      if (fields.size() >= 3) value = Data.substr(fields[0].size() + fields[1].size() + 2 * FieldSeparator.size());
      NotifyResourceUpdate(fields, value);
    } else if (platform::same_text(ANotification, "NOT_SNDRES")) {
      NotifyResourceSent(fields);
    } else if (platform::same_text(ANotification, "NOT_UPDPRO")) {
      // An update from a profile the manager does not know is ignored.
      if (!fields.empty() && FindRemoteProfile(fields[0])) DoRemoteProfileUpdate(fields[0]);
    }
  } catch (const std::exception& error) {
    TTetheringLog::Log("Notification " + ANotification + " for profile " + Identifier() +
                       " ignored: " + error.what());
  }
}

void TTetheringAppProfile::NotifyResourceUpdate(const std::vector<std::string>& AFields,
                                                const std::string& AValueText) {
  // At least the profile id and the item name are needed to find the subscribed item.
  if (AFields.size() < 2) return;
  std::shared_ptr<TCustomRemoteItem> item;
  {
    std::lock_guard lock(FTableLock);
    // The matching item is found under the lock; its shared pointer keeps it alive once the lock
    // is released.
    for (const auto& [profile, subscribed] : FSubscribedRemoteProfiles) {
      if (platform::same_text(profile.ProfileIdentifier, AFields[0]) &&
          platform::same_text(subscribed->Name(), AFields[1])) {
        item = subscribed;
        break;
      }
    }
  }
  if (!item) return;
  if (auto* action = dynamic_cast<TRemoteAction*>(item.get())) {
    // The enabled state changes only when exactly three fields came; the action's events fire in
    // either case.
    if (AFields.size() == 3) action->SetEnabled(BooleanText(AFields[2]));
    if (OnActionUpdated) OnActionUpdated(this, action);
    if (action->OnUpdate) action->OnUpdate(action);
    return;
  }
  auto* resource = dynamic_cast<TRemoteResource*>(item.get());
  if (!resource) return;
  // A non-stream resource needs a value that updates it from JSON, or nothing is reported; a
  // stream resource is reported without one, as its value is fetched separately.
  if (resource->ResType() != TRemoteResourceType::Stream &&
      (AFields.size() < 3 || !UpdateResourceFromJson(resource, AValueText, 0)))
    return;
  DoResourceUpdated(resource);
}

void TTetheringAppProfile::NotifyResourceSent(const std::vector<std::string>& AFields) {
  // Fields are the sender's profile id, the resource name, the hint and the type number.
  if (AFields.size() < 2) return;
  const auto field = [&](std::size_t AIndex) { return AIndex < AFields.size() ? AFields[AIndex] : std::string(); };
  const std::string& senderId = AFields[0];
  // A missing or non-numeric type field gives type 0.
  const int resType = platform::parse_int32(field(3)).value_or(0);
  const std::unique_ptr<TRemoteResource> resource =
      CreateTempRemoteResource(static_cast<TRemoteResourceType>(resType), field(2), nullptr, "");
  // The sender's resource name replaces the GUID, so fetching the value asks the sender for the
  // right resource.
  resource->SetName(AFields[1]);
  bool accept = true;
  DoAcceptResource(senderId, resource.get(), accept);
  if (!accept) return;
  const std::optional<TTetheringProfileInfo> sender = FindRemoteProfile(senderId);
  // A resource from an unknown profile is accepted but never fetched or reported.
  if (!sender) return;
  // Reading the value makes the sender drop its temporary resource.
  FetchRemoteResourceValue(resource.get(), *sender);
  DoResourceReceived(resource.get());
}

// --- the profile's events ---------------------------------------------------------

void TTetheringAppProfile::DoResourceReceived(TRemoteResource* AResource) {
  // The handler is copied, so a change to the event during the main-thread call does not affect
  // this call.
  const TResourceUpdatedEvent handler = OnResourceReceived;
  if (handler) platform::synchronize([&] { handler(this, AResource); });
}

void TTetheringAppProfile::DoAcceptResource(const std::string& AProfileId, TCustomRemoteItem* AResource,
                                            bool& AcceptResource) {
  // Callers start with acceptance set to true; the handler may clear it.
  if (OnAcceptResource) OnAcceptResource(this, AProfileId, AResource, AcceptResource);
}

void TTetheringAppProfile::DoRemoteProfileUpdate(const std::string& AProfileId) {
  // The peer's item lists changed: learn them again before telling the program.
  if (const std::optional<TTetheringProfileInfo> remote = FindRemoteProfile(AProfileId)) {
    RefreshRemoteActions(*remote);
    RefreshRemoteResources(*remote);
    SubscribeMirrors(*remote);
  }
  const TRemoteProfileUpdateEvent handler = OnRemoteProfileUpdate;
  if (handler) platform::synchronize([&] { handler(this, AProfileId); });
}

void TTetheringAppProfile::DoResourceUpdated(TRemoteResource* AResource) {
  const std::optional<TTetheringProfileInfo> remote = FindRemoteProfile(AResource->RemoteProfileId());
  const std::string group = Group();
  // Only a peer with a non-empty group equal to ours, ignoring letter case, updates a mirror; all
  // other updates go to the program.
  if (remote && !remote->ProfileGroup.empty() && platform::same_text(remote->ProfileGroup, group)) {
    // A peer of our group changed a resource we mirror: the mirror takes
    // its value and passes it on to our own subscribers.
    TLocalResource* mirror = nullptr;
    {
      std::lock_guard lock(FTableLock);
      for (int i = 0; i < FSharedResources->Count() && !mirror; ++i) {
        TLocalResource* item = FSharedResources->Items(i);
        if (item->Kind() == TTetheringRemoteKind::Mirror && platform::same_text(item->Name(), AResource->Name()))
          mirror = item;
      }
    }
    if (mirror) {
      // A stream update carries no value, so it is fetched from the peer before the mirror copies
      // it.
      if (AResource->ResType() == TRemoteResourceType::Stream) FetchRemoteResourceValue(AResource, *remote);
      mirror->SetValue(AResource->Value());
      mirror->DoResourceReceived(AResource);
      return;
    }
  }
  const TResourceUpdatedEvent handler = OnResourceUpdated;
  if (handler) platform::synchronize([&] { handler(this, AResource); });
}

// --- pushing our own changes to peers -----------------------------------------------

void TTetheringAppProfile::NotifyUpdate(TCustomLocalItem* ALocalItem, const std::string& Data) {
  TTetheringManager* manager = Manager();
  if (!manager) return;
  std::vector<std::string> subscribers;
  {
    std::lock_guard lock(FTableLock);
    const auto it = FSubscribedProfiles.find(ALocalItem);
    // Items nobody subscribed to send nothing; the subscriber list is copied so that sending
    // happens outside the lock.
    if (it == FSubscribedProfiles.end()) return;
    subscribers = it->second;
  }
  // E.g. profile "P", item "R" and data "5" give "P#*#R#*#5", the form Notify splits on the
  // subscriber's side; empty data leaves out the third field.
  std::string text = Identifier() + FieldSeparator + ALocalItem->Name();
  if (!Data.empty()) text += FieldSeparator + Data;
  // A subscriber whose manager is not paired (any more) is dropped by the manager.
  for (const std::string& subscriber : subscribers)
    manager->SendNotification(ManagerOfProfile(subscriber), subscriber, "NOT_UPDRES", text);
}

void TTetheringAppProfile::NotifyProfileUpdate() {
  // Inside ChangeItems on this thread for this profile, the announcement is only noted and sent
  // when the change ends.
  if (DeferringProfile == this) {
    AnnouncementPending = true;
    return;
  }
  TTetheringManager* manager = Manager();
  if (!manager) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lock(FTableLock);
    // Copied under the lock so sending does not hold it.
    pairs = FConnectedManagerProfileIds;
  }
  for (const auto& [profileId, managerId] : pairs)
    manager->SendNotification(managerId, profileId, "NOT_UPDPRO", Identifier());
}

// --- look-ups ---------------------------------------------------------------------

std::string TTetheringAppProfile::ManagerOfProfile(const std::string& AProfileId) const {
  // The first connected pair with this profile id, ignoring letter case, gives the manager; an
  // unknown profile gives an empty string.
  std::lock_guard lock(FTableLock);
  for (const auto& [profileId, managerId] : FConnectedManagerProfileIds)
    if (platform::same_text(profileId, AProfileId)) return managerId;
  return {};
}

// Searches a snapshot of the manager's remote profiles by id, ignoring letter case, and returns a
// copy; without a manager nothing is found.
std::optional<TTetheringProfileInfo> TTetheringAppProfile::FindRemoteProfile(const std::string& AProfileId) const {
  TTetheringManager* manager = Manager();
  if (!manager) return std::nullopt;
  for (const TTetheringProfileInfo& remote : manager->RemoteProfiles())
    if (platform::same_text(remote.ProfileIdentifier, AProfileId)) return remote;
  return std::nullopt;
}

}  // namespace tether
