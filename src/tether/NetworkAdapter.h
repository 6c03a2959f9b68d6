#pragma once
// The adapter of type "Network": managers on the local IPv4 network, over
// UDP. It owns the sending socket, which announces, says goodbye, discovers
// and hands internal requests to the own manager socket over loopback;
// every command for one particular manager leaves from the manager socket of
// the communication thread, so that the answer comes back there. It also
// supplies the TCP channels on which profiles talk.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/UdpSocket.h"
#include "tether/Adapter.h"

namespace tether {

class TTetheringNetworkManagerCommunicationThread;

class TTetheringNetworkAdapter : public TTetheringAdapter {
 public:
  static constexpr std::string_view AdapterTypeName = "Network";
  static constexpr std::uint16_t FirstManagerPort = 2020;
  static constexpr std::uint16_t LastManagerPort = 2040;
  static constexpr std::string_view BroadcastAddress = "255.255.255.255";
  static constexpr std::string_view LoopbackHost = "localhost";
  static constexpr std::uint32_t DefaultTimeout = 1900;
  static constexpr int ProfileConnections = 66;
  static constexpr int FirstProfilePort = 2035;

  TTetheringNetworkAdapter();
  ~TTetheringNetworkAdapter() override;

  // The factory registered for the adapter type "Network".
  static std::unique_ptr<TTetheringAdapter> CreateInstance();

  std::uint32_t GetDefaultTimeout() const override;
  std::string GetAdapterType() const override;
  std::unique_ptr<TTetheringCustomComm> GetClientPeer(const std::string& ProtocolId) override;
  std::unique_ptr<TTetheringCustomServerComm> GetServerPeer(const std::string& ProtocolId) override;
  int MaxConnections() const override;
  // The profile TCP port of try number Port; Offset is not used.
  std::string GetTargetConnection(int Port, int Offset) const override;

  // These return once the internal request is sent; the outcome arrives
  // through the communication thread. Not listening, they send nothing.
  void PairManager(const TTetheringManagerInfo& ARemoteManager) override;
  void UnPairManager(const TTetheringManagerInfo& ARemoteManager) override;
  // A notification for a profile of this very manager (its own connection
  // as the target) is handed to that profile at once, without the network.
  void SendNotification(const TTetheringManagerInfo& AManager, const std::string& AProfileId,
                        const std::string& ANotification, const std::string& Data) override;
  // Unlike the base, keeps the profiles learnt by earlier discoveries.
  void StartProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout) override;
  void NotifyShutdown() override;

  // The port of the manager socket (2040 when none could be bound); 0 while
  // not listening.
  std::uint16_t ManagerPort() const;
  // Why the manager socket could not be opened ("Error Opening UDP Server");
  // null while it is open or when not listening.
  std::exception_ptr ListeningError() const;

 protected:
  void DoDiscoverManagers(std::uint32_t Timeout, const std::string& Target) override;
  std::shared_ptr<TTetheringManagerCommunicationThread> CreateCommunicationThread(
      platform::ManualResetEvent& AEvent) override;
  void DoStartListening() override;
  void DoStopListening() override;

 private:
  std::shared_ptr<TTetheringNetworkManagerCommunicationThread> CommunicationThread() const;
  // The manager port while the manager socket is open; 0 otherwise.
  std::uint16_t OpenManagerPort() const;
  // One datagram to each of the 21 manager ports, in ascending order.
  void SendPass(const std::string& AHost, const std::string& AText);
  void SendInternalRequest(std::uint16_t AManagerPort, const std::string& AText);
  void DiscoverTargets(const std::string& AText, const std::string& ATarget);

  // Sends from the caller's thread and from discovery workers at once.
  platform::UdpSocket FUDPClient;
};

}  // namespace tether
