// Events of automation servers: raised on any thread, run on the main thread
// by the handlers connected for the server's identifier, and dropped for a
// handler that is gone by then.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Automation.h"
#include "platform/Dispatcher.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string event;
  std::int32_t argument;
  bool on_main_thread;
};

AutomationEventHandler Recorder(std::vector<Seen>& ASeen) {
  return [&ASeen](const std::string& AEvent, const Variant& AArgument) {
    ASeen.push_back({AEvent, AArgument.to_int32(), is_main_thread()});
  };
}

TEST(AutomationEventsTest, HandlersOfTheIdentifierRunOnTheMainThreadInOrder) {
  std::vector<Seen> first;
  std::vector<Seen> second;
  std::vector<Seen> other;
  const AutomationEventConnection a("Show.Application", Recorder(first));
  const AutomationEventConnection b("SHOW.application", Recorder(second));
  const AutomationEventConnection c("Other.Application", Recorder(other));

  std::thread server([] {
    for (int i = 1; i <= 3; ++i) raise_automation_event("show.Application", "Moved", Variant(i));
  });
  EXPECT_TRUE(wait_until([&] { return first.size() == 3 && second.size() == 3; }, 10s));
  server.join();
  check_synchronize();

  for (const auto* seen : {&first, &second}) {
    ASSERT_EQ(seen->size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((*seen)[i].event, "Moved");
      EXPECT_EQ((*seen)[i].argument, i + 1);
      EXPECT_TRUE((*seen)[i].on_main_thread);
    }
  }
  EXPECT_TRUE(other.empty());
}

TEST(AutomationEventsTest, NothingRunsBeforeTheMainThreadLooksNorAfterDisconnecting) {
  std::vector<Seen> seen;
  AutomationEventConnection connection("Show.Application", Recorder(seen));
  raise_automation_event("Show.Application", "Moved", Variant(1));
  EXPECT_TRUE(seen.empty());
  check_synchronize();
  EXPECT_EQ(seen.size(), 1u);

  // Raised while connected, delivered after: dropped.
  raise_automation_event("Show.Application", "Moved", Variant(2));
  AutomationEventConnection moved = std::move(connection);
  moved.reset();
  check_synchronize();
  EXPECT_EQ(seen.size(), 1u);

  // Raised with no handler connected: nothing to run, nothing kept.
  raise_automation_event("Show.Application", "Moved", Variant(3));
  const AutomationEventConnection later("Show.Application", Recorder(seen));
  check_synchronize();
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace platform
