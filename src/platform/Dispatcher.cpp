#include "platform/Dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A posted call. For synchronize the poster waits on `done`.
struct HandOff {
  std::function<void()> fn;
  std::thread::id origin;
  bool waited = false;
  bool done = false;
  std::exception_ptr error;
};

class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher dispatcher;
    return dispatcher;
  }

  std::thread::id main_id() {
    std::lock_guard lock(mutex_);
    return main_id_;
  }

  void bind(std::thread::id id) {
    std::lock_guard lock(mutex_);
    main_id_ = id;
  }

  void post(const std::shared_ptr<HandOff>& handoff) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(handoff);
      hook = wake_up_;
    }
    cv_.notify_all();
    if (hook) hook();
  }

  // Returns the call's failure, taken under the lock: once the main thread
  // has finished the call it never touches the exception again, so only the
  // caller's thread uses it from here on.
  std::exception_ptr wait_done(const std::shared_ptr<HandOff>& handoff) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return handoff->done; });
    return std::exchange(handoff->error, nullptr);
  }

  // Runs the hand-offs pending on entry, one at a time, taking each from the
  // queue only when its turn comes: a hand-off that waits for a worker keeps
  // the main thread running the later ones, among them the worker's own.
  bool run_pending(std::chrono::milliseconds wait) {
    std::size_t count = 0;
    {
      std::unique_lock lock(mutex_);
      if (pending_.empty() && wait > std::chrono::milliseconds::zero())
        cv_.wait_for(lock, wait, [this] { return !pending_.empty(); });
      count = pending_.size();
    }
    std::size_t ran = 0;
    for (; ran < count; ++ran) {
      std::shared_ptr<HandOff> handoff;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) break;
        handoff = std::move(pending_.front());
        pending_.pop_front();
      }
      run(handoff);
    }
    return ran > 0;
  }

  void set_wake_up(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wake_up_ = std::move(hook);
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const bool on_main = std::this_thread::get_id() == main_id();
    const auto start = std::chrono::steady_clock::now();
    // A safety slice only: posts and notify_waiters() wake the wait at once.
    constexpr std::chrono::milliseconds slice{100};
    for (;;) {
      if (on_main) run_pending(std::chrono::milliseconds::zero());
      if (done()) return true;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (timeout != std::chrono::milliseconds::max() && elapsed >= timeout) return false;
      auto step = slice;
      if (timeout != std::chrono::milliseconds::max()) step = std::min(step, timeout - elapsed);
      std::unique_lock lock(mutex_);
      const auto generation = generation_;
      cv_.wait_for(lock, step, [&] {
        return generation_ != generation || (on_main && !pending_.empty());
      });
    }
  }

  void notify_waiters() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

  bool serving(std::thread::id worker) {
    std::lock_guard lock(mutex_);
    return is_serving(worker);
  }

  // Posts fn once the main thread no longer serves a hand-off of `worker`.
  void post_when_free(std::thread::id worker, std::function<void()> fn) {
    auto handoff = std::make_shared<HandOff>();
    handoff->fn = std::move(fn);
    handoff->origin = worker;
    {
      std::lock_guard lock(mutex_);
      if (is_serving(worker)) {
        parked_.push_back(handoff);
        return;
      }
    }
    post(handoff);
  }

 private:
  void run(const std::shared_ptr<HandOff>& handoff) {
    {
      std::lock_guard lock(mutex_);
      if (handoff->waited) serving_.push_back(handoff->origin);
    }
    try {
      handoff->fn();
    } catch (...) {
      if (handoff->waited) {
        std::lock_guard lock(mutex_);
        handoff->error = std::current_exception();
      }
      // A queued call has nobody to report to; its failure is dropped.
    }
    // Whatever the call captured is released outside the lock: it may own
    // objects whose destruction posts or waits.
    handoff->fn = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (handoff->waited) {
        serving_.erase(std::find(serving_.begin(), serving_.end(), handoff->origin));
        if (!is_serving(handoff->origin)) {
          auto freed = std::partition(parked_.begin(), parked_.end(), [&](const auto& parked) {
            return parked->origin != handoff->origin;
          });
          pending_.insert(pending_.end(), freed, parked_.end());
          parked_.erase(freed, parked_.end());
        }
      }
      handoff->done = true;
    }
    done_cv_.notify_all();
  }

  bool is_serving(std::thread::id worker) const {
    return std::find(serving_.begin(), serving_.end(), worker) != serving_.end();
  }

  std::mutex mutex_;
  std::condition_variable cv_;       // posts and notify_waiters
  std::condition_variable done_cv_;  // finished synchronize calls
  std::deque<std::shared_ptr<HandOff>> pending_;
  std::vector<std::thread::id> serving_;
  std::vector<std::shared_ptr<HandOff>> parked_;
  std::function<void()> wake_up_;
  std::thread::id main_id_ = std::this_thread::get_id();
  unsigned long long generation_ = 0;
};

// Binds the main thread while the program loads, before any worker exists.
const bool main_bound = [] {
  Dispatcher::instance();
  return true;
}();

}  // namespace

bool is_main_thread() { return std::this_thread::get_id() == Dispatcher::instance().main_id(); }

void bind_main_thread() { Dispatcher::instance().bind(std::this_thread::get_id()); }

void synchronize(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  auto handoff = std::make_shared<HandOff>();
  handoff->fn = std::move(fn);
  handoff->origin = std::this_thread::get_id();
  handoff->waited = true;
  auto& dispatcher = Dispatcher::instance();
  dispatcher.post(handoff);
  if (std::exception_ptr error = dispatcher.wait_done(handoff)) std::rethrow_exception(error);
}

void queue(std::function<void()> fn) {
  auto handoff = std::make_shared<HandOff>();
  handoff->fn = std::move(fn);
  handoff->origin = std::this_thread::get_id();
  Dispatcher::instance().post(handoff);
}

bool check_synchronize(std::chrono::milliseconds wait) {
  if (!is_main_thread()) return false;
  return Dispatcher::instance().run_pending(wait);
}

void set_wake_up(std::function<void()> hook) { Dispatcher::instance().set_wake_up(std::move(hook)); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return Dispatcher::instance().wait_until(done, timeout);
}

void notify_waiters() { Dispatcher::instance().notify_waiters(); }

bool joining_would_deadlock(std::thread::id worker) {
  if (worker == std::thread::id()) return false;
  if (worker == std::this_thread::get_id()) return true;
  return is_main_thread() && Dispatcher::instance().serving(worker);
}

// ---------------------------------------------------------------------------

struct Worker::State {
  std::thread thread;
  std::atomic<bool> finished{false};
};

Worker::Worker(std::function<void()> body) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_.get(), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A worker's body reports its own failures; nothing may escape a thread.
    }
    state->finished = true;
    notify_waiters();
  });
}

Worker::Worker(Worker&&) noexcept = default;

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Worker::~Worker() { join(); }

bool Worker::joinable() const { return state_ && state_->thread.joinable(); }

bool Worker::finished() const { return state_ && state_->finished; }

std::thread::id Worker::id() const { return state_ ? state_->thread.get_id() : std::thread::id(); }

void Worker::join(std::shared_ptr<void> keep_alive) {
  if (!joinable()) {
    state_.reset();
    return;
  }
  auto state = std::move(state_);
  if (joining_would_deadlock(state->thread.get_id())) {
    // The thread ends by itself once the caller has returned; the main thread
    // collects it then, and keeps what it still uses alive until that moment.
    Dispatcher::instance().post_when_free(
        state->thread.get_id(), [state, keep_alive = std::move(keep_alive)] {
          wait_until([&] { return state->finished.load(); });
          state->thread.join();
        });
    return;
  }
  wait_until([&] { return state->finished.load(); });
  state->thread.join();
}

}  // namespace platform
