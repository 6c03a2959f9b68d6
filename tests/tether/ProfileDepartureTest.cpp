// A profile leaves its manager (on its way to destruction) while one of the
// manager's threads is handing it a peer's notification.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "Fakes.h"
#include "platform/Dispatcher.h"

namespace tether {
namespace {

using namespace std::chrono_literals;
using fakes::FakeProfile;

class ProfileDepartureTest : public fakes::TetherTest {};

// Its notification waits until it is unregistered, then asks the main thread
// whether the unregistration has already returned.
class SlowProfile : public FakeProfile {
 public:
  std::atomic<bool> Entered{false};
  std::atomic<bool> UnRegisterReturned{false};
  std::atomic<bool> SeenReturned{true};
  TTetheringManager* Watched = nullptr;

  void Notify(const std::string&, const std::string&) override {
    Entered = true;
    platform::wait_until(
        [&] {
          const auto registered = Watched->RegisteredProfiles();
          return std::find(registered.begin(), registered.end(), this) == registered.end();
        },
        10s);
    platform::synchronize([&] { SeenReturned = UnRegisterReturned.load(); });
  }
};

TEST_F(ProfileDepartureTest, UnregisteringWaitsForANotificationInProgress) {
  TTetheringManager manager;
  SlowProfile profile;
  profile.Watched = &manager;
  profile.SetManager(&manager);
  const std::string id = profile.Identifier();

  platform::Worker receiver([&] { manager.NotifyProfile(id, "NOT_UPDRES", "x"); });
  ASSERT_TRUE(platform::wait_until([&] { return profile.Entered.load(); }, 10s));
  manager.UnRegisterProfile(&profile);
  profile.UnRegisterReturned = true;
  receiver.join();
  EXPECT_FALSE(profile.SeenReturned) << "the profile could be destroyed under its notification";
}

TEST_F(ProfileDepartureTest, AnUnregisteredProfileIsNotNotified) {
  TTetheringManager manager;
  FakeProfile profile;
  profile.SetManager(&manager);
  const std::string id = profile.Identifier();
  manager.UnRegisterProfile(&profile);
  manager.NotifyProfile(id, "NOT_UPDRES", "x");
  EXPECT_TRUE(profile.Calls().empty());
}

}  // namespace
}  // namespace tether
