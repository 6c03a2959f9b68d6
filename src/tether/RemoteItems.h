#pragma once
// Proxies of the items that a peer profile shares, made by the profile as it
// reads the peer's item lists and owned by its per-peer list.
//
// What guards what: the profile fills in a proxy's description (name, hint,
// profile, peer identifier, kind, flags) before it files the proxy, and
// replaces proxies rather than rewriting them, so those fields are not
// locked. A remote action's Enabled is written by the thread that serves
// the peer's notifications while the program reads it, so it is atomic. A
// remote resource's type, value and owned stream are guarded by the
// resource's own lock. Events are set by the program before the peer can
// trigger them.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Action.h"
#include "tether/ResourceValue.h"
#include "tether/Stream.h"

namespace tether {

class TItemProfile;
class TRemoteAction;
class TRemoteResource;

using TResourceUpdatedEvent = std::function<void(platform::TObject* Sender, TRemoteResource* AResource)>;
using TActionUpdatedEvent = std::function<void(platform::TObject* Sender, TRemoteAction* AResource)>;

class TCustomRemoteItem : public platform::TObject {
 public:
  ~TCustomRemoteItem() override = default;
  TCustomRemoteItem(const TCustomRemoteItem&) = delete;
  TCustomRemoteItem& operator=(const TCustomRemoteItem&) = delete;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& Value) { FHint = Value; }
  // The local profile that holds the proxy; not owned.
  TItemProfile* Profile() const { return FProfile; }
  void SetProfile(TItemProfile* Value) { FProfile = Value; }
  // The identifier of the peer profile that publishes the item.
  const std::string& RemoteProfileId() const { return FRemoteProfileId; }
  void SetRemoteProfileId(const std::string& Value) { FRemoteProfileId = Value; }
  bool NotifyUpdates() const { return FNotifyUpdates; }
  void SetNotifyUpdates(bool Value) { FNotifyUpdates = Value; }
  TTetheringRemoteItemType ItemType() const { return FItemType; }
  bool IsPublic() const { return FIsPublic; }
  void SetIsPublic(bool Value) { FIsPublic = Value; }
  bool IsTemp() const { return FIsTemp; }
  void SetIsTemp(bool Value) { FIsTemp = Value; }
  TTetheringRemoteKind Kind() const { return FKind; }
  void SetKind(TTetheringRemoteKind Value) { FKind = Value; }

  // A proxy has nobody to tell: the peer owns the item.
  virtual void Broadcast() {}

 protected:
  explicit TCustomRemoteItem(TTetheringRemoteItemType AItemType) : FItemType(AItemType) {}
  bool FNotifyUpdates = false;

 private:
  const TTetheringRemoteItemType FItemType;
  std::string FName;
  std::string FHint;
  TItemProfile* FProfile = nullptr;
  std::string FRemoteProfileId;
  bool FIsPublic = true;
  bool FIsTemp = false;
  TTetheringRemoteKind FKind = TTetheringRemoteKind::Shared;
};

class TRemoteAction : public TCustomRemoteItem {
 public:
  TRemoteAction() : TCustomRemoteItem(TTetheringRemoteItemType::Action) {}

  // Runs the peer's action through the profile and waits until the peer has
  // run it; false when the peer refused. Throws ETetheringException
  // "Can't find profile for action %s" when no profile holds the proxy.
  bool Execute();

  // The peer's last report of its action's enabled state.
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool Value) { FEnabled.store(Value); }

  // Raised, with this proxy as sender, when the peer reports a change.
  platform::TNotifyEvent OnUpdate;

 private:
  std::atomic<bool> FEnabled{true};
};

class TRemoteResource : public TCustomRemoteItem {
 public:
  TRemoteResource();
  ~TRemoteResource() override;

  TRemoteResourceType ResType() const;
  void SetResType(TRemoteResourceType Value);
  TResourceValue Value() const;
  // Copies the value; a stream in it stays owned by whoever gave it.
  void SetValue(const TResourceValue& AValue);
  // The resource takes AStream over, frees it with itself, and makes it its
  // value's stream; the data type is left as it is.
  void SetStream(std::unique_ptr<TStream> AStream);

  // The JSON form of the type and value ({"ResourceType":..}), as bytes
  // and as text; ETetheringException "No resource value" when the value
  // cannot be rendered.
  std::vector<std::uint8_t> ToBytes() const;
  std::string ToJsonString() const;
  // Takes a value a peer sent: ADataType and the JSON "Value" member.
  void UpdateValue(int ADataType, const nlohmann::json& AJSONValue);

 private:
  mutable std::mutex FLock;
  TRemoteResourceType FResType = TRemoteResourceType::Data;
  TResourceValue FValue;
  std::unique_ptr<TStream> FOwnedStream;
};

}  // namespace tether
