#pragma once
// The raw loopback baselines: what the same round trips cost with nothing
// but sockets and threads. A message is a fixed number of bytes, answered by
// the same bytes; the server serves each connection on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Socket.h"

namespace bench {

// About the size of a profile request such as a value read.
inline constexpr std::size_t RawMessageSize = 32;

inline std::runtime_error system_error(const std::string& AOperation) {
  return std::runtime_error(AOperation + ": " + std::strerror(errno));
}

inline sockaddr_in loopback(std::uint16_t APort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(APort);
  return address;
}

inline void set_no_delay(int AFd) {
  const int one = 1;
  ::setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads or writes exactly ACount bytes; false when the peer has gone.
inline bool read_exact(int AFd, char* AData, std::size_t ACount) {
  while (ACount > 0) {
    const ssize_t n = ::read(AFd, AData, ACount);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AData += n;
    ACount -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int AFd, const char* AData, std::size_t ACount) {
  while (ACount > 0) {
    const ssize_t n = ::send(AFd, AData, ACount, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AData += n;
    ACount -= static_cast<std::size_t>(n);
  }
  return true;
}

// One client connection to the echo server.
class RawClient {
 public:
  explicit RawClient(std::uint16_t APort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!FFd) throw system_error("raw client socket");
    const sockaddr_in address = loopback(APort);
    if (::connect(FFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw system_error("raw client connect to 127.0.0.1:" + std::to_string(APort));
    set_no_delay(FFd.get());
  }

  // One request and its answer.
  void RoundTrip() {
    if (!write_all(FFd.get(), FRequest, sizeof FRequest) || !read_exact(FFd.get(), FAnswer, sizeof FAnswer))
      throw std::runtime_error("raw client: the echo server closed the connection");
  }

 private:
  platform::UniqueFd FFd;
  char FRequest[RawMessageSize] = "GET_RESVAL#**#SNumber";
  char FAnswer[RawMessageSize] = {};
};

// Thread-per-connection echo server on a port the system picks; stops and
// joins every thread when it goes.
class RawEchoServer {
 public:
  RawEchoServer()
      : FListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), FStop(::eventfd(0, EFD_CLOEXEC)) {
    if (!FListener || !FStop) throw system_error("echo server socket");
    const sockaddr_in address = loopback(0);
    if (::bind(FListener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListener.get(), SOMAXCONN) != 0)
      throw system_error("echo server listen");
    FPort = platform::bound_port(FListener.get());
    FAcceptor = std::thread([this] { Accept(); });
  }

  ~RawEchoServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FStop.get(), &one, sizeof one);
    FAcceptor.join();
    {
      std::lock_guard lock(FLock);
      for (auto& connection : FConnections) ::shutdown(connection.Fd.get(), SHUT_RDWR);
    }
    for (auto& connection : FConnections) connection.Thread.join();
  }

  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;

  std::uint16_t Port() const { return FPort; }

 private:
  struct Connection {
    platform::UniqueFd Fd;
    std::thread Thread;
  };

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{FListener.get(), POLLIN, 0}, {FStop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      platform::UniqueFd fd(::accept4(FListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      set_no_delay(fd.get());
      std::lock_guard lock(FLock);
      auto& connection = FConnections.emplace_back();
      connection.Fd = std::move(fd);
      connection.Thread = std::thread([fd = connection.Fd.get()] { Echo(fd); });
    }
  }

  static void Echo(int AFd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(AFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(AFd, buffer, static_cast<std::size_t>(n))) return;
    }
  }

  platform::UniqueFd FListener;
  platform::UniqueFd FStop;
  std::uint16_t FPort = 0;
  std::thread FAcceptor;
  std::mutex FLock;  // guards FConnections while the acceptor adds to it
  std::list<Connection> FConnections;
};

}  // namespace bench
