/*
 * Holds the shared side of a tethering adapter: the communication thread that listens, the
 * discovery timer, the discovery worker threads and the lists of remote managers and profiles
 * found, all guarded by FLock. Listening creates and starts the communication thread, waits until
 * it is ready or has ended, and then calls DoStartListening. A discovery clears the manager list,
 * arms a timer and starts a worker running DoDiscoverManagers; when the timer fires, the list
 * found so far goes to the manager. What the communication thread reports is passed on to
 * FManager, and each such call does nothing while there is no manager; the manager is called with
 * copies and without the lock held.
 */
#include "tether/Adapter.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "tether/CommThread.h"
#include "tether/Profile.h"

namespace tether {

TTetheringAdapter::TTetheringAdapter() = default;

TTetheringAdapter::~TTetheringAdapter() { ReleaseThreads(); }

void TTetheringAdapter::ReleaseThreads() {
  // Setting the shutdown event first ends any wait in WaitForShutdown before the workers are
  // joined.
  FShutdown.set();
  TThreadTimerPtr timer;
  std::vector<platform::Worker> workers;
  std::shared_ptr<TTetheringManagerCommunicationThread> thread;
  {
    std::lock_guard lock(FLock);
    // Everything is taken out under the lock and left empty, so Listening reports false; the joins
    // and the shutdown then run without FLock, which the timer handlers and the list methods take
    // themselves.
    timer = std::move(FTimerManager);
    workers = std::move(FDiscoveryWorkers);
    FDiscoveryWorkers.clear();
    thread = std::move(FCommThread);
  }
  // A pending discovery must not fire on an adapter that is going away.
  timer.reset();
  for (auto& worker : workers) worker.join();
  if (thread) thread->Shutdown();
}

std::string TTetheringAdapter::AdapterConnectionString() const {
  std::lock_guard lock(FLock);
  return FAdapterConnectionString;
}

bool TTetheringAdapter::Listening() const {
  std::lock_guard lock(FLock);
  return FCommThread != nullptr;
}

std::shared_ptr<TTetheringManagerCommunicationThread> TTetheringAdapter::CommThread() const {
  std::lock_guard lock(FLock);
  return FCommThread;
}

bool TTetheringAdapter::WaitForShutdown(std::uint32_t Milliseconds) {
  return FShutdown.wait_for(std::chrono::milliseconds(Milliseconds));
}

void TTetheringAdapter::RegisterLog(TTetheringDoLog DoLog) { TTetheringLog::RegisterLog(std::move(DoLog)); }

// --- listening ------------------------------------------------------------------

void TTetheringAdapter::StartListening() {
  if (Listening()) return;
  // Cleared before the thread exists, so a signal left from an earlier listening cannot end the
  // wait below at once.
  FReady.reset();
  auto thread = CreateCommunicationThread(FReady);
  // The thread reports the end of a profile discovery here, which hands the profiles found to the
  // manager.
  thread->SetNotifyEndProfileDiscovery([this] { EndProfilesDiscovery(); });
  {
    std::lock_guard lock(FLock);
    // Stored before start, so Listening and CommThread already return the thread while it opens
    // its transport.
    FCommThread = thread;
  }
  thread->start();
  // The thread signals once its transport is open, or has failed to open; a
  // thread that ended without signalling must not hold the caller forever.
  platform::wait_until([&] { return FReady.is_set() || thread->finished(); });
  // Called after the wait whether the thread signalled ready or ended.
  DoStartListening();
}

void TTetheringAdapter::StopListening() { DoStopListening(); }

void TTetheringAdapter::DoStopListening() {
  std::shared_ptr<TTetheringManagerCommunicationThread> thread;
  {
    std::lock_guard lock(FLock);
    // Moving the thread out under the lock makes Listening false at once; Shutdown then runs
    // outside the lock, and a second call finds nothing to stop.
    thread = std::move(FCommThread);
  }
  if (thread) thread->Shutdown();
}

// --- discovery --------------------------------------------------------------------

void TTetheringAdapter::StartManagersDiscovery(const std::string& Target) {
  StartManagersDiscovery(GetDefaultTimeout(), Target);
}

void TTetheringAdapter::StartManagersDiscovery(std::uint32_t Timeout, const std::string& Target) {
  StartDiscovery(Timeout, Target, false);
}

void TTetheringAdapter::StartManagersAutoConnect(const std::string& Target) {
  StartManagersAutoConnect(GetDefaultTimeout(), Target);
}

void TTetheringAdapter::StartManagersAutoConnect(std::uint32_t Timeout, const std::string& Target) {
  StartDiscovery(Timeout, Target, true);
}

TThreadTimerPtr TTetheringAdapter::NewTimer(std::uint32_t Timeout, TThreadTimer::TTimerEvent OnTimer) const {
  // With a manager the timer comes from it; an adapter without one makes its own timer thread.
  if (FManager) return FManager->CreateTimer(Timeout, std::move(OnTimer));
  return platform::make_thread<TThreadTimer>(Timeout, std::move(OnTimer));
}

void TTetheringAdapter::StartDiscovery(std::uint32_t Timeout, const std::string& Target, bool AutoConnect) {
  TThreadTimerPtr previous;
  {
    std::lock_guard lock(FLock);
    // Each discovery starts with an empty manager list, so the end report holds only what this
    // round found.
    FRemoteManagers.clear();
    previous = std::move(FTimerManager);
  }
  // The replaced discovery ends unreported, before the new one can be touched by it.
  previous.reset();

  // The handler captures the mode, so the same kind of timer ends either a plain discovery or an
  // auto-connect discovery.
  auto timer = NewTimer(Timeout, [this, AutoConnect] {
    if (AutoConnect)
      EndAutoConnectDiscovery();
    else
      EndManagersDiscovery();
  });
  std::vector<platform::Worker> finished;
  {
    std::lock_guard lock(FLock);
    FTimerManager = std::move(timer);
    // Started while FLock is held, so a handler that fires at once waits on the lock until the new
    // timer is stored, and then cancels that one.
    FTimerManager->start();
    // Workers of earlier discoveries that have finished are moved out to be joined and running
    // ones stay: [running, done, running] keeps two and joins one, then the new worker is
    // appended.
    auto done = std::partition(FDiscoveryWorkers.begin(), FDiscoveryWorkers.end(),
                               [](const platform::Worker& worker) { return !worker.finished(); });
    std::move(done, FDiscoveryWorkers.end(), std::back_inserter(finished));
    FDiscoveryWorkers.erase(done, FDiscoveryWorkers.end());
    FDiscoveryWorkers.emplace_back([this, Timeout, Target] { DoDiscoverManagers(Timeout, Target); });
  }
  // Joined after the lock is released; a finished worker returns from join at once.
  for (auto& worker : finished) worker.join();
}

void TTetheringAdapter::CancelManagersDiscovery() {
  TThreadTimerPtr timer;
  {
    std::lock_guard lock(FLock);
    // The timer is moved out and dropped when this local goes out of scope, after the lock is
    // released; no end handler is called, so the discovery ends unreported.
    timer = std::move(FTimerManager);
  }
}

void TTetheringAdapter::EndManagersDiscovery() {
  TTetheringManagerInfoList found;
  {
    std::lock_guard lock(FLock);
    // Cancelling only clears the timer's handler and wakes it; it calls nothing.
    if (FTimerManager) FTimerManager->Cancel();
    found = FRemoteManagers;
  }
  // The manager gets a copy made under the lock and is called without it, so its handlers may call
  // RemoteManagers, which takes FLock again.
  if (FManager) FManager->DoEndManagersDiscovery(found);
}

void TTetheringAdapter::EndAutoConnectDiscovery() {
  TTetheringManagerInfoList found;
  {
    std::lock_guard lock(FLock);
    if (FTimerManager) FTimerManager->Cancel();
    found = FRemoteManagers;
  }
  // The pointer is to a local copy and is valid only for the length of this call.
  if (FManager) FManager->DoEndAutoConnectDiscover(&found);
}

void TTetheringAdapter::EndProfilesDiscovery() {
  const TTetheringProfileInfoList found = RemoteProfiles();
  // Takes a copy through RemoteProfiles, so the manager is called without FLock held.
  if (FManager) FManager->DoEndProfilesDiscovery(&found);
}

TTetheringManagerInfoList TTetheringAdapter::RemoteManagers() const {
  std::lock_guard lock(FLock);
  return FRemoteManagers;
}

TTetheringProfileInfoList TTetheringAdapter::RemoteProfiles() const {
  std::lock_guard lock(FLock);
  return FRemoteProfiles;
}

void TTetheringAdapter::AddRemoteManager(const std::string& Identifier, const std::string& Name,
                                         const std::string& Text, const std::string& Connection) {
  std::lock_guard lock(FLock);
  // A manager already listed by identifier is ignored, so repeated replies add one entry; each
  // entry names this adapter as its own.
  if (TTetheringManager::ContainsManager(FRemoteManagers, Identifier)) return;
  FRemoteManagers.push_back({Identifier, Name, Text, Connection, this});
}

void TTetheringAdapter::AddRemoteProfile(const TTetheringProfileInfo& AProfileInfo) {
  std::lock_guard lock(FLock);
  // A profile counts as known only when both its manager and its profile identifiers match; the
  // same profile identifier under another manager is added.
  const bool known = std::any_of(FRemoteProfiles.begin(), FRemoteProfiles.end(), [&](const auto& have) {
    return have.ManagerIdentifier == AProfileInfo.ManagerIdentifier &&
           have.ProfileIdentifier == AProfileInfo.ProfileIdentifier;
  });
  if (!known) FRemoteProfiles.push_back(AProfileInfo);
}

void TTetheringAdapter::SetAdapterConnectionString(const std::string& AConnection) {
  // An empty value or EMPTYTOKEN leaves the earlier connection string in place.
  if (AConnection.empty() || AConnection == EMPTYTOKEN) return;
  std::lock_guard lock(FLock);
  FAdapterConnectionString = AConnection;
}

std::string TTetheringAdapter::GetLocalProfiles() const {
  std::string body;
  if (!FManager) return body;
  // Writes one line per visible registered profile, each ended by a newline; the result is empty
  // without a manager or without visible profiles.
  for (TTetheringProfile* profile : FManager->RegisteredProfiles()) {
    if (!profile->Visible()) continue;
    body += ProfileInfoToString(profile->GetProfileInfo());
    body += '\n';
  }
  return body;
}

// --- what the communication thread reports ------------------------------------------

std::string TTetheringAdapter::RequestManagerPassword(const std::string& AManagerIdentifier) {
  std::string password;
  // The password stays empty unless the manager fills it through its out parameter.
  if (FManager) FManager->DoRequestManagerPassword(AManagerIdentifier, password);
  return password;
}

void TTetheringAdapter::PairedToRemote(const std::string& Identifier, const std::string& Name,
                                       const std::string& Text, const std::string& Connection) {
  // The info is built with this adapter as its owner before it is handed on.
  if (FManager) FManager->DoPairedToRemote({Identifier, Name, Text, Connection, this});
}

void TTetheringAdapter::PairedFromLocal(const std::string& Identifier, const std::string& Name,
                                        const std::string& Text, const std::string& Connection) {
  if (FManager) FManager->DoPairedFromLocal({Identifier, Name, Text, Connection, this});
}

void TTetheringAdapter::AuthErrorFromLocal(const std::string& AManagerIdentifier) {
  if (FManager) FManager->DoAuthErrorFromLocal(AManagerIdentifier);
}

void TTetheringAdapter::AuthErrorFromRemote(const std::string& AManagerIdentifier) {
  if (FManager) FManager->DoAuthErrorFromRemote(AManagerIdentifier);
}

void TTetheringAdapter::ProfileNotification(const std::string& AProfileId, const std::string& ANotification,
                                            const std::string& Data) {
  if (FManager) FManager->NotifyProfile(AProfileId, ANotification, Data);
}

void TTetheringAdapter::NewManagerAnnounced(const TTetheringManagerInfo& AManagerInfo) {
  if (FManager) FManager->DoNewManager(AManagerInfo);
}

void TTetheringAdapter::RemoteUnPair(const TTetheringManagerInfo& AManagerInfo) {
  if (FManager) FManager->DoUnPairManager(AManagerInfo);
}

void TTetheringAdapter::RemoteShutdown(const std::string& AManagerIdentifier) {
  if (FManager) FManager->DoRemoteManagerShutdown(AManagerIdentifier);
}

// --- the relayed form, for transports that send through their communication thread ---

void TTetheringAdapter::StartProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout) {
  auto thread = CommThread();
  if (!thread) return;
  {
    std::lock_guard lock(FLock);
    // Does nothing while not listening; the profile list is cleared before the timer and the
    // request start, so the end report covers this request only.
    FRemoteProfiles.clear();
  }
  thread->StartProfilesTimer(ARemoteManager.ConnectionString, Timeout);
  thread->SendCommand(ARemoteManager.ConnectionString, thread->CommandStr("TetheringDiscoverProfiles", {}));
}

void TTetheringAdapter::CancelProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager) {
  if (auto thread = CommThread()) thread->CancelProfilesTimer(ARemoteManager.ConnectionString);
}

void TTetheringAdapter::PairManager(const TTetheringManagerInfo& ARemoteManager) {
  auto thread = CommThread();
  if (!thread || !FManager) return;
  // Needs a listening thread and a manager, whose identifier, name and text go into the request;
  // the connection is set to wait for the pair response before the request is sent.
  thread->SetPairingState(ARemoteManager.ConnectionString, TPairingState::WaitingPairResponse);
  thread->SendCommand(ARemoteManager.ConnectionString,
                      thread->CommandStr("TetheringRequestPair",
                                         {FManager->Identifier(), FManager->ManagerName(), FManager->Text()}));
}

void TTetheringAdapter::UnPairManager(const TTetheringManagerInfo& ARemoteManager) {
  auto thread = CommThread();
  if (!thread || !FManager) return;
  // Unpairing sends the same identity as pairing but sets no pairing state.
  thread->SendCommand(ARemoteManager.ConnectionString,
                      thread->CommandStr("TetheringRequestUnPair",
                                         {FManager->Identifier(), FManager->ManagerName(), FManager->Text()}));
}

void TTetheringAdapter::SendNotification(const TTetheringManagerInfo& AManager, const std::string& AProfileId,
                                         const std::string& ANotification, const std::string& Data) {
  auto thread = CommThread();
  if (!thread) return;
  // Sent through the communication thread to the manager's connection string; without a thread the
  // notification is dropped.
  thread->SendCommand(AManager.ConnectionString,
                      thread->CommandStr("TetheringNotification", {AProfileId, ANotification, Data}));
}

}  // namespace tether
