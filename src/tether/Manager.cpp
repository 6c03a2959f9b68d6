/*
 * Runs a tethering manager: it owns its adapters, keeps its registered profiles without owning
 * them, and holds the remote, paired and known manager lists, all under FLock. Methods copy what
 * they need under the lock and call adapters and profiles outside it, since adapters join threads
 * as they go and profiles call back into the manager. The first registered profile creates the
 * allowed adapters, and the first adapter added gives the manager its identifier, from storage or
 * a new GUID. NotifyProfile records each delivery in FDeliveries, so UnRegisterProfile can wait
 * until deliveries to that profile have ended.
 */
#include "tether/Manager.h"

#include <algorithm>
#include <utility>

#include "platform/Crypto.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Profile.h"
#include "tether/Registries.h"
#include "tether/Split.h"

namespace tether {

namespace {

// The only adapter type allowed when AllowedAdapters is set to empty text.
const char* const DefaultAdapterType = "Network";

// For {"A", "B"} this gives "A|B", the text AllowedAdapters returns.
std::string JoinNames(const std::vector<std::string>& ANames) {
  std::string joined;
  for (std::size_t i = 0; i < ANames.size(); ++i) {
    if (i > 0) joined += '|';
    joined += ANames[i];
  }
  return joined;
}

std::vector<std::string> ParseAllowedAdapters(const std::string& AValue) {
  if (AValue.empty()) return {DefaultAdapterType};
  // Any other text is handed to SplitText with '|' and ';' as separators.
  return SplitText(AValue, "|;");
}

bool IsAllowed(const std::vector<std::string>& AAllowed, const std::string& AType) {
  // An empty list allows every type.
  return AAllowed.empty() || std::find(AAllowed.begin(), AAllowed.end(), AType) != AAllowed.end();
}

}  // namespace

TTetheringManager::TTetheringManager(platform::TComponent* AOwner) : platform::TComponent(AOwner) {
  // The display text and name start as the component's name, so SetNameImpl sees them equal and
  // keeps them together.
  FText = Name();
  FName = Name();
}

TTetheringManager::~TTetheringManager() {
  // Whoever watches the manager lets go of it while it is still whole.
  BeginDestroy();
  // Adapters hear of the shutdown first, then profiles leave in reverse order of registration.
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->NotifyShutdown();
  const auto profiles = ProfileSnapshot();
  for (auto it = profiles.rbegin(); it != profiles.rend(); ++it) (*it)->ManagerRemoved();
  std::vector<std::unique_ptr<TTetheringAdapter>> adapters;
  {
    std::lock_guard lock(FLock);
    adapters = std::move(FAdapters);
    // A moved-from vector is only valid, so it is cleared to be known empty.
    FAdapters.clear();
  }
  // Destroyed outside FLock, where their threads can be joined.
  DestroyAdapters(std::move(adapters));
}

// --- properties --------------------------------------------------------------

std::string TTetheringManager::Password() const {
  std::lock_guard lock(FLock);
  return FPassword;
}

void TTetheringManager::SetPassword(const std::string& Value) {
  std::lock_guard lock(FLock);
  FPassword = Value;
}

std::string TTetheringManager::Text() const {
  std::lock_guard lock(FLock);
  return FText;
}

void TTetheringManager::SetText(const std::string& Value) {
  std::lock_guard lock(FLock);
  FText = Value;
}

std::string TTetheringManager::ManagerName() const {
  std::lock_guard lock(FLock);
  return FName;
}

void TTetheringManager::SetNameImpl(const std::string& NewName) {
  {
    std::lock_guard lock(FLock);
    // The display text follows the name until it is given one of its own.
    if (FText == FName) FText = NewName;
    FName = NewName;
  }
  platform::TComponent::SetNameImpl(NewName);
}

bool TTetheringManager::Enabled() const {
  std::lock_guard lock(FLock);
  return FEnabled;
}

void TTetheringManager::SetEnabled(bool Value) {
  {
    std::lock_guard lock(FLock);
    // Setting the current value does nothing; the lock is released before adapters and profiles
    // are called.
    if (FEnabled == Value) return;
    FEnabled = Value;
  }
  // Adapters change listening before profiles change protocols, in both directions.
  for (TTetheringAdapter* adapter : AdapterSnapshot()) {
    if (Value)
      adapter->StartListening();
    else
      adapter->StopListening();
  }
  for (TTetheringProfile* profile : ProfileSnapshot()) {
    if (Value)
      profile->StartProtocols();
    else
      profile->StopProtocols();
  }
}

std::string TTetheringManager::AllowedAdapters() const {
  std::lock_guard lock(FLock);
  return JoinNames(FAllowedAdapters);
}

void TTetheringManager::SetAllowedAdapters(const std::string& Value) {
  auto allowed = ParseAllowedAdapters(Value);
  {
    std::lock_guard lock(FLock);
    // The raw text is compared with the joined list, so "A;B" against a current {"A", "B"} (joined
    // "A|B") does not return here.
    if (Value == JoinNames(FAllowedAdapters)) return;
    // Before any adapter exists, only the list changes; CreateAllowedAdapters uses it later.
    if (FAdapters.empty()) {
      FAllowedAdapters = std::move(allowed);
      return;
    }
    if (FEnabled) throw ETetheringException("Cannot change AllowedAdapters, Manager already started.");
  }
  // Paired managers are unpaired latest first, then protocols are freed before the adapters under
  // them are destroyed and rebuilt.
  const auto paired = PairedManagers();
  for (auto it = paired.rbegin(); it != paired.rend(); ++it) UnPairManager(*it);
  const auto profiles = ProfileSnapshot();
  for (TTetheringProfile* profile : profiles) profile->FreeProtocols();
  std::vector<std::unique_ptr<TTetheringAdapter>> adapters;
  {
    std::lock_guard lock(FLock);
    adapters = std::move(FAdapters);
    FAdapters.clear();
    FAllowedAdapters = std::move(allowed);
  }
  DestroyAdapters(std::move(adapters));
  CreateAllowedAdapters();
  // The same profiles get protocols over the new adapters.
  for (TTetheringProfile* profile : profiles) profile->CreateProtocols();
}

std::string TTetheringManager::Identifier() const {
  std::lock_guard lock(FLock);
  return FIdentifier;
}

std::vector<TTetheringAdapter*> TTetheringManager::Adapters() const { return AdapterSnapshot(); }

std::vector<TTetheringProfile*> TTetheringManager::RegisteredProfiles() const { return ProfileSnapshot(); }

TTetheringManagerInfoList TTetheringManager::RemoteManagers() const {
  std::lock_guard lock(FLock);
  return FRemoteManagers;
}

TTetheringProfileInfoList TTetheringManager::RemoteProfiles() const {
  std::lock_guard lock(FLock);
  return FRemoteProfiles;
}

TTetheringManagerInfoList TTetheringManager::PairedManagers() const {
  std::lock_guard lock(FLock);
  return FPairedManagers;
}

TStringList TTetheringManager::KnownManagers() const {
  std::lock_guard lock(FLock);
  return FKnownManagers;
}

// --- profiles ------------------------------------------------------------------

void TTetheringManager::RegisterProfile(TTetheringProfile* AProfile) {
  // A null profile or one already registered is ignored.
  if (!AProfile) return;
  {
    std::lock_guard lock(FLock);
    if (std::find(FRegisteredProfiles.begin(), FRegisteredProfiles.end(), AProfile) != FRegisteredProfiles.end())
      return;
  }
  // The first profile equips the manager with its adapters, and so with its identifier.
  CreateAllowedAdapters();
  std::lock_guard lock(FLock);
  // Checked again because the lock was dropped meanwhile, so a concurrent call cannot register the
  // profile twice.
  if (std::find(FRegisteredProfiles.begin(), FRegisteredProfiles.end(), AProfile) == FRegisteredProfiles.end())
    FRegisteredProfiles.push_back(AProfile);
}

void TTetheringManager::UnRegisterProfile(TTetheringProfile* AProfile) {
  {
    std::lock_guard lock(FLock);
    auto it = std::find(FRegisteredProfiles.begin(), FRegisteredProfiles.end(), AProfile);
    if (it != FRegisteredProfiles.end()) FRegisteredProfiles.erase(it);
  }
  // A profile leaves on its way to destruction, so a notification already
  // handed to it must be over first. One whose thread waits for a hand-off
  // that this caller runs (or is this caller) can only end after it returns.
  const auto over = [&] {
    std::vector<std::thread::id> delivering;
    {
      std::lock_guard lock(FLock);
      for (const TDelivery& delivery : FDeliveries)
        if (delivery.Profile == AProfile) delivering.push_back(delivery.Thread);
    }
    // An empty list gives true, so a profile with no delivery in progress is left at once.
    return std::all_of(delivering.begin(), delivering.end(), platform::joining_would_deadlock);
  };
  // NotifyProfile calls platform::notify_waiters each time a delivery ends, after removing it from
  // FDeliveries.
  if (!over()) platform::wait_until(over);
}

TTetheringProfile* TTetheringManager::FindRegisteredProfile(const std::string& AProfileId) const {
  std::lock_guard lock(FLock);
  for (TTetheringProfile* profile : FRegisteredProfiles)
    if (profile->Identifier() == AProfileId) return profile;
  return nullptr;
}

void TTetheringManager::NotifyProfile(const std::string& AProfileId, const std::string& ANotification,
                                      const std::string& Data) {
  const TDelivery delivery{FindRegisteredProfile(AProfileId), std::this_thread::get_id()};
  if (!delivery.Profile) return;
  {
    std::lock_guard lock(FLock);
    // Unregistered in the meantime: it may be going away.
    if (std::find(FRegisteredProfiles.begin(), FRegisteredProfiles.end(), delivery.Profile) ==
        FRegisteredProfiles.end())
      return;
    FDeliveries.push_back(delivery);
  }
  // Over however Notify ends; an unregistration may be waiting for it.
  struct TDelivered {
    TTetheringManager& Manager;
    // A reference to delivery, which was declared first and so outlives delivered.
    const TDelivery& Delivery;
    ~TDelivered() {
      {
        std::lock_guard lock(Manager.FLock);
        // Only one matching entry is removed, so a thread that enters a second delivery to the
        // same profile keeps its other entry.
        auto it = std::find_if(Manager.FDeliveries.begin(), Manager.FDeliveries.end(), [&](const TDelivery& d) {
          return d.Profile == Delivery.Profile && d.Thread == Delivery.Thread;
        });
        if (it != Manager.FDeliveries.end()) Manager.FDeliveries.erase(it);
      }
      platform::notify_waiters();
    }
  } const delivered{*this, delivery};
  // Notify runs outside FLock; delivered's destructor ends the delivery even when it throws.
  delivery.Profile->Notify(ANotification, Data);
}

void TTetheringManager::SendNotification(const std::string& AManagerId, const std::string& AProfileId,
                                         const std::string& ANotification, const std::string& Data) {
  if (AManagerId != Identifier()) {
    const TTetheringManagerInfo paired = FindPairedManager(AManagerId);
    // An unpaired id yields a default entry with no adapter, and the notification is dropped.
    if (paired.Adapter) paired.Adapter->SendNotification(paired, AProfileId, ANotification, Data);
    return;
  }
  // One of our own profiles: each adapter addresses its own manager endpoint.
  for (TTetheringAdapter* adapter : AdapterSnapshot()) {
    TTetheringManagerInfo own;
    own.ConnectionString = adapter->AdapterConnectionString();
    adapter->SendNotification(own, AProfileId, ANotification, Data);
  }
}

std::string TTetheringManager::ProfileInfoToString(const TTetheringProfileInfo& AProfileInfo) {
  return tether::ProfileInfoToString(AProfileInfo);
}

TTetheringProfileInfo TTetheringManager::StringToProfileInfo(const std::string& AProfileString) {
  return tether::StringToProfileInfo(AProfileString);
}

// --- adapters ------------------------------------------------------------------

void TTetheringManager::CreateAllowedAdapters() {
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(FLock);
    // Only the first call creates adapters; once any exists this returns at once.
    if (!FAdapters.empty()) return;
    allowed = FAllowedAdapters;
  }
  for (const std::string& type : TTetheringAdapters::GetAdapterTypes()) {
    if (!IsAllowed(allowed, type)) continue;
    // Types are taken in the registry's order; a type with no instance is skipped.
    if (auto adapter = TTetheringAdapters::GetAdapterInstance(type)) AddAdapter(std::move(adapter));
  }
}

void TTetheringManager::AddAdapter(std::unique_ptr<TTetheringAdapter> AnAdapter) {
  if (!AnAdapter) return;
  // The first adapter makes the identifier; Identifier() takes the lock itself, so this runs
  // outside it.
  if (Identifier().empty()) MakeIdentifier();
  TTetheringAdapter* adapter = AnAdapter.get();
  bool enabled = false;
  {
    std::lock_guard lock(FLock);
    for (const auto& owned : FAdapters) {
      if (owned.get() == adapter) {
        // Already ours: the list keeps the one owner it has.
        (void)AnAdapter.release();
        return;
      }
    }
    adapter->SetManager(this);
    FAdapters.push_back(std::move(AnAdapter));
    enabled = FEnabled;
  }
  // Started after the lock is released, and only while the manager is enabled.
  if (enabled) adapter->StartListening();
}

void TTetheringManager::RemoveAdapter(TTetheringAdapter* AnAdapter) {
  std::vector<std::unique_ptr<TTetheringAdapter>> removed;
  {
    std::lock_guard lock(FLock);
    auto it = std::find_if(FAdapters.begin(), FAdapters.end(),
                           [&](const auto& owned) { return owned.get() == AnAdapter; });
    if (it == FAdapters.end()) return;
    removed.push_back(std::move(*it));
    FAdapters.erase(it);
  }
  DestroyAdapters(std::move(removed));
}

void TTetheringManager::DestroyAdapters(std::vector<std::unique_ptr<TTetheringAdapter>> AAdapters) {
  // An adapter joins its threads as it goes, so never under the lock.
  while (!AAdapters.empty()) AAdapters.pop_back();
}

void TTetheringManager::MakeIdentifier() {
  std::unique_ptr<TTetheringCustomStorage> storage;
  // Without storage the manager gets a new GUID; with it, the GUID and the known managers are
  // loaded from the storage.
  if (OnRequestStorage) OnRequestStorage(this, storage);
  std::string identifier;
  TStringList known;
  if (storage) {
    identifier = storage->LoadManagerGUID();
    storage->LoadRemoteManagersGUIDs(known);
  } else {
    identifier = platform::new_guid();
  }
  std::unique_ptr<TTetheringCustomStorage> previous;
  {
    // FStorageLock is taken before FLock; the previous storage is destroyed at return, after both
    // locks are released.
    std::lock_guard storageLock(FStorageLock);
    std::lock_guard lock(FLock);
    previous = std::move(FStorage);
    FStorage = std::move(storage);
    FIdentifier = identifier;
    // Known managers are replaced only when storage supplied them.
    if (FStorage) FKnownManagers = std::move(known);
  }
}

std::vector<TTetheringAdapter*> TTetheringManager::AdapterSnapshot() const {
  std::lock_guard lock(FLock);
  std::vector<TTetheringAdapter*> adapters;
  adapters.reserve(FAdapters.size());
  // The raw pointers stay valid only while the adapters remain in FAdapters.
  for (const auto& adapter : FAdapters) adapters.push_back(adapter.get());
  return adapters;
}

std::vector<TTetheringProfile*> TTetheringManager::ProfileSnapshot() const {
  std::lock_guard lock(FLock);
  return FRegisteredProfiles;
}

TThreadTimerPtr TTetheringManager::CreateTimer(std::uint32_t Timeout, TThreadTimer::TTimerEvent OnTimer) {
  return platform::make_thread<TThreadTimer>(Timeout, std::move(OnTimer));
}

// --- lists ---------------------------------------------------------------------

bool TTetheringManager::ContainsManager(const TTetheringManagerInfoList& AList, const std::string& AManagerId) {
  return std::any_of(AList.begin(), AList.end(),
                     [&](const TTetheringManagerInfo& info) { return info.ManagerIdentifier == AManagerId; });
}

TTetheringManagerInfo TTetheringManager::FindPairedManager(const std::string& AManagerId) const {
  std::lock_guard lock(FLock);
  for (const auto& info : FPairedManagers)
    if (info.ManagerIdentifier == AManagerId) return info;
  // An unpaired id yields a default entry, with an empty id and no adapter.
  return {};
}

bool TTetheringManager::IsPaired(const std::string& AManagerId) const {
  std::lock_guard lock(FLock);
  return ContainsManager(FPairedManagers, AManagerId);
}

int TTetheringManager::IndexOfAutoManager(const std::string& AManagerId) const {
  std::lock_guard lock(FLock);
  for (std::size_t i = 0; i < FRemoteAutoManagers.size(); ++i)
    if (FRemoteAutoManagers[i].ManagerIdentifier == AManagerId) return static_cast<int>(i);
  return -1;
}

void TTetheringManager::MergeRemoteManagers(const TTetheringManagerInfoList* ARemoteManagers) {
  if (!ARemoteManagers) return;
  std::lock_guard lock(FLock);
  for (const auto& info : *ARemoteManagers)
    if (!ContainsManager(FRemoteManagers, info.ManagerIdentifier)) FRemoteManagers.push_back(info);
}

void TTetheringManager::MergeRemoteProfiles(const TTetheringProfileInfoList* ARemoteProfiles) {
  if (!ARemoteProfiles) return;
  std::lock_guard lock(FLock);
  for (const auto& info : *ARemoteProfiles) {
    const bool known = std::any_of(FRemoteProfiles.begin(), FRemoteProfiles.end(), [&](const auto& have) {
      return have.ProfileIdentifier == info.ProfileIdentifier;
    });
    if (!known) FRemoteProfiles.push_back(info);
  }
}

void TTetheringManager::RemoveRemoteManager(const std::string& AManagerId) {
  const auto profiles = ProfileSnapshot();
  // Profiles drop that manager's connections outside the lock, latest first, before its profiles
  // and the manager leave the lists.
  for (auto it = profiles.rbegin(); it != profiles.rend(); ++it) (*it)->DisconnectManagerProfiles(AManagerId);
  std::lock_guard lock(FLock);
  std::erase_if(FRemoteProfiles, [&](const auto& info) { return info.ManagerIdentifier == AManagerId; });
  std::erase_if(FRemoteManagers, [&](const auto& info) { return info.ManagerIdentifier == AManagerId; });
}

}  // namespace tether
