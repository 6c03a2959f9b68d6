#include "platform/Thread.h"

namespace platform {

Thread::~Thread() { stop(); }

void Thread::start() {
  if (worker_.joinable()) return;
  worker_ = Worker([this] { execute(); });
}

void Thread::terminate() {
  terminated_ = true;
  on_terminate();
}

void Thread::wait_for() { worker_.join(); }

void Thread::stop() {
  terminate();
  wait_for();
}

void release_thread(std::unique_ptr<Thread> thread) {
  if (!thread) return;
  thread->terminate();
  if (!joining_would_deadlock(thread->id())) {
    thread->wait_for();
    return;
  }
  // Worker::join defers the wait to the main thread; the object must live
  // until then, since the thread still runs its code.
  Thread* raw = thread.get();
  raw->worker_.join(std::shared_ptr<Thread>(std::move(thread)));
}

}  // namespace platform
