// Two managers and two application profiles in one process, on the private
// network: one plays the receiver with its six slide-show actions and its
// two resources, the other plays the phone that drives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Action.h"
#include "platform/Component.h"
#include "platform/Dispatcher.h"
#include "support/Netns.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"
#include "tether/Stream.h"

namespace tether {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The order matters: the phone's list of remote actions is compared with this vector element by
// element. Each name is both the receiver's action and the word the phone sends to run it.
const std::vector<std::string> ReceiverActions = {"actStartP", "actNextS", "actPrevS",
                                                  "actLastS",  "actFirstS", "actExitP"};
constexpr const char* Group = "Quorvik";
// The upper bound of the slide index. actNextS stops at it and actLastS jumps to it, so start,
// next and last give the phone 1, 2 and 10.
constexpr int SlideCount = 10;

// What the events delivered; some arrive on worker threads.
class Recorder {
 public:
  // Appends under the lock, then wakes every wait_until so its condition is checked again at once
  // instead of at its timeout. The lock is released before the wake-up.
  void Add(const std::string& AEvent) {
    {
      std::lock_guard lock(FLock);
      FEvents.push_back(AEvent);
    }
    platform::notify_waiters();
  }
  // Returns a copy, so callers can scan it without holding the lock while worker threads keep
  // adding.
  std::vector<std::string> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  // An exact match on a snapshot, so callers must spell events exactly as Add built them, e.g.
  // "finished actStartP".
  bool Has(const std::string& AEvent) const {
    const auto events = Events();
    return std::find(events.begin(), events.end(), AEvent) != events.end();
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex FLock;
  std::vector<std::string> FEvents;
};

class AppProfileEndToEndTest : public support::NetnsTest {
 protected:
  // Stops if the namespace setup already failed fatally. The registrations are created before
  // either side is built, because the profiles take their protocol-adapter pairs from them.
  void SetUp() override {
    NetnsTest::SetUp();
    if (HasFatalFailure()) return;
    registrations = std::make_unique<TTetheringRegistrations>();
    BuildReceiver();
    BuildPhone();
  }

  // The forms go first and take with them the components created on them, while the registrations
  // those components used still exist.
  void TearDown() override {
    phoneForm.reset();
    receiverForm.reset();
    registrations.reset();
  }

  void BuildReceiver() {
    receiverForm = std::make_unique<platform::TComponent>();
    // The actions outlive the profile that links them: created first, freed last.
    auto* actions = new platform::TActionList(receiverForm.get());
    for (const std::string& name : ReceiverActions)
      actions->Add(name)->SetOnExecute([this, name](platform::TObject*) { SlideShow(name); });
    receiverManager = new TTetheringManager(receiverForm.get());
    receiverManager->SetText("MyPresentation");
    // Kept disabled so the receiver cannot be discovered until StartAndPair has set its password
    // and enabled it.
    receiverManager->SetEnabled(false);
    receiverManager->OnPairedFromLocal = [this](platform::TObject*, const TTetheringManagerInfo&) {
      receiverEvents.Add("paired");
    };
    receiverProfile = new TTetheringAppProfile(receiverForm.get());
    receiverProfile->SetGroup(Group);
    receiverProfile->SetManager(receiverManager);
    for (const std::string& name : ReceiverActions) receiverProfile->RegisterAction(actions->Find(name));
    // Both resources start empty. Publish later gives them int32 values, and SCount changes only
    // on actStartP.
    receiverProfile->CreateResource("SCount", TRemoteResourceType::Data, TResourceValue());
    receiverProfile->CreateResource("SNumber", TRemoteResourceType::Data, TResourceValue());
    receiverProfile->OnDisconnect = [this](platform::TObject*, const TTetheringProfileInfo& info) {
      receiverEvents.Add("disconnect " + info.ProfileIdentifier);
    };
    // The accept flag is left as the profile passed it. The event records the sender's profile
    // identifier and the hint, e.g. "offer <phone id> note".
    receiverProfile->OnAcceptResource = [this](platform::TObject*, const std::string& id, TCustomRemoteItem* item,
                                               bool&) { receiverEvents.Add("offer " + id + " " + item->Hint()); };
    // A stream resource is turned into text from its bytes, so the photo {'j','p','g'} records
    // "received photo jpg". A data resource uses its string. The name is kept so the test can
    // later ask the phone for that item again.
    receiverProfile->OnResourceReceived = [this](platform::TObject*, TRemoteResource* resource) {
      const TResourceValue value = resource->Value();
      const std::string content = resource->ResType() == TRemoteResourceType::Stream
                                      ? std::string(value.FStream->Bytes().begin(), value.FStream->Bytes().end())
                                      : value.FString;
      receiverEvents.Add("received " + resource->Hint() + " " + content);
      receivedName = resource->Name();
    };
  }

  void BuildPhone() {
    phoneForm = std::make_unique<platform::TComponent>();
    phoneManager = new TTetheringManager(phoneForm.get());
    phoneManager->SetText("Phone");
    phoneManager->OnEndManagersDiscovery = [this](platform::TObject*, const TTetheringManagerInfoList&) {
      phoneEvents.Add("managers");
    };
    phoneManager->OnPairedToRemote = [this](platform::TObject*, const TTetheringManagerInfo&) {
      phoneEvents.Add("paired");
    };
    phoneManager->OnEndProfilesDiscovery = [this](platform::TObject*, const TTetheringProfileInfoList*) {
      phoneEvents.Add("profiles");
    };
    // Answers with whatever password StartAndPair stored, so the same fixture pairs both with ""
    // and with "sesame".
    phoneManager->OnRequestManagerPassword = [this](platform::TObject*, const std::string&, std::string& password) {
      password = phonePassword;
    };
    phoneProfile = new TTetheringAppProfile(phoneForm.get());
    phoneProfile->SetGroup(Group);
    phoneProfile->SetManager(phoneManager);
    // The phone follows the slide count through a mirror of the receiver's resource.
    phoneProfile->CreateResource("SCount", TRemoteResourceType::Data, TResourceValue())
        ->SetKind(TTetheringRemoteKind::Mirror);
    phoneProfile->OnDisconnect = [this](platform::TObject*, const TTetheringProfileInfo& info) {
      phoneEvents.Add("disconnect " + info.ProfileIdentifier);
    };
    phoneProfile->OnResourceUpdated = [this](platform::TObject*, TRemoteResource* resource) {
      // Records the integer value, giving entries such as "update SNumber 10".
      phoneEvents.Add("update " + resource->Name() + " " + std::to_string(resource->Value().FSimpleValue.Integer()));
    };
  }

  // The receiver's slide-show commands, on the main thread.
  void SlideShow(const std::string& AName) {
    // Each action must arrive on the main thread, even though the phone's request was made on a
    // worker.
    EXPECT_TRUE(platform::is_main_thread()) << AName;
    // The exception leaves the action instead of returning. The end-to-end test relies on this to
    // make the receiver drop the connection without an answer.
    if (AName == "actExitP" && failExit) throw std::runtime_error("the slide show has gone");
    // Start sets slide 1 and publishes the count once. Every command then publishes the index,
    // even an unchanged one, so each run gives one SNumber update to a subscriber.
    if (AName == "actStartP") {
      slide = 1;
      Publish("SCount", SlideCount);
    } else if (AName == "actNextS") {
      // Clamped to the range 1..SlideCount: next from 10 stays at 10, and prev from 1 stays at 1.
      slide = std::min(slide + 1, SlideCount);
    } else if (AName == "actPrevS") {
      slide = std::max(slide - 1, 1);
    } else if (AName == "actLastS") {
      slide = SlideCount;
    } else if (AName == "actFirstS") {
      slide = 1;
    }
    Publish("SNumber", slide);
    // Recorded after publishing, so once this event is seen, the update for the command has
    // already been sent.
    receiverEvents.Add("finished " + AName);
  }

  void Publish(const std::string& AName, int AValue) {
    // The int32 cast picks the integer constructor of TResourceValue. The name must exist, because
    // FindByName's result is dereferenced without a check.
    receiverProfile->Resources().FindByName(AName)->SetValue(TResourceValue(static_cast<std::int32_t>(AValue)));
  }

  // Each condition gets ten seconds. A false result means the timeout ran out, and callers turn it
  // into an assertion failure.
  static bool Wait(const std::function<bool()>& ACondition) { return platform::wait_until(ACondition, 10s); }

  // Runs a request of the phone on a worker, as its own program would, while
  // this thread serves the main-thread hand-offs that it causes.
  template <typename TResult>
  TResult OffMain(const std::function<TResult()>& ARequest) {
    std::optional<TResult> result;
    std::exception_ptr error;
    // Atomic because the worker writes it while this thread polls it inside wait_until.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      try {
        result = ARequest();
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
      platform::notify_waiters();
    });
    // This thread waits in wait_until instead of blocking in join, so the main-thread hand-offs
    // caused by the request are still served. join only follows once the worker has finished, or
    // after the 30 s limit.
    EXPECT_TRUE(platform::wait_until([&] { return done.load(); }, 30s));
    worker.join();
    // An exception from the request is thrown again here, on the test thread.
    if (error) std::rethrow_exception(error);
    return *result;
  }

  // Returns a copy, so the result stays valid when the manager's list changes later.
  static std::optional<TTetheringProfileInfo> FindProfile(const TTetheringManager& AManager,
                                                          const std::string& AProfileId) {
    for (const TTetheringProfileInfo& info : AManager.RemoteProfiles())
      if (info.ProfileIdentifier == AProfileId) return info;
    return std::nullopt;
  }

  // Start RC on the receiver, then the phone finds it, pairs and learns its profiles.
  void StartAndPair(const std::string& APassword) {
    receiverProfile->SetText("Talk");
    receiverManager->SetPassword(APassword);
    receiverManager->SetEnabled(true);
    phonePassword = APassword;

    phoneManager->DiscoverManagers(500);
    ASSERT_TRUE(Wait([&] { return phoneEvents.Has("managers"); }));
    std::optional<TTetheringManagerInfo> receiver;
    // Other managers may answer the discovery, so the receiver is picked by its identifier.
    for (const TTetheringManagerInfo& info : phoneManager->RemoteManagers())
      if (info.ManagerIdentifier == receiverManager->Identifier()) receiver = info;
    ASSERT_TRUE(receiver) << "the phone did not discover the receiver";
    EXPECT_EQ(receiver->ManagerText, "MyPresentation");

    phoneManager->PairManager(*receiver);
    // Pairing must be reported on both sides before profiles are awaited.
    ASSERT_TRUE(Wait([&] { return phoneEvents.Has("paired") && receiverEvents.Has("paired"); }));
    // Both managers must know the other's profile. ConnectPhone expects the receiver to connect
    // back to the phone's profile.
    ASSERT_TRUE(Wait([&] {
      return phoneEvents.Has("profiles") && FindProfile(*phoneManager, receiverProfile->Identifier()) &&
             FindProfile(*receiverManager, phoneProfile->Identifier());
    }));
    receiverInfo = *FindProfile(*phoneManager, receiverProfile->Identifier());
    EXPECT_EQ(receiverInfo.ProfileText, "Talk");
    EXPECT_EQ(receiverInfo.ProfileGroup, Group);
  }

  void ConnectPhone() {
    // Connect runs on a worker so that the receiver's main-thread work, done during the handshake,
    // can be served by this thread.
    ASSERT_TRUE(OffMain<bool>([&] { return phoneProfile->Connect(receiverInfo); }));
    // The receiver connected back to the phone before it accepted.
    const auto back = receiverProfile->GetConnectedProfiles();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].ProfileIdentifier, phoneProfile->Identifier());
  }

  bool RunOnReceiver(const std::string& AName) {
    return OffMain<bool>([&] { return phoneProfile->RunRemoteAction(receiverInfo, AName); });
  }

  // Keeps only entries that start with "update ". rfind from position 0 acts as a starts-with
  // test, leaving out managers, paired, profiles and disconnect.
  std::vector<std::string> Updates() const {
    std::vector<std::string> updates;
    for (const std::string& event : phoneEvents.Events())
      if (event.rfind("update ", 0) == 0) updates.push_back(event);
    return updates;
  }

  std::unique_ptr<TTetheringRegistrations> registrations;
  std::unique_ptr<platform::TComponent> receiverForm;
  std::unique_ptr<platform::TComponent> phoneForm;
  TTetheringManager* receiverManager = nullptr;
  TTetheringAppProfile* receiverProfile = nullptr;
  TTetheringManager* phoneManager = nullptr;
  TTetheringAppProfile* phoneProfile = nullptr;
  // Copied at pairing. Every remote request of the phone is aimed at this profile.
  TTetheringProfileInfo receiverInfo;
  Recorder receiverEvents;
  Recorder phoneEvents;
  std::string phonePassword;
  std::string receivedName;
  // When set, actExitP throws inside SlideShow.
  bool failExit = false;
  int slide = 0;
};

TEST_F(AppProfileEndToEndTest, ThePhoneDrivesTheReceiver) {
  StartAndPair("");
  // A fatal assertion inside a helper only leaves the helper, so the test checks here and stops.
  ASSERT_FALSE(HasFatalFailure());
  ConnectPhone();
  ASSERT_FALSE(HasFatalFailure());

  // The phone learnt the six actions in order and the two resources.
  const auto actions = phoneProfile->GetRemoteProfileActions(receiverInfo);
  ASSERT_TRUE(actions);
  std::vector<std::string> names;
  for (const auto& action : *actions) {
    names.push_back(action->Name());
    EXPECT_EQ(action->Kind(), TTetheringRemoteKind::Shared);
    EXPECT_EQ(action->Hint(), "");
  }
  EXPECT_EQ(names, ReceiverActions);
  const auto resources = phoneProfile->GetRemoteProfileResources(receiverInfo);
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 2u);
  EXPECT_EQ((*resources)[0]->Name(), "SCount");
  EXPECT_EQ((*resources)[1]->Name(), "SNumber");
  EXPECT_EQ((*resources)[1]->ResType(), TRemoteResourceType::Data);

  // Subscribing twice records the phone once; the value of now comes at once.
  Publish("SNumber", 7);
  // The value 7 is published before subscribing, because subscribing brings the current value at
  // once. The second call, spelled in lower case, must not add a second subscriber, or each later
  // publish would be counted twice.
  ASSERT_TRUE(OffMain<bool>([&] { return phoneProfile->SubscribeToRemoteItem(receiverInfo, "SNumber"); }));
  ASSERT_TRUE(OffMain<bool>([&] { return phoneProfile->SubscribeToRemoteItem(receiverInfo, "snumber"); }));
  // Read from the resource list obtained earlier, which the subscription updated in place.
  EXPECT_EQ((*resources)[1]->Value().FSimpleValue.Integer(), 7);

  // The answer comes after the action has finished, and the new index follows.
  bool finishedWhenAnswered = false;
  // The check runs on the worker right after the call returns. This proves the answer came only
  // once the action had finished.
  ASSERT_TRUE(OffMain<bool>([&] {
    const bool ran = phoneProfile->RunRemoteAction(receiverInfo, "ACTSTARTP");
    finishedWhenAnswered = receiverEvents.Has("finished actStartP");
    return ran;
  }));
  EXPECT_TRUE(finishedWhenAnswered);
  // One update so far: "update SNumber 1" from start. The count went to the mirror instead.
  ASSERT_TRUE(Wait([&] { return Updates().size() == 1; }));
  // The mirror took the slide count without an update event.
  ASSERT_TRUE(Wait([&] { return phoneProfile->Resources().FindByName("SCount")->Value().FSimpleValue.Integer() == SlideCount; }));

  ASSERT_TRUE(RunOnReceiver("actNextS"));
  ASSERT_TRUE(Wait([&] { return Updates().size() == 2; }));
  ASSERT_TRUE(RunOnReceiver("actLastS"));
  ASSERT_TRUE(Wait([&] { return Updates().size() == 3; }));
  // The same index published again still reaches the phone.
  Publish("SNumber", SlideCount);
  ASSERT_TRUE(Wait([&] { return Updates().size() == 4; }));
  EXPECT_THAT(Updates(), ElementsAre("update SNumber 1", "update SNumber 2", "update SNumber 10", "update SNumber 10"));

  // A string and a stream reach the receiver, each read once.
  ASSERT_TRUE(OffMain<bool>([&] {
    // The result of SendString is not checked, because delivery is confirmed by the receiver's
    // events.
    phoneProfile->SendString(receiverInfo, "note", "hello receiver");
    return true;
  }));
  ASSERT_TRUE(Wait([&] { return receiverEvents.Has("received note hello receiver"); }));
  EXPECT_TRUE(receiverEvents.Has("offer " + phoneProfile->Identifier() + " note"));
  std::vector<TTetheringCommand> again;
  // receivedName is the name of the phone's temporary item that carried the string. Asking the
  // phone for it again answers RES_BADCOM, because it was removed after its one read.
  phoneProfile->HandleCommand(nullptr, TTetheringCommand("GET_RESVAL", {receivedName}), again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Command, "RES_BADCOM");

  TStream photo(std::vector<std::uint8_t>{'j', 'p', 'g'});
  ASSERT_TRUE(OffMain<bool>([&] { return phoneProfile->SendStream(receiverInfo, "photo", photo); }));
  ASSERT_TRUE(Wait([&] { return receiverEvents.Has("received photo jpg"); }));
  EXPECT_TRUE(receiverEvents.Has("offer " + phoneProfile->Identifier() + " photo"));

  // A failing action ends the connection without an answer; the next
  // request connects again.
  failExit = true;
  // The receiver's action throws, so no answer comes and the call returns false. The next call
  // connects again, and its update is the fifth, which shows the subscription survived.
  EXPECT_FALSE(RunOnReceiver("actExitP"));
  EXPECT_TRUE(RunOnReceiver("actFirstS"));
  ASSERT_TRUE(Wait([&] { return Updates().size() == 5; }));

  // Unsubscribed, the index stops coming; the mirrored count, sent after
  // it, still arrives.
  ASSERT_TRUE(OffMain<bool>([&] { return phoneProfile->UnSubscribeFromRemoteItem(receiverInfo, "SNumber"); }));
  Publish("SNumber", 4);
  Publish("SCount", 12);
  // SCount 12 was published after SNumber 4, so once 12 has arrived, an index update would have
  // arrived too if the phone were still subscribed.
  ASSERT_TRUE(Wait([&] { return phoneProfile->Resources().FindByName("SCount")->Value().FSimpleValue.Integer() == 12; }));
  EXPECT_EQ(Updates().size(), 5u);

  // Disabling the receiver's profile disconnects the phone's profile.
  receiverProfile->SetEnabled(false);
  // Checked without waiting, because disabling the profile reports the disconnection before it
  // returns.
  EXPECT_THAT(receiverEvents.Events(), testing::Contains("disconnect " + phoneProfile->Identifier()));
  EXPECT_THAT(receiverProfile->GetConnectedProfiles(), IsEmpty());
}

TEST_F(AppProfileEndToEndTest, APasswordPairedPhoneConnectsAndIsDisconnectedByTheReceiversShutdown) {
  StartAndPair("sesame");
  ASSERT_FALSE(HasFatalFailure());
  ConnectPhone();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(RunOnReceiver("actStartP"));
  // Checked directly, because RunOnReceiver returns only after the action has finished on the
  // receiver.
  EXPECT_EQ(slide, 1);

  // Stop RC: the receiver announces its shutdown and the phone lets go.
  receiverManager->SetEnabled(false);
  // Disabling the manager is noticed by the phone on its own schedule, so this waits for it.
  ASSERT_TRUE(Wait([&] { return phoneEvents.Has("disconnect " + receiverProfile->Identifier()); }));
  EXPECT_THAT(phoneProfile->GetConnectedProfiles(), IsEmpty());
  EXPECT_TRUE(receiverEvents.Has("disconnect " + phoneProfile->Identifier()));
}

}  // namespace
}  // namespace tether
