#pragma once
// A UDP socket on IPv4 that sends datagrams (broadcasts included) and, when
// asked, receives them on a thread of its own, one at a time: the next
// datagram is read only after the handler has returned for the previous one,
// so a handler's answer always leaves before the next request is looked at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace platform {

class UdpSocket {
 public:
  using Handler = std::function<void(std::string_view data, const Endpoint& from)>;

  // Longer datagrams are dropped whole rather than handed on cut short.
  static constexpr std::size_t max_datagram_size = 8192;

  UdpSocket();
  ~UdpSocket();  // close()
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens the socket bound to `port` on every local IPv4 address (0 lets the
  // system pick one). Throws BindError when the port is taken or not allowed,
  // SocketError for any other failure or when the socket is open already.
  void bind(std::uint16_t port);
  // Opens the socket without a fixed port; the system gives it one at the
  // first send.
  void open();
  bool is_open() const;
  // 0 while the socket is closed or has no port yet.
  std::uint16_t local_port() const;

  // Sends one datagram. host: a dotted IPv4 address, "255.255.255.255",
  // "localhost" or a host name ("" is the local host). Safe to call from
  // several threads at once, and while another thread closes the socket.
  // Throws SocketError when the host cannot be resolved, the socket is not
  // open or the system refuses the send.
  void send_to(const std::string& host, std::uint16_t port, std::string_view data);

  // Starts the receive thread, which calls handler for every datagram. An
  // exception escaping the handler is dropped with its datagram. Throws
  // SocketError when the socket is not open or receives already.
  void start_receiving(Handler handler);

  // Closes the socket and stops the receive thread. Once close() has
  // returned, the handler is not called again. Called from inside the
  // handler, or from a main-thread hand-off that the handler waits for, the
  // receive thread is collected by the main thread after the handler returns.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
