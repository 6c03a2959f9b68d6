#pragma once
// The items that a profile shares with its peers: actions, which a peer can
// run, and resources, typed values that a peer can read and subscribe to.
// Items live in collections that the profile owns, and reach the peers only
// through their profile (TItemProfile).
//
// Threads: the program changes items and collections on the main thread; a
// peer's connection thread looks items up and reads them under the profile's
// lock. A resource's type and value are also guarded by the resource's own
// lock, since a peer reads them while the program sets them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Action.h"
#include "tether/RemoteItems.h"
#include "tether/ResourceValue.h"

namespace tether {

class TItemProfile;
class TLocalItemCollection;

class TCustomLocalItem : public platform::TObject {
 public:
  // Made by a collection, the item belongs to the collection's profile.
  explicit TCustomLocalItem(TLocalItemCollection* ACollection = nullptr);
  ~TCustomLocalItem() override = default;
  TCustomLocalItem(const TCustomLocalItem&) = delete;
  TCustomLocalItem& operator=(const TCustomLocalItem&) = delete;

  // Name, IsPublic, Kind and Profile change what peers see of the profile,
  // so setting them announces it (see Announce).
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value);
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& Value) { FHint = Value; }
  bool IsPublic() const { return FIsPublic; }
  void SetIsPublic(bool Value);
  TTetheringRemoteKind Kind() const { return FKind; }
  void SetKind(TTetheringRemoteKind Value);
  // Made for one transfer and dropped once a peer has read it.
  bool IsTemp() const { return FIsTemp; }
  void SetIsTemp(bool Value) { FIsTemp = Value; }
  // For actions: tell subscribers when the linked action's enabled state changes.
  bool NotifyUpdates() const { return FNotifyUpdates; }
  void SetNotifyUpdates(bool Value) { FNotifyUpdates = Value; }
  TItemProfile* Profile() const { return FProfile; }
  void SetProfile(TItemProfile* Value);

  TLocalItemCollection* Collection() const { return FCollection; }
  // The position in the collection; -1 outside one.
  int Index() const;
  // What a collection editor shows: "Custom Local Item 0".
  virtual std::string DisplayName() const;

  // Takes the source's profile, without announcing.
  virtual void Assign(const TCustomLocalItem& Source);
  // The data that goes with an update notification; empty here.
  virtual std::string GetNotificationData() const;
  // Sends the item's notification data to its subscribers through the profile.
  virtual void Broadcast();

 protected:
  // Tells the connected peers that the item lists changed, when peers can
  // see this item: it has a name, it is public and the profile wants it.
  void Announce();
  // Called after the profile changed, before anything is announced.
  virtual void ProfileChanged(TItemProfile* AOldProfile);

  std::string FName;
  std::string FHint;

 private:
  TLocalItemCollection* const FCollection;
  TItemProfile* FProfile = nullptr;
  bool FIsPublic = true;
  TTetheringRemoteKind FKind = TTetheringRemoteKind::Shared;
  bool FIsTemp = false;
  bool FNotifyUpdates = false;
};

// A shared action, usually linked to a UI action. Linking puts the item's
// handlers in front of the UI action's own: executing it first runs the
// peers' actions (for a mirror) and then its own handler; updating it tells
// subscribers of enabled-state changes and then runs its own update handler.
// Unlinking, relinking and destroying the item give the handlers back.
class TLocalAction : public TCustomLocalItem {
 public:
  explicit TLocalAction(TLocalItemCollection* ACollection = nullptr);
  ~TLocalAction() override;

  platform::TContainedAction* Action() const { return FAction; }
  void SetAction(platform::TContainedAction* Value);

  // "Action 0". Assign copies the profile only: a UI action can carry the
  // handlers of one item, so the link is not copied.
  std::string DisplayName() const override;

 protected:
  void ProfileChanged(TItemProfile* AOldProfile) override;

 private:
  void ExecuteLinked();
  void UpdateLinked();

  platform::TContainedAction* FAction = nullptr;
  platform::TNotifyEvent FOldUpdate;
  platform::TNotifyEvent FOldExecute;
  bool FActionEnabled = false;
};

// A shared typed value. A peer reads its JSON form and is pushed every new
// value it subscribed to. It does not own the stream of a stream value.
class TLocalResource : public TCustomLocalItem {
 public:
  explicit TLocalResource(TLocalItemCollection* ACollection = nullptr);

  TRemoteResourceType ResType() const;
  void SetResType(TRemoteResourceType Value);
  TResourceValue Value() const;
  // Replaces the value, then sends it to the subscribers whatever
  // NotifyUpdates says: subscribing is how a peer asks for values.
  void SetValue(const TResourceValue& AValue);
  // Replaces the value and tells no one: for a resource no peer knows yet.
  void StoreValue(const TResourceValue& AValue);

  // The JSON form of the type and value, taken whole under the lock.
  std::string GetNotificationData() const override;
  // "Resource 0".
  std::string DisplayName() const override;
  // From another resource also takes its name, type, value and hint,
  // without announcing or broadcasting.
  void Assign(const TCustomLocalItem& Source) override;

  // Raised on the main thread, with this resource as sender, when a peer's
  // resource that this one mirrors or that a peer sent has arrived.
  TResourceUpdatedEvent OnResourceReceived;
  // Runs OnResourceReceived on the main thread and waits for it.
  virtual void DoResourceReceived(TRemoteResource* AResource);

 private:
  mutable std::mutex FLock;  // guards FResType and FResValue
  TRemoteResourceType FResType = TRemoteResourceType::Data;
  TResourceValue FResValue;
};

// An ordered list that owns its items; its owner is the profile that the
// items belong to.
class TLocalItemCollection {
 public:
  virtual ~TLocalItemCollection();
  TLocalItemCollection(const TLocalItemCollection&) = delete;
  TLocalItemCollection& operator=(const TLocalItemCollection&) = delete;

  TItemProfile* Owner() const { return FOwner; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Frees the item at Index; std::out_of_range when there is none.
  void Delete(int Index);
  // Frees every item, the last first.
  void Clear();
  int IndexOf(const TCustomLocalItem* AItem) const;

 protected:
  explicit TLocalItemCollection(TItemProfile* AOwner) : FOwner(AOwner) {}
  TCustomLocalItem* InsertItem(int Index, std::unique_ptr<TCustomLocalItem> AItem);
  TCustomLocalItem* ItemAt(int Index) const;
  // The first item whose name equals AName ignoring ASCII letter case.
  TCustomLocalItem* FindItemByName(const std::string& AName) const;

 private:
  void CheckIndex(int Index, int Limit) const;

  TItemProfile* const FOwner;
  std::vector<std::unique_ptr<TCustomLocalItem>> FItems;
};

template <typename TItem>
class TLocalItems : public TLocalItemCollection {
 public:
  explicit TLocalItems(TItemProfile* AOwner) : TLocalItemCollection(AOwner) {}

  TItem* Add() { return Insert(Count()); }
  TItem* Insert(int Index) {
    return static_cast<TItem*>(InsertItem(Index, std::make_unique<TItem>(this)));
  }
  TItem* Items(int Index) const { return static_cast<TItem*>(ItemAt(Index)); }
  // Replacing an item copies the given one into it.
  void SetItems(int Index, const TItem& Value) { Items(Index)->Assign(Value); }
  // Null when no item has that name (ignoring ASCII letter case).
  TItem* FindByName(const std::string& AName) const { return static_cast<TItem*>(FindItemByName(AName)); }
  // Makes this a copy of Source: as many items, each assigned from its counterpart.
  void Assign(const TLocalItems& Source) {
    if (&Source == this) return;
    Clear();
    for (int i = 0; i < Source.Count(); ++i) Add()->Assign(*Source.Items(i));
  }
};

class TActionCollection : public TLocalItems<TLocalAction> {
 public:
  using TLocalItems::TLocalItems;
};

class TResourceCollection : public TLocalItems<TLocalResource> {
 public:
  using TLocalItems::TLocalItems;
};

}  // namespace tether
