#include "receiver/LinkControl.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/Dispatcher.h"

namespace receiver {
namespace {

using Command = void (TSlideShowCommands::*)(platform::TObject*);

struct TSharedAction {
  const char* Name;
  Command Execute;
};

// In the order the phone lists them.
constexpr TSharedAction SharedActions[] = {
    {"actStartP", &TSlideShowCommands::actStartPExecute}, {"actNextS", &TSlideShowCommands::actNextSExecute},
    {"actPrevS", &TSlideShowCommands::actPrevSExecute},   {"actLastS", &TSlideShowCommands::actLastSExecute},
    {"actFirstS", &TSlideShowCommands::actFirstSExecute}, {"actExitP", &TSlideShowCommands::actExitPExecute},
};

constexpr const char* SharedResources[] = {"SCount", "SNumber"};

std::string Describe(const std::exception_ptr& AFailure) {
  try {
    std::rethrow_exception(AFailure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

TLinkControl::TLinkControl(TShowReport AShowReport, TPostToMainLoop APost)
    : actlst2(std::make_unique<platform::TActionList>()),
      thrngmngr1(std::make_unique<tether::TTetheringManager>()),
      thrngprfl1(std::make_unique<tether::TTetheringAppProfile>(nullptr)),
      FPost(std::move(APost)),
      FShowReport(std::move(AShowReport)),
      FCommands([this](const std::string& AName, std::int32_t AValue) { PublishValue(AName, AValue); },
                [this](const std::string& AText) {
                  if (FShowReport) FShowReport(AText);
                }) {
  CreateActions();
  SetUpManager();
  SetUpProfile();
}

TLinkControl::~TLinkControl() {
  FAlive.reset();
  try {
    ReleaseLink();
  } catch (const std::exception&) {
    // The program is closing the link for good; nobody is left to tell.
  }
}

void TLinkControl::CreateActions() {
  actlst2->SetName("actlst2");
  std::weak_ptr<bool> alive = FAlive;
  for (const TSharedAction& shared : SharedActions) {
    platform::TContainedAction* action = actlst2->Add(shared.Name);
    action->SetCaption(shared.Name);
    const std::string name = shared.Name;
    const Command execute = shared.Execute;
    action->SetOnExecute([this, alive, name, execute](platform::TObject* Sender) {
      if (alive.expired()) return;
      RunCommand(name, execute, Sender);
    });
  }
}

void TLinkControl::SetUpManager() {
  thrngmngr1->SetName("thrngmngr1");
  thrngmngr1->SetText("MyPresentation");
  thrngmngr1->SetEnabled(false);
  thrngmngr1->SetAllowedAdapters("Network");
  // Manager events arrive on the main thread while the raising thread waits.
  std::weak_ptr<bool> alive = FAlive;
  auto paired = [this, alive](platform::TObject*, const tether::TTetheringManagerInfo&) {
    if (!alive.expired()) ShowPaired();
  };
  thrngmngr1->OnPairedFromLocal = paired;
  thrngmngr1->OnPairedToRemote = paired;
  thrngmngr1->OnEndAutoConnect = [this, alive](platform::TObject*) {
    if (!alive.expired()) ShowPaired();
  };
  thrngmngr1->OnUnPairManager = [this, alive](platform::TObject*, const tether::TTetheringManagerInfo&) {
    if (!alive.expired()) DeferStop(false);
  };
  thrngmngr1->OnRemoteManagerShutdown = [this, alive](platform::TObject*, const std::string&) {
    if (!alive.expired()) DeferStop(true);
  };
}

void TLinkControl::SetUpProfile() {
  thrngprfl1->SetName("thrngprfl1");
  thrngprfl1->SetText("thrngprfl1");
  thrngprfl1->SetGroup("Quorvik");
  // Raised on whichever thread ends the connection, so this handler touches
  // nothing of the link control: it only posts the reaction, and the posted
  // call finds out on the main thread whether the link control still exists.
  std::weak_ptr<bool> alive = FAlive;
  thrngprfl1->OnDisconnect = [this, alive, post = FPost](platform::TObject*, const tether::TTetheringProfileInfo&) {
    PostStop(post, this, alive, true);
  };
  for (const TSharedAction& shared : SharedActions)
    thrngprfl1->RegisterAction(actlst2->Find(shared.Name), shared.Name);
  for (const char* name : SharedResources)
    thrngprfl1->CreateResource(name, tether::TRemoteResourceType::Data, tether::TResourceValue());
  // Last: from here on the profile's server accepts phones, and everything
  // they can ask for is in place.
  thrngprfl1->SetManager(thrngmngr1.get());
}

// ---------------------------------------------------------------------------

TLinkControl::TClickResult TLinkControl::Click(const std::string& APeerName, const std::string& APassword) {
  const TBusy busy(*this);
  if (APeerName.empty()) return TClickResult::NameMissing;
  // Only "Stop RC" means running: "Sart RC", left by a stopping reaction,
  // starts like "Start RC".
  if (FCaption == "Stop RC") {
    Stop();
    return TClickResult::Stopped;
  }
  Start(APeerName, APassword);
  return TClickResult::Started;
}

void TLinkControl::Start(const std::string& APeerName, const std::string& APassword) {
  const TBusy busy(*this);
  FLight = LightStarted;
  FCaption = "Stop RC";
  StartLink(APeerName, APassword);
  FEditsEnabled = false;
  Changed();
}

void TLinkControl::Stop() {
  const TBusy busy(*this);
  FCaption = "Start RC";
  StopLink();
  FLight = LightStopped;
  FEditsEnabled = true;
  Changed();
}

void TLinkControl::StartLink(const std::string& APeerName, const std::string& APassword) {
  const TBusy busy(*this);
  // Name and password are in place before the manager listens, so every
  // descriptor sent carries the typed name and every pairing is checked
  // against the typed password. The manager's own text stays as declared.
  thrngprfl1->SetText(APeerName);
  thrngmngr1->SetPassword(APassword);
  thrngmngr1->SetEnabled(true);
}

void TLinkControl::StopLink() {
  const TBusy busy(*this);
  thrngmngr1->SetEnabled(false);
}

void TLinkControl::ReleaseLink() {
  const TBusy busy(*this);
  // The profile first, so the phone's profile is disconnected before the
  // manager announces its shutdown.
  thrngprfl1->SetEnabled(false);
  thrngmngr1->SetEnabled(false);
}

void TLinkControl::PublishValue(const std::string& AResourceName, std::int32_t AValue) {
  tether::TLocalResource* resource = thrngprfl1->Resources().FindByName(AResourceName);
  if (!resource) throw std::logic_error("publishing \"" + AResourceName + "\": the profile shares no such resource");
  if (FRunning) FRunning->Published.emplace_back(AResourceName, AValue);
  resource->SetValue(tether::TResourceValue(AValue));
}

TLinkView TLinkControl::View() const {
  TLinkView view;
  if (thrngmngr1->Enabled())
    view.State = FLight == LightPaired ? TReceiverState::Paired : TReceiverState::Listening;
  else
    view.State = TReceiverState::Stopped;
  view.Caption = FCaption;
  view.Light = FLight;
  view.NameAndPasswordEnabled = FEditsEnabled;
  return view;
}

// ---------------------------------------------------------------------------

void TLinkControl::RunCommand(const std::string& AAction, Command ACommand, platform::TObject* Sender) {
  const TBusy busy(*this);
  TCommandRun run{AAction, {}, {}};
  FRunning = &run;
  try {
    (FCommands.*ACommand)(Sender);
  } catch (...) {
    FRunning = nullptr;
    run.Failure = Describe(std::current_exception());
    if (auto observer = OnCommandRun) observer(run);
    // The failure goes on to whoever ran the action: for a phone, the
    // profile's connection, which ends without an answer.
    throw;
  }
  FRunning = nullptr;
  if (auto observer = OnCommandRun) observer(run);
}

void TLinkControl::ShowPaired() {
  FLight = LightPaired;
  Changed();
}

void TLinkControl::DeferStop(bool AUnPairFirst) { PostStop(FPost, this, FAlive, AUnPairFirst); }

void TLinkControl::PostStop(const TPostToMainLoop& APost, TLinkControl* ALink, std::weak_ptr<bool> AAlive,
                            bool AUnPairFirst) {
  // The raising operation is still walking its lists, or runs on a thread
  // that disabling the manager would stop and wait for: react once it has
  // returned. Only the posted call, on the main thread, may look at the link
  // control, and only while it exists.
  APost([ALink, AAlive = std::move(AAlive), AUnPairFirst] {
    if (AAlive.expired()) return;
    if (ALink->FBusy > 0) {
      ALink->FHeldStops.push_back(AUnPairFirst);
      return;
    }
    ALink->StoppingReaction(AUnPairFirst);
  });
}

TLinkControl::TBusy::~TBusy() {
  if (--FLink.FBusy > 0) return;
  for (bool unpair_first : std::exchange(FLink.FHeldStops, {})) FLink.DeferStop(unpair_first);
}

void TLinkControl::StoppingReaction(bool AUnPairFirst) {
  const TBusy busy(*this);
  if (AUnPairFirst) {
    // A shut-down phone is normally gone from the list already.
    const auto paired = thrngmngr1->PairedManagers();
    if (!paired.empty()) thrngmngr1->UnPairManager(paired.front());
  }
  thrngmngr1->SetEnabled(false);
  FCaption = "Sart RC";
  FLight = LightStopped;
  FEditsEnabled = true;
  Changed();
}

void TLinkControl::Changed() {
  if (auto observer = OnChange) observer(View());
}

}  // namespace receiver
