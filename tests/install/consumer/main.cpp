// Makes a manager and a profile, as every tethering program does first,
// without enabling anything that would listen.

#include <iostream>

#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"

#ifndef TETHER_PACKAGE_VERSION
#define TETHER_PACKAGE_VERSION "unknown"
#endif

int main() {
  const tether::TTetheringRegistrations registrations;
  tether::TTetheringManager manager;
  manager.SetEnabled(false);
  manager.SetText("consumer");
  tether::TTetheringAppProfile profile(nullptr);
  profile.SetText("consumer");
  std::cout << "tether " << TETHER_PACKAGE_VERSION << ": manager \"" << manager.Text() << "\", profile type "
            << profile.ProfileType() << std::endl;
  return manager.Text() == "consumer" && profile.ProfileType() == "APPLICATION" ? 0 : 1;
}
