#include "platform/Tcp.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"

namespace platform {
namespace {

// The most one recv takes, and the most one wait_for_data moves into the
// buffer, so that a peer that never stops sending cannot keep a reader busy.
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t max_fill = 16 * chunk_size;

// The largest size that a signed 32-bit count can announce.
constexpr std::size_t max_stream_size = 0x7FFFFFFF;

void set_option(int fd, int level, int name, int value) {
  // A connection without one of its tuning options still works; nobody is
  // told when an option cannot be set.
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// Requests and answers are single small writes that the peer waits for, so
// they leave at once instead of waiting for the previous one's ACK.
void set_no_delay(int fd) { set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

bool retry_later(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// --- connection ------------------------------------------------------------

TcpConnection::TcpConnection(UniqueFd fd, Endpoint peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

bool TcpConnection::connected() const {
  if (closed_) return false;
  if (!peer_closed_) {
    // The peer's close shows only on the socket; look without taking any byte
    // that a reader is owed.
    pollfd probe{fd_.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      if (::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) peer_closed_ = true;
    }
  }
  return !peer_closed_ || input_size() > 0;
}

bool TcpConnection::connected_as_last_read() const { return !closed_ && (!peer_closed_ || input_size() > 0); }

std::size_t TcpConnection::input_size() const {
  std::lock_guard lock(input_mutex_);
  return input_.size();
}

bool TcpConnection::wait_for_data(std::chrono::milliseconds timeout) {
  if (input_size() > 0) return true;
  if (closed_ || peer_closed_) return false;
  if (wait_for(fd_.get(), POLLIN, wake_, timeout, "wait for data from " + peer_.to_string()) == WaitResult::ready)
    fill_input();
  return input_size() > 0;
}

std::string TcpConnection::take_all() {
  std::lock_guard lock(input_mutex_);
  return std::exchange(input_, {});
}

std::string TcpConnection::take(std::size_t n) {
  std::lock_guard lock(input_mutex_);
  std::string front = input_.substr(0, n);
  input_.erase(0, front.size());
  return front;
}

void TcpConnection::write(std::string_view data) { send_all(data, {}, "write to"); }

void TcpConnection::write_stream(std::string_view content) {
  if (content.size() > max_stream_size)
    throw SocketError("write stream to", peer_.to_string(), "Set LargeStream to True to send streams greater than 2GB");
  const auto size = static_cast<std::uint32_t>(content.size());
  const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                          static_cast<char>(size)};
  send_all(std::string_view(header, sizeof header), content, "write stream to");
}

std::string TcpConnection::read_stream(std::size_t max_size) {
  const std::string operation = "read stream from";
  const std::string header = read_exact(4, operation);
  const std::uint32_t raw = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(header[3])};
  const auto count = static_cast<std::int32_t>(raw);
  if (count < 0) return read_until_close(max_size, operation);
  if (static_cast<std::size_t>(count) > max_size)
    throw SocketError(operation, peer_.to_string(),
                      "the stream announces " + std::to_string(count) + " bytes, more than the limit of " +
                          std::to_string(max_size));
  return read_exact(static_cast<std::size_t>(count), operation);
}

void TcpConnection::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  wake_.signal();
}

void TcpConnection::wait_for_close() {
  while (!closed_ && !peer_closed_) {
    if (wait_for(fd_.get(), POLLRDHUP, wake_, std::nullopt, "wait for the close of " + peer_.to_string()) !=
        WaitResult::ready)
      return;
    peer_closed_ = true;
  }
}

void TcpConnection::fill_input() {
  char chunk[chunk_size];
  std::size_t moved = 0;
  while (moved < max_fill) {
    const auto received = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (received <= 0) {
      // The peer closed or reset the connection; what it sent before stays
      // in the buffer for the reader.
      peer_closed_ = true;
      return;
    }
    {
      std::lock_guard lock(input_mutex_);
      input_.append(chunk, static_cast<std::size_t>(received));
    }
    ++fills_;
    moved += static_cast<std::size_t>(received);
    // A short read took everything there was: asking again would only hear
    // "nothing more", one system call per request for nothing.
    if (static_cast<std::size_t>(received) < sizeof chunk) return;
  }
}

std::string TcpConnection::read_exact(std::size_t count, const std::string& operation) {
  std::string bytes = take(count);
  while (bytes.size() < count) {
    if (closed_ || wait_for(fd_.get(), POLLIN, wake_, std::nullopt, operation) != WaitResult::ready)
      throw SocketError(operation, peer_.to_string(), "the connection was closed locally");
    const std::size_t have = bytes.size();
    const std::size_t want = std::min(chunk_size, count - have);
    bytes.resize(have + want);
    const auto received = ::recv(fd_.get(), bytes.data() + have, want, MSG_DONTWAIT);
    const int error = errno;
    bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    if (received < 0 && retry_later(error)) continue;
    if (received <= 0) {
      peer_closed_ = true;
      if (received < 0) throw SocketError(operation, peer_.to_string(), error);
      throw SocketError(operation, peer_.to_string(),
                        "the peer closed the connection after " + std::to_string(have) + " of " +
                            std::to_string(count) + " bytes");
    }
  }
  return bytes;
}

std::string TcpConnection::read_until_close(std::size_t max_size, const std::string& operation) {
  const auto too_long = [&] {
    return SocketError(operation, peer_.to_string(),
                       "the stream runs past the limit of " + std::to_string(max_size) + " bytes");
  };
  std::string bytes = take_all();
  if (bytes.size() > max_size) throw too_long();
  while (!peer_closed_) {
    if (closed_ || wait_for(fd_.get(), POLLIN, wake_, std::nullopt, operation) != WaitResult::ready)
      throw SocketError(operation, peer_.to_string(), "the connection was closed locally");
    const std::size_t have = bytes.size();
    // One byte past the limit is enough to know the stream is too long.
    const std::size_t want = std::min(chunk_size, max_size - have + 1);
    bytes.resize(have + want);
    const auto received = ::recv(fd_.get(), bytes.data() + have, want, MSG_DONTWAIT);
    const int error = errno;
    bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    if (received < 0 && retry_later(error)) continue;
    if (received < 0) throw SocketError(operation, peer_.to_string(), error);
    if (received == 0) peer_closed_ = true;
    if (bytes.size() > max_size) throw too_long();
  }
  return bytes;
}

void TcpConnection::send_all(std::string_view first, std::string_view second, const std::string& operation) {
  std::lock_guard lock(write_mutex_);
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  std::size_t next = 0;
  while (next < 2) {
    if (parts[next].iov_len == 0) {
      ++next;
      continue;
    }
    if (closed_) throw SocketError(operation, peer_.to_string(), "the connection was closed locally");
    msghdr message{};
    message.msg_iov = parts + next;
    message.msg_iovlen = 2 - next;
    const auto sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) throw SocketError(operation, peer_.to_string(), error);
      if (wait_for(fd_.get(), POLLOUT, wake_, std::nullopt, operation) != WaitResult::ready)
        throw SocketError(operation, peer_.to_string(), "the connection was closed locally");
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (left > 0) {
      const std::size_t step = std::min(left, parts[next].iov_len);
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + step;
      parts[next].iov_len -= step;
      left -= step;
      if (parts[next].iov_len == 0) ++next;
    }
  }
}

// --- client ----------------------------------------------------------------

TcpClient::~TcpClient() { disconnect(); }

void TcpClient::set_connect_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  connect_timeout_ = timeout;
}

std::chrono::milliseconds TcpClient::connect_timeout() const {
  std::lock_guard lock(mutex_);
  return connect_timeout_;
}

void TcpClient::connect(const std::string& host, std::uint16_t port) {
  const std::string operation = "connect to";
  const std::string peer = (host.empty() ? "127.0.0.1" : host) + ":" + std::to_string(port);
  std::shared_ptr<TcpConnection> previous;
  const auto attempt = std::make_shared<WakeUpFd>();
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mutex_);
    host_ = host;
    port_ = port;
    previous = std::move(connection_);
    attempt_ = attempt;
    timeout = connect_timeout_;
  }
  if (previous) previous->close();

  const sockaddr_in address = resolve_ipv4(host, port, operation);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw SocketError(operation, peer, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw SocketError(operation, peer, errno);
    switch (wait_for(fd.get(), POLLOUT, *attempt, timeout, operation + " " + peer)) {
      case WaitResult::timed_out:
        throw SocketError(operation, peer, "no answer within " + std::to_string(timeout.count()) + " ms");
      case WaitResult::woken:
        throw SocketError(operation, peer, "the attempt was cancelled");
      case WaitResult::ready:
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) throw SocketError(operation, peer, error);
  }
  set_no_delay(fd.get());
  auto connection = std::make_shared<TcpConnection>(std::move(fd), endpoint_of(address));

  std::lock_guard lock(mutex_);
  if (attempt_ != attempt) {
    connection->close();
    throw SocketError(operation, peer, "the attempt was cancelled");
  }
  attempt_.reset();
  connection_ = std::move(connection);
}

bool TcpClient::connected() const {
  const auto current = connection();
  return current && current->connected();
}

void TcpClient::disconnect() {
  std::shared_ptr<TcpConnection> current;
  {
    std::lock_guard lock(mutex_);
    current = std::move(connection_);
    if (attempt_) attempt_->signal();
    attempt_.reset();
  }
  if (current) current->close();
}

std::string TcpClient::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

std::uint16_t TcpClient::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::shared_ptr<TcpConnection> TcpClient::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

// --- server ----------------------------------------------------------------

// One listening period, from listen() to stop(). Its threads own a share of
// it, so that a thread whose join is left to the main thread finds what it
// uses after stop() has returned and after the server listens anew.
struct TcpServer::Session {
  struct Client {
    std::shared_ptr<TcpConnection> connection;
    Worker worker;
    bool ended = false;
  };

  static void accept_connections(const std::shared_ptr<Session>& session);
  static void serve(const std::shared_ptr<Session>& session, std::uint64_t id,
                    const std::shared_ptr<TcpConnection>& connection);

  static void accept_one(const std::shared_ptr<Session>& session);
  void reap();
  void finish(std::uint64_t id);
  bool stopping() const;
  bool stop_returned() const;

  // Fixed once the accept thread runs.
  Handler on_connect;
  Handler on_execute;
  Handler on_disconnect;
  std::size_t max_connections = 0;
  KeepAlive keepalive;
  UniqueFd listener;
  std::uint16_t port = 0;
  WakeUpFd stop_wake;  // signalled once, by stop()
  WakeUpFd reap_wake;  // a connection thread has ended
  Worker acceptor;     // started by listen(), joined by stop()

  mutable std::mutex mutex;  // guards the fields below
  bool is_stopping = false;
  bool has_stop_returned = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Client> clients;
};

TcpServer::~TcpServer() { stop(); }

bool TcpServer::listen(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (session_) return true;
  try {
    auto session = std::make_shared<Session>();
    session->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!session->listener) return false;
    // A port whose earlier connections linger in TIME_WAIT can be listened on
    // again at once.
    set_option(session->listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(session->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(session->listener.get(), SOMAXCONN) != 0)
      return false;
    session->port = bound_port(session->listener.get());
    session->on_connect = on_connect;
    session->on_execute = on_execute;
    session->on_disconnect = on_disconnect;
    session->max_connections = max_connections;
    session->keepalive = keepalive;
    session->acceptor = Worker([session] { Session::accept_connections(session); });
    session_ = std::move(session);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TcpServer::active() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

std::uint16_t TcpServer::local_port() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->port : 0;
}

std::size_t TcpServer::connection_count() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session) return 0;
  std::lock_guard lock(session->mutex);
  return session->clients.size();
}

void TcpServer::stop() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
  if (!session) return;
  std::map<std::uint64_t, Session::Client> clients;
  {
    std::lock_guard lock(session->mutex);
    session->is_stopping = true;
    clients.swap(session->clients);
  }
  session->stop_wake.signal();
  for (auto& [id, client] : clients) client.connection->close();
  // The accept thread runs no handler, so nothing it waits for can be this
  // caller: it has ended once join returns, and its descriptor can go.
  session->acceptor.join(session);
  session->listener.reset();
  for (auto& [id, client] : clients) client.worker.join(session);
  std::lock_guard lock(session->mutex);
  session->has_stop_returned = true;
}

void TcpServer::Session::accept_connections(const std::shared_ptr<Session>& session) {
  for (;;) {
    pollfd fds[3] = {{session->listener.get(), POLLIN, 0},
                     {session->stop_wake.fd(), POLLIN, 0},
                     {session->reap_wake.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      session->reap_wake.clear();
      session->reap();
    }
    if (fds[0].revents != 0) accept_one(session);
  }
}

void TcpServer::Session::accept_one(const std::shared_ptr<Session>& session) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  UniqueFd fd(
      ::accept4(session->listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The waiting connection stays queued and keeps the listener readable;
      // give descriptors a moment to come free instead of spinning on it.
      pollfd stop{session->stop_wake.fd(), POLLIN, 0};
      ::poll(&stop, 1, 100);
    }
    return;
  }
  session->reap();

  set_no_delay(fd.get());
  const KeepAlive& keepalive = session->keepalive;
  if (keepalive.enabled) {
    set_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idle.count()));
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.interval.count()));
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, keepalive.probes);
  }

  std::lock_guard lock(session->mutex);
  // A refused connection is closed as `fd` goes out of scope.
  if (session->is_stopping || session->clients.size() >= session->max_connections) return;
  const std::uint64_t id = session->next_id++;
  auto connection = std::make_shared<TcpConnection>(std::move(fd), endpoint_of(from));
  auto& client = session->clients[id];
  client.connection = connection;
  // The thread waits for this lock before its first handler, so its record
  // is complete by the time it can end.
  client.worker = Worker([session, id, connection] { serve(session, id, connection); });
}

void TcpServer::Session::serve(const std::shared_ptr<Session>& session, std::uint64_t id,
                               const std::shared_ptr<TcpConnection>& connection) {
  bool started = false;
  try {
    if (!session->stopping()) {
      started = true;
      if (session->on_connect) session->on_connect(connection);
    }
    bool open = started && connection->connected();
    while (open && !session->stopping()) {
      if (!session->on_execute) {
        connection->wait_for_close();
        break;
      }
      const std::uint64_t fills = connection->fills_;
      session->on_execute(connection);
      // A handler that has just taken data needs no look at the socket, one
      // system call per request; one that took nothing gets the full check,
      // so that it cannot run on after the peer has gone.
      open = connection->fills_ != fills ? connection->connected_as_last_read() : connection->connected();
    }
  } catch (...) {
    // A failing handler ends its connection and nothing else.
  }
  connection->close();
  if (started && !session->stop_returned()) {
    try {
      if (session->on_disconnect) session->on_disconnect(connection);
    } catch (...) {
      // The connection is over either way.
    }
  }
  session->finish(id);
}

void TcpServer::Session::finish(std::uint64_t id) {
  {
    std::lock_guard lock(mutex);
    const auto client = clients.find(id);
    if (client != clients.end()) client->second.ended = true;
  }
  reap_wake.signal();
}

void TcpServer::Session::reap() {
  std::vector<Client> ended;
  {
    std::lock_guard lock(mutex);
    for (auto client = clients.begin(); client != clients.end();) {
      if (client->second.ended) {
        ended.push_back(std::move(client->second));
        client = clients.erase(client);
      } else {
        ++client;
      }
    }
  }
  // Each of these threads has only to return from serve(); joining it here,
  // outside the lock, releases its descriptor and its thread at once.
  for (auto& client : ended) client.worker.join();
}

bool TcpServer::Session::stopping() const {
  std::lock_guard lock(mutex);
  return is_stopping;
}

bool TcpServer::Session::stop_returned() const {
  std::lock_guard lock(mutex);
  return has_stop_returned;
}

}  // namespace platform
