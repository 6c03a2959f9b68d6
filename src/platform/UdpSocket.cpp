#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"

namespace platform {
namespace {

// What one receive thread uses. The thread owns a share of it, so that when
// its join is left to the main thread it can still finish safely after
// close() has returned, even after the socket has been opened anew.
struct Receiver {
  // A duplicate of the socket's descriptor: close() releases its own at once
  // and never pulls a descriptor from under a thread that is still reading.
  UniqueFd fd;
  WakeUpFd wake;
  std::atomic<bool> stopped{false};
  UdpSocket::Handler handler;
};

void receive_datagrams(const std::shared_ptr<Receiver>& receiver);

UniqueFd make_udp_socket(const std::string& operation, const std::string& peer) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) throw SocketError(operation, peer, errno);
  // Announcements and discovery go to 255.255.255.255 from both kinds of socket.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    throw SocketError(operation, peer, errno);
  return fd;
}

}  // namespace

struct UdpSocket::Impl {
  mutable std::shared_mutex fd_mutex;  // guards fd; senders share it
  UniqueFd fd;

  std::mutex receive_mutex;  // guards receiver and worker
  std::shared_ptr<Receiver> receiver;
  Worker worker;
};

UdpSocket::UdpSocket() : impl_(std::make_unique<Impl>()) {}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::bind(std::uint16_t port) {
  const std::string peer = "0.0.0.0:" + std::to_string(port);
  std::unique_lock lock(impl_->fd_mutex);
  if (impl_->fd) throw SocketError("bind", peer, "the socket is open already");
  UniqueFd fd = make_udp_socket("bind", peer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EADDRINUSE || error == EACCES) throw BindError("bind", peer, error);
    throw SocketError("bind", peer, error);
  }
  impl_->fd = std::move(fd);
}

void UdpSocket::open() {
  std::unique_lock lock(impl_->fd_mutex);
  if (impl_->fd) throw SocketError("open", "", "the socket is open already");
  impl_->fd = make_udp_socket("open", "");
}

bool UdpSocket::is_open() const {
  std::shared_lock lock(impl_->fd_mutex);
  return static_cast<bool>(impl_->fd);
}

std::uint16_t UdpSocket::local_port() const {
  std::shared_lock lock(impl_->fd_mutex);
  return impl_->fd ? bound_port(impl_->fd.get()) : 0;
}

void UdpSocket::send_to(const std::string& host, std::uint16_t port, std::string_view data) {
  const std::string peer = (host.empty() ? "127.0.0.1" : host) + ":" + std::to_string(port);
  const sockaddr_in address = resolve_ipv4(host, port, "send to");
  std::shared_lock lock(impl_->fd_mutex);
  if (!impl_->fd) throw SocketError("send to", peer, "the socket is not open");
  const auto sent = ::sendto(impl_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent < 0) throw SocketError("send to", peer, errno);
  if (static_cast<std::size_t>(sent) != data.size())
    throw SocketError("send to", peer, "the datagram was sent in part only");
}

void UdpSocket::start_receiving(Handler handler) {
  std::lock_guard receive_lock(impl_->receive_mutex);
  if (impl_->receiver) throw SocketError("start receiving", "", "the socket receives already");
  auto receiver = std::make_shared<Receiver>();
  {
    std::shared_lock fd_lock(impl_->fd_mutex);
    if (!impl_->fd) throw SocketError("start receiving", "", "the socket is not open");
    receiver->fd.reset(::fcntl(impl_->fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!receiver->fd) throw SocketError("start receiving", "", errno);
  receiver->handler = std::move(handler);
  impl_->receiver = receiver;
  impl_->worker = Worker([receiver] { receive_datagrams(receiver); });
}

void UdpSocket::close() {
  std::shared_ptr<Receiver> receiver;
  Worker worker;
  {
    std::lock_guard lock(impl_->receive_mutex);
    receiver = std::move(impl_->receiver);
    worker = std::move(impl_->worker);
  }
  if (receiver) {
    receiver->stopped = true;
    receiver->wake.signal();
  }
  worker.join(receiver);
  std::unique_lock lock(impl_->fd_mutex);
  impl_->fd.reset();
}

namespace {

bool is_transient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
         error == ENOMEM || error == ENOBUFS;
}

void receive_datagrams(const std::shared_ptr<Receiver>& receiver) {
  std::vector<char> buffer(UdpSocket::max_datagram_size);
  while (!receiver->stopped) {
    if (wait_for(receiver->fd.get(), POLLIN, receiver->wake, std::nullopt, "receive") != WaitResult::ready)
      return;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // With MSG_TRUNC the kernel reports the datagram's real length, which
    // tells a datagram that fits from one that was cut short.
    const auto length = ::recvfrom(receiver->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length < 0) {
      if (is_transient(errno)) continue;
      return;
    }
    if (static_cast<std::size_t>(length) > buffer.size()) continue;
    // close() may have returned while this datagram was read; no handler may
    // run after that.
    if (receiver->stopped) return;
    try {
      receiver->handler(std::string_view(buffer.data(), static_cast<std::size_t>(length)), endpoint_of(from));
    } catch (...) {
      // The datagram that made the handler fail is dropped; the next one is
      // handled as usual.
    }
  }
}

}  // namespace

}  // namespace platform
