// The requesting side in brief: find the manager of tether-example-answer,
// pair with it, connect to its profile "Example", run "actGreet" and read
// "Greetings". Exits 0 when the value came back, 1 otherwise.

#include <chrono>
#include <iostream>
#include <optional>

#include "platform/Dispatcher.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"

using namespace std::chrono_literals;

int main() {
  const auto fail = [](const char* AWhy) {
    std::cerr << AWhy << "\n";
    return 1;
  };
  const tether::TTetheringRegistrations registrations;
  tether::TTetheringManager manager;
  tether::TTetheringAppProfile profile(nullptr);
  profile.SetGroup("Examples");

  // Events run on the main thread, while it waits in wait_until below.
  bool discovered = false, paired = false, listed = false;
  tether::TTetheringManagerInfoList found;
  manager.OnEndManagersDiscovery = [&](platform::TObject*, const tether::TTetheringManagerInfoList& AList) {
    found = AList;
    discovered = true;
  };
  manager.OnPairedToRemote = [&](platform::TObject*, const tether::TTetheringManagerInfo&) { paired = true; };
  manager.OnEndProfilesDiscovery = [&](platform::TObject*, const tether::TTetheringProfileInfoList*) { listed = true; };
  profile.SetManager(&manager);

  manager.DiscoverManagers(1000);
  platform::wait_until([&] { return discovered; }, 10s);
  std::optional<tether::TTetheringManagerInfo> answer;
  for (const auto& info : found)
    if (info.ManagerText == "Example answer") answer = info;
  if (!answer) return fail("no example answer found");

  manager.PairManager(*answer);
  if (!platform::wait_until([&] { return paired; }, 10s)) return fail("pairing failed");
  manager.DiscoverProfiles(*answer, 5000);
  platform::wait_until([&] { return listed; }, 10s);
  std::optional<tether::TTetheringProfileInfo> example;
  for (const auto& info : manager.RemoteProfiles())
    if (info.ManagerIdentifier == answer->ManagerIdentifier && info.ProfileText == "Example") example = info;
  if (!example) return fail("the answer shares no profile \"Example\"");

  // Calls that wait for the peer's answer run on a worker; joining it keeps
  // the main thread running hand-offs meanwhile.
  std::shared_ptr<tether::TRemoteResource> greetings;
  platform::Worker worker([&] {
    if (profile.Connect(*example) && profile.RunRemoteAction(*example, "actGreet"))
      greetings = profile.GetRemoteResourceValue(*example, "Greetings");
  });
  worker.join();
  if (!greetings) return fail("the greeting did not come back");
  std::cout << "Greetings: " << greetings->Value().FSimpleValue.Integer() << std::endl;
  manager.SetEnabled(false);
}
