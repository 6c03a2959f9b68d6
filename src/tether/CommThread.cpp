/*
 * Implements the transport-independent part of the listening adapter thread: a map from connection
 * string to TNetworkInfo, guarded by FLock, that holds the pairing state, challenge, manager
 * identifier and profiles timer of each connection. The pairing code reads and writes that map
 * through getters and setters, and some of them create a record on first access. Outgoing commands
 * are built as pipe-joined text and passed to the transport's DoSendCommand only while the manager
 * is enabled. Received profile lists become remote profiles of the adapter. Shutdown and the
 * destructor drop every timer.
 */
#include "tether/CommThread.h"

#include <utility>

#include "platform/Dispatcher.h"
#include "tether/Adapter.h"
#include "tether/Split.h"

namespace tether {

namespace {
// Every challenge and key seed of the pairing exchange has this length.
constexpr std::size_t ChallengeLength = 10;
}  // namespace

const char* PairingStateName(TPairingState AState) {
  switch (AState) {
    case TPairingState::Waiting:
      return "Waiting";
    case TPairingState::WaitingPairResponse:
      return "WaitingPairResponse";
    case TPairingState::Paired:
      return "Paired";
    case TPairingState::WaitingPassword:
      return "WaitingPassword";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer; it is
  // logged as Waiting.
  return "Waiting";
}

TTetheringManagerCommunicationThread::TTetheringManagerCommunicationThread(TTetheringAdapter* AnAdapter,
                                                                           platform::ManualResetEvent* AEvent)
    : FAdapter(AnAdapter), FEventAdapterSync(AEvent) {}

TTetheringManagerCommunicationThread::~TTetheringManagerCommunicationThread() {
  stop();
  ReleaseProfilesTimers();
}

void TTetheringManagerCommunicationThread::SetNotifyEndProfileDiscovery(std::function<void()> ANotify) {
  std::lock_guard lock(FLock);
  FNotifyEndProfileDiscovery = std::move(ANotify);
}

void TTetheringManagerCommunicationThread::Shutdown() {
  terminate();
  // No timer of a stopped thread may report an end of profiles discovery.
  ReleaseProfilesTimers();
  if (!started()) return;
  if (platform::joining_would_deadlock(id())) {
    // The caller runs inside a hand-off that this thread waits for (or is the
    // thread itself): it ends once the caller has returned, and the main
    // thread collects it then, keeping the object alive until that moment.
    if (auto self = weak_from_this().lock()) {
      platform::queue([self] { self->wait_for(); });
      return;
    }
  }
  // Also reached when the object is not owned by a shared_ptr and weak_from_this is empty; the
  // caller then blocks until execute() returns.
  wait_for();
}

void TTetheringManagerCommunicationThread::ReleaseProfilesTimers() {
  // Timers are moved out under FLock and destroyed when this vector goes out of scope, after the
  // lock is released; each record stays, with an empty timer.
  std::vector<TThreadTimerPtr> timers;
  {
    std::lock_guard lock(FLock);
    for (auto& [connection, info] : FNetworkInfo)
      if (info.EndProfilesTimer) timers.push_back(std::move(info.EndProfilesTimer));
  }
}

// --- the per-connection records ---------------------------------------------------------

TPairingState TTetheringManagerCommunicationThread::GetPairingState(const std::string& AConnection) const {
  std::lock_guard lock(FLock);
  auto it = FNetworkInfo.find(AConnection);
  // An unknown connection reads as Waiting without creating a record, unlike the setters, which
  // create one through operator[].
  return it == FNetworkInfo.end() ? TPairingState::Waiting : it->second.State;
}

void TTetheringManagerCommunicationThread::SetPairingState(const std::string& AConnection, TPairingState AState) {
  std::lock_guard lock(FLock);
  FNetworkInfo[AConnection].State = AState;
}

void TTetheringManagerCommunicationThread::SetManagerId(const std::string& AConnection,
                                                        const std::string& AIdentifier) {
  std::lock_guard lock(FLock);
  FNetworkInfo[AConnection].ManagerId = AIdentifier;
}

std::string TTetheringManagerCommunicationThread::GetManagerId(const std::string& AConnection) {
  std::lock_guard lock(FLock);
  // operator[] inserts an empty record for an unknown connection, so this returns an empty
  // identifier and HasNetworkInfo is true afterwards.
  return FNetworkInfo[AConnection].ManagerId;
}

std::optional<std::string> TTetheringManagerCommunicationThread::FindNetworkInfo(
    const std::string& AIdentifier) const {
  std::lock_guard lock(FLock);
  // std::map iterates in key order, so the connection that sorts first wins; an empty identifier
  // matches any record whose manager is not yet set.
  for (const auto& [connection, info] : FNetworkInfo)
    if (info.ManagerId == AIdentifier) return connection;
  return std::nullopt;
}

std::string TTetheringManagerCommunicationThread::NewRandomString(const std::string& AConnection) {
  // The token is made before the lock is taken; each call replaces the connection's previous
  // challenge, so GetRandomString returns only the latest.
  std::string challenge = TTetheringManager::RandomToken(ChallengeLength);
  std::lock_guard lock(FLock);
  FNetworkInfo[AConnection].RandomString = challenge;
  return challenge;
}

std::string TTetheringManagerCommunicationThread::GetRandomString(const std::string& AConnection) {
  std::lock_guard lock(FLock);
  return FNetworkInfo[AConnection].RandomString;
}

std::string TTetheringManagerCommunicationThread::GetConnectionToken(const std::string&) const {
  // The same token for every connection; the argument is ignored.
  return std::string(EMPTYTOKEN);
}

bool TTetheringManagerCommunicationThread::HasNetworkInfo(const std::string& AConnection) const {
  std::lock_guard lock(FLock);
  return FNetworkInfo.contains(AConnection);
}

void TTetheringManagerCommunicationThread::ProcessCommand(const std::string&, const std::string&,
                                                          std::string& AResponse) {
  AResponse.clear();
}

// --- sending ---------------------------------------------------------------------------

std::string TTetheringManagerCommunicationThread::CommandStr(const std::string& ACommand,
                                                             const std::vector<std::string>& Params) const {
  // Example: command "X", connection string "A" and parameters "p", "q" give "X|A|p|q"; with no
  // parameters the result is "X|A".
  std::string command = ACommand + "|" + FAdapter->AdapterConnectionString();
  for (const std::string& param : Params) command += "|" + param;
  return command;
}

void TTetheringManagerCommunicationThread::SendCommand(const std::string& AConnection, const std::string& AData) {
  // A disabled manager says nothing on the network.
  TTetheringManager* manager = FAdapter->Manager();
  // A missing manager counts as disabled, and the data is dropped without error.
  if (manager && manager->Enabled()) DoSendCommand(AConnection, AData);
}

std::vector<std::string> TTetheringManagerCommunicationThread::SplitCommand(const std::string& AText) {
  return SplitText(AText, "|\n");
}

// --- profile lists -----------------------------------------------------------------------

void TTetheringManagerCommunicationThread::StartProfilesTimer(const std::string& AConnection,
                                                              std::uint32_t Timeout) {
  TTetheringManager* manager = FAdapter->Manager();
  // A connection without a record gets no timer; the callback captures the adapter pointer, not
  // this thread.
  if (!manager || !HasNetworkInfo(AConnection)) return;
  TTetheringAdapter* adapter = FAdapter;
  TThreadTimerPtr timer = manager->CreateTimer(Timeout, [adapter] { adapter->EndProfilesDiscovery(); });
  TThreadTimerPtr previous;
  {
    std::lock_guard lock(FLock);
    auto it = FNetworkInfo.find(AConnection);
    // The record is looked up again under the lock, because HasNetworkInfo released it before the
    // timer was created.
    if (it == FNetworkInfo.end()) return;
    // A second call replaces the connection's timer; the old one is destroyed on return, outside
    // the lock.
    previous = std::move(it->second.EndProfilesTimer);
    it->second.EndProfilesTimer = std::move(timer);
    it->second.EndProfilesTimer->start();
  }
}

void TTetheringManagerCommunicationThread::CancelProfilesTimer(const std::string& AConnection) {
  TThreadTimerPtr previous;
  {
    std::lock_guard lock(FLock);
    auto it = FNetworkInfo.find(AConnection);
    if (it == FNetworkInfo.end()) return;
    // The timer leaves the record under the lock and is destroyed on return, outside it.
    previous = std::move(it->second.EndProfilesTimer);
  }
}

void TTetheringManagerCommunicationThread::ProcessProfiles(const std::string&, const std::string& ABody) {
  std::function<void()> notify;
  {
    std::lock_guard lock(FLock);
    // The callback is copied under the lock and called outside it, so it may call methods that
    // take FLock.
    notify = FNotifyEndProfileDiscovery;
  }
  // Without a callback the whole list is ignored and no remote profile is added.
  if (!notify) return;
  for (const std::string& descriptor : SplitText(ABody, "\n"))
    FAdapter->AddRemoteProfile(StringToProfileInfo(descriptor));
  notify();
}

TTetheringManagerInfo TTetheringManagerCommunicationThread::FillManagerInfo(const std::string& Identifier,
                                                                            const std::string& Name,
                                                                            const std::string& Text,
                                                                            const std::string& Connection) const {
  return {Identifier, Name, Text, Connection, FAdapter};
}

void TTetheringManagerCommunicationThread::SignalAdapterReady() {
  platform::ManualResetEvent* ready = nullptr;
  {
    std::lock_guard lock(FLock);
    // exchange clears the pointer under the lock, so a repeated or concurrent call sees null and
    // returns without setting the event.
    ready = std::exchange(FEventAdapterSync, nullptr);
  }
  if (!ready) return;
  ready->set();
  platform::notify_waiters();
}

}  // namespace tether
