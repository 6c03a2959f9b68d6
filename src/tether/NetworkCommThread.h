#pragma once
// The network adapter's end of the manager protocol: the manager socket on
// the first free UDP port from 2020 to 2040, every command that arrives on
// it, and the pairing exchange, one state table per pairing state.
//
// Threads: Execute opens the socket and then sleeps until Shutdown; every
// datagram is handled on the socket's receive thread, one at a time, and its
// answer leaves before the next one is read.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/UdpSocket.h"
#include "tether/CommThread.h"
#include "tether/ManagerCommands.h"

namespace tether {

class TTetheringNetworkManagerCommunicationThread : public TTetheringManagerCommunicationThread {
 public:
  static constexpr std::uint16_t FirstManagerPort = 2020;
  static constexpr std::uint16_t LastManagerPort = 2040;

  TTetheringNetworkManagerCommunicationThread(TTetheringAdapter* AnAdapter, platform::ManualResetEvent* AEvent);
  ~TTetheringNetworkManagerCommunicationThread() override;

  // Terminates, closes the manager socket, wakes Execute and waits for it.
  void Shutdown() override;

  // The port tried last: the manager socket's port once it is open, 2040
  // when no port could be bound.
  std::uint16_t UDPPort() const { return FUDPPort.load(); }
  bool Listening() const;
  // Why Execute ended without a manager socket; null while all is well.
  std::exception_ptr TerminalError() const;

  std::string GetConnectionToken(const std::string& AConnection) const override;
  void ProcessCommand(const std::string& ACommand, const std::string& AConnection,
                      std::string& AResponse) override;

 protected:
  void execute() override;
  void on_terminate() override;
  // Commands leave from the manager socket only, as answers.
  void DoSendCommand(const std::string& AConnection, const std::string& AData) override;
  // One datagram as the receive thread hands it over: decoded, recognised
  // and handled, with its answer sent before this returns.
  void UDPRead(std::string_view AData, const platform::Endpoint& AFrom);
  // Every datagram this thread sends leaves through here, from the manager
  // socket; a test may record the datagrams instead.
  virtual void Send(const std::string& AHost, std::uint16_t APort, const std::string& AText);

 private:
  // One received command as the state tables see it.
  struct TReceived {
    const std::string& Text;
    const std::string& Connection;  // C: sender address "$" sender port
    std::string Address;            // C-address
    std::vector<std::string> Fields;

    bool Is(std::string_view AWord, std::size_t ACount) const {
      return Fields.size() == ACount && Fields[0] == AWord;
    }
    bool IsWord(std::string_view AWord) const { return !Fields.empty() && Fields[0] == AWord; }
    const std::string& F(std::size_t AIndex) const { return Fields[AIndex]; }
  };

  // This manager as the commands name it.
  struct TOwnIdentity {
    std::string Identifier;
    std::string Name;
    std::string Text;
  };

  // Makes the adapter's own connection name this thread's manager port.
  void FollowManagerPort();
  void ProcessInternalRequest(const TRecognisedRequest& ARequest);
  void AnswerDiscovery(const std::string& AText, const platform::Endpoint& AFrom);

  void HandleWaiting(const TReceived& ACommand, std::string& AResponse);
  void HandleWaitingPairResponse(const TReceived& ACommand, std::string& AResponse);
  void HandlePaired(const TReceived& ACommand, std::string& AResponse);
  void HandleSecondPairRequest(const TReceived& ACommand, std::string& AResponse);
  void HandleWaitingPassword(const TReceived& ACommand, std::string& AResponse);
  void HandleShutdownAnnouncement(const TReceived& ACommand);
  void Rehandle(const TReceived& ACommand, std::string& AResponse);

  TTetheringManager& Manager() const;
  TOwnIdentity OwnIdentity() const;

  const std::unique_ptr<platform::UdpSocket> FUDPServer;
  std::atomic<std::uint16_t> FUDPPort{0};
  platform::ManualResetEvent FEvent;

  mutable std::mutex FErrorLock;  // guards FTerminalError
  std::exception_ptr FTerminalError;
};

}  // namespace tether
