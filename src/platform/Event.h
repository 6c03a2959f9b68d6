#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A manual-reset event: once set, every wait returns until it is reset.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initially_set = false) : set_(initially_set) {}

  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }

  void reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }

  // True when the event was set within the timeout.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace platform
