#pragma once
// The profile protocol "TCP". A client instance connects to one remote
// profile, proves that its manager is paired, and then sends requests and
// reads their answers. A server instance listens on the first free port of
// its adapter, greets every peer that connects, hands each request to its
// profile and carries out the profile's response list on that connection.
//
// On the wire: a request is a 10-byte command word, "$", and its parameters
// joined with "#**#"; an answer is its word, "$", and its parameters. Data
// has no framing: the two sides strictly alternate.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tether/Comm.h"
#include "tether/Protocol.h"

namespace tether {

class TTetheringTCPProtocol : public TTetheringProtocol {
 public:
  TTetheringTCPProtocol(TTetheringAdapter* AnAdapter, bool AsClient);
  ~TTetheringTCPProtocol() override;
  TTetheringTCPProtocol(const TTetheringTCPProtocol&) = delete;
  TTetheringTCPProtocol& operator=(const TTetheringTCPProtocol&) = delete;

  // The factory registered for the protocol type "TCP".
  static std::unique_ptr<TTetheringProtocol> CreateInstance(TTetheringAdapter* AnAdapter, bool AsClient);

  std::string GetProtocolType() const override;
  bool GetIsConnected() const override;
  void StopCommunication() override;
  void StartCommunication() override;
  bool Connect(const TTetheringConnection& AProfile) override;
  void Disconnect() override;
  void SendCommand(const TTetheringCommand& ACommand) override;
  void SendCommand(const std::string& ACommand) override;
  void SendCommand(const std::string& ACommand, const std::string& APar) override;
  void SendCommand(const std::string& ACommand, const std::vector<std::string>& Parameters) override;
  void SendData(const std::string& AData) override;
  std::string ReadStringData() override;
  std::string ReadData() override;
  TTetheringCommand ReadCommand() override;
  bool ReadStream(TStream& AStream) override;
  bool TransferStream(TStream& AStream) override;
  std::string GetConnectionString(const std::string& ManagerConnectionString) const override;

 private:
  void OpenServer();
  // The events of the listening channel, each on its connection's thread.
  void ServerGreeting(const TServerCommConnection& AConnection);
  void ServeRequest(const TServerCommConnection& AConnection);
  void ForgetConnection(const TServerCommConnection& AConnection);
  void CarryOut(const TServerCommConnection& AConnection, const TTetheringCommand& AEntry);
  void FileConnection(const std::string& AKey, const TServerCommConnection& AConnection);
  void ReceiveStream(const TServerCommConnection& AConnection, const TTetheringCommand& AEntry);
  std::string KeyOf(const TTetheringCustomComm& AConnection) const;
  TTetheringCustomComm& ClientChannel();

  std::unique_ptr<TTetheringCustomComm> FTCPClient;
  std::unique_ptr<TTetheringCustomServerComm> FTCPServer;

  mutable std::mutex FLock;  // guards FActiveTarget and FConnections
  std::string FActiveTarget;
  // Accepted connections filed under the remote profile's identifier; the
  // map does not keep a channel alive.
  std::map<std::string, std::weak_ptr<TTetheringCustomComm>> FConnections;
};

}  // namespace tether
