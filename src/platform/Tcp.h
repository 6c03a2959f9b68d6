#pragma once
// TCP on IPv4 in the two roles a profile channel needs: a client that
// connects to a host and port, and a server that serves every accepted
// connection on a thread of its own. Both hand out the same connection object,
// which buffers what arrives and carries raw data and length-prefixed streams.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace platform {

// One connected socket with its input buffer. Shared between the role that
// made it and the code that talks over it; the descriptor is closed when the
// last owner lets go, so a thread still waiting on it never sees it reused.
// One thread reads at a time; writes may come from any thread, each written
// whole; close() may come from any thread and wakes every wait at once.
class TcpConnection {
 public:
  // Takes over a connected socket whose peer is `peer`.
  TcpConnection(UniqueFd fd, Endpoint peer);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const Endpoint& peer() const { return peer_; }

  // False once closed locally, and once the peer has closed and every byte
  // it sent has been taken.
  bool connected() const;

  // Bytes received and not taken yet.
  std::size_t input_size() const;

  // With an empty input buffer, waits up to `timeout` for the first byte, the
  // peer's close or a local close(), then moves every byte that has arrived
  // into the buffer. Returns whether the buffer holds data.
  bool wait_for_data(std::chrono::milliseconds timeout);

  std::string take_all();
  // Up to n bytes from the front of the buffer; fewer when fewer are there.
  std::string take(std::size_t n);

  // Writes every byte, waiting as long as the peer takes to accept them.
  // Throws SocketError when the connection is closed or breaks.
  void write(std::string_view data);

  // A stream on the wire: its size as a signed 32-bit big-endian count, then
  // its bytes. Content of 2 GiB or more is refused before anything is written.
  void write_stream(std::string_view content);

  // Reads one stream, waiting as long as it takes. A negative count means
  // every byte until the peer closes. Memory grows with the bytes that
  // arrive, never with the count announced. Throws SocketError when the count
  // or the bytes exceed max_size, when the peer closes early, or when the
  // connection is closed locally meanwhile.
  std::string read_stream(std::size_t max_size);

  // Shuts the connection down both ways and wakes every wait on it.
  void close();

  // The socket, for looking at its options; reads and writes go through
  // this object only.
  int native_handle() const { return fd_.get(); }

 private:
  friend class TcpServer;

  // Blocks until the peer closes or close() is called, reading nothing.
  void wait_for_close();
  void fill_input();
  // connected() without looking at the socket: right after a read that took
  // data, a close by the peer would have shown in that read.
  bool connected_as_last_read() const;
  std::string read_exact(std::size_t count, const std::string& operation);
  std::string read_until_close(std::size_t max_size, const std::string& operation);
  void send_all(std::string_view first, std::string_view second, const std::string& operation);

  const UniqueFd fd_;
  const Endpoint peer_;
  WakeUpFd wake_;
  std::atomic<bool> closed_{false};
  mutable std::atomic<bool> peer_closed_{false};
  std::atomic<std::uint64_t> fills_{0};  // reads that took data into the buffer

  mutable std::mutex input_mutex_;  // guards input_
  std::string input_;

  std::mutex write_mutex_;  // keeps each write whole on the wire
};

// Connects to one peer at a time. Safe to use from several threads; a
// disconnect() from another thread cancels a connect() in progress.
class TcpClient {
 public:
  static constexpr std::chrono::milliseconds default_connect_timeout{5000};

  TcpClient() = default;
  ~TcpClient();  // disconnect()
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void set_connect_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds connect_timeout() const;

  // Drops any current connection, then connects. host: a dotted IPv4
  // address or a host name; "" is the local host, 127.0.0.1. Throws
  // SocketError when the host cannot be resolved, the peer refuses, or no
  // connection is made within the connect time-out.
  void connect(const std::string& host, std::uint16_t port);
  bool connected() const;
  void disconnect();

  // The target of the last connect().
  std::string host() const;
  std::uint16_t port() const;

  // The current connection; null before the first connect and after disconnect().
  std::shared_ptr<TcpConnection> connection() const;

 private:
  mutable std::mutex mutex_;  // guards every field below
  std::chrono::milliseconds connect_timeout_ = default_connect_timeout;
  std::string host_;
  std::uint16_t port_ = 0;
  std::shared_ptr<TcpConnection> connection_;
  std::shared_ptr<WakeUpFd> attempt_;  // wakes the connect() in progress
};

// Listens on one port and serves each accepted connection on its own thread:
// on_connect once, then on_execute again and again while the connection is
// open, then on_disconnect once. An exception escaping a handler ends its
// connection; on_disconnect still runs. on_execute is expected to wait for
// its peer (wait_for_data, read_stream) rather than return at once; without
// an on_execute the thread only waits for the connection to end.
class TcpServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<TcpConnection>&)>;

  struct KeepAlive {
    bool enabled = true;
    std::chrono::seconds idle{30};
    std::chrono::seconds interval{10};
    int probes = 3;
  };

  // The handlers and settings are read when listen() starts; set them before.
  Handler on_connect;
  Handler on_execute;
  Handler on_disconnect;
  // A connection beyond this many is closed as soon as it is accepted, and no
  // handler runs for it.
  std::size_t max_connections = 64;
  // Probes idle accepted connections, so that a peer that vanished without
  // closing ends its connection thread.
  KeepAlive keepalive;

  TcpServer() = default;
  ~TcpServer();  // stop()
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on `port` on every local IPv4 address (0 lets the system pick
  // one). False when the port cannot be bound or listening fails for any
  // other reason; true at once when listening already.
  bool listen(std::uint16_t port);
  bool active() const;
  // The port listened on; 0 while not active.
  std::uint16_t local_port() const;
  // Connections whose threads have not been collected yet.
  std::size_t connection_count() const;

  // Closes the listening socket and every connection and waits for their
  // threads. A handler running now finishes; none starts after stop() has
  // returned. A connection thread that cannot be waited for here (stop()
  // runs on it, or in a main-thread hand-off it waits for) is collected by
  // the main thread once it ends, and then calls no further handler.
  void stop();

 private:
  struct Session;
  mutable std::mutex mutex_;  // guards session_
  std::shared_ptr<Session> session_;
};

}  // namespace platform
