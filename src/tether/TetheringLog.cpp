#include <deque>
#include <mutex>
#include <utility>

#include "platform/Dispatcher.h"
#include "tether/Manager.h"

namespace tether {

namespace {

// Many producers (the adapters' threads), one consumer (the main thread).
struct LogState {
  std::mutex lock;
  TTetheringDoLog handler;
  std::deque<std::string> lines;
};

LogState& State() {
  static LogState state;
  return state;
}

// One delivery per queued line, oldest first, to the handler registered now.
void DeliverOldest() {
  auto& state = State();
  std::string line;
  TTetheringDoLog handler;
  {
    std::lock_guard lock(state.lock);
    if (state.lines.empty()) return;
    line = std::move(state.lines.front());
    state.lines.pop_front();
    handler = state.handler;
  }
  if (handler) handler(line);
}

}  // namespace

void TTetheringLog::RegisterLog(TTetheringDoLog DoLog) {
  auto& state = State();
  std::lock_guard lock(state.lock);
  state.handler = std::move(DoLog);
}

void TTetheringLog::Log(const std::string& Msg) {
  auto& state = State();
  {
    std::lock_guard lock(state.lock);
    if (!state.handler) return;
    state.lines.push_back(Msg);
  }
  platform::queue(DeliverOldest);
}

bool TTetheringLog::Enabled() {
  auto& state = State();
  std::lock_guard lock(state.lock);
  return static_cast<bool>(state.handler);
}

}  // namespace tether
