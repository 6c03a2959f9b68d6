#pragma once
// A thread object in the manner of the tethering classes: made suspended,
// started by its owner, asked to terminate, and waited for. A derived class
// supplies execute(); its destructor must call stop() first, because by the
// time the base destructor runs the derived part is gone.

#include <atomic>
#include <memory>

#include "platform/Dispatcher.h"

namespace platform {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  void start();
  // Asks execute() to return; wakes it through on_terminate().
  void terminate();
  bool terminated() const { return terminated_.load(); }
  bool started() const { return worker_.joinable(); }
  bool finished() const { return worker_.finished(); }
  std::thread::id id() const { return worker_.id(); }

  // Waits until execute() has returned (see Worker::join for the main thread).
  void wait_for();
  // terminate() then wait_for().
  void stop();

 protected:
  virtual void execute() = 0;
  // Called by terminate(), on the terminating thread: wake a blocking wait.
  virtual void on_terminate() {}

 private:
  friend void release_thread(std::unique_ptr<Thread> thread);
  std::atomic<bool> terminated_{false};
  Worker worker_;
};

// Destroys a heap thread object without ever deadlocking: it is terminated
// and, when the calling thread may wait for it, joined and deleted at once;
// otherwise (the caller is the thread itself, or a hand-off that the thread
// waits for) it is deleted on the main thread once it has ended.
void release_thread(std::unique_ptr<Thread> thread);

template <class T>
struct ThreadDeleter {
  void operator()(T* thread) const { release_thread(std::unique_ptr<Thread>(thread)); }
};

template <class T>
using OwnedThread = std::unique_ptr<T, ThreadDeleter<T>>;

template <class T, class... Args>
OwnedThread<T> make_thread(Args&&... args) {
  return OwnedThread<T>(new T(std::forward<Args>(args)...));
}

}  // namespace platform
