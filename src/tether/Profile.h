#pragma once
// The base of profiles: a named endpoint registered with one manager,
// through which the program exchanges application data with the profiles of
// paired managers. It holds one protocol per protocol-adapter pair for which
// the manager has an adapter, starts and stops them with the manager, and
// announces each disconnection.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Component.h"
#include "tether/Protocol.h"
#include "tether/Records.h"
#include "tether/Registries.h"

namespace tether {

class TTetheringManager;
class TTetheringAdapter;
class TStream;

using TTetheringDisconnectEvent =
    std::function<void(platform::TObject* Sender, const TTetheringProfileInfo& AProfileInfo)>;
using TProtocolAdapterPairs = std::vector<TProtocolAdapterPair>;

// A derived destructor calls Detach() first: the protocols' connection
// threads and the manager's threads call the derived class's handlers.
class TTetheringProfile : public platform::TComponent {
 public:
  explicit TTetheringProfile(platform::TComponent* AOwner, TProtocolAdapterPairs AllowedProtocolsAdapters);
  ~TTetheringProfile() override;

  std::string ProfileType() const { return GetProfileType(); }
  const std::string& Identifier() const { return FIdentifier; }
  TTetheringManager* Manager() const { return FManager.load(); }
  void SetManager(TTetheringManager* Value);
  TProtocolAdapterPairs ImplementedProtocolAdapters() const;
  void SetImplementedProtocolAdapters(const TProtocolAdapterPairs& Value);
  std::string Text() const;
  void SetText(const std::string& Value);
  bool Visible() const;
  void SetVisible(bool Value);
  std::string Group() const;
  void SetGroup(const std::string& Value);
  bool Enabled() const;
  void SetEnabled(bool Value);
  // Snapshots, safe from any thread.
  std::vector<TTetheringProtocol*> Protocols() const;
  TTetheringProfileInfoList GetConnectedProfiles() const;
  // How this profile is described to other managers: its identity and one
  // allowed connection per protocol, reachable through the protocol's
  // adapter at that adapter's own connection text.
  TTetheringProfileInfo GetProfileInfo() const;

  TTetheringDisconnectEvent OnDisconnect;

  virtual std::string GetProfileType() const = 0;
  virtual void NotifyDisconnect(const TTetheringProfileInfo& AProfileInfo);
  virtual void HandleCommand(platform::TObject* Sender, const TTetheringCommand& ACommand,
                             std::vector<TTetheringCommand>& Response) = 0;
  virtual void HandleStreamReceived(platform::TObject* Sender, const std::string& AProfileId,
                                    std::unique_ptr<TStream> AStream, const std::string& ADescription) = 0;
  virtual void AddConnectedProfile(const TTetheringProfileInfo& AProfileInfo);
  virtual void DisconnectManagerProfiles(const std::string& AManagerIdentifier) = 0;
  virtual bool ImplementsProtocolAdapter(const std::string& AProtocolType, const std::string& AnAdapterType) const;
  virtual TTetheringAdapter* FindAdapter(const std::string& AnAdapterType) const;
  // Both types empty: the first allowed connection of the remote profile that this profile implements.
  virtual bool Connect(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType = "",
                       const std::string& AnAdapterType = "") = 0;
  virtual void Disconnect(const TTetheringProfileInfo& AProfile);
  virtual void Notify(const std::string& ANotification, const std::string& Data) = 0;

  bool IsManagerPaired(const std::string& AManagerIdentifier) const;
  void FreeProtocols();
  void CreateProtocols();
  void StartProtocols();
  void StopProtocols();
  // Called by the manager while it is destroyed: the protocols run on its
  // adapters, which go with it, so they are freed; then unregister and
  // forget the manager.
  void ManagerRemoved();

 protected:
  void SetNameImpl(const std::string& NewName) override;
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
  bool IsConnectedProfile(const TTetheringProfileInfo& AProfile) const;
  // Frees the protocols, unregisters from the manager and forgets it.
  void Detach();

  // Serialises the profile's tables; never held while a request waits for
  // its answer, while an action runs or while an event handler runs.
  mutable std::mutex FLock;

 private:
  std::vector<std::shared_ptr<TTetheringProtocol>> ProtocolSnapshot() const;

  // Shared so that a thread that describes the profile keeps the protocols
  // it reads alive while the main thread rebuilds the list.
  std::vector<std::shared_ptr<TTetheringProtocol>> FProtocols;
  const std::string FIdentifier;
  TProtocolAdapterPairs FImplementedProtocolAdapters;
  std::atomic<TTetheringManager*> FManager{nullptr};
  bool FVisible = true;
  std::string FText;
  std::string FGroup;
  bool FEnabled = true;
  TTetheringProfileInfoList FConnectedProfiles;
};

}  // namespace tether
