// Keepalive on accepted connections: a phone whose Wi-Fi dropped never
// closes its connection, and only the probes free that connection's thread
// and descriptor.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/Dispatcher.h"
#include "platform/Tcp.h"
#include "support/Netns.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Every field starts at -1, so a field that was never read differs from any value the kernel would
// report.
struct SocketKeepAlive {
  int Enabled = -1;
  int Idle = -1;
  int Interval = -1;
  int Probes = -1;
  // The defaulted comparison lets EXPECT_EQ compare all four options at once.
  bool operator==(const SocketKeepAlive&) const = default;
};

// value starts at -1, so a call that writes nothing returns -1.
int Option(int AFd, int ALevel, int AName) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(AFd, ALevel, AName, &value, &length);
  return value;
}

// The keepalive options of the first connection the server accepts.
SocketKeepAlive AcceptedKeepAlive(const TcpServer::KeepAlive& ASettings) {
  TcpServer server;
  server.keepalive = ASettings;
  std::mutex lock;
  std::optional<SocketKeepAlive> seen;
  // The handler runs off the test thread, so `seen` is read and written only under `lock`.
  server.on_connect = [&](const std::shared_ptr<TcpConnection>& AConnection) {
    const int fd = AConnection->native_handle();
    const SocketKeepAlive options{Option(fd, SOL_SOCKET, SO_KEEPALIVE), Option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                                  Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), Option(fd, IPPROTO_TCP, TCP_KEEPCNT)};
    std::lock_guard guard(lock);
    seen = options;
  };
  // Port 0 asks for any free port, and local_port then reports the one that was chosen.
  EXPECT_TRUE(server.listen(0));
  TcpClient client;
  client.connect("127.0.0.1", server.local_port());
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard guard(lock);
        return seen.has_value();
      },
      10s));
  server.stop();
  std::lock_guard guard(lock);
  // If no connection was seen within the 10 seconds, all four fields come back as -1.
  return seen.value_or(SocketKeepAlive{});
}

TEST(TcpKeepAliveTest, AcceptedConnectionsProbeAnIdlePeerByDefault) {
  REQUIRE_NETNS();
  const TcpServer::KeepAlive defaults;
  // Expects keepalive switched on, 30 s of idle time, 10 s between probes and 3 probes.
  EXPECT_EQ(AcceptedKeepAlive(defaults), (SocketKeepAlive{1, 30, 10, 3}));
}

TEST(TcpKeepAliveTest, TheProbesFollowTheSettingsOrAreOff) {
  REQUIRE_NETNS();
  EXPECT_EQ(AcceptedKeepAlive({true, 5s, 2s, 4}), (SocketKeepAlive{1, 5, 2, 4}));
  // With keepalive off, only the enable flag is checked, because the timing options are not
  // asserted then.
  EXPECT_EQ(AcceptedKeepAlive({false, 30s, 10s, 3}).Enabled, 0);
}

}  // namespace
}  // namespace platform
