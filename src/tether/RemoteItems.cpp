/*
 * Implements the proxies of a peer's items. An action proxy hands its run to the profile that
 * holds it. A resource proxy keeps its type, value and owned stream under one lock, and renders
 * them as JSON text, or as bytes built from that text.
 */
#include "tether/RemoteItems.h"

#include <nlohmann/json.hpp>

#include "tether/Exceptions.h"
#include "tether/ItemProfile.h"
#include "tether/Json.h"
#include "tether/Stream.h"

namespace tether {

bool TRemoteAction::Execute() {
  TItemProfile* profile = Profile();
  if (!profile) throw ETetheringException(FormatMessage("Can't find profile for action %s", Name()));
  return profile->RunRemoteAction(this);
}

// A peer's resource pushes every change unless told otherwise.
TRemoteResource::TRemoteResource() : TCustomRemoteItem(TTetheringRemoteItemType::Resource) { FNotifyUpdates = true; }

TRemoteResource::~TRemoteResource() = default;

TRemoteResourceType TRemoteResource::ResType() const {
  std::lock_guard lock(FLock);
  return FResType;
}

void TRemoteResource::SetResType(TRemoteResourceType Value) {
  std::lock_guard lock(FLock);
  FResType = Value;
}

TResourceValue TRemoteResource::Value() const {
  std::lock_guard lock(FLock);
  return FValue;
}

void TRemoteResource::SetValue(const TResourceValue& AValue) {
  {
    std::lock_guard lock(FLock);
    FValue = AValue;
  }
  if (NotifyUpdates()) Broadcast();
}

void TRemoteResource::SetStream(std::unique_ptr<TStream> AStream) {
  std::lock_guard lock(FLock);
  // The raw pointer is taken before the move, which leaves AStream empty; assigning FOwnedStream
  // frees the stream it held before.
  FValue.FStream = AStream.get();
  FOwnedStream = std::move(AStream);
}

std::vector<std::uint8_t> TRemoteResource::ToBytes() const {
  const std::string text = ToJsonString();
  return {text.begin(), text.end()};
}

std::string TRemoteResource::ToJsonString() const {
  std::lock_guard lock(FLock);
  return ResourceToJson(FResType, FValue);
}

void TRemoteResource::UpdateValue(int ADataType, const nlohmann::json& AJSONValue) {
  std::lock_guard lock(FLock);
  UpdateValueFromJson(FValue, ADataType, AJSONValue);
}

}  // namespace tether
