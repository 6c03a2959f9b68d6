#pragma once
// What the fuzz targets share: the input taken apart into pieces, in-memory
// channels in place of TCP connections, and a "Network" adapter that hands
// those channels to the profile protocol. No target opens a network socket.
//
// libFuzzer calls a target on the thread that loaded the program, which is
// the dispatcher's main thread: every hand-off to the main thread runs at
// once, in order, so one input always takes the same path.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tether/Adapter.h"
#include "tether/Comm.h"
#include "tether/CommThread.h"
#include "tether/Exceptions.h"
#include "tether/Stream.h"

namespace fuzz {

// 0xFF never occurs in UTF-8, so it separates the messages of one input
// without taking any text away from the fuzzer.
inline constexpr char PieceSeparator = '\xFF';

// The input after its leading selector bytes.
class TInput {
 public:
  TInput(const std::uint8_t* AData, std::size_t ASize) : FText(reinterpret_cast<const char*>(AData), ASize) {}

  // The next byte, 0 once the input is used up.
  std::uint8_t Byte() {
    if (FText.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(FText.front());
    FText.remove_prefix(1);
    return value;
  }
  std::string_view Rest() const { return FText; }
  // The rest cut at every separator; an empty rest gives no pieces.
  std::vector<std::string> Pieces() const {
    std::vector<std::string> pieces;
    if (FText.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = FText.find(PieceSeparator, start);
      pieces.emplace_back(FText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) return pieces;
      start = end + 1;
    }
  }

 private:
  std::string_view FText;
};

// A broken expectation: the process stops so that libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string& AWhat);

// Reads one length-prefixed stream from an in-memory wire as a connection
// does: a signed 32-bit big-endian count, then that many bytes; a negative
// count takes everything to the end. Throws when the wire ends early or the
// stream is longer than AMaxSize.
std::string ReadWireStream(std::string_view AWire, std::size_t AMaxSize);

// A connection whose peer is played from memory: every ReadData hands out
// the next queued piece (nothing once the queue is empty), every write is
// kept, and a responder may queue the peer's answer to each write.
class TMemoryChannel : public tether::TTetheringCustomComm {
 public:
  using TResponder = std::function<void(const std::string& AWritten, TMemoryChannel& AChannel)>;

  explicit TMemoryChannel(bool AConnected = true) : FConnected(AConnected) {}

  std::deque<std::string> Incoming;
  std::vector<std::string> Written;
  TResponder Responder;
  // What the peer says first on every new connection, when not empty.
  std::string Greeting;
  // How many times the channel was asked to connect.
  int Connects = 0;

 protected:
  bool DoConnect(const std::string& Target) override;
  void DoDisconnect() override { FConnected = false; }
  bool GetConnected() const override { return FConnected; }
  std::string DoReadData() override;
  void DoWriteData(const std::string& AData) override;
  // The next queued piece is the whole wire of the stream.
  void DoReadStream(tether::TStream& AStream) override;
  void DoWriteStream(tether::TStream& AStream) override;

 private:
  bool FConnected;
};

// A listening channel that never listens: Serve runs one connection through
// the protocol's events the way an accepted connection's thread does.
class TMemoryServerComm : public tether::TTetheringCustomServerComm {
 public:
  // Greeting, then one request per queued piece while the connection stays
  // open, then the end of the connection. An error that escapes an event
  // ends the connection, as on a connection thread.
  void Serve(const std::shared_ptr<TMemoryChannel>& AConnection);

 protected:
  bool DoStartServer() override { return true; }
  void DoStopServer() override {}
};

// The transport of the targets, registered as "Network": it hands the
// profile protocol in-memory channels and never listens for managers.
class TMemoryAdapter : public tether::TTetheringAdapter {
 public:
  TMemoryAdapter();
  ~TMemoryAdapter() override;

  // What GetClientPeer hands out next; a fresh silent channel when unset.
  static std::function<std::unique_ptr<tether::TTetheringCustomComm>()>& ClientFactory();
  // The listening channel handed out last, while its protocol keeps it.
  static TMemoryServerComm* LastServer();

  std::uint32_t GetDefaultTimeout() const override { return 1900; }
  std::string GetAdapterType() const override { return "Network"; }
  std::unique_ptr<tether::TTetheringCustomComm> GetClientPeer(const std::string& ProtocolId) override;
  std::unique_ptr<tether::TTetheringCustomServerComm> GetServerPeer(const std::string& ProtocolId) override;
  int MaxConnections() const override { return 1; }
  std::string GetTargetConnection(int Port, int Offset) const override;

 protected:
  void DoDiscoverManagers(std::uint32_t, const std::string&) override {}
  std::shared_ptr<tether::TTetheringManagerCommunicationThread> CreateCommunicationThread(
      platform::ManualResetEvent& AEvent) override;
  void DoStartListening() override {}
};

// Registers "Network" (the memory adapter), "TCP" (the real protocol) and
// "APPLICATION" on ("TCP", "Network") for the life of the process.
void RegisterMemoryTransport();

}  // namespace fuzz
