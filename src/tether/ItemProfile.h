#pragma once
// What shared items need of the application profile that holds them. An
// item never talks to the network: it tells its profile, which carries the
// change to the peers that want it.

#include <optional>
#include <string>
#include <vector>

#include "tether/Records.h"
#include "tether/ResourceValue.h"

namespace platform {
class TContainedAction;
}

namespace tether {

class TCustomLocalItem;
class TRemoteAction;

// One remote item as the profile knows it, copied out of its tables.
struct TRemoteItemSummary {
  TTetheringRemoteItemType ItemType = TTetheringRemoteItemType::Action;
  TTetheringRemoteKind Kind = TTetheringRemoteKind::Shared;
  std::string Name;
};

class TItemProfile {
 public:
  virtual ~TItemProfile() = default;

  // Sends the item's update, with Data, to the peers subscribed to it.
  virtual void NotifyUpdate(TCustomLocalItem* ALocalItem, const std::string& Data) = 0;
  // Tells the connected peers that the profile's item lists changed.
  virtual void NotifyProfileUpdate() = 0;
  // While false, item changes never call NotifyProfileUpdate.
  virtual bool NotifyProfileUpdates() const = 0;
  // Runs a peer's action by name; false when the peer refused it.
  virtual bool RunRemoteAction(const TTetheringProfileInfo& AProfile, const std::string& AnActionName) = 0;
  // Runs the peer action behind a proxy.
  virtual bool RunRemoteAction(TRemoteAction* AnAction) = 0;
  virtual std::string Group() const = 0;
  virtual std::vector<TTetheringProfileInfo> GetConnectedProfiles() const = 0;
  // A copy of what the profile holds for that peer; nullopt when it holds no list for it.
  virtual std::optional<std::vector<TRemoteItemSummary>> RemoteItemsOf(const TTetheringProfileInfo& AProfile) const = 0;
  // An item linked to a UI action asks its profile to watch that action:
  // when the action is destroyed, the profile unlinks every item from it.
  // Calls come in pairs per link, and one action may be linked to several
  // items, so a profile counts them and stops watching at the last Unwatch.
  // The profile keeps watching until its item collections are gone.
  virtual void WatchAction(platform::TContainedAction* AnAction) = 0;
  virtual void UnwatchAction(platform::TContainedAction* AnAction) = 0;
};

}  // namespace tether
