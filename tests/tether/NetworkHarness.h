#pragma once
// What the manager-protocol tests share: real managers with the network
// adapter and a small profile each, a raw UDP socket that plays a peer where
// exact bytes matter, and the tethering log as a list of lines.
//
// Every manager binds the fixed ports 2020 to 2040, so each test process
// takes a loopback network of its own inside the namespace of
// scripts/netns-run; tests then never meet each other's managers, however
// many run at once.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/UdpSocket.h"
#include "support/Netns.h"
#include "tether/Manager.h"
#include "tether/ManagerCommands.h"
#include "tether/NetworkAdapter.h"
#include "tether/Profile.h"

namespace tether::harness {

using namespace std::chrono_literals;

// Generous: waits end as soon as their condition holds.
inline constexpr std::chrono::milliseconds WaitBound = 10s;

inline bool WaitFor(const std::function<bool()>& ACondition) { return platform::wait_until(ACondition, WaitBound); }

// Moves this process into a network namespace of its own with a loopback
// interface on which broadcasts stay local, once. Returns an error text, or
// an empty one when done.
inline std::string EnterPrivateLoopback() {
  static const std::string error = [] {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace");
    if (std::system("ip link set lo up") != 0) return std::string("cannot bring up the loopback interface");
    if (std::system("ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1") != 0)
      return std::string("cannot route broadcasts to the loopback interface");
    return std::string();
  }();
  return error;
}

class NetworkTest : public support::NetnsTest {
 protected:
  void SetUp() override {
    support::NetnsTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string error = EnterPrivateLoopback();
    if (!error.empty()) GTEST_FAIL() << error;
  }
};

// A list that handlers on any thread add to and the test thread waits on.
template <class T>
class TRecorded {
 public:
  void Add(T AItem) {
    {
      std::lock_guard lock(FLock);
      FItems.push_back(std::move(AItem));
    }
    platform::notify_waiters();
  }
  std::vector<T> Items() const {
    std::lock_guard lock(FLock);
    return FItems;
  }
  std::size_t Size() const {
    std::lock_guard lock(FLock);
    return FItems.size();
  }
  bool WaitForSize(std::size_t ACount) const {
    return WaitFor([&] { return Size() >= ACount; });
  }

 private:
  mutable std::mutex FLock;
  std::vector<T> FItems;
};

struct TNotification {
  std::string Notification;
  std::string Data;
  bool operator==(const TNotification&) const = default;
};

// Visible, with a text and a group, and no protocols: its descriptor is all
// that other managers learn of it.
class TFakeProfile : public TTetheringProfile {
 public:
  TFakeProfile() : TTetheringProfile(nullptr, {}) {}

  TRecorded<TNotification> Notifications;

  std::string GetProfileType() const override { return "FAKE"; }
  void HandleCommand(platform::TObject*, const TTetheringCommand&, std::vector<TTetheringCommand>&) override {}
  void HandleStreamReceived(platform::TObject*, const std::string&, std::unique_ptr<TStream>,
                            const std::string&) override {}
  void DisconnectManagerProfiles(const std::string&) override {}
  bool Connect(const TTetheringProfileInfo&, const std::string&, const std::string&) override { return false; }
  void Notify(const std::string& ANotification, const std::string& Data) override {
    Notifications.Add({ANotification, Data});
  }
};

// A manager with its network adapter and one fake profile, recording every
// event it raises.
class TTestManager {
 public:
  TTestManager(const std::string& AName, const std::string& APassword)
      : FManager(std::make_unique<TTetheringManager>()), FProfile(std::make_unique<TFakeProfile>()) {
    FManager->SetName(AName);
    FManager->SetText("Text of " + AName);
    FManager->SetPassword(APassword);
    FManager->SetEnabled(false);
    auto adapter = TTetheringNetworkAdapter::CreateInstance();
    FAdapter = static_cast<TTetheringNetworkAdapter*>(adapter.get());
    FManager->AddAdapter(std::move(adapter));
    FProfile->SetText("Profile of " + AName);
    FProfile->SetGroup("Group of " + AName);
    FProfile->SetManager(FManager.get());
    Connect();
    FManager->SetEnabled(true);
  }

  ~TTestManager() {
    FProfile.reset();
    FManager.reset();
  }

  TTetheringManager& Manager() { return *FManager; }
  TTetheringNetworkAdapter& Adapter() { return *FAdapter; }
  TFakeProfile& Profile() { return *FProfile; }
  std::string Id() const { return FManager->Identifier(); }
  std::uint16_t Port() const { return FAdapter->ManagerPort(); }
  std::string Connection() const { return ConnectionText("127.0.0.1", Port()); }

  // How AManager is reached from this manager, as a discovery would tell.
  TTetheringManagerInfo InfoOf(const TTestManager& AOther) {
    return {AOther.Id(), AOther.FManager->ManagerName(), AOther.FManager->Text(), AOther.Connection(), FAdapter};
  }

  // What OnRequestManagerPassword answers.
  std::string PasswordToGive;

  TRecorded<std::string> PasswordRequests;
  TRecorded<TTetheringManagerInfo> PairedFromLocal;
  TRecorded<TTetheringManagerInfo> PairedToRemote;
  TRecorded<std::string> AuthErrorsFromLocal;
  TRecorded<std::string> AuthErrorsFromRemote;
  TRecorded<TTetheringManagerInfo> UnPaired;
  TRecorded<std::string> RemoteShutdowns;
  TRecorded<TTetheringManagerInfo> NewManagers;
  TRecorded<TTetheringManagerInfoList> ManagerDiscoveries;
  TRecorded<TTetheringProfileInfoList> ProfileDiscoveries;

 private:
  void Connect() {
    TTetheringManager& m = *FManager;
    m.OnRequestManagerPassword = [this](TObject*, const std::string& AId, std::string& APassword) {
      APassword = PasswordToGive;
      PasswordRequests.Add(AId);
    };
    m.OnPairedFromLocal = [this](TObject*, const TTetheringManagerInfo& AInfo) { PairedFromLocal.Add(AInfo); };
    m.OnPairedToRemote = [this](TObject*, const TTetheringManagerInfo& AInfo) { PairedToRemote.Add(AInfo); };
    m.OnAuthErrorFromLocal = [this](TObject*, const std::string& AId) { AuthErrorsFromLocal.Add(AId); };
    m.OnAuthErrorFromRemote = [this](TObject*, const std::string& AId) { AuthErrorsFromRemote.Add(AId); };
    m.OnUnPairManager = [this](TObject*, const TTetheringManagerInfo& AInfo) { UnPaired.Add(AInfo); };
    m.OnRemoteManagerShutdown = [this](TObject*, const std::string& AId) { RemoteShutdowns.Add(AId); };
    m.OnNewManager = [this](TObject*, const TTetheringManagerInfo& AInfo) { NewManagers.Add(AInfo); };
    m.OnEndManagersDiscovery = [this](TObject*, const TTetheringManagerInfoList& AList) {
      ManagerDiscoveries.Add(AList);
    };
    m.OnEndProfilesDiscovery = [this](TObject*, const TTetheringProfileInfoList* AList) {
      ProfileDiscoveries.Add(AList ? *AList : TTetheringProfileInfoList{});
    };
  }

  std::unique_ptr<TTetheringManager> FManager;
  TTetheringNetworkAdapter* FAdapter = nullptr;
  std::unique_ptr<TFakeProfile> FProfile;
};

struct TDatagram {
  std::string Data;
  platform::Endpoint From;
};

// A bare UDP socket that plays a peer manager byte for byte.
class TRawPeer {
 public:
  explicit TRawPeer(std::uint16_t APort = 0) {
    FSocket.bind(APort);
    FSocket.start_receiving([this](std::string_view AData, const platform::Endpoint& AFrom) {
      Received.Add({std::string(AData), AFrom});
    });
  }

  std::uint16_t Port() const { return FSocket.local_port(); }
  std::string Connection() const { return ConnectionText("127.0.0.1", Port()); }
  void Send(std::uint16_t APort, const std::string& AText) { FSocket.send_to("127.0.0.1", APort, AText); }

  // The ANumber-th datagram received (counted from 1), once it is there.
  std::string Nth(std::size_t ANumber) const {
    if (!Received.WaitForSize(ANumber)) return "<nothing arrived>";
    return Received.Items()[ANumber - 1].Data;
  }

  TRecorded<TDatagram> Received;

 private:
  platform::UdpSocket FSocket;
};

// The tethering log's lines while the object lives.
class TLogLines {
 public:
  TLogLines() {
    TTetheringLog::RegisterLog([this](const std::string& ALine) { FLines.Add(ALine); });
  }
  // Deliveries still queued for the main thread then find no handler.
  ~TLogLines() { TTetheringLog::RegisterLog(nullptr); }

  std::vector<std::string> Lines() const { return FLines.Items(); }
  bool Contains(const std::string& APart) const {
    for (const std::string& line : FLines.Items())
      if (line.find(APart) != std::string::npos) return true;
    return false;
  }
  bool WaitForLine(const std::string& APart) const {
    return WaitFor([&] { return Contains(APart); });
  }

 private:
  TRecorded<std::string> FLines;
};

}  // namespace tether::harness
