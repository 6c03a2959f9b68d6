#pragma once
// What the UDP and TCP sockets share: socket errors that say which operation
// failed towards which peer, an owning descriptor, IPv4 address helpers, and
// the wake-up descriptor that lets close or stop end any blocking wait at once.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// A socket operation failed. The message reads "<operation> <peer>: <reason>",
// for example "send to 127.0.0.1:2020: Connection refused".
class SocketError : public std::runtime_error {
 public:
  // The reason is the system's text for error_number.
  SocketError(std::string operation, std::string peer, int error_number);
  // A failure that no errno describes; error_number() is then 0.
  SocketError(std::string operation, std::string peer, const std::string& reason);

  const std::string& operation() const { return operation_; }
  const std::string& peer() const { return peer_; }
  int error_number() const { return error_number_; }

 private:
  std::string operation_;
  std::string peer_;
  int error_number_ = 0;
};

// The port cannot be bound: another socket holds it, or it is privileged.
// A caller that tries a range of ports moves on to the next one on this error
// and gives up on any other SocketError.
class BindError : public SocketError {
 public:
  using SocketError::SocketError;
};

// A datagram's sender or a connection's peer: a dotted IPv4 address and a port.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;

  // "address:port", the form used in error messages.
  std::string to_string() const;
  bool operator==(const Endpoint&) const = default;
};

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd that a blocking wait polls beside its socket. signal() makes it
// readable and it stays so until clear(): a socket that is closing stays woken
// for every later wait as well.
class WakeUpFd {
 public:
  WakeUpFd();  // throws SocketError when no descriptor is left

  int fd() const { return fd_.get(); }
  void signal();
  void clear();

 private:
  UniqueFd fd_;
};

// The IPv4 address of host at port. host is a dotted IPv4 address (including
// 255.255.255.255), "localhost" or a host name; an empty host is the local
// host, 127.0.0.1. Throws SocketError naming `operation` when it cannot be
// resolved.
sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port, const std::string& operation);

Endpoint endpoint_of(const sockaddr_in& address);

// The port a socket is bound to; 0 when it is bound to none yet.
std::uint16_t bound_port(int fd);

void set_non_blocking(int fd);

enum class WaitResult { ready, woken, timed_out };

// Blocks until fd reports one of `events`, the wake-up descriptor is signalled
// (which wins when both happen), or the timeout runs out; no timeout waits for
// ever. Errors and hang-ups on fd count as ready, so that the following call
// on fd reports them. Throws SocketError naming `operation` when poll fails.
WaitResult wait_for(int fd, short events, const WakeUpFd& wake,
                    std::optional<std::chrono::milliseconds> timeout, const std::string& operation);

}  // namespace platform
