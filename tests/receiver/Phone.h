#pragma once
// The phone, played by the requesting side of the tethering library in the
// test process: it discovers the receiver, pairs, finds the receiver's
// profile, connects, subscribes and runs the shared actions, and records the
// values pushed to it. Calls that wait for the receiver's answer run on a
// worker while the main thread keeps serving hand-offs, because the receiver
// may need the main thread to answer (it runs actions there).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"

namespace support {

using namespace std::chrono_literals;

// Generous: these bound waits for the network on a loaded machine, they do not measure it.
inline constexpr std::chrono::milliseconds PhoneWait = 15s;
inline constexpr std::uint32_t PhoneDiscoveryTimeout = 800;

// Runs ACall on a worker; the main thread serves hand-offs until it is done.
template <class TResult>
TResult OffMain(const std::function<TResult()>& ACall) {
  std::optional<TResult> result;
  std::exception_ptr failure;
  platform::Worker worker([&] {
    try {
      result = ACall();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return *result;
}

class Phone {
 public:
  explicit Phone(std::string APassword = {}) : FPassword(std::move(APassword)) {
    Manager->SetName("PhoneManager");
    Manager->SetText("Pointhop RC");
    Manager->OnRequestManagerPassword = [this](platform::TObject*, const std::string&, std::string& APasswordOut) {
      APasswordOut = FPassword;
    };
    Manager->OnEndManagersDiscovery = [this](platform::TObject*, const tether::TTetheringManagerInfoList& AList) {
      FManagers = AList;
      FManagersDiscovered = true;
    };
    Manager->OnPairedToRemote = [this](platform::TObject*, const tether::TTetheringManagerInfo&) { FPaired = true; };
    Manager->OnAuthErrorFromRemote = [this](platform::TObject*, const std::string&) { FRefused = true; };
    Manager->OnAuthErrorFromLocal = [this](platform::TObject*, const std::string&) { FRefused = true; };
    Manager->OnEndProfilesDiscovery = [this](platform::TObject*, const tether::TTetheringProfileInfoList* AList) {
      if (AList) FProfiles = *AList;
      FProfilesDiscovered = true;
    };
    Profile->SetName("PhoneProfile");
    Profile->SetText("Pointhop RC");
    Profile->SetGroup("Quorvik");
    Profile->OnResourceUpdated = [this](platform::TObject*, tether::TRemoteResource* AResource) {
      FUpdates.emplace_back(AResource->Name(), AResource->Value().FSimpleValue.Integer());
    };
    Profile->SetManager(Manager.get());
  }

  ~Phone() {
    Profile.reset();
    Manager.reset();
  }

  // The receiver whose manager has AIdentifier, found by a discovery pass.
  std::optional<tether::TTetheringManagerInfo> Discover(const std::string& AIdentifier) {
    FManagersDiscovered = false;
    Manager->DiscoverManagers(PhoneDiscoveryTimeout);
    if (!platform::wait_until([&] { return FManagersDiscovered; }, PhoneWait)) return std::nullopt;
    for (const auto& info : FManagers)
      if (info.ManagerIdentifier == AIdentifier) return info;
    return std::nullopt;
  }

  // True once paired; false when the receiver refused the password.
  bool Pair(const tether::TTetheringManagerInfo& AReceiver) {
    FPaired = FRefused = false;
    Manager->PairManager(AReceiver);
    platform::wait_until([&] { return FPaired || FRefused; }, PhoneWait);
    return FPaired;
  }

  std::optional<tether::TTetheringProfileInfo> FindProfile(const tether::TTetheringManagerInfo& AReceiver,
                                                           const std::string& AText) {
    FProfilesDiscovered = false;
    FProfiles.clear();
    Manager->DiscoverProfiles(AReceiver, PhoneDiscoveryTimeout);
    if (!platform::wait_until([&] { return FProfilesDiscovered; }, PhoneWait)) return std::nullopt;
    for (const auto& info : FProfiles)
      if (info.ManagerIdentifier == AReceiver.ManagerIdentifier && info.ProfileText == AText) return info;
    return std::nullopt;
  }

  // Discover, pair, find the profile named AText and connect to it; on
  // failure, why.
  std::optional<tether::TTetheringProfileInfo> TryConnectTo(const std::string& AIdentifier, const std::string& AText,
                                                            std::string& AWhy) {
    auto receiver = Discover(AIdentifier);
    if (!receiver) {
      AWhy = "the receiver " + AIdentifier + " was not discovered";
      return std::nullopt;
    }
    if (!Pair(*receiver)) {
      AWhy = "the receiver refused to pair";
      return std::nullopt;
    }
    auto profile = FindProfile(*receiver, AText);
    if (!profile) {
      AWhy = "the receiver lists no profile \"" + AText + "\"";
      return std::nullopt;
    }
    if (!Connect(*profile)) {
      AWhy = "the phone could not connect to the receiver's profile";
      return std::nullopt;
    }
    return profile;
  }

  std::optional<tether::TTetheringProfileInfo> ConnectTo(const std::string& AIdentifier, const std::string& AText) {
    std::string why;
    auto profile = TryConnectTo(AIdentifier, AText, why);
    if (!profile) ADD_FAILURE() << why;
    return profile;
  }

  bool Connect(const tether::TTetheringProfileInfo& AProfile) {
    return OffMain<bool>([&] { return Profile->Connect(AProfile); });
  }

  bool Subscribe(const tether::TTetheringProfileInfo& AProfile, const std::string& AResource) {
    return OffMain<bool>([&] { return Profile->SubscribeToRemoteItem(AProfile, AResource); });
  }

  bool Run(const tether::TTetheringProfileInfo& AProfile, const std::string& AAction) {
    return OffMain<bool>([&] { return Profile->RunRemoteAction(AProfile, AAction); });
  }

  // Waits until at least ACount values have arrived; returns all of them.
  std::vector<std::pair<std::string, std::int32_t>> WaitForUpdates(std::size_t ACount) {
    platform::wait_until([&] { return FUpdates.size() >= ACount; }, PhoneWait);
    return FUpdates;
  }

  bool Paired() const { return FPaired; }

  std::unique_ptr<tether::TTetheringManager> Manager = std::make_unique<tether::TTetheringManager>();
  std::unique_ptr<tether::TTetheringAppProfile> Profile = std::make_unique<tether::TTetheringAppProfile>(nullptr);

 private:
  std::string FPassword;
  bool FManagersDiscovered = false;
  tether::TTetheringManagerInfoList FManagers;
  bool FPaired = false;
  bool FRefused = false;
  bool FProfilesDiscovered = false;
  tether::TTetheringProfileInfoList FProfiles;
  std::vector<std::pair<std::string, std::int32_t>> FUpdates;
};

}  // namespace support
