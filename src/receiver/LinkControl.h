#pragma once
// The receiver's link with the phone, independent of any window: the
// tethering manager and the application profile with the six shared
// slide-show actions and the two shared resources, the steps that start,
// stop and release the link, the publishing of a command's results, and the
// reactions to what the phone does. It keeps what a front end renders (the
// button's caption, the status light, whether the name and password can be
// edited) and tells an observer each time that changes.
//
// Threads: made, used and destroyed on the main thread, whose loop must run
// platform::check_synchronize. The manager's events arrive there by
// hand-off; the profile's disconnect may be raised on a connection thread and
// only posts its reaction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Action.h"
#include "platform/Dispatcher.h"
#include "receiver/SlideShowCommands.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"

namespace receiver {

enum class TReceiverState { Stopped, Listening, Paired };

// The status lights, as indexes of the window's picture list.
inline constexpr int LightPaired = 0;   // green
inline constexpr int LightStopped = 1;  // red
inline constexpr int LightStarted = 2;  // yellow

// What a front end shows of the receiver.
struct TLinkView {
  TReceiverState State = TReceiverState::Stopped;
  std::string Caption;  // the Start RC / Stop RC button
  int Light = LightStopped;
  bool NameAndPasswordEnabled = true;

  bool operator==(const TLinkView&) const = default;
};

// One slide-show command that a phone ran: what it published, and why it
// failed when it did (the failure then leaves the command).
struct TCommandRun {
  std::string Action;
  std::vector<std::pair<std::string, std::int32_t>> Published;
  std::string Failure;
};

// Posts a call to the main thread from any thread, to run once the main
// loop is back at its top.
using TPostToMainLoop = std::function<void(std::function<void()> ACall)>;

class TLinkControl {
 public:
  // Needs the tethering registrations (tether::TTetheringRegistrations) in
  // place. The profile's server starts listening here; the manager stays
  // disabled until the link starts. AShowReport shows "Error..." when a
  // command cannot reach the presentation program. APost carries the
  // stopping reactions; a front end whose loop has its own queue passes it,
  // so that a reaction, which waits for tethering threads to end, never runs
  // nested inside another hand-off that such a thread may be waiting for.
  explicit TLinkControl(TShowReport AShowReport, TPostToMainLoop APost = platform::queue);
  // Releases the link; reactions still pending are dropped.
  ~TLinkControl();
  TLinkControl(const TLinkControl&) = delete;
  TLinkControl& operator=(const TLinkControl&) = delete;

  // --- the Start RC / Stop RC button ----------------------------------------
  enum class TClickResult { NameMissing, Started, Stopped };
  // NameMissing (nothing changed) when the peer profile name is empty; stops
  // when the caption reads "Stop RC", starts otherwise ("Start RC", "Sart RC").
  TClickResult Click(const std::string& APeerName, const std::string& APassword);
  void Start(const std::string& APeerName, const std::string& APassword);
  void Stop();

  // --- the steps the window calls -------------------------------------------
  void StartLink(const std::string& APeerName, const std::string& APassword);
  void StopLink();
  void ReleaseLink();
  // Assigns the value to the shared resource of that name, which sends it to
  // every subscriber, also when the value did not change.
  void PublishValue(const std::string& AResourceName, std::int32_t AValue);

  TLinkView View() const;
  // Called after every change of what View() returns, and after a stopping
  // reaction even when it changed nothing.
  std::function<void(const TLinkView& AView)> OnChange;
  // Called after each slide-show command, whether it succeeded or not.
  std::function<void(const TCommandRun& ARun)> OnCommandRun;

  const std::unique_ptr<platform::TActionList> actlst2;
  const std::unique_ptr<tether::TTetheringManager> thrngmngr1;
  const std::unique_ptr<tether::TTetheringAppProfile> thrngprfl1;

 private:
  void CreateActions();
  void SetUpManager();
  void SetUpProfile();
  void RunCommand(const std::string& AAction, void (TSlideShowCommands::*ACommand)(platform::TObject*),
                  platform::TObject* Sender);
  // The reaction to a pairing: the green light, nothing else.
  void ShowPaired();
  // Posts a stopping reaction to run once the raising operation has returned.
  void DeferStop(bool AUnPairFirst);
  static void PostStop(const TPostToMainLoop& APost, TLinkControl* ALink, std::weak_ptr<bool> AAlive,
                       bool AUnPairFirst);
  void StoppingReaction(bool AUnPairFirst);

  // Marks an operation of the link control in progress. The main thread
  // runs posted calls while it waits for a tethering thread to end, so a
  // stopping reaction may come up inside one of these operations: it is
  // kept, and posted again once the outermost operation has returned.
  class TBusy {
   public:
    explicit TBusy(TLinkControl& ALink) : FLink(ALink) { ++FLink.FBusy; }
    ~TBusy();
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

   private:
    TLinkControl& FLink;
  };
  void SetStoppedControls(const char* ACaption);
  void Changed();

  // Dropped first on destruction: handlers and posted reactions that find
  // it gone do nothing.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  const TPostToMainLoop FPost;
  TShowReport FShowReport;
  TSlideShowCommands FCommands;
  std::string FCaption = "Start RC";
  int FLight = LightStopped;
  bool FEditsEnabled = true;
  // The command running now, collecting what it publishes.
  TCommandRun* FRunning = nullptr;
  int FBusy = 0;
  // Stopping reactions (whether to unpair first) that came up while busy.
  std::vector<bool> FHeldStops;
};

}  // namespace receiver
