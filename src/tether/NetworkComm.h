#pragma once
// The TCP channels of profile protocols on the network adapter: a client
// channel that connects to "host$port", and a listening channel that gives
// every accepted connection a channel of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "tether/Comm.h"

namespace platform {
class TcpClient;
class TcpConnection;
class TcpServer;
}  // namespace platform

namespace tether {

class TTetheringNetworkComm : public TTetheringCustomComm {
 public:
  // A client channel: it connects at its first Connect.
  TTetheringNetworkComm();
  // The channel of an accepted connection, connected from the start.
  explicit TTetheringNetworkComm(std::shared_ptr<platform::TcpConnection> AIOHandler);
  ~TTetheringNetworkComm() override;
  TTetheringNetworkComm(const TTetheringNetworkComm&) = delete;
  TTetheringNetworkComm& operator=(const TTetheringNetworkComm&) = delete;

 protected:
  bool DoConnect(const std::string& Target) override;
  void DoDisconnect() override;
  bool GetConnected() const override;
  std::string DoReadData() override;
  void DoWriteData(const std::string& AData) override;
  void DoReadStream(TStream& AStream) override;
  void DoWriteStream(TStream& AStream) override;

 private:
  std::unique_ptr<platform::TcpClient> FTCPClient;
  std::shared_ptr<platform::TcpConnection> FIOHandler;
};

class TTetheringNetworkServerComm : public TTetheringCustomServerComm {
 public:
  TTetheringNetworkServerComm();
  ~TTetheringNetworkServerComm() override;
  TTetheringNetworkServerComm(const TTetheringNetworkServerComm&) = delete;
  TTetheringNetworkServerComm& operator=(const TTetheringNetworkServerComm&) = delete;

 protected:
  bool DoStartServer() override;
  void DoStopServer() override;
  // The target is a decimal port number.
  void DoSetTarget(const std::string& Value) override;

 private:
  struct TContexts;

  std::unique_ptr<platform::TcpServer> FTCPServer;
  std::uint16_t FPort = 0;
  // Shared with the connection threads, which may outlive this object when
  // it is stopped from inside a hand-off that one of them waits for.
  std::shared_ptr<TContexts> FContexts;
};

}  // namespace tether
