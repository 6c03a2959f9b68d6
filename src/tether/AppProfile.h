#pragma once
// The application profile, type "APPLICATION": shares named actions and
// resources with the application profiles of paired managers. As the
// answering side it serves a peer's connection, lists, runs actions on the
// main thread, serves values and pushes every new value of a subscribed
// resource; as the requesting side it connects to a peer, learns its items,
// subscribes, reads values, runs the peer's actions and sends it strings and
// streams.
//
// Threads: requests from peers arrive on one connection thread each;
// notifications on the manager's thread; the program calls in on the main
// thread. One lock guards the profile's tables and is never held while a
// request waits for its answer, an action runs or an event handler runs;
// each outgoing connection carries one exchange at a time.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tether/ItemProfile.h"
#include "tether/LocalItems.h"
#include "tether/Profile.h"
#include "tether/RemoteItems.h"

namespace tether {

class TTetheringConnection;

using TAcceptResourceEvent = std::function<void(platform::TObject* Sender, const std::string& AProfileId,
                                                TCustomRemoteItem* AResource, bool& AcceptResource)>;
using TRemoteProfileUpdateEvent = std::function<void(platform::TObject* Sender, const std::string& AProfileId)>;

template <typename TItem>
using TRemoteItems = std::vector<std::shared_ptr<TItem>>;

class TTetheringAppProfile : public TTetheringProfile, public TItemProfile {
 public:
  explicit TTetheringAppProfile(platform::TComponent* AOwner);
  ~TTetheringAppProfile() override;

  // The factory registered for "APPLICATION": a profile owned by the
  // manager's owner, registered with and attached to AOwnerManager.
  static TTetheringProfile* CreateInstance(TTetheringManager* AOwnerManager);
  // The protocol-adapter pairs registered for "APPLICATION".
  static TProtocolAdapterPairs GetAllowedProtocolsAdapters();

  // The shared items. Fill them before peers can connect, or through
  // RegisterAction and CreateResource, which are safe while peers are served.
  TActionCollection& Actions() const { return *FSharedActions; }
  void SetActions(const TActionCollection& Value);
  TResourceCollection& Resources() const { return *FSharedResources; }
  void SetResources(const TResourceCollection& Value);
  bool NotifyProfileUpdates() const override;
  void SetNotifyProfileUpdates(bool Value);

  // Set on the main thread before peers can trigger them. OnResourceUpdated,
  // OnResourceReceived and OnRemoteProfileUpdate run on the main thread while
  // the raising thread waits; OnActionUpdated and OnAcceptResource run on
  // the raising thread.
  TResourceUpdatedEvent OnResourceUpdated;
  TActionUpdatedEvent OnActionUpdated;
  TAcceptResourceEvent OnAcceptResource;
  TResourceUpdatedEvent OnResourceReceived;
  TRemoteProfileUpdateEvent OnRemoteProfileUpdate;

  // --- the answering side ---------------------------------------------------
  std::string GetProfileType() const override;
  void HandleCommand(platform::TObject* Sender, const TTetheringCommand& ACommand,
                     std::vector<TTetheringCommand>& Response) override;
  void HandleStreamReceived(platform::TObject* Sender, const std::string& AProfileId,
                            std::unique_ptr<TStream> AStream, const std::string& ADescription) override;
  void Notify(const std::string& ANotification, const std::string& Data) override;
  void NotifyUpdate(TCustomLocalItem* ALocalItem, const std::string& Data) override;
  void NotifyProfileUpdate() override;
  // Shares AnAction under AName, or under the action's own name when AName is empty.
  void RegisterAction(platform::TContainedAction* AnAction, const std::string& AName = "");
  TLocalResource* CreateResource(const std::string& AName, TRemoteResourceType AResType,
                                 const TResourceValue& AValue);

  // --- the requesting side --------------------------------------------------
  bool Connect(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType = "",
               const std::string& AnAdapterType = "") override;
  void Disconnect(const TTetheringProfileInfo& AProfile) override;
  void DisconnectManagerProfiles(const std::string& AManagerIdentifier) override;
  // What AProfile shares, as learnt by the last refresh; nullopt when
  // nothing is known of it. The proxies stay valid while the caller holds them.
  std::optional<TRemoteItems<TRemoteAction>> GetRemoteProfileActions(const TTetheringProfileInfo& AProfile) const;
  std::optional<TRemoteItems<TRemoteResource>> GetRemoteProfileResources(const TTetheringProfileInfo& AProfile) const;
  // The resource with its value read now; null when the peer gave no value.
  std::shared_ptr<TRemoteResource> GetRemoteResourceValue(const TTetheringProfileInfo& AProfile,
                                                          const std::string& ARemoteResName);
  std::shared_ptr<TRemoteResource> GetRemoteResourceValue(const TRemoteResource* ARemoteRes);
  bool SubscribeToRemoteItem(const TTetheringProfileInfo& AProfile,
                             const std::shared_ptr<TCustomRemoteItem>& ARemoteItem);
  bool SubscribeToRemoteItem(const TTetheringProfileInfo& AProfile, const std::string& ARemoteItemName);
  bool UnSubscribeFromRemoteItem(const TTetheringProfileInfo& AProfile,
                                 const std::shared_ptr<TCustomRemoteItem>& ARemoteItem);
  bool UnSubscribeFromRemoteItem(const TTetheringProfileInfo& AProfile, const std::string& ARemoteItemName);
  bool RunRemoteAction(const TTetheringProfileInfo& AProfile, const std::string& AnActionName) override;
  bool RunRemoteAction(TRemoteAction* AnAction) override;
  void SendString(const TTetheringProfileInfo& AProfile, const std::string& Description,
                  const std::string& AString);
  bool SendStream(const TTetheringProfileInfo& AProfile, const std::string& Description, TStream& AStream);

  // --- what the shared items ask of their profile ----------------------------
  std::string Group() const override;
  std::vector<TTetheringProfileInfo> GetConnectedProfiles() const override;
  std::optional<std::vector<TRemoteItemSummary>> RemoteItemsOf(const TTetheringProfileInfo& AProfile) const override;
  void WatchAction(platform::TContainedAction* AnAction) override;
  void UnwatchAction(platform::TContainedAction* AnAction) override;

 protected:
  virtual void DoResourceReceived(TRemoteResource* AResource);
  virtual void DoAcceptResource(const std::string& AProfileId, TCustomRemoteItem* AResource, bool& AcceptResource);
  virtual void DoRemoteProfileUpdate(const std::string& AProfileId);
  virtual void DoResourceUpdated(TRemoteResource* AResource);
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

 private:
  using TRemoteItemList = TRemoteItems<TCustomRemoteItem>;
  using TConnectionPtr = std::shared_ptr<TTetheringConnection>;

  // The answering side, one per command word.
  void AcceptProfileConnection(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void RunLocalAction(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void SendLocalActions(std::vector<TTetheringCommand>& Response);
  void SendLocalResources(std::vector<TTetheringCommand>& Response);
  void SendLocalResourceValue(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void SubscribeLocalResource(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void UnSubscribeLocalResource(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void ReceiveStream(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response);
  void NotifyResourceUpdate(const std::vector<std::string>& AFields, const std::string& AValueText);
  void NotifyResourceSent(const std::vector<std::string>& AFields);
  std::unique_ptr<TRemoteResource> CreateTempRemoteResource(TRemoteResourceType AResType, const std::string& AHint,
                                                            std::unique_ptr<TStream> AStream,
                                                            const std::string& AString);
  std::string ManagerOfProfile(const std::string& AProfileId) const;
  std::optional<TTetheringProfileInfo> FindRemoteProfile(const std::string& AProfileId) const;
  // Runs AChange under the table lock; item setters that announce a
  // profile update meanwhile are answered once the lock is released.
  void ChangeItems(const std::function<void()>& AChange);

  // The requesting side.
  TConnectionPtr FindConnection(const TTetheringProfileInfo& AProfile) const;
  // The connection to AProfile, made on first use; not connected yet.
  TConnectionPtr GetConnection(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType,
                               const std::string& AnAdapterType);
  TConnectionPtr MakeConnection(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType,
                                const std::string& AnAdapterType);
  // One request and the reading of its answers on AProfile's connection,
  // connecting it first when it is down.
  void Exchange(const TTetheringProfileInfo& AProfile, const std::function<void(TTetheringProtocol&)>& ARequest);
  bool RefreshRemoteActions(const TTetheringProfileInfo& AProfile);
  void RefreshRemoteResources(const TTetheringProfileInfo& AProfile);
  void ReplaceRemoteItems(const TTetheringProfileInfo& AProfile, TTetheringRemoteItemType AItemType,
                          TRemoteItemList AItems);
  void SubscribeMirrors(const TTetheringProfileInfo& AProfile);
  TRemoteResource* FetchRemoteResourceValue(TRemoteResource* R, const TTetheringProfileInfo& AProfile);
  TRemoteResource* UpdateResourceFromJson(TRemoteResource* R, const std::string& Bytes, std::size_t Offset);
  bool RequestRunAction(const TTetheringProfileInfo& AProfile, const std::string& AName);
  std::shared_ptr<TCustomRemoteItem> FindRemoteItem(const TTetheringProfileInfo& AProfile, const std::string& AName,
                                                    std::optional<TTetheringRemoteItemType> AItemType) const;
  // The peer whose item list holds this very proxy, with the proxy itself.
  std::optional<std::pair<TTetheringProfileInfo, std::shared_ptr<TCustomRemoteItem>>> FindProfileOfItem(
      const TCustomRemoteItem* AItem) const;
  TLocalResource* CreateTempLocalResource(const std::string& Description, const std::string& AString);

  // Guards every table below and the membership of the two collections.
  mutable std::mutex FTableLock;
  std::unique_ptr<TActionCollection> FSharedActions;
  std::unique_ptr<TResourceCollection> FSharedResources;
  // Keyed by the whole descriptor; the proxies are shared so that a
  // notification being served keeps its proxy while a refresh replaces it.
  std::vector<std::pair<TTetheringProfileInfo, TRemoteItemList>> FRemoteItems;
  std::map<const TCustomLocalItem*, std::vector<std::string>> FSubscribedProfiles;
  std::vector<std::pair<TTetheringProfileInfo, std::shared_ptr<TCustomRemoteItem>>> FSubscribedRemoteProfiles;
  // (remote profile identifier, its manager identifier), one per accepted connection.
  std::vector<std::pair<std::string, std::string>> FConnectedManagerProfileIds;
  // Shared so that an exchange in progress keeps its connection while
  // another thread drops it from the table.
  std::vector<std::pair<TTetheringProfileInfo, TConnectionPtr>> FConnections;
  std::atomic<bool> FNotifyProfileUpdates{true};

  // Linked UI actions this profile watches for destruction, with the
  // number of links to each; main thread only.
  std::map<platform::TComponent*, int> FWatchedActions;
};

}  // namespace tether
