/*
 * Waits on FEvent for up to FTimeout milliseconds, then runs FOnTimer once on the timer's own
 * thread, outside FLock. Cancel goes through on_terminate, which clears the callback and sets
 * FEvent to end the wait early, so a cancelled timer does not fire.
 */
#include <chrono>
#include <utility>

#include "tether/Manager.h"

namespace tether {

TThreadTimer::TThreadTimer(std::uint32_t Timeout, TTimerEvent OnTimer)
    : FTimeout(Timeout), FOnTimer(std::move(OnTimer)) {}

TThreadTimer::~TThreadTimer() { stop(); }

void TThreadTimer::Cancel() { terminate(); }

void TThreadTimer::on_terminate() {
  {
    std::lock_guard lock(FLock);
    FOnTimer = nullptr;
  }
  FEvent.set();
}

void TThreadTimer::execute() {
  FEvent.wait_for(std::chrono::milliseconds(FTimeout));
  TTimerEvent onTimer;
  {
    std::lock_guard lock(FLock);
    if (!terminated()) onTimer = FOnTimer;
  }
  if (onTimer) onTimer();
}

}  // namespace tether
