/*
 * Implements the profile base, keeping its display fields, protocol list and connected-profile
 * list under FLock and its one manager in an atomic pointer. Assigning a manager registers the
 * profile and builds one protocol per implemented pair whose adapter type that manager has, wiring
 * each protocol's command and stream events to the derived handlers. Enabling and disabling start
 * and stop those protocols. Disabling first disconnects every connected profile.
 */
#include "tether/Profile.h"

#include <algorithm>
#include <utility>

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/Stream.h"

namespace tether {

namespace {
const char* const NoManager = "Manager property not assigned";
}  // namespace

// Each instance gets a new GUID, so two profiles of one type still differ. The text starts as the
// current name, which lets SetNameImpl keep the two in step.
TTetheringProfile::TTetheringProfile(platform::TComponent* AOwner, TProtocolAdapterPairs AllowedProtocolsAdapters)
    : platform::TComponent(AOwner),
      FIdentifier(platform::new_guid()),
      FImplementedProtocolAdapters(std::move(AllowedProtocolsAdapters)),
      FText(Name()) {}

TTetheringProfile::~TTetheringProfile() {
  // Connected profiles are left as they are: no OnDisconnect during destruction.
  Detach();
}

// Protocols are freed first. The exchange nulls the manager pointer atomically, so when two
// detaches overlap, only one of them calls UnRegisterProfile.
void TTetheringProfile::Detach() {
  FreeProtocols();
  if (TTetheringManager* manager = FManager.exchange(nullptr)) manager->UnRegisterProfile(this);
}

void TTetheringProfile::ManagerRemoved() { Detach(); }

// Example: with name "P1" and text "P1", a rename to "P2" gives text "P2"; after SetText("Phone"),
// a rename leaves the text alone. The comparison uses the old name, before the base class changes
// it.
void TTetheringProfile::SetNameImpl(const std::string& NewName) {
  {
    std::lock_guard lock(FLock);
    // The display text follows the name until it is given one of its own.
    if (FText == Name()) FText = NewName;
  }
  platform::TComponent::SetNameImpl(NewName);
}

void TTetheringProfile::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  platform::TComponent::Notification(AComponent, Operation);
  // Only the removal of the assigned manager matters here; SetManager(nullptr) unregisters from it
  // but leaves the protocol list as it is.
  if (Operation == platform::TOperation::opRemove && AComponent != nullptr &&
      static_cast<platform::TComponent*>(FManager.load()) == AComponent)
    SetManager(nullptr);
}

// --- properties ---------------------------------------------------------------------

void TTetheringProfile::SetManager(TTetheringManager* Value) {
  // Assigning the same manager again skips the unregister but still registers and rebuilds the
  // protocols. A null value only unregisters from any previous manager and clears the pointer.
  TTetheringManager* previous = FManager.load();
  if (previous && previous != Value) previous->UnRegisterProfile(this);
  FManager = Value;
  if (!Value) return;
  Value->RegisterProfile(this);
  CreateProtocols();
}

TProtocolAdapterPairs TTetheringProfile::ImplementedProtocolAdapters() const {
  std::lock_guard lock(FLock);
  return FImplementedProtocolAdapters;
}

void TTetheringProfile::SetImplementedProtocolAdapters(const TProtocolAdapterPairs& Value) {
  // Throws before the list changes. With a manager, the new pairs take effect at once through a
  // full rebuild.
  if (!FManager.load()) throw ETetheringException(NoManager);
  {
    std::lock_guard lock(FLock);
    FImplementedProtocolAdapters = Value;
  }
  CreateProtocols();
}

std::string TTetheringProfile::Text() const {
  std::lock_guard lock(FLock);
  return FText;
}

void TTetheringProfile::SetText(const std::string& Value) {
  std::lock_guard lock(FLock);
  FText = Value;
}

bool TTetheringProfile::Visible() const {
  std::lock_guard lock(FLock);
  return FVisible;
}

void TTetheringProfile::SetVisible(bool Value) {
  std::lock_guard lock(FLock);
  FVisible = Value;
}

std::string TTetheringProfile::Group() const {
  std::lock_guard lock(FLock);
  return FGroup;
}

void TTetheringProfile::SetGroup(const std::string& Value) {
  std::lock_guard lock(FLock);
  FGroup = Value;
}

bool TTetheringProfile::Enabled() const {
  std::lock_guard lock(FLock);
  return FEnabled;
}

void TTetheringProfile::SetEnabled(bool Value) {
  {
    std::lock_guard lock(FLock);
    // Only a real change goes on. Start and stop run after the lock is released, since stopping
    // raises OnDisconnect.
    if (FEnabled == Value) return;
    FEnabled = Value;
  }
  if (Value)
    StartProtocols();
  else
    StopProtocols();
}

// Copies the shared pointers under the lock, so callers use the protocols without FLock and each
// protocol stays alive as long as the copy does.
std::vector<std::shared_ptr<TTetheringProtocol>> TTetheringProfile::ProtocolSnapshot() const {
  std::lock_guard lock(FLock);
  return FProtocols;
}

std::vector<TTetheringProtocol*> TTetheringProfile::Protocols() const {
  std::lock_guard lock(FLock);
  std::vector<TTetheringProtocol*> protocols;
  protocols.reserve(FProtocols.size());
  for (const auto& protocol : FProtocols) protocols.push_back(protocol.get());
  return protocols;
}

TTetheringProfileInfoList TTetheringProfile::GetConnectedProfiles() const {
  std::lock_guard lock(FLock);
  return FConnectedProfiles;
}

// Without a manager, the manager identifier stays empty. A protocol without an adapter is listed
// with an empty adapter type, and its connection text is built from an empty string.
TTetheringProfileInfo TTetheringProfile::GetProfileInfo() const {
  TTetheringProfileInfo info;
  if (TTetheringManager* manager = FManager.load()) info.ManagerIdentifier = manager->Identifier();
  info.ProfileIdentifier = FIdentifier;
  info.ProfileText = Text();
  info.ProfileGroup = Group();
  info.ProfileType = GetProfileType();
  for (const auto& protocol : ProtocolSnapshot()) {
    TTetheringAdapter* adapter = protocol->Adapter();
    info.AllowedConnections.push_back(
        {protocol->ProtocolType(), adapter ? adapter->AdapterType() : std::string(),
         protocol->GetConnectionString(adapter ? adapter->AdapterConnectionString() : std::string())});
  }
  return info;
}

// --- protocols ------------------------------------------------------------------------

void TTetheringProfile::FreeProtocols() {
  // The list is taken out under the lock and destroyed after release, newest protocol first.
  // clear() leaves the member empty whatever state the move left it in. A protocol still held by a
  // snapshot outlives this call.
  std::vector<std::shared_ptr<TTetheringProtocol>> protocols;
  {
    std::lock_guard lock(FLock);
    protocols = std::move(FProtocols);
    FProtocols.clear();
  }
  while (!protocols.empty()) protocols.pop_back();
}

void TTetheringProfile::CreateProtocols() {
  if (!FManager.load()) throw ETetheringException(NoManager);
  FreeProtocols();
  TProtocolAdapterPairs pairs;
  bool enabled = false;
  {
    std::lock_guard lock(FLock);
    pairs = FImplementedProtocolAdapters;
    enabled = FEnabled;
  }
  std::vector<std::shared_ptr<TTetheringProtocol>> protocols;
  for (const TProtocolAdapterPair& pair : pairs) {
    // Example: pairs (X,A) and (X,B) on a manager with only an A adapter yield one protocol. A
    // pair is skipped silently when no adapter of its type exists or no protocol of its type is
    // registered.
    TTetheringAdapter* adapter = FindAdapter(pair.Adapter);
    if (!adapter) continue;
    std::shared_ptr<TTetheringProtocol> protocol =
        TTetheringProtocols::GetProtocolInstance(pair.Protocol, adapter, /*AsClient*/ false, /*Started*/ false);
    if (!protocol) continue;
    // The handlers capture this, so the protocols must be freed before the profile goes, which
    // Detach does.
    protocol->OnCommand = [this](platform::TObject* Sender, const TTetheringCommand& ACommand,
                                 std::vector<TTetheringCommand>& Response) {
      HandleCommand(Sender, ACommand, Response);
    };
    protocol->OnStreamReceived = [this](platform::TObject* Sender, const std::string& AProfileId,
                                        std::unique_ptr<TStream> AStream, const std::string& ADescription) {
      HandleStreamReceived(Sender, AProfileId, std::move(AStream), ADescription);
    };
    // The handlers are in place before the first peer can reach the protocol.
    if (enabled) protocol->StartCommunication();
    protocols.push_back(std::move(protocol));
  }
  // Until this point, readers see the empty list FreeProtocols left; afterwards, they see the
  // whole new one.
  std::lock_guard lock(FLock);
  FProtocols = std::move(protocols);
}

void TTetheringProfile::StartProtocols() {
  for (const auto& protocol : ProtocolSnapshot()) protocol->StartCommunication();
}

void TTetheringProfile::StopProtocols() {
  // Connected profiles are disconnected newest first, each raising OnDisconnect, before any
  // protocol stops.
  const TTetheringProfileInfoList connected = GetConnectedProfiles();
  for (auto it = connected.rbegin(); it != connected.rend(); ++it) Disconnect(*it);
  for (const auto& protocol : ProtocolSnapshot()) protocol->StopCommunication();
}

// --- connected profiles ---------------------------------------------------------------

void TTetheringProfile::NotifyDisconnect(const TTetheringProfileInfo& AProfileInfo) {
  const TTetheringDisconnectEvent handler = OnDisconnect;
  if (handler) handler(this, AProfileInfo);
}

bool TTetheringProfile::IsConnectedProfile(const TTetheringProfileInfo& AProfile) const {
  std::lock_guard lock(FLock);
  return std::find(FConnectedProfiles.begin(), FConnectedProfiles.end(), AProfile) != FConnectedProfiles.end();
}

void TTetheringProfile::AddConnectedProfile(const TTetheringProfileInfo& AProfileInfo) {
  std::lock_guard lock(FLock);
  // Matches on the manager and profile identifiers only, so a fresh description replaces the old
  // entry and moves to the end. Example: entries [A, B] plus a new A give [B, A].
  auto it = std::find_if(FConnectedProfiles.begin(), FConnectedProfiles.end(), [&](const auto& connected) {
    return connected.ManagerIdentifier == AProfileInfo.ManagerIdentifier &&
           connected.ProfileIdentifier == AProfileInfo.ProfileIdentifier;
  });
  if (it != FConnectedProfiles.end()) FConnectedProfiles.erase(it);
  FConnectedProfiles.push_back(AProfileInfo);
}

void TTetheringProfile::Disconnect(const TTetheringProfileInfo& AProfile) {
  // OnDisconnect runs first, without the lock. The entry is then searched again under the lock, as
  // the list may have changed meanwhile. Both searches compare every field, allowed connections
  // included.
  if (!IsConnectedProfile(AProfile)) return;
  NotifyDisconnect(AProfile);
  std::lock_guard lock(FLock);
  auto it = std::find(FConnectedProfiles.begin(), FConnectedProfiles.end(), AProfile);
  if (it != FConnectedProfiles.end()) FConnectedProfiles.erase(it);
}

bool TTetheringProfile::IsManagerPaired(const std::string& AManagerIdentifier) const {
  TTetheringManager* manager = FManager.load();
  if (!manager) return false;
  const auto paired = manager->PairedManagers();
  return std::any_of(paired.begin(), paired.end(), [&](const TTetheringManagerInfo& info) {
    return platform::same_text(info.ManagerIdentifier, AManagerIdentifier);
  });
}

bool TTetheringProfile::ImplementsProtocolAdapter(const std::string& AProtocolType,
                                                  const std::string& AnAdapterType) const {
  std::lock_guard lock(FLock);
  return std::find(FImplementedProtocolAdapters.begin(), FImplementedProtocolAdapters.end(),
                   TProtocolAdapterPair{AProtocolType, AnAdapterType}) != FImplementedProtocolAdapters.end();
}

TTetheringAdapter* TTetheringProfile::FindAdapter(const std::string& AnAdapterType) const {
  TTetheringManager* manager = FManager.load();
  if (!manager) return nullptr;
  // The first adapter whose type matches exactly wins. The result is null without a manager or
  // without a match.
  for (TTetheringAdapter* adapter : manager->Adapters())
    if (adapter->AdapterType() == AnAdapterType) return adapter;
  return nullptr;
}

}  // namespace tether
