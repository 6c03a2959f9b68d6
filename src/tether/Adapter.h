#pragma once
// The base of every transport between managers. The manager drives it
// (listen, discover, pair, notify); its communication thread receives the
// other managers' commands and reports what it learns through it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "tether/Manager.h"
#include "tether/Records.h"

namespace tether {

class TTetheringManagerCommunicationThread;
class TTetheringCustomComm;
class TTetheringCustomServerComm;

// A derived destructor calls ReleaseThreads() first, while its own part of
// the object still exists: discovery workers, the timer and the
// communication thread all call into the derived class.
class TTetheringAdapter {
 public:
  TTetheringAdapter();
  virtual ~TTetheringAdapter();
  TTetheringAdapter(const TTetheringAdapter&) = delete;
  TTetheringAdapter& operator=(const TTetheringAdapter&) = delete;

  TTetheringManager* Manager() const { return FManager; }
  // Set by the manager when it takes the adapter over.
  void SetManager(TTetheringManager* AManager) { FManager = AManager; }
  std::string AdapterType() const { return GetAdapterType(); }
  std::string AdapterConnectionString() const;
  bool Listening() const;

  // --- what the manager calls ----------------------------------------------
  void StartListening();
  void StopListening();
  void StartManagersDiscovery(const std::string& Target);
  virtual void StartManagersDiscovery(std::uint32_t Timeout, const std::string& Target);
  void StartManagersAutoConnect(const std::string& Target);
  virtual void StartManagersAutoConnect(std::uint32_t Timeout, const std::string& Target);
  void CancelManagersDiscovery();
  virtual void StartProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout);
  void CancelProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager);
  virtual void PairManager(const TTetheringManagerInfo& ARemoteManager);
  virtual void UnPairManager(const TTetheringManagerInfo& ARemoteManager);
  virtual void SendNotification(const TTetheringManagerInfo& AManager, const std::string& AProfileId,
                                const std::string& ANotification, const std::string& Data);
  virtual void NotifyShutdown() {}
  virtual std::uint32_t GetDefaultTimeout() const = 0;
  virtual std::string GetAdapterType() const = 0;
  // Channels for profile protocols, and where a protocol server may listen.
  virtual std::unique_ptr<TTetheringCustomComm> GetClientPeer(const std::string& ProtocolId) = 0;
  virtual std::unique_ptr<TTetheringCustomServerComm> GetServerPeer(const std::string& ProtocolId) = 0;
  virtual int MaxConnections() const = 0;
  virtual std::string GetTargetConnection(int Port, int Offset) const = 0;
  static void RegisterLog(TTetheringDoLog DoLog);

  // Results of the discoveries, as snapshots.
  TTetheringManagerInfoList RemoteManagers() const;
  TTetheringProfileInfoList RemoteProfiles() const;

  // --- what the communication thread calls -----------------------------------
  void AddRemoteManager(const std::string& Identifier, const std::string& Name,
                        const std::string& Text, const std::string& Connection);
  void AddRemoteProfile(const TTetheringProfileInfo& AProfileInfo);
  void SetAdapterConnectionString(const std::string& AConnection);
  // The profile list body of the own manager: one descriptor per visible
  // registered profile, each followed by a line feed.
  std::string GetLocalProfiles() const;

  virtual void EndManagersDiscovery();
  virtual void EndAutoConnectDiscovery();
  virtual void EndProfilesDiscovery();
  virtual std::string RequestManagerPassword(const std::string& AManagerIdentifier);
  virtual void PairedToRemote(const std::string& Identifier, const std::string& Name,
                              const std::string& Text, const std::string& Connection);
  virtual void PairedFromLocal(const std::string& Identifier, const std::string& Name,
                               const std::string& Text, const std::string& Connection);
  virtual void AuthErrorFromLocal(const std::string& AManagerIdentifier);
  virtual void AuthErrorFromRemote(const std::string& AManagerIdentifier);
  virtual void ProfileNotification(const std::string& AProfileId, const std::string& ANotification,
                                   const std::string& Data);
  virtual void NewManagerAnnounced(const TTetheringManagerInfo& AManagerInfo);
  virtual void RemoteUnPair(const TTetheringManagerInfo& AManagerInfo);
  virtual void RemoteShutdown(const std::string& AManagerIdentifier);

 protected:
  // Sends the discovery requests of the transport; runs on a discovery worker.
  virtual void DoDiscoverManagers(std::uint32_t Timeout, const std::string& Target) = 0;
  // Makes the transport's communication thread, not started. The thread
  // signals AEvent once its transport is open or has failed to open; the
  // event lives as long as the adapter.
  virtual std::shared_ptr<TTetheringManagerCommunicationThread> CreateCommunicationThread(
      platform::ManualResetEvent& AEvent) = 0;
  // What the transport does once its communication thread is ready.
  virtual void DoStartListening() = 0;
  // Stops and releases the communication thread (its Shutdown).
  virtual void DoStopListening();

  std::shared_ptr<TTetheringManagerCommunicationThread> CommThread() const;
  // Waits up to Milliseconds; true when the adapter is being destroyed, so
  // that discovery workers never hold up its destruction.
  bool WaitForShutdown(std::uint32_t Milliseconds);
  // Ends the discovery workers, the discovery timer and the communication
  // thread. The base destructor calls it too; calling it again does nothing.
  void ReleaseThreads();

 private:
  void StartDiscovery(std::uint32_t Timeout, const std::string& Target, bool AutoConnect);
  TThreadTimerPtr NewTimer(std::uint32_t Timeout, TThreadTimer::TTimerEvent OnTimer) const;

  mutable std::mutex FLock;  // guards the lists, the connection text, the timer, the thread and the workers
  TThreadTimerPtr FTimerManager;
  TTetheringManagerInfoList FRemoteManagers;
  TTetheringProfileInfoList FRemoteProfiles;
  TTetheringManager* FManager = nullptr;
  std::string FAdapterConnectionString = std::string(EMPTYTOKEN);
  std::shared_ptr<TTetheringManagerCommunicationThread> FCommThread;
  platform::ManualResetEvent FReady;
  platform::ManualResetEvent FShutdown;
  std::vector<platform::Worker> FDiscoveryWorkers;
};

}  // namespace tether
