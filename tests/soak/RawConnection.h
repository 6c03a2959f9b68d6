#pragma once
// A profile connection that a test drives by hand, byte for byte, to do
// what no well-behaved phone does: stay silent, stop in the middle of a
// stream, announce a stream too large to take.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Dispatcher.h"
#include "platform/Tcp.h"

namespace soak {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t APort) { FClient.connect("127.0.0.1", APort); }

  // What the receiver sent next; "" when it sent nothing within a few
  // seconds or closed the connection.
  std::string Read() {
    const auto connection = FClient.connection();
    if (!connection || !connection->wait_for_data(std::chrono::seconds(5))) return {};
    return connection->take_all();
  }

  void Write(std::string_view AData) { FClient.connection()->write(AData); }

  // True once the receiver has closed the connection.
  bool ClosedByPeer() {
    const auto connection = FClient.connection();
    return platform::wait_until([&] { return !connection->connected(); }, std::chrono::seconds(10));
  }

 private:
  platform::TcpClient FClient;
};

// The 4-byte big-endian count that opens a stream.
inline std::string LengthPrefix(std::uint32_t ACount) {
  return {static_cast<char>(ACount >> 24), static_cast<char>(ACount >> 16), static_cast<char>(ACount >> 8),
          static_cast<char>(ACount)};
}

}  // namespace soak
