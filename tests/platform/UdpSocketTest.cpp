/*
 * Exercises UdpSocket over loopback in a fixture derived from support::NetnsTest. The tests cover
 * bind and send errors, delivery for several host spellings, one handler call at a time, closing
 * from another thread or from inside the handler, dropping oversized datagrams, surviving a
 * throwing handler, and concurrent senders. Handlers run on the socket's receive thread and record
 * into an Inbox under a mutex. The test thread polls that Inbox with wait_until, which Inbox::add
 * wakes through notify_waiters. Each test gets a fresh receiver, sender and inbox and opens or
 * binds them as it needs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "platform/UdpSocket.h"
#include "support/Netns.h"

using namespace std::chrono_literals;

namespace platform {
namespace {

// One received payload, copied out of the handler's string_view into an owned string, with the
// endpoint it came from.
struct Datagram {
  std::string data;
  Endpoint from;
};

// What a receive handler saw, for the test thread to wait on.
class Inbox {
 public:
  // The copy is made under the lock. Waiters are woken only after the lock is released, so a woken
  // predicate can call size() without blocking on the receive thread.
  void add(std::string_view data, const Endpoint& from) {
    {
      std::lock_guard lock(mutex_);
      datagrams_.push_back({std::string(data), from});
    }
    notify_waiters();
  }

  // Returns a copy so the caller can read it while the receive thread keeps adding.
  std::vector<Datagram> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }

  // Returns false if fewer than count datagrams have arrived when bound runs out, for example
  // 300ms in the one-at-a-time test.
  bool wait_for_size(std::size_t count, std::chrono::milliseconds bound = 10s) const {
    return wait_until([&] { return size() >= count; }, bound);
  }

  // The returned handler captures this, so the Inbox must stay alive as long as any socket can
  // still call it.
  UdpSocket::Handler handler() {
    return [this](std::string_view data, const Endpoint& from) { add(data, from); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Datagram> datagrams_;
};

// Tells when the receive thread has let go of its handler, that is, ended.
struct Sentinel {
  // Only copies of a receive handler hold a Sentinel. When the last copy is destroyed, the
  // destructor sets the flag and wakes waiters. gone is a reference, so the atomic it names must
  // outlive every copy.
  explicit Sentinel(std::atomic<bool>& gone) : gone(gone) {}
  ~Sentinel() {
    gone = true;
    notify_waiters();
  }
  std::atomic<bool>& gone;
};

class UdpSocketTest : public support::NetnsTest {
 protected:
  void send(const std::string& data, std::uint16_t port) { sender.send_to("127.0.0.1", port, data); }

  UdpSocket receiver;
  UdpSocket sender;
  Inbox inbox;
};

// Port 0 lets the system choose a free port. Binding a second socket to that same port must throw
// BindError and leave the socket closed, yet still able to bind elsewhere.
TEST_F(UdpSocketTest, BindingATakenPortThrowsBindError) {
  receiver.bind(0);
  UdpSocket second;
  EXPECT_THROW(second.bind(receiver.local_port()), BindError);
  EXPECT_FALSE(second.is_open());
  // The failed attempt leaves the socket free to try the next port.
  second.bind(0);
  EXPECT_TRUE(second.is_open());
  EXPECT_NE(second.local_port(), receiver.local_port());
}

// sender was never opened, so send_to must throw. The error names the operation as "send to" and
// the peer as host:port, and what() includes the peer.
TEST_F(UdpSocketTest, OtherFailuresAreSocketErrorsWithTheirPeer) {
  try {
    sender.send_to("127.0.0.1", 2020, "nobody opened this socket");
    FAIL() << "a closed socket sent a datagram";
  } catch (const BindError&) {
    FAIL() << "a send failure was reported as a bind failure";
  } catch (const SocketError& error) {
    EXPECT_EQ(error.operation(), "send to");
    EXPECT_EQ(error.peer(), "127.0.0.1:2020");
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:2020"), std::string::npos) << error.what();
  }
  // Receiving needs a bound socket, and bind is refused on a socket already opened by open().
  EXPECT_THROW(receiver.start_receiving(inbox.handler()), SocketError);
  receiver.open();
  EXPECT_THROW(receiver.bind(0), SocketError);
}

class UdpDeliveryTest : public UdpSocketTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UdpDeliveryTest, ReachesASocketOnTheWildcardAddressWithTheSender) {
  receiver.bind(0);
  receiver.start_receiving(inbox.handler());
  sender.open();
  const std::string payload = "to [" + GetParam() + "]";
  sender.send_to(GetParam(), receiver.local_port(), payload);

  ASSERT_TRUE(inbox.wait_for_size(1));
  const auto received = inbox.datagrams().front();
  EXPECT_EQ(received.data, payload);
  EXPECT_EQ(received.from, (Endpoint{"127.0.0.1", sender.local_port()}));
  EXPECT_NE(received.from.port, 0);
}

// gtest allows only letters, digits and underscores in parameter names, so every host, dotted or
// empty, is mapped to a word.
INSTANTIATE_TEST_SUITE_P(Hosts, UdpDeliveryTest,
                         ::testing::Values("127.0.0.1", "localhost", "255.255.255.255", ""),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("EmptyHost");
                           if (info.param == "255.255.255.255") return std::string("Broadcast");
                           if (info.param == "localhost") return std::string("Localhost");
                           return std::string("Dotted");
                         });

TEST_F(UdpSocketTest, HandlesOneDatagramAtATime) {
  receiver.bind(0);
  sender.open();
  ManualResetEvent release;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  // running counts the handler calls in progress and most_running keeps the peak. The first call
  // blocks on release, so a second call overlapping it would raise the peak to 2.
  receiver.start_receiving([&](std::string_view data, const Endpoint& from) {
    most_running = std::max(most_running.load(), ++running);
    inbox.add(data, from);
    if (data == "first") release.wait_for(10s);
    --running;
  });

  send("first", receiver.local_port());
  ASSERT_TRUE(inbox.wait_for_size(1));
  send("second", receiver.local_port());
  // A receiver that did not wait for the handler would take "second" now.
  EXPECT_FALSE(inbox.wait_for_size(2, 300ms));
  release.set();

  ASSERT_TRUE(inbox.wait_for_size(2));
  // The handler may still be leaving; what it uses must outlive it.
  receiver.close();
  EXPECT_EQ(inbox.datagrams()[1].data, "second");
  EXPECT_EQ(most_running, 1);
}

TEST_F(UdpSocketTest, CloseFromAnotherThreadStopsTheIdleReceiver) {
  receiver.bind(0);
  const auto port = receiver.local_port();
  receiver.start_receiving(inbox.handler());
  sender.open();
  send("before", port);
  ASSERT_TRUE(inbox.wait_for_size(1));

  std::atomic<bool> closed{false};
  // Worker closes the receiver on another thread while the receive thread is idle. closed shows
  // that close returned rather than hanging, and afterwards local_port reads 0.
  Worker closer([&] {
    receiver.close();
    closed = true;
  });
  EXPECT_TRUE(wait_until([&] { return closed.load(); }, 10s));
  closer.join();
  EXPECT_FALSE(receiver.is_open());
  EXPECT_EQ(receiver.local_port(), 0);

  // The port is free again at once, as a restarted listener needs.
  receiver.bind(port);
  EXPECT_EQ(receiver.local_port(), port);
}

enum class CloseFrom { handler, hand_off };

class UdpCloseInsideTest : public UdpSocketTest, public ::testing::WithParamInterface<CloseFrom> {};

TEST_P(UdpCloseInsideTest, NoDatagramIsHandledAfterCloseReturned) {
  receiver.bind(0);
  sender.open();
  // Both are queued before the receive thread starts, so the second is there
  // to be read the moment the first handler returns.
  send("one", receiver.local_port());
  send("two", receiver.local_port());

  std::atomic<bool> close_returned{false};
  std::atomic<bool> handler_gone{false};
  // The handler keeps the only other copy of the sentinel once the local pointer is reset, so
  // handler_gone turns true only after the socket has destroyed its handler.
  auto sentinel = std::make_shared<Sentinel>(handler_gone);
  receiver.start_receiving([&, sentinel](std::string_view data, const Endpoint& from) {
    inbox.add(data, from);
    // In the hand-off case, close is passed through synchronize instead of being called on the
    // receive thread. The test thread serves that hand-off while it runs wait_until.
    if (GetParam() == CloseFrom::handler)
      receiver.close();
    else
      synchronize([&] { receiver.close(); });
    close_returned = true;
  });
  sentinel.reset();

  EXPECT_TRUE(wait_until([&] { return close_returned.load(); }, 10s));
  // The thread was left for the main thread to collect; running hand-offs
  // here lets that happen.
  EXPECT_TRUE(wait_until([&] { return handler_gone.load(); }, 10s));
  ASSERT_EQ(inbox.size(), 1U);
  EXPECT_EQ(inbox.datagrams()[0].data, "one");
}

INSTANTIATE_TEST_SUITE_P(Callers, UdpCloseInsideTest, ::testing::Values(CloseFrom::handler, CloseFrom::hand_off),
                         [](const auto& info) {
                           return std::string(info.param == CloseFrom::handler ? "FromTheHandler" : "FromAHandOff");
                         });

TEST_F(UdpSocketTest, DropsADatagramLongerThanTheLimit) {
  receiver.bind(0);
  receiver.start_receiving(inbox.handler());
  sender.open();
  // A datagram one byte over max_datagram_size is dropped whole, not cut short. Only the
  // exactly-at-limit datagram and "last" arrive, in that order.
  send(std::string(UdpSocket::max_datagram_size + 1, 'x'), receiver.local_port());
  send(std::string(UdpSocket::max_datagram_size, 'y'), receiver.local_port());
  send("last", receiver.local_port());

  ASSERT_TRUE(inbox.wait_for_size(2));
  const auto received = inbox.datagrams();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].data, std::string(UdpSocket::max_datagram_size, 'y'));
  EXPECT_EQ(received[1].data, "last");
}

TEST_F(UdpSocketTest, AHandlerThatThrowsDoesNotStopReception) {
  receiver.bind(0);
  receiver.start_receiving([&](std::string_view data, const Endpoint& from) {
    // The exception escapes the handler before inbox.add, so "bad" is never recorded, and the
    // receiver must keep going to deliver "good".
    if (data == "bad") throw std::runtime_error("handler failed");
    inbox.add(data, from);
  });
  sender.open();
  send("bad", receiver.local_port());
  send("good", receiver.local_port());

  ASSERT_TRUE(inbox.wait_for_size(1));
  EXPECT_EQ(inbox.datagrams()[0].data, "good");
}

TEST_F(UdpSocketTest, SeveralThreadsSendOnOneSocket) {
  receiver.bind(0);
  receiver.start_receiving(inbox.handler());
  sender.open();
  constexpr int threads = 4;
  constexpr int per_thread = 25;
  std::atomic<int> failures{0};
  std::vector<Worker> workers;
  // Four threads send 25 datagrams each, giving 100 payloads of the form "t-i". All 100 must be
  // sent without a SocketError and arrive, and they are counted as a set because the threads
  // interleave in no fixed order.
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        try {
          send(std::to_string(t) + "-" + std::to_string(i), receiver.local_port());
        } catch (const SocketError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(inbox.wait_for_size(threads * per_thread));
  std::set<std::string> distinct;
  for (const auto& datagram : inbox.datagrams()) distinct.insert(datagram.data);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace platform
