// soak-phone: one phone of the soak test, as a process of its own so that
// the test can kill it in the middle of a request. It joins the receiver
// (discovery, pairing, profile, connection, subscription to SNumber), runs
// one action COUNT times, and joins again whenever the receiver drops it.
// It reports on standard output, one line each, flushed at once:
//   joined                      connected and subscribed
//   retry: WHY                  joining failed; it tries again
//   sent N                      request N is on its way
//   answered N ok               request N got its answer
//   answered N failed: WHY      request N failed; the action is run again
//   update SNumber V            the receiver pushed a slide index
//   done                        COUNT actions were answered
//
//   soak-phone RECEIVER-ID PROFILE-NAME COUNT ACTION SECONDS
// It gives up with status 1 after SECONDS.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "platform/Dispatcher.h"
#include "platform/Text.h"
#include "receiver/Phone.h"
#include "tether/Startup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Say(const std::string& ALine) {
  std::fputs((ALine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Serves the hand-offs of the phone's own threads while it waits.
void Pause(std::chrono::milliseconds ATime) {
  platform::wait_until([] { return false; }, ATime);
}

std::optional<tether::TTetheringManagerInfo> PairedWith(support::Phone& APhone, const std::string& AIdentifier) {
  for (const auto& info : APhone.Manager->PairedManagers())
    if (info.ManagerIdentifier == AIdentifier) return info;
  return std::nullopt;
}

// Discovery, pairing (unless the phone is still paired), the profile, the
// connection and the subscription; on failure, why.
std::optional<tether::TTetheringProfileInfo> Join(support::Phone& APhone, const std::string& AIdentifier,
                                                  const std::string& AName, std::string& AWhy) {
  const auto receiver = APhone.Discover(AIdentifier);
  if (!receiver) {
    AWhy = "the receiver was not discovered";
    return std::nullopt;
  }
  const auto stale = PairedWith(APhone, AIdentifier);
  if (!stale && !APhone.Pair(*receiver)) {
    AWhy = "the receiver did not pair";
    return std::nullopt;
  }
  const auto profile = APhone.FindProfile(*receiver, AName);
  if (!profile) {
    AWhy = "the receiver listed no profile \"" + AName + "\"";
    return std::nullopt;
  }
  if (!APhone.Connect(*profile)) {
    // The receiver may have forgotten a pairing that this phone still
    // believes in (its shutdown announcement was lost): pair anew next time.
    if (stale) APhone.Manager->UnPairManager(*stale);
    AWhy = "the receiver refused the profile connection";
    return std::nullopt;
  }
  if (!APhone.Subscribe(*profile, "SNumber")) {
    AWhy = "the subscription to SNumber failed";
    return std::nullopt;
  }
  return profile;
}

int Run(const std::string& AIdentifier, const std::string& AName, int ACount, const std::string& AAction,
        std::chrono::seconds ALimit) {
  const auto deadline = Clock::now() + ALimit;
  const tether::TTetheringRegistrations registrations;
  support::Phone phone;
  phone.Profile->OnResourceUpdated = [](platform::TObject*, tether::TRemoteResource* AResource) {
    Say("update " + AResource->Name() + " " + std::to_string(AResource->Value().FSimpleValue.Integer()));
  };

  std::optional<tether::TTetheringProfileInfo> profile;
  int answered = 0;
  int request = 0;
  while (answered < ACount && Clock::now() < deadline) {
    if (!profile) {
      std::string why;
      try {
        profile = Join(phone, AIdentifier, AName, why);
      } catch (const std::exception& error) {
        why = error.what();
      }
      if (!profile) {
        Say("retry: " + why);
        Pause(200ms);
        continue;
      }
      Say("joined");
    }
    ++request;
    Say("sent " + std::to_string(request));
    std::string failure;
    try {
      if (!phone.Run(*profile, AAction)) failure = "the receiver did not run " + AAction;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure.empty()) {
      ++answered;
      Say("answered " + std::to_string(request) + " ok");
    } else {
      Say("answered " + std::to_string(request) + " failed: " + failure);
      profile.reset();
    }
  }
  if (answered < ACount) {
    Say("gave up after " + std::to_string(answered) + " of " + std::to_string(ACount) + " actions");
    return 1;
  }
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto count = argc == 6 ? platform::parse_int32(argv[3]) : std::nullopt;
  const auto seconds = argc == 6 ? platform::parse_int32(argv[5]) : std::nullopt;
  if (!count || !seconds || *count < 0 || *seconds < 1) {
    std::fputs("usage: soak-phone RECEIVER-ID PROFILE-NAME COUNT ACTION SECONDS\n", stderr);
    return 2;
  }
  try {
    return Run(argv[1], argv[2], *count, argv[4], std::chrono::seconds(*seconds));
  } catch (const std::exception& error) {
    Say(std::string("failed: ") + error.what());
    return 1;
  }
}
