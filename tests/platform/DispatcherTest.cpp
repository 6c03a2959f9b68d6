#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "platform/Thread.h"

using namespace std::chrono_literals;

namespace platform {
namespace {

TEST(Dispatcher, SynchronizeRunsOnMainThreadAndWaits) {
  std::atomic<bool> ran_on_main{false};
  std::atomic<bool> returned{false};
  Worker worker([&] {
    synchronize([&] { ran_on_main = is_main_thread(); });
    returned = true;
  });
  worker.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(returned);
}

TEST(Dispatcher, SynchronizeOnMainThreadRunsAtOnce) {
  bool ran = false;
  synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Dispatcher, ExceptionIsCarriedBackToTheCaller) {
  std::string caught;
  Worker worker([&] {
    try {
      synchronize([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  worker.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST(Dispatcher, QueueRunsLaterInOrder) {
  std::vector<int> order;
  Worker worker([&] {
    queue([&] { order.push_back(1); });
    queue([&] { order.push_back(2); });
  });
  worker.join();
  EXPECT_TRUE(wait_until([&] { return order.size() == 2; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Dispatcher, WakeUpHookIsCalledOnPost) {
  std::atomic<int> wakes{0};
  set_wake_up([&] { ++wakes; });
  Worker worker([] { queue([] {}); });
  worker.join();
  set_wake_up({});
  check_synchronize();
  EXPECT_GE(wakes.load(), 1);
}

// The main thread joins a worker that is itself waiting for the main thread:
// the join must keep delivering hand-offs, or both wait forever.
TEST(Dispatcher, JoinKeepsDeliveringHandOffs) {
  int delivered = 0;
  Worker worker([&] {
    for (int i = 0; i < 3; ++i) synchronize([&] { ++delivered; });
  });
  worker.join();
  EXPECT_EQ(delivered, 3);
}

class SyncingThread : public Thread {
 public:
  ~SyncingThread() override { stop(); }
  std::function<void()> on_main;
  ManualResetEvent wake;
  std::atomic<bool> after_handler{false};

 protected:
  void execute() override {
    synchronize(on_main);
    after_handler = true;
    wake.wait();
  }
  void on_terminate() override { wake.set(); }
};

// A handler releases the very thread that is waiting for it: the release must
// not wait for that thread, which ends by itself once the handler returned.
TEST(Dispatcher, ReleasingAWaitingThreadFromItsOwnHandOffDoesNotDeadlock) {
  OwnedThread<SyncingThread> thread = make_thread<SyncingThread>();
  std::atomic<bool> released{false};
  SyncingThread* raw = thread.get();
  raw->on_main = [&] {
    thread.reset();
    released = true;
  };
  raw->start();
  ASSERT_TRUE(wait_until([&] { return released.load(); }, 5s));
  // The deferred collection runs on the main thread once the thread ended.
  EXPECT_TRUE(wait_until([&] { return !check_synchronize(); }, 5s));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  ManualResetEvent event;
  EXPECT_FALSE(event.wait_for(1ms));
  event.set();
  EXPECT_TRUE(event.wait_for(1ms));
  EXPECT_TRUE(event.wait_for(1ms));
  event.reset();
  EXPECT_FALSE(event.is_set());
}

TEST(Thread, StopWakesABlockingExecute) {
  class Sleeper : public Thread {
   public:
    ~Sleeper() override { stop(); }
    ManualResetEvent wake;
    std::atomic<bool> done{false};

   protected:
    void execute() override {
      wake.wait();
      done = true;
    }
    void on_terminate() override { wake.set(); }
  };
  Sleeper sleeper;
  sleeper.start();
  sleeper.stop();
  EXPECT_TRUE(sleeper.done);
  EXPECT_TRUE(sleeper.terminated());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A queued call waits for a worker that is itself blocked in synchronize
// behind it: the wait must run the worker's hand-off, or both wait forever.
TEST(Dispatcher, QueuedCallThatJoinsAWorkerRunsTheWorkersLaterHandOff) {
  ManualResetEvent queued;
  std::atomic<bool> synced{false};
  std::atomic<bool> joined{false};
  auto worker = std::make_shared<Worker>();
  *worker = Worker([&] {
    queue([worker, &joined] {
      worker->join();
      joined = true;
    });
    queued.set();
    synchronize([&] { synced = true; });
  });
  ASSERT_TRUE(queued.wait_for(5s));
  // Both hand-offs are pending now; the first waits for the second's poster.
  ASSERT_TRUE(wait_until([&] { return synced.load() && joined.load(); }, 5s));
}

}  // namespace
}  // namespace platform
