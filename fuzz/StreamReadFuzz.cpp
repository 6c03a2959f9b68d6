// Stream reading with arbitrary length prefixes: a connection's
// read_stream, a channel's ReadStream into a stream that already holds
// bytes, and the client protocol's ReadStream, each compared with what the
// wire format says the reader must make of the bytes.
//
// The bytes travel through a local socket pair, so the connection reads
// them exactly as it reads a peer: in chunks, until the writer's end is
// shut. No network is involved.
//
// Input: one selector byte, then the wire. Selector bits: 0-1 the reader
// (connection, channel, protocol); 2-4 the stream size limit; 5-7 where the
// channel starts writing into a stream that holds five bytes.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Socket.h"
#include "platform/Tcp.h"
#include "tether/Comm.h"
#include "tether/NetworkComm.h"
#include "tether/Stream.h"
#include "tether/TCPProtocol.h"

namespace {

using namespace tether;

constexpr std::size_t Limits[] = {0, 1, 3, 16, 256, 4096, 65536, DefaultMaxStreamSize};
// Well within what a local socket pair buffers, so the whole wire is
// written before anything is read.
constexpr std::size_t MaxWire = 100000;
constexpr std::string_view Prefill = "ABCDE";

// A connection whose peer has sent AWire and then shut its end.
std::shared_ptr<platform::TcpConnection> ConnectionWithWire(std::string_view AWire) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("no local socket pair");
  platform::UniqueFd reader(fds[0]);
  const platform::UniqueFd writer(fds[1]);
  while (!AWire.empty()) {
    const auto sent = ::send(writer.get(), AWire.data(), AWire.size(), MSG_NOSIGNAL);
    if (sent <= 0) fuzz::Fail("the socket pair took no bytes");
    AWire.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(writer.get(), SHUT_WR);
  return std::make_shared<platform::TcpConnection>(std::move(reader), platform::Endpoint{"socket pair", 0});
}

std::optional<std::string> Expected(std::string_view AWire, std::size_t ALimit) {
  try {
    return fuzz::ReadWireStream(AWire, ALimit);
  } catch (const ETetheringException&) {
    return std::nullopt;
  }
}

std::string Bytes(const TStream& AStream) { return std::string(AStream.Bytes().begin(), AStream.Bytes().end()); }

void ReadFromConnection(std::string_view AWire, std::size_t ALimit) {
  const std::optional<std::string> expected = Expected(AWire, ALimit);
  std::optional<std::string> read;
  try {
    read = ConnectionWithWire(AWire)->read_stream(ALimit);
  } catch (const platform::SocketError&) {
  }
  if (read != expected) fuzz::Fail("the connection read a stream other than the wire holds");
}

void ReadIntoStream(std::string_view AWire, std::size_t ALimit, std::size_t AStart) {
  const std::optional<std::string> expected = Expected(AWire, ALimit);
  TTetheringNetworkComm channel(ConnectionWithWire(AWire));
  channel.MaxStreamSize = ALimit;
  TStream stream;
  stream.Write(Prefill.data(), Prefill.size());
  stream.SetPosition(AStart);
  bool read = true;
  try {
    channel.ReadStream(stream);
  } catch (const std::exception&) {
    read = false;
  }
  if (read != expected.has_value()) fuzz::Fail("the channel's stream read succeeded where the wire says otherwise");
  if (!read) {
    if (Bytes(stream) != Prefill || stream.Position() != AStart) fuzz::Fail("a failed read changed the stream");
    return;
  }
  // What stood before the start stays, a gap is filled with zeros, and the
  // stream ends with the last byte read.
  std::string want(Prefill.substr(0, AStart));
  want.resize(AStart, '\0');
  want += *expected;
  if (Bytes(stream) != want || stream.Position() != stream.Size())
    fuzz::Fail("the channel wrote the stream's bytes in the wrong place");
}

std::shared_ptr<platform::TcpConnection> GProtocolConnection;
std::size_t GProtocolLimit = DefaultMaxStreamSize;

void ReadThroughProtocol(std::string_view AWire, std::size_t ALimit) {
  const std::optional<std::string> expected = Expected(AWire, ALimit);
  GProtocolConnection = ConnectionWithWire(AWire);
  GProtocolLimit = ALimit;
  fuzz::TMemoryAdapter adapter;
  TTetheringTCPProtocol protocol(&adapter, true);
  protocol.StartCommunication();
  TStream stream;
  const bool read = protocol.ReadStream(stream);
  GProtocolConnection.reset();
  if (read != expected.has_value()) fuzz::Fail("the protocol's stream read succeeded where the wire says otherwise");
  if (read && (Bytes(stream) != *expected || stream.Position() != 0))
    fuzz::Fail("the protocol read a stream other than the wire holds, or did not rewind it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static const bool prepared = [] {
    fuzz::TMemoryAdapter::ClientFactory() = []() -> std::unique_ptr<TTetheringCustomComm> {
      auto channel = std::make_unique<TTetheringNetworkComm>(GProtocolConnection);
      channel->MaxStreamSize = GProtocolLimit;
      return channel;
    };
    return true;
  }();
  (void)prepared;

  fuzz::TInput input(Data, Size);
  const std::uint8_t selector = input.Byte();
  const std::size_t limit = Limits[(selector >> 2) & 7];
  const std::size_t start = (selector >> 5) & 7;
  std::string_view wire = input.Rest();
  if (wire.size() > MaxWire) wire = wire.substr(0, MaxWire);

  switch (selector & 3) {
    case 0:
      ReadFromConnection(wire, limit);
      break;
    case 1:
    case 3:
      ReadIntoStream(wire, limit, start);
      break;
    case 2:
      ReadThroughProtocol(wire, limit);
      break;
  }
  return 0;
}
