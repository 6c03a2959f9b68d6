/*
 * Implements the shared items and their owning collections. The setters of TCustomLocalItem store
 * a value and call Announce, which passes to the profile's NotifyProfileUpdate only for named,
 * public items; Broadcast sends GetNotificationData through NotifyUpdate. TLocalAction replaces a
 * UI action's update and execute handlers with its own, keeps the old ones to call after its own
 * and to hand back on unlink, and keeps each WatchAction paired with an UnwatchAction as links and
 * profiles change. TLocalResource reads and writes its type and value under FLock.
 * TLocalItemCollection owns its items through unique_ptr and checks every index it is given.
 */
#include "tether/LocalItems.h"

#include <stdexcept>
#include <utility>

#include "platform/Dispatcher.h"
#include "platform/Text.h"
#include "tether/ItemProfile.h"
#include "tether/Json.h"

namespace tether {

// --- the common item ---------------------------------------------------------

TCustomLocalItem::TCustomLocalItem(TLocalItemCollection* ACollection) : FCollection(ACollection) {
  // A new item has no name yet, so joining the profile announces nothing.
  if (ACollection) SetProfile(ACollection->Owner());
}

void TCustomLocalItem::SetName(const std::string& Value) {
  // Unlike the other setters, setting the same name again still announces.
  FName = Value;
  Announce();
}

void TCustomLocalItem::SetIsPublic(bool Value) {
  if (Value == FIsPublic) return;
  FIsPublic = Value;
  Announce();
}

void TCustomLocalItem::SetKind(TTetheringRemoteKind Value) {
  if (Value == FKind) return;
  FKind = Value;
  Announce();
}

void TCustomLocalItem::SetProfile(TItemProfile* Value) {
  if (Value == FProfile) return;
  TItemProfile* old = FProfile;
  // ProfileChanged sees the old profile before Announce reaches the new one, so an action's watch
  // has moved before peers hear of the change.
  FProfile = Value;
  ProfileChanged(old);
  Announce();
}

// A linear search, so its cost grows with the collection.
int TCustomLocalItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

std::string TCustomLocalItem::DisplayName() const { return "Custom Local Item " + std::to_string(Index()); }

void TCustomLocalItem::Assign(const TCustomLocalItem& Source) {
  // Same profile: nothing happens. Otherwise the profile moves as in SetProfile, but without
  // announcing.
  if (Source.FProfile == FProfile) return;
  TItemProfile* old = FProfile;
  FProfile = Source.FProfile;
  ProfileChanged(old);
}

std::string TCustomLocalItem::GetNotificationData() const { return {}; }

void TCustomLocalItem::Broadcast() {
  if (FProfile) FProfile->NotifyUpdate(this, GetNotificationData());
}

void TCustomLocalItem::Announce() {
  if (!FName.empty() && FIsPublic && FProfile && FProfile->NotifyProfileUpdates()) FProfile->NotifyProfileUpdate();
}

void TCustomLocalItem::ProfileChanged(TItemProfile*) {}

// --- actions -----------------------------------------------------------------

TLocalAction::TLocalAction(TLocalItemCollection* ACollection) : TCustomLocalItem(ACollection) {}

// Gives the UI action its handlers back and ends the watch while the item is whole; the handlers
// installed below capture this.
TLocalAction::~TLocalAction() { SetAction(nullptr); }

std::string TLocalAction::DisplayName() const { return "Action " + std::to_string(Index()); }

void TLocalAction::SetAction(platform::TContainedAction* Value) {
  if (Value == FAction) return;
  if (FAction) {
    // Ends the watch that the link or ProfileChanged began, keeping the profile's count paired.
    if (Profile()) Profile()->UnwatchAction(FAction);
    FAction->SetOnUpdate(std::move(FOldUpdate));
    FAction->SetOnExecute(std::move(FOldExecute));
    FOldUpdate = nullptr;
    FOldExecute = nullptr;
  }
  FAction = Value;
  if (!FAction) return;
  // Saved before being replaced, so the item's handlers can run them afterwards and unlinking can
  // restore them.
  FOldUpdate = FAction->OnUpdate();
  FOldExecute = FAction->OnExecute();
  FAction->SetOnUpdate([this](platform::TObject*) { UpdateLinked(); });
  FAction->SetOnExecute([this](platform::TObject*) { ExecuteLinked(); });
  // Starts from the action's current state, so only a later real change is broadcast.
  FActionEnabled = FAction->Enabled();
  // For an unnamed item FName is still empty here, so this announces nothing.
  Announce();
  // The profile unlinks us when the UI action is destroyed first.
  if (Profile()) Profile()->WatchAction(FAction);
  // An unnamed item is known by its action's name; peers learn it with the
  // next list they ask for, so nothing is announced.
  if (FName.empty()) FName = FAction->Name();
}

void TLocalAction::ProfileChanged(TItemProfile* AOldProfile) {
  if (!FAction) return;
  // The watch moves with the link: one Unwatch on the old profile, one Watch on the new, so both
  // counts stay paired.
  if (AOldProfile) AOldProfile->UnwatchAction(FAction);
  if (Profile()) Profile()->WatchAction(FAction);
}

void TLocalAction::ExecuteLinked() {
  // Copied first: a handler or a peer's action may unlink or free this item.
  platform::TContainedAction* action = FAction;
  const platform::TNotifyEvent own = FOldExecute;
  TItemProfile* profile = Profile();
  const std::string name = FName;

  // Only a Mirror forwards, and only within a non-empty group; peers whose group differs, ignoring
  // ASCII letter case, are skipped.
  if (Kind() == TTetheringRemoteKind::Mirror && profile) {
    const std::string group = profile->Group();
    if (!group.empty()) {
      for (const TTetheringProfileInfo& peer : profile->GetConnectedProfiles()) {
        if (!platform::same_text(group, peer.ProfileGroup)) continue;
        // A peer for which the profile holds no list is skipped.
        const auto items = profile->RemoteItemsOf(peer);
        if (!items) continue;
        // Every matching action of the peer runs; a failure stops the rest,
        // our own handler included, and reaches whoever executed the action.
        for (const TRemoteItemSummary& item : *items)
          if (item.ItemType == TTetheringRemoteItemType::Action && item.Kind == TTetheringRemoteKind::Shared &&
              platform::same_text(item.Name, name))
            profile->RunRemoteAction(peer, name);
      }
    }
  }
  // Our own handler runs last, with the action pointer copied before the peers ran.
  if (own) own(action);
}

void TLocalAction::UpdateLinked() {
  platform::TContainedAction* action = FAction;
  const platform::TNotifyEvent own = FOldUpdate;
  // Subscribers hear only of a change in the enabled state, and only when NotifyUpdates is set.
  if (NotifyUpdates() && action->Enabled() != FActionEnabled) {
    FActionEnabled = action->Enabled();
    // The data is empty: peers learn only that the action changed.
    Broadcast();
  }
  if (own) own(action);
}

// --- resources ---------------------------------------------------------------

TLocalResource::TLocalResource(TLocalItemCollection* ACollection) : TCustomLocalItem(ACollection) {}

TRemoteResourceType TLocalResource::ResType() const {
  std::lock_guard lock(FLock);
  return FResType;
}

void TLocalResource::SetResType(TRemoteResourceType Value) {
  {
    std::lock_guard lock(FLock);
    if (Value == FResType) return;
    FResType = Value;
  }
  // Announced outside the lock, so the profile is never called with FLock held.
  Announce();
}

TResourceValue TLocalResource::Value() const {
  std::lock_guard lock(FLock);
  return FResValue;
}

void TLocalResource::SetValue(const TResourceValue& AValue) {
  StoreValue(AValue);
  Broadcast();
}

void TLocalResource::StoreValue(const TResourceValue& AValue) {
  std::lock_guard lock(FLock);
  FResValue = AValue;
}

std::string TLocalResource::GetNotificationData() const {
  std::lock_guard lock(FLock);
  // Under the lock, so the type and value are rendered from one moment.
  return ResourceToJson(FResType, FResValue);
}

std::string TLocalResource::DisplayName() const { return "Resource " + std::to_string(Index()); }

void TLocalResource::Assign(const TCustomLocalItem& Source) {
  // Without this, locking the source's FLock and then this FLock would lock one mutex twice.
  if (&Source == this) return;
  TCustomLocalItem::Assign(Source);
  const auto* source = dynamic_cast<const TLocalResource*>(&Source);
  if (!source) return;
  TRemoteResourceType resType;
  TResourceValue value;
  {
    std::lock_guard lock(source->FLock);
    resType = source->FResType;
    value = source->FResValue;
  }
  {
    std::lock_guard lock(FLock);
    FResType = resType;
    FResValue = std::move(value);
  }
  // Written directly, so no announce follows the new name.
  FName = source->FName;
  FHint = source->FHint;
}

void TLocalResource::DoResourceReceived(TRemoteResource* AResource) {
  const TResourceUpdatedEvent handler = OnResourceReceived;
  // synchronize waits for the handler, so capturing by reference stays valid.
  if (handler) platform::synchronize([&] { handler(this, AResource); });
}

// --- collections -------------------------------------------------------------

TLocalItemCollection::~TLocalItemCollection() { Clear(); }

void TLocalItemCollection::Delete(int Index) {
  // The limit is Count() - 1, so an empty collection rejects every index.
  CheckIndex(Index, Count() - 1);
  // Out of the list before it goes, so that it is never seen half destroyed.
  auto item = std::move(FItems[static_cast<std::size_t>(Index)]);
  // The item is destroyed when item goes out of scope, after it has left the list.
  FItems.erase(FItems.begin() + Index);
}

void TLocalItemCollection::Clear() {
  while (!FItems.empty()) {
    // Each item leaves the list before its destructor runs, as in Delete.
    auto item = std::move(FItems.back());
    FItems.pop_back();
  }
}

int TLocalItemCollection::IndexOf(const TCustomLocalItem* AItem) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == AItem) return static_cast<int>(i);
  return -1;
}

TCustomLocalItem* TLocalItemCollection::InsertItem(int Index, std::unique_ptr<TCustomLocalItem> AItem) {
  // The limit is Count(), so inserting at the end appends.
  CheckIndex(Index, Count());
  TCustomLocalItem* item = AItem.get();
  FItems.insert(FItems.begin() + Index, std::move(AItem));
  return item;
}

TCustomLocalItem* TLocalItemCollection::ItemAt(int Index) const {
  CheckIndex(Index, Count() - 1);
  return FItems[static_cast<std::size_t>(Index)].get();
}

TCustomLocalItem* TLocalItemCollection::FindItemByName(const std::string& AName) const {
  // The first match in list order wins when several names differ only in case.
  for (const auto& item : FItems)
    if (platform::same_text(item->Name(), AName)) return item.get();
  return nullptr;
}

void TLocalItemCollection::CheckIndex(int Index, int Limit) const {
  // For index 5 of 3 items the message reads "Item index 5 out of range (3 items)".
  if (Index < 0 || Index > Limit)
    throw std::out_of_range("Item index " + std::to_string(Index) + " out of range (" + std::to_string(Count()) +
                            " items)");
}

}  // namespace tether
