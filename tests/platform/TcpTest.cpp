/*
 * Exercises the TCP server, client and connection over loopback inside the network-namespace
 * fixture. The global operator new records the largest allocation, so a test can show that an
 * announced stream length does not turn into an up-front buffer. Seen gathers the connections that
 * server handlers report and wakes threads waiting on them. Background runs a blocking call on a
 * Worker so that the test thread can end it. TcpTest::connect starts the server on first use and
 * pairs each client with the server-side connection it produced.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "platform/Tcp.h"
#include "support/Netns.h"

using namespace std::chrono_literals;

// The largest single allocation made while a test looks, so that a test can
// tell that a stream's announced length did not turn into a buffer up front.
namespace {
// Only ever raised, never lowered, except where a test resets it to zero before it starts looking.
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
  std::size_t largest = largest_allocation.load(std::memory_order_relaxed);
  // When compare_exchange_weak fails it reloads `largest`, so the loop ends once the stored value
  // is at least `size` or this thread's store succeeds. For example, with 100 stored and a request
  // of 300, the loop stores 300.
  while (size > largest && !largest_allocation.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, so at least one byte is requested and a zero-size new does not
  // throw.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair a new-expression with free().
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
// The sized form ignores the size and frees exactly as the unsized form does, which matches the
// malloc above.
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace platform {
namespace {

using ConnectionPtr = std::shared_ptr<TcpConnection>;

// Connections a server handler saw, for the test thread to wait on.
class Seen {
 public:
  // The lock is released before waking waiters, so a woken wait_until can call size() without
  // blocking on this mutex.
  void add(const ConnectionPtr& connection) {
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
    notify_waiters();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Returns a copy of the shared pointer; at() throws std::out_of_range for an index not yet
  // added.
  ConnectionPtr at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return connections_.at(index);
  }

  // The count is a minimum, so connections added after the wait began also count toward it.
  bool wait_for_size(std::size_t count, std::chrono::milliseconds bound = 10s) const {
    return wait_until([&] { return size() >= count; }, bound);
  }

  // The handler captures `this`, so the Seen must stay alive while the server can still call it.
  TcpServer::Handler handler() {
    return [this](const ConnectionPtr& connection) { add(connection); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ConnectionPtr> connections_;
};

// Runs `body` on a thread of its own and tells when it has returned.
class Background {
 public:
  // done_ is declared before worker_, so it is constructed before the thread starts and can write
  // to it.
  explicit Background(std::function<void()> body)
      : worker_([this, body = std::move(body)] {
          body();
          done_ = true;
          notify_waiters();
        }) {}

  bool wait(std::chrono::milliseconds bound = 10s) {
    return wait_until([&] { return done(); }, bound);
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  Worker worker_;
};

// Returns the four bytes most significant first; for example, 10 becomes 00 00 00 0A.
std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Every byte that arrives until `count` are there.
std::string receive(TcpConnection& connection, std::size_t count) {
  // The result can be longer than `count` if more bytes arrived, or shorter if 10 seconds pass
  // with nothing new.
  std::string bytes;
  while (bytes.size() < count && connection.wait_for_data(10s)) bytes += connection.take_all();
  return bytes;
}

class TcpTest : public support::NetnsTest {
 protected:
  // Starts the server with the handlers set so far and connects `client` to
  // it; returns the server's side of that connection.
  ConnectionPtr connect(TcpClient& client) {
    // The server is started only once. A handler a test set beforehand is kept; otherwise accepted
    // connections are recorded in `accepted`.
    if (!server.active()) {
      if (!server.on_connect) server.on_connect = accepted.handler();
      if (!listening()) return nullptr;
    }
    // Recording the size before connecting lets at(before) return this client's server-side
    // connection, provided accepts are reported in connection order.
    const auto before = accepted.size();
    client.connect("127.0.0.1", server.local_port());
    if (!accepted.wait_for_size(before + 1)) return nullptr;
    return accepted.at(before);
  }

  bool listening() {
    // EXPECT_TRUE records a failure but still returns the result, so callers can stop early.
    const bool ok = server.listen(0);
    EXPECT_TRUE(ok);
    return ok;
  }

  TcpServer server;
  TcpClient client;
  Seen accepted;
  Seen disconnected;
};

TEST_F(TcpTest, AcceptsAndReportsBothEndsOfAConnection) {
  server.on_disconnect = disconnected.handler();
  const auto served = connect(client);
  ASSERT_TRUE(served);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(served->connected());
  EXPECT_EQ(served->peer().address, "127.0.0.1");
  EXPECT_EQ(client.connection()->peer(), (Endpoint{"127.0.0.1", server.local_port()}));
  EXPECT_EQ(client.host(), "127.0.0.1");
  EXPECT_EQ(client.port(), server.local_port());
  // The count includes the accepted connection as long as its thread has not yet been collected.
  EXPECT_EQ(server.connection_count(), 1U);

  client.disconnect();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.connection(), nullptr);
  // The server reports the end of its own side once the client disconnects.
  ASSERT_TRUE(disconnected.wait_for_size(1));
  EXPECT_EQ(disconnected.at(0), served);
  EXPECT_FALSE(served->connected());
  // The ended connection's thread is collected without waiting for another
  // connection to come in.
  EXPECT_TRUE(wait_until([&] { return server.connection_count() == 0; }, 10s));
}

TEST_F(TcpTest, AnEmptyHostIsTheLocalHost) {
  ASSERT_TRUE(listening());
  // The peer check below shows that an empty host resolves to 127.0.0.1.
  client.connect("", server.local_port());
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.connection()->peer().address, "127.0.0.1");
}

TEST_F(TcpTest, TwoWritesThatArrivedAreTakenAsOne) {
  ManualResetEvent written;
  server.on_connect = [&](const ConnectionPtr& connection) {
    connection->write("hello");
    connection->write(" world!");
    written.set();
  };
  ASSERT_TRUE(listening());
  client.connect("127.0.0.1", server.local_port());
  ASSERT_TRUE(written.wait_for(10s));

  const auto connection = client.connection();
  ASSERT_TRUE(connection->wait_for_data(10s));
  // 12 = 5 + 7: the bytes of both writes are buffered together as one input.
  EXPECT_EQ(connection->input_size(), 12U);
  // take(5) removes only the first five bytes and leaves the rest for take_all.
  EXPECT_EQ(connection->take(5), "hello");
  EXPECT_EQ(connection->take_all(), " world!");
  EXPECT_EQ(connection->input_size(), 0U);
  // The handler's thread may still be leaving it; `written` must outlive it.
  server.stop();
}

TEST_F(TcpTest, WaitForDataReturnsAsSoonAsAByteArrives) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  const auto connection = client.connection();
  std::atomic<bool> got_data{false};
  // The 60 s limit is far longer than the 10 s the test waits, so a timely return can only come
  // from arriving data.
  Background waiter([&] { got_data = connection->wait_for_data(60s); });
  served->write("x");
  // Far below the minute the wait was given.
  ASSERT_TRUE(waiter.wait(10s));
  EXPECT_TRUE(got_data);
  EXPECT_EQ(connection->take_all(), "x");
}

TEST_F(TcpTest, WaitForDataIsFalseWhenNothingArrives) {
  ASSERT_TRUE(connect(client));
  // A wait that times out returns false but leaves the connection open.
  EXPECT_FALSE(client.connection()->wait_for_data(50ms));
  EXPECT_TRUE(client.connected());
}

// Ends a connection while the client side waits on it.
struct Ending {
  const char* name;
  std::function<void(TcpConnection& served, TcpConnection& waiting)> end;
};

class TcpEndingTest : public TcpTest, public ::testing::WithParamInterface<Ending> {};

// got_data starts as true, so false afterwards shows the wait really returned false.
TEST_P(TcpEndingTest, EndsAWaitForDataAtOnce) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  const auto connection = client.connection();
  std::atomic<bool> got_data{true};
  Background waiter([&] { got_data = connection->wait_for_data(60s); });
  GetParam().end(*served, *connection);
  ASSERT_TRUE(waiter.wait(10s));
  EXPECT_FALSE(got_data);
  EXPECT_FALSE(connection->connected());
}

TEST_P(TcpEndingTest, EndsAReadStreamAtOnceWithAnError) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  // The header announces 10 bytes but only 3 follow, so the read stays blocked until the
  // connection ends.
  served->write(big_endian(10) + "abc");
  const auto connection = client.connection();
  std::string error;
  Background reader([&] {
    try {
      connection->read_stream(1000);
    } catch (const SocketError& e) {
      error = e.what();
    }
  });
  GetParam().end(*served, *connection);
  ASSERT_TRUE(reader.wait(10s));
  // The error message is expected to name the peer's address.
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TcpEndingTest,
    ::testing::Values(Ending{"PeerCloses", [](TcpConnection& served, TcpConnection&) { served.close(); }},
                      Ending{"LocalClose", [](TcpConnection&, TcpConnection& waiting) { waiting.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, StreamsRoundTripAndLeaveWhatFollows) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  // Byte i is i × 7 truncated to a char, so the pattern repeats every 256 bytes and a shifted or
  // dropped byte shows up in the comparison.
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Empty streams at both ends check that a zero-length stream is still framed and read.
  const std::vector<std::string> contents = {"", "abc", big, ""};

  const auto connection = client.connection();
  for (const auto& content : contents) connection->write_stream(content);
  connection->write("tail");

  // A limit of big.size() admits the largest stream exactly.
  for (const auto& content : contents) EXPECT_EQ(served->read_stream(big.size()), content);
  // "tail" arriving intact shows that each read_stream consumed only its own bytes.
  EXPECT_EQ(receive(*served, 4), "tail");
}

TEST_F(TcpTest, AStreamIsItsBigEndianSizeThenItsBytes) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  client.connection()->write_stream("abc");
  // 4 header bytes holding 3, followed by the 3 content bytes, make 7 bytes.
  EXPECT_EQ(receive(*served, 7), std::string("\0\0\0\3abc", 7));
}

TEST_F(TcpTest, AStreamOf2GiBIsRefusedBeforeAnythingIsWritten) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  // 2^31 bytes, which is 2 GiB.
  constexpr std::size_t size = std::size_t{1} << 31;
  // Address space only: the refusal must come before a byte of it is read.
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  try {
    client.connection()->write_stream(std::string_view(static_cast<const char*>(memory), size));
    ADD_FAILURE() << "a 2 GiB stream was written";
  } catch (const SocketError& error) {
    EXPECT_NE(std::string(error.what()).find("Set LargeStream to True to send streams greater than 2GB"),
              std::string::npos)
        << error.what();
  }
  ::munmap(memory, size);

  // "next" is the first thing the server receives, so no byte of the refused stream was sent.
  client.connection()->write("next");
  EXPECT_EQ(receive(*served, 4), "next");
}

TEST_F(TcpTest, AHugeAnnouncedLengthIsNotAllocatedUpFront) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  // The header announces 0x7FFFFFF0 bytes, just under 2 GiB, while only 3 follow before the close.
  served->write(big_endian(0x7FFFFFF0) + "abc");
  served->close();

  // Reset after the setup, so only allocations made by the read are measured.
  largest_allocation = 0;
  EXPECT_THROW(client.connection()->read_stream(std::numeric_limits<std::size_t>::max()), SocketError);
  // Staying below 1 MiB shows that the buffer grows with the bytes that arrive, not with the
  // announced length.
  EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
}

struct StreamCase {
  const char* name;
  std::string sent;  // written by the peer, which then closes
  std::size_t max_size;
  bool ok;
  std::string expected;
};

class TcpStreamLimitTest : public TcpTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TcpStreamLimitTest, ReadsWithinTheLimitOnly) {
  const auto served = connect(client);
  ASSERT_TRUE(served);
  served->write(GetParam().sent);
  served->close();

  const auto connection = client.connection();
  if (GetParam().ok) {
    EXPECT_EQ(connection->read_stream(GetParam().max_size), GetParam().expected);
  } else {
    EXPECT_THROW(connection->read_stream(GetParam().max_size), SocketError);
  }
}

// A header of 0xFFFFFFFF means "read until close", still capped by max_size: 6 bytes pass and 7
// fail. A counted length must arrive in full; 3 of 6 bytes, or 2 of the 4 header bytes, fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpStreamLimitTest,
    ::testing::Values(StreamCase{"UntilCloseWithinLimit", big_endian(0xFFFFFFFF) + "abcdef", 6, true, "abcdef"},
                      StreamCase{"UntilCloseEmpty", big_endian(0xFFFFFFFF), 6, true, ""},
                      StreamCase{"UntilClosePastLimit", big_endian(0xFFFFFFFF) + "abcdefg", 6, false, ""},
                      StreamCase{"CountAtLimit", big_endian(6) + "abcdef", 6, true, "abcdef"},
                      StreamCase{"CountPastLimit", big_endian(7) + "abcdefg", 6, false, ""},
                      StreamCase{"PeerClosesEarly", big_endian(6) + "abc", 6, false, ""},
                      StreamCase{"HeaderCutShort", std::string("\0\0", 2), 6, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, WritingToAClosedConnectionFails) {
  server.on_connect = [](const ConnectionPtr& connection) { connection->close(); };
  ASSERT_TRUE(listening());
  client.connect("127.0.0.1", server.local_port());
  const auto connection = client.connection();
  // The server closes right after accepting, so the wait ends with false.
  EXPECT_FALSE(connection->wait_for_data(10s));

  // The first write may still leave before the peer's reset comes back.
  bool failed = false;
  // Up to 100 writes are tried, because the first few may be accepted locally before the peer's
  // reset returns.
  for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
    try {
      connection->write("x");
    } catch (const SocketError& error) {
      failed = true;
      EXPECT_EQ(error.operation(), "write to");
    }
  }
  EXPECT_TRUE(failed);

  connection->close();
  // After a local close, the very first write throws.
  EXPECT_THROW(connection->write("x"), SocketError);
}

TEST_F(TcpTest, ConnectingToAClosedPortFails) {
  ASSERT_TRUE(listening());
  const auto port = server.local_port();
  server.stop();
  // The port was freed by stop, so the connection is refused and the client stays unconnected.
  EXPECT_THROW(client.connect("127.0.0.1", port), SocketError);
  EXPECT_FALSE(client.connected());
}

TEST_F(TcpTest, ConnectGivesUpAfterItsTimeOut) {
  // A listener that never accepts and has no room in its queue leaves
  // further connection attempts unanswered.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = resolve_ipv4("127.0.0.1", 0, "bind");
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 with no accept leaves the queue full after the first few handshakes.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const auto port = bound_port(listener.get());

  std::vector<std::unique_ptr<TcpClient>> clients;
  std::string error;
  // Up to five clients are tried, since the kernel may still complete some handshakes. Each client
  // is kept in the vector so its connection keeps holding a queue slot.
  for (int attempt = 0; attempt < 5 && error.empty(); ++attempt) {
    clients.push_back(std::make_unique<TcpClient>());
    clients.back()->set_connect_timeout(200ms);
    try {
      clients.back()->connect("127.0.0.1", port);
    } catch (const SocketError& e) {
      error = e.what();
    }
  }
  EXPECT_NE(error.find("no answer within 200 ms"), std::string::npos) << error;
}

TEST_F(TcpTest, DisconnectCancelsAConnectInProgress) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = resolve_ipv4("127.0.0.1", 0, "bind");
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const auto port = bound_port(listener.get());
  TcpClient filler;
  // The fillers occupy the listener's queue, so the client's attempt below hangs instead of
  // completing.
  filler.connect("127.0.0.1", port);
  TcpClient second_filler;
  second_filler.set_connect_timeout(200ms);
  try {
    second_filler.connect("127.0.0.1", port);
  } catch (const SocketError&) {
    // The queue was full already.
  }

  // The 60 s timeout ensures that only the disconnect, not the timeout, can end the attempt within
  // the test's 10 s.
  client.set_connect_timeout(60s);
  std::string error;
  Background connecting([&] {
    try {
      client.connect("127.0.0.1", port);
    } catch (const SocketError& e) {
      error = e.what();
    }
  });
  // The attempt may not have begun at the first disconnect; repeat until it ends.
  EXPECT_TRUE(wait_until(
      [&] {
        // Disconnecting on every poll also catches an attempt that began after the previous call.
        client.disconnect();
        return connecting.done();
      },
      10s));
  EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
}

TEST_F(TcpTest, ListeningOnATakenPortReturnsFalse) {
  ASSERT_TRUE(listening());
  const auto port = server.local_port();
  TcpServer second;
  // A port held by an active server cannot be taken; a failed listen leaves the second server
  // inactive with port 0.
  EXPECT_FALSE(second.listen(port));
  EXPECT_FALSE(second.active());
  EXPECT_EQ(second.local_port(), 0);

  server.stop();
  EXPECT_FALSE(server.active());
  // Once the first server stops, the same port can be bound again.
  EXPECT_TRUE(second.listen(port));
  EXPECT_EQ(second.local_port(), port);
}

TEST_F(TcpTest, StopEndsConnectionThreadsBlockedInWaitForData) {
  std::atomic<int> executing{0};
  server.on_execute = [&](const ConnectionPtr& connection) {
    ++executing;
    notify_waiters();
    // Each handler blocks for up to a minute, so stop must wake it instead of waiting it out.
    connection->wait_for_data(60s);
    connection->take_all();
    --executing;
  };
  server.on_disconnect = disconnected.handler();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(connect(*clients.back()));
  }
  ASSERT_TRUE(wait_until([&] { return executing == 3; }, 10s));

  server.stop();
  EXPECT_FALSE(server.active());
  // stop returns only after all three handlers have left and all three ends have been reported.
  EXPECT_EQ(executing, 0);
  EXPECT_EQ(disconnected.size(), 3U);
  for (const auto& each : clients) {
    // Each client sees its connection end, not data.
    EXPECT_FALSE(each->connection()->wait_for_data(10s));
    EXPECT_FALSE(each->connected());
  }
}

enum class StopFrom { connection_thread, hand_off };

class TcpStopInsideTest : public TcpTest, public ::testing::WithParamInterface<StopFrom> {};

TEST_P(TcpStopInsideTest, NoHandlerRunsAfterStopReturned) {
  std::atomic<int> executions{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> handlers_gone{false};
  // Tells when the connection thread has let go of the handlers, that is, ended.
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>& gone) : gone(gone) {}
    ~Sentinel() {
      gone = true;
      notify_waiters();
    }
    std::atomic<bool>& gone;
  };
  auto sentinel = std::make_shared<Sentinel>(handlers_gone);
  // The handler holds a copy of the sentinel, so the sentinel is destroyed only when that copy of
  // the handler is destroyed.
  server.on_execute = [&, sentinel](const ConnectionPtr&) {
    ++executions;
    // stop is called either directly on the connection thread or from a hand-off that thread waits
    // for.
    if (GetParam() == StopFrom::connection_thread)
      server.stop();
    else
      synchronize([&] { server.stop(); });
    stop_returned = true;
  };
  server.on_disconnect = disconnected.handler();
  // Drops the test's own reference, leaving only the handler copies to keep the sentinel alive.
  sentinel.reset();
  ASSERT_TRUE(connect(client));
  // The server's own copy would keep the sentinel alive.
  server.on_execute = nullptr;

  EXPECT_TRUE(wait_until([&] { return stop_returned.load(); }, 10s));
  EXPECT_FALSE(server.active());
  // The connection thread was left for the main thread to collect; running
  // hand-offs here lets that happen.
  EXPECT_TRUE(wait_until([&] { return handlers_gone.load(); }, 10s));
  // The handler ran exactly once, and the test expects no disconnect report for this connection.
  EXPECT_EQ(executions, 1);
  EXPECT_EQ(disconnected.size(), 0U);
  EXPECT_FALSE(client.connection()->wait_for_data(10s));
}

INSTANTIATE_TEST_SUITE_P(Callers, TcpStopInsideTest, ::testing::Values(StopFrom::connection_thread, StopFrom::hand_off),
                         [](const auto& info) {
                           return std::string(info.param == StopFrom::connection_thread ? "FromTheConnectionThread"
                                                                                        : "FromAHandOff");
                         });

TEST_F(TcpTest, AConnectionBeyondTheLimitIsClosedAtOnce) {
  // At most two connections are served at once.
  server.max_connections = 2;
  TcpClient second;
  ASSERT_TRUE(connect(client));
  ASSERT_TRUE(connect(second));

  TcpClient refused;
  refused.connect("127.0.0.1", server.local_port());
  // An accepted connection without an execute handler stays open; this one
  // sees its end at once.
  EXPECT_FALSE(refused.connection()->wait_for_data(10s));
  EXPECT_FALSE(refused.connected());
  // The refused connection never reached on_connect.
  EXPECT_EQ(accepted.size(), 2U);

  client.disconnect();
  // Once the first client's connection is gone, the count drops to 1 and there is room for another
  // connection.
  ASSERT_TRUE(wait_until([&] { return server.connection_count() == 1; }, 10s));
  TcpClient next;
  EXPECT_TRUE(connect(next));
  // The third accept shows that the freed slot was reused.
  EXPECT_EQ(accepted.size(), 3U);
}

enum class Throwing { on_connect, on_execute };

class TcpThrowingHandlerTest : public TcpTest, public ::testing::WithParamInterface<Throwing> {};

TEST_P(TcpThrowingHandlerTest, EndsItsConnectionAndStillReportsTheEnd) {
  // Records the connection before throwing, so the disconnect can be matched to it.
  server.on_connect = [&](const ConnectionPtr& connection) {
    accepted.add(connection);
    if (GetParam() == Throwing::on_connect) throw std::runtime_error("connect handler failed");
  };
  std::atomic<int> executions{0};
  server.on_execute = [&](const ConnectionPtr& connection) {
    ++executions;
    if (GetParam() == Throwing::on_execute) throw std::runtime_error("execute handler failed");
    connection->wait_for_data(60s);
  };
  server.on_disconnect = disconnected.handler();
  ASSERT_TRUE(connect(client));

  // In either case the client sees its connection end.
  EXPECT_FALSE(client.connection()->wait_for_data(10s));
  ASSERT_TRUE(disconnected.wait_for_size(1));
  // on_disconnect reports the same connection that on_connect received.
  EXPECT_EQ(disconnected.at(0), accepted.at(0));
  server.stop();
  // A throwing on_connect prevents on_execute from running at all.
  EXPECT_EQ(executions, GetParam() == Throwing::on_execute ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Handlers, TcpThrowingHandlerTest, ::testing::Values(Throwing::on_connect, Throwing::on_execute),
                         [](const auto& info) {
                           return std::string(info.param == Throwing::on_connect ? "OnConnect" : "OnExecute");
                         });

}  // namespace
}  // namespace platform
