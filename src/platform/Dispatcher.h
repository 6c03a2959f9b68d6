#pragma once
// The main-thread dispatcher: workers hand calls to the main thread, either
// waiting for them (synchronize) or not (queue). The main thread runs them
// from its event loop (check_synchronize), which a front end wakes through
// the wake-up hook, and also while it waits for a worker to end, so that a
// worker blocked in synchronize can always finish.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// The thread that loaded the program, unless bind_main_thread() moved it.
bool is_main_thread();
void bind_main_thread();

// Runs fn on the main thread and waits until it has returned; on the main
// thread itself it runs at once. An exception thrown by fn is rethrown here.
void synchronize(std::function<void()> fn);

// Posts fn to the main thread and returns at once.
void queue(std::function<void()> fn);

// Runs every hand-off pending now (main thread only). With a wait, first
// blocks up to that long for one to arrive. Returns whether it ran any.
bool check_synchronize(std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// Installed by a front end: called from any thread whenever a hand-off is
// posted, so that the front end's loop calls check_synchronize soon. Pass an
// empty function to remove it.
void set_wake_up(std::function<void()> hook);

// Blocks the calling thread until done() holds. On the main thread it keeps
// running hand-offs meanwhile; done() is checked again after each hand-off
// and after each notify_waiters(), and at least every poll interval.
// Returns false when the timeout ran out first.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

// Wakes every wait_until so it checks its condition again.
void notify_waiters();

// True when the calling thread must not wait for the thread `worker`: it is
// that thread itself, or it is the main thread running a hand-off that
// `worker` posted with synchronize and is waiting for.
bool joining_would_deadlock(std::thread::id worker);

// A std::thread whose end can be awaited without deadlock: joining it on the
// main thread keeps the hand-offs running, and joining it from inside a
// hand-off that it waits for (or from itself) is deferred until it has ended,
// keeping `keep_alive` (what the thread still uses) until then.
class Worker {
 public:
  Worker() = default;
  explicit Worker(std::function<void()> body);
  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  bool joinable() const;
  bool finished() const;
  std::thread::id id() const;
  void join(std::shared_ptr<void> keep_alive = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
