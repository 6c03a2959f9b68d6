/*
 * Implements the shared socket helpers on POSIX calls: error objects whose message joins the
 * operation, peer and reason; the owning descriptor; an eventfd-based wake-up; IPv4 name
 * resolution; and a poll loop that waits on a socket and its wake-up descriptor together. wait_for
 * is where blocking callers meet the wake-up. Whoever signals the WakeUpFd ends the poll. Because
 * signal() leaves the descriptor readable until clear(), every later wait on it also ends at once.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace platform {
namespace {

// The peer and its space are left out when the peer is empty, so ("make socket non-blocking", "",
// reason) reads "make socket non-blocking: reason".
std::string describe(const std::string& operation, const std::string& peer, const std::string& reason) {
  std::string text = operation;
  if (!peer.empty()) text += " " + peer;
  return text + ": " + reason;
}

}  // namespace

SocketError::SocketError(std::string operation, std::string peer, int error_number)
    : SocketError(std::move(operation), std::move(peer), std::generic_category().message(error_number)) {
  // The delegated constructor leaves error_number_ at 0, and it is set only here afterwards, so
  // only this constructor reports a nonzero number.
  error_number_ = error_number;
}

SocketError::SocketError(std::string operation, std::string peer, const std::string& reason)
    : std::runtime_error(describe(operation, peer, reason)),
      operation_(std::move(operation)),
      peer_(std::move(peer)) {}

std::string Endpoint::to_string() const { return address + ":" + std::to_string(port); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps a self-move from closing the descriptor it still owns. Otherwise the old
  // descriptor is closed and other's is taken over, leaving other at -1.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // close() releases the descriptor even when it reports an error, so there
  // is nothing to retry and nobody to tell.
  if (old >= 0) ::close(old);
}

WakeUpFd::WakeUpFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // eventfd returns -1 on failure, which UniqueFd treats as holding no descriptor.
  if (!fd_) throw SocketError("create wake-up descriptor", "", errno);
}

void WakeUpFd::signal() {
  const std::uint64_t one = 1;
  // Only fails when the counter is about to overflow, and then it is readable
  // already, which is all a waiter looks at.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeUpFd::clear() {
  // Reading the counter resets it to zero. If the counter is already zero, the non-blocking read
  // fails with EAGAIN, and there is nothing to do either way.
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port, const std::string& operation) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // "localhost" is the loopback address by definition; asking the resolver
  // would read its configuration files for every datagram to our own socket.
  const std::string name = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  // inet_pton returns 1 only for a dotted IPv4 address, which then needs no resolver call.
  if (::inet_pton(AF_INET, name.c_str(), &address.sin_addr) == 1) return address;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    const std::string reason = status == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(status);
    throw SocketError(operation, name + ":" + std::to_string(port), "cannot resolve the host: " + reason);
  }
  // Only the first address the resolver returns is used, and the list is freed afterwards.
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

Endpoint endpoint_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(address.sin_port)};
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // A failing getsockname also yields 0, the same as an unbound socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw SocketError("make socket non-blocking", "", errno);
}

WaitResult wait_for(int fd, short events, const WakeUpFd& wake,
                    std::optional<std::chrono::milliseconds> timeout, const std::string& operation) {
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // Rounding up keeps a remainder such as 0.3 ms from becoming 0 and ending the wait early. A
      // deadline already passed gives a negative count, which is clamped to 0 so poll returns at
      // once and the wait ends as timed out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const int count = ::poll(fds, 2, wait_ms);
    if (count < 0) {
      // A signal handler interrupted the wait; the deadline still holds.
      if (errno == EINTR) continue;
      throw SocketError(operation, "", errno);
    }
    if (fds[1].revents != 0) return WaitResult::woken;
    if (fds[0].revents != 0) return WaitResult::ready;
    // A zero count means poll's own timeout ran out, which can happen only when a timeout was
    // given; without one, poll waits with -1.
    if (count == 0 && timeout) return WaitResult::timed_out;
  }
}

}  // namespace platform
