// The answering side in brief: a manager and an application profile that
// share one action, "actGreet", and one integer resource, "Greetings", the
// number of times the action has run. Start it, then tether-example-request
// (or `tether run actGreet --to Example`). Ctrl-C stops it.

#include <csignal>
#include <iostream>

#include "platform/Action.h"
#include "platform/Dispatcher.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"

namespace {
volatile std::sig_atomic_t Stop = 0;
}

int main() {
  std::signal(SIGINT, [](int) { Stop = 1; });
  std::signal(SIGTERM, [](int) { Stop = 1; });
  const tether::TTetheringRegistrations registrations;

  tether::TTetheringManager manager;
  manager.SetName("ExampleManager");
  manager.SetText("Example answer");

  platform::TContainedAction greet;
  tether::TTetheringAppProfile profile(nullptr);
  profile.SetName("ExampleProfile");
  profile.SetText("Example");
  profile.SetGroup("Examples");
  tether::TLocalResource* greetings =
      profile.CreateResource("Greetings", tether::TRemoteResourceType::Data, tether::TResourceValue(0));

  // A peer's request runs the action here, on the main thread, while the
  // connection's thread waits for it; setting the value tells subscribers.
  int count = 0;
  greet.SetOnExecute([&](platform::TObject*) {
    greetings->SetValue(tether::TResourceValue(++count));
    std::cout << "greeted " << count << std::endl;
  });
  profile.RegisterAction(&greet, "actGreet");

  // Last: from here on peers can find, pair with and connect to us.
  profile.SetManager(&manager);
  std::cout << "answering as " << manager.Identifier() << std::endl;

  // The main thread's loop: run what the library's threads hand over.
  while (!Stop) platform::check_synchronize(std::chrono::milliseconds(100));
  // The manager's threads end (and peers are told) before the profile goes.
  manager.SetEnabled(false);
}
