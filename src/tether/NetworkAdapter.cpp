#include "tether/NetworkAdapter.h"

#include <exception>

#include "tether/Manager.h"
#include "tether/ManagerCommands.h"
#include "tether/NetworkComm.h"
#include "tether/NetworkCommThread.h"
#include "tether/Split.h"

namespace tether {

namespace {

constexpr std::string_view TargetSeparator = ";";
constexpr int SubnetFirstHost = 1;
constexpr int SubnetLastHost = 254;

// "a.b.c.0" names the /24 network a.b.c: its hosts are the sweep's
// destinations. Anything else is one destination, an address or a host name.
bool NamesSubnet(std::string_view AEntry, std::size_t& ALastDot) {
  ALastDot = AEntry.rfind('.');
  if (ALastDot == std::string_view::npos || ALastDot == 0) return false;
  const std::optional<std::uint32_t> last = ParseTimeout(AEntry.substr(ALastDot + 1));
  return last && *last == 0;
}

}  // namespace

TTetheringNetworkAdapter::TTetheringNetworkAdapter() = default;

TTetheringNetworkAdapter::~TTetheringNetworkAdapter() {
  // The manager said goodbye already. The threads go while the sending
  // socket they use still exists.
  ReleaseThreads();
}

std::unique_ptr<TTetheringAdapter> TTetheringNetworkAdapter::CreateInstance() {
  return std::make_unique<TTetheringNetworkAdapter>();
}

std::uint32_t TTetheringNetworkAdapter::GetDefaultTimeout() const { return DefaultTimeout; }

std::string TTetheringNetworkAdapter::GetAdapterType() const { return std::string(AdapterTypeName); }

std::unique_ptr<TTetheringCustomComm> TTetheringNetworkAdapter::GetClientPeer(const std::string&) {
  return std::make_unique<TTetheringNetworkComm>();
}

std::unique_ptr<TTetheringCustomServerComm> TTetheringNetworkAdapter::GetServerPeer(const std::string&) {
  return std::make_unique<TTetheringNetworkServerComm>();
}

int TTetheringNetworkAdapter::MaxConnections() const { return ProfileConnections; }

std::string TTetheringNetworkAdapter::GetTargetConnection(int Port, int) const {
  return std::to_string(Port + FirstProfilePort);
}

std::uint16_t TTetheringNetworkAdapter::ManagerPort() const {
  const auto thread = CommunicationThread();
  return thread ? thread->UDPPort() : 0;
}

// --- listening -----------------------------------------------------------------

std::exception_ptr TTetheringNetworkAdapter::ListeningError() const {
  const auto thread = CommunicationThread();
  return thread ? thread->TerminalError() : nullptr;
}

// Requests that need an answer go only to an open manager socket: without
// one, port 2040 may belong to another manager, which would act on them.
std::uint16_t TTetheringNetworkAdapter::OpenManagerPort() const {
  const auto thread = CommunicationThread();
  return thread && thread->Listening() ? thread->UDPPort() : 0;
}

std::shared_ptr<TTetheringManagerCommunicationThread> TTetheringNetworkAdapter::CreateCommunicationThread(
    platform::ManualResetEvent& AEvent) {
  return std::make_shared<TTetheringNetworkManagerCommunicationThread>(this, &AEvent);
}

// The communication thread has its manager socket (or has failed to get
// one): tell every manager port on the network that we are here.
void TTetheringNetworkAdapter::DoStartListening() {
  const std::uint16_t port = ManagerPort();
  if (port == 0) return;
  if (!FUDPClient.is_open()) FUDPClient.open();
  const TTetheringManager* manager = Manager();
  if (!manager) return;
  SendPass(std::string(BroadcastAddress),
           NewManagerCommand(manager->Identifier(), manager->ManagerName(), manager->Text(), port));
}

void TTetheringNetworkAdapter::DoStopListening() {
  // The goodbye must not keep the threads and sockets alive when it fails.
  std::exception_ptr failure;
  try {
    NotifyShutdown();
  } catch (...) {
    failure = std::current_exception();
  }
  FUDPClient.close();
  TTetheringAdapter::DoStopListening();
  if (failure) std::rethrow_exception(failure);
}

void TTetheringNetworkAdapter::NotifyShutdown() {
  const TTetheringManager* manager = Manager();
  if (!manager || !FUDPClient.is_open()) return;
  SendPass(std::string(BroadcastAddress), ShutdownCommand(manager->Identifier()));
}

// --- discovery -------------------------------------------------------------------

void TTetheringNetworkAdapter::DoDiscoverManagers(std::uint32_t Timeout, const std::string& Target) {
  const std::uint16_t port = OpenManagerPort();
  if (port == 0) return;
  // Answers come back to the manager socket, whichever socket asked.
  const std::string text = DiscoverManagersCommand(port);
  if (!Target.empty()) {
    DiscoverTargets(text, Target);
    return;
  }
  // A datagram may be lost: ask the whole network twice within the time-out.
  SendPass(std::string(BroadcastAddress), text);
  if (WaitForShutdown(Timeout / 2)) return;
  SendPass(std::string(BroadcastAddress), text);
}

void TTetheringNetworkAdapter::DiscoverTargets(const std::string& AText, const std::string& ATarget) {
  for (const std::string& entry : SplitText(ATarget, TargetSeparator)) {
    std::size_t last_dot = 0;
    if (!NamesSubnet(entry, last_dot)) {
      SendPass(entry, AText);
      continue;
    }
    const std::string network = entry.substr(0, last_dot + 1);
    for (int host = SubnetFirstHost; host <= SubnetLastHost; ++host) {
      if (WaitForShutdown(0)) return;
      SendPass(network + std::to_string(host), AText);
    }
  }
}

void TTetheringNetworkAdapter::SendPass(const std::string& AHost, const std::string& AText) {
  for (std::uint16_t port = FirstManagerPort; port <= LastManagerPort; ++port) FUDPClient.send_to(AHost, port, AText);
}

// --- requests through the own manager socket ------------------------------------------

void TTetheringNetworkAdapter::PairManager(const TTetheringManagerInfo& ARemoteManager) {
  const std::uint16_t port = OpenManagerPort();
  const TTetheringManager* manager = Manager();
  if (port == 0 || !manager) return;
  SendInternalRequest(port, StartRequestPairCommand(ARemoteManager.ConnectionString, manager->Identifier(),
                                                    manager->ManagerName(), manager->Text(),
                                                    ARemoteManager.ConnectionString));
}

void TTetheringNetworkAdapter::UnPairManager(const TTetheringManagerInfo& ARemoteManager) {
  const std::uint16_t port = OpenManagerPort();
  const TTetheringManager* manager = Manager();
  if (port == 0 || !manager) return;
  SendInternalRequest(port, StartRequestUnPairCommand(ARemoteManager.ConnectionString, manager->Identifier(),
                                                      manager->ManagerName(), manager->Text(), port));
}

void TTetheringNetworkAdapter::SendNotification(const TTetheringManagerInfo& AManager, const std::string& AProfileId,
                                                const std::string& ANotification, const std::string& Data) {
  const std::uint16_t port = OpenManagerPort();
  TTetheringManager* manager = Manager();
  if (port == 0 || !manager) return;
  // The manager names its own profiles by this adapter's own connection; a
  // datagram to our own socket would be dropped as our own echo.
  if (AManager.ConnectionString == AdapterConnectionString()) {
    manager->NotifyProfile(AProfileId, ANotification, Data);
    return;
  }
  SendInternalRequest(port, StartNotificationCommand(AManager.ConnectionString, AProfileId, ANotification, Data));
}

void TTetheringNetworkAdapter::StartProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager,
                                                      std::uint32_t Timeout) {
  const std::uint16_t port = OpenManagerPort();
  if (port == 0) return;
  SendInternalRequest(port, StartDiscoverProfilesCommand(ARemoteManager.ConnectionString, Timeout));
}

void TTetheringNetworkAdapter::SendInternalRequest(std::uint16_t AManagerPort, const std::string& AText) {
  FUDPClient.send_to(std::string(LoopbackHost), AManagerPort, AText);
}

std::shared_ptr<TTetheringNetworkManagerCommunicationThread> TTetheringNetworkAdapter::CommunicationThread() const {
  return std::static_pointer_cast<TTetheringNetworkManagerCommunicationThread>(CommThread());
}

}  // namespace tether
