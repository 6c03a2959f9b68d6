// Discovery, pairing and the known managers: what the manager computes,
// checks, stores and announces as a pairing goes on. The command-handling
// threads of the adapters call most of this; the lists change under FLock,
// and events, adapters and profiles are called with it released.

#include <algorithm>
#include <optional>

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/Profile.h"

namespace tether {

namespace {

// Profile discoveries that a pairing starts on both sides wait this long.
constexpr std::uint32_t PairedProfilesTimeout = 5000;

// A known-manager line is "identifier=key"; identifiers match ignoring case.
TStringList::iterator FindKnownLine(TStringList& ALines, const std::string& AManagerId) {
  // Only the part before the first "=" is compared, or the whole line when it has none, so an
  // identifier differing only in case finds the same line; the first match wins.
  return std::find_if(ALines.begin(), ALines.end(), [&](const std::string& line) {
    return platform::same_text(std::string_view(line).substr(0, line.find('=')), AManagerId);
  });
}

// Finds the first line whose part before "=" matches the identifier ignoring case and returns what
// follows the "=": "AB12=ff00" asked for "ab12" gives "ff00". A matching line with no "=" gives an
// empty key, which still counts as known; no matching line gives nullopt.
std::optional<std::string> KnownKey(const TStringList& ALines, const std::string& AManagerId) {
  for (const std::string& line : ALines) {
    const std::size_t equals = line.find('=');
    if (platform::same_text(std::string_view(line).substr(0, equals), AManagerId))
      return equals == std::string::npos ? std::string() : line.substr(equals + 1);
  }
  return std::nullopt;
}

}  // namespace

// --- the application's surface -------------------------------------------------

void TTetheringManager::DiscoverManagers(std::uint32_t Timeout, const std::string& Target) {
  {
    // The enabled flag is read under FLock, but the adapters are called only after the lock is
    // released, so an adapter may call back into the manager without deadlocking.
    std::lock_guard lock(FLock);
    if (!FEnabled) throw ETetheringException(FormatMessage("Manager %s is disabled", FIdentifier));
  }
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->StartManagersDiscovery(Timeout, Target);
}

void TTetheringManager::DiscoverManagers(const std::string& Target) {
  {
    std::lock_guard lock(FLock);
    if (!FEnabled) throw ETetheringException(FormatMessage("Manager %s is disabled", FIdentifier));
  }
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->StartManagersDiscovery(Target);
}

// Unlike the discoveries, cancelling is not refused while the manager is disabled.
void TTetheringManager::CancelDiscoverManagers() {
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->CancelManagersDiscovery();
}

// A record with no adapter is skipped silently; nothing is thrown.
void TTetheringManager::DiscoverProfiles(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout) {
  if (ARemoteManager.Adapter) ARemoteManager.Adapter->StartProfilesDiscovery(ARemoteManager, Timeout);
}

void TTetheringManager::CancelDiscoverProfiles(const TTetheringManagerInfo& ARemoteManager) {
  if (ARemoteManager.Adapter) ARemoteManager.Adapter->CancelProfilesDiscovery(ARemoteManager);
}

void TTetheringManager::AutoConnect(std::uint32_t Timeout, const std::string& Target) {
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->StartManagersAutoConnect(Timeout, Target);
}

void TTetheringManager::AutoConnect(const std::string& Target) {
  for (TTetheringAdapter* adapter : AdapterSnapshot()) adapter->StartManagersAutoConnect(Target);
}

void TTetheringManager::PairManager(const TTetheringManagerInfo& ARemoteManager) {
  // A manager already paired by identifier gets no second pair request.
  if (IsPaired(ARemoteManager.ManagerIdentifier)) return;
  if (ARemoteManager.Adapter) ARemoteManager.Adapter->PairManager(ARemoteManager);
}

// The unpair request goes out first; only then are the paired record and the stored key dropped. A
// record without an adapter changes nothing locally either.
void TTetheringManager::UnPairManager(const TTetheringManagerInfo& ARemoteManager) {
  if (!ARemoteManager.Adapter) return;
  ARemoteManager.Adapter->UnPairManager(ARemoteManager);
  ForgetPairedManager(ARemoteManager.ManagerIdentifier);
  RemoveKnownManager(ARemoteManager.ManagerIdentifier);
}

void TTetheringManager::UnPairManager(const std::string& ARemoteManagerIdentifier) {
  // The request is made only when the found record carries an adapter; otherwise nothing is done.
  const TTetheringManagerInfo paired = FindPairedManager(ARemoteManagerIdentifier);
  if (paired.Adapter) UnPairManager(paired);
}

// --- passwords and keys -------------------------------------------------------------

bool TTetheringManager::CheckPassword(const std::string& AHash, const std::string& AToken) const {
  // The remote side proves the password by hashing it with the token: password "pw" and token "t1"
  // make this compare sha1_hex("pwt1") against AHash, in constant time.
  return platform::constant_time_equals(Sha1Hex(Password() + AToken), AHash);
}

bool TTetheringManager::CheckGeneratedToken(const std::string& AManagerId, const std::string& AToken,
                                            const std::string& AHash) const {
  // The key is copied under FLock and hashed after the lock is released. A manager with no known
  // line fails the check.
  std::optional<std::string> key;
  {
    std::lock_guard lock(FLock);
    key = KnownKey(FKnownManagers, AManagerId);
  }
  return key && platform::constant_time_equals(Sha1Hex(*key + AToken), AHash);
}

std::string TTetheringManager::GetGeneratedToken(const std::string& AManagerId, const std::string& AToken) const {
  // Same hash as CheckGeneratedToken, key followed by token; an unknown manager gives an empty
  // string instead of a proof.
  std::optional<std::string> key;
  {
    std::lock_guard lock(FLock);
    key = KnownKey(FKnownManagers, AManagerId);
  }
  return key ? Sha1Hex(*key + AToken) : std::string();
}

bool TTetheringManager::IsKnownManager(const std::string& AManagerId) const {
  std::lock_guard lock(FLock);
  return KnownKey(FKnownManagers, AManagerId).has_value();
}

// The stored key is the hash of this manager's password and the token, not the password itself.
// Any line for the same identifier, matched ignoring case, is erased first, so the list keeps one
// line for that manager. Saving happens after FLock is released.
void TTetheringManager::AddKnownManager(const std::string& AManagerId, const std::string& AToken) {
  {
    std::lock_guard lock(FLock);
    const std::string line = AManagerId + "=" + Sha1Hex(FPassword + AToken);
    auto it = FindKnownLine(FKnownManagers, AManagerId);
    if (it != FKnownManagers.end()) FKnownManagers.erase(it);
    FKnownManagers.push_back(line);
  }
  SaveKnownManagers();
}

// The temporary password typed for that manager is used once and erased. When none was typed,
// nothing is stored and nothing is saved.
void TTetheringManager::AddKnownManagerFromTempPassword(const std::string& AManagerId, const std::string& AToken) {
  {
    std::lock_guard lock(FLock);
    auto typed = FTempPasswords.find(AManagerId);
    if (typed == FTempPasswords.end()) return;
    const std::string line = AManagerId + "=" + Sha1Hex(typed->second + AToken);
    FTempPasswords.erase(typed);
    auto it = FindKnownLine(FKnownManagers, AManagerId);
    if (it != FKnownManagers.end()) FKnownManagers.erase(it);
    FKnownManagers.push_back(line);
  }
  SaveKnownManagers();
}

// Storage is written only when a line was actually removed.
void TTetheringManager::RemoveKnownManager(const std::string& AManagerId) {
  {
    std::lock_guard lock(FLock);
    auto it = FindKnownLine(FKnownManagers, AManagerId);
    if (it == FKnownManagers.end()) return;
    FKnownManagers.erase(it);
  }
  SaveKnownManagers();
}

// FStorageLock is taken before FLock and kept across the write, so concurrent saves do not
// interleave; FLock is held only while the list is copied. With no storage the list stays in
// memory only.
void TTetheringManager::SaveKnownManagers() {
  std::lock_guard storageLock(FStorageLock);
  TStringList lines;
  {
    std::lock_guard lock(FLock);
    if (!FStorage) return;
    lines = FKnownManagers;
  }
  FStorage->SaveRemoteManagersGUIDs(lines);
}

// The handler is copied before it is called, and its answer is kept in FTempPasswords even if the
// handler left Password unchanged. With no handler nothing is stored, so
// AddKnownManagerFromTempPassword later stores nothing.
void TTetheringManager::DoRequestManagerPassword(const std::string& ARemoteIdentifier, std::string& Password) {
  // The question runs on the command-handling thread: a handler that needs the
  // user interface hands it to the main thread itself.
  const TTetheringRequestManagerPasswordEvent handler = OnRequestManagerPassword;
  if (!handler) return;
  handler(this, ARemoteIdentifier, Password);
  std::lock_guard lock(FLock);
  FTempPasswords[ARemoteIdentifier] = Password;
}

std::string TTetheringManager::RandomToken(std::size_t Count) { return platform::random_token(Count); }

std::string TTetheringManager::Sha1Hex(const std::string& S) { return platform::sha1_hex(S); }

// --- what the adapters report ----------------------------------------------------

void TTetheringManager::AddPairedManager(const TTetheringManagerInfo& AManagerInfo) {
  {
    // A manager already listed by identifier is not added twice, but its profiles are still
    // discovered again.
    std::lock_guard lock(FLock);
    if (!ContainsManager(FPairedManagers, AManagerInfo.ManagerIdentifier)) FPairedManagers.push_back(AManagerInfo);
  }
  // Whichever side asked, both now learn each other's profiles.
  DiscoverProfiles(AManagerInfo, PairedProfilesTimeout);
}

void TTetheringManager::ForgetPairedManager(const std::string& AManagerId) {
  // The remote-manager record is removed before the paired record, and the latter under FLock.
  if (!IsPaired(AManagerId)) return;
  RemoveRemoteManager(AManagerId);
  std::lock_guard lock(FLock);
  auto it = std::find_if(FPairedManagers.begin(), FPairedManagers.end(),
                         [&](const auto& info) { return info.ManagerIdentifier == AManagerId; });
  if (it != FPairedManagers.end()) FPairedManagers.erase(it);
}

void TTetheringManager::DoPairedFromLocal(const TTetheringManagerInfo& AManagerInfo) {
  // The pairing is recorded before the event is raised, so a handler already sees the manager as
  // paired.
  AddPairedManager(AManagerInfo);
  Raise(&TTetheringManager::OnPairedFromLocal, AManagerInfo);
}

void TTetheringManager::DoPairedToRemote(const TTetheringManagerInfo& AManagerInfo) {
  AddPairedManager(AManagerInfo);
  Raise(&TTetheringManager::OnPairedToRemote, AManagerInfo);
}

// Returns true only when auto-connect was on and this strike-off emptied the wait list;
// FAutoConnect is cleared here so the end is reported once. Waiting for A and B, an error from A
// returns false and a later one from B returns true.
bool TTetheringManager::StrikeOffAutoManager(const std::string& AManagerId) {
  std::lock_guard lock(FLock);
  if (!FAutoConnect) return false;
  std::erase_if(FRemoteAutoManagers, [&](const auto& info) { return info.ManagerIdentifier == AManagerId; });
  if (!FRemoteAutoManagers.empty()) return false;
  FAutoConnect = false;
  return true;
}

void TTetheringManager::DoAuthErrorFromLocal(const std::string& AManagerIdentifier) {
  if (StrikeOffAutoManager(AManagerIdentifier)) Raise(&TTetheringManager::OnEndAutoConnect);
  // A refused proof makes both sides start again from the password.
  RemoveKnownManager(AManagerIdentifier);
  Raise(&TTetheringManager::OnAuthErrorFromLocal, AManagerIdentifier);
}

void TTetheringManager::DoAuthErrorFromRemote(const std::string& AManagerIdentifier) {
  if (StrikeOffAutoManager(AManagerIdentifier)) Raise(&TTetheringManager::OnEndAutoConnect);
  RemoveKnownManager(AManagerIdentifier);
  Raise(&TTetheringManager::OnAuthErrorFromRemote, AManagerIdentifier);
}

void TTetheringManager::DoUnPairManager(const TTetheringManagerInfo& AManagerInfo) {
  ForgetPairedManager(AManagerInfo.ManagerIdentifier);
  RemoveKnownManager(AManagerInfo.ManagerIdentifier);
  Raise(&TTetheringManager::OnUnPairManager, AManagerInfo);
}

void TTetheringManager::DoRemoteManagerShutdown(const std::string& AManagerIdentifier) {
  // Only paired managers are handled. Their remote profiles are collected under FLock, then each
  // local profile disconnects from them with the lock released.
  TTetheringProfileInfoList gone;
  {
    std::lock_guard lock(FLock);
    if (!ContainsManager(FPairedManagers, AManagerIdentifier)) return;
    for (const auto& info : FRemoteProfiles)
      if (info.ManagerIdentifier == AManagerIdentifier) gone.push_back(info);
  }
  const auto profiles = ProfileSnapshot();
  // Last collected first, each remote profile is removed from FRemoteProfiles under FLock right
  // after all local profiles have disconnected from it.
  for (auto remote = gone.rbegin(); remote != gone.rend(); ++remote) {
    for (TTetheringProfile* profile : profiles) profile->Disconnect(*remote);
    std::lock_guard lock(FLock);
    auto it = std::find(FRemoteProfiles.begin(), FRemoteProfiles.end(), *remote);
    if (it != FRemoteProfiles.end()) FRemoteProfiles.erase(it);
  }
  {
    std::lock_guard lock(FLock);
    auto paired = std::find_if(FPairedManagers.begin(), FPairedManagers.end(),
                               [&](const auto& info) { return info.ManagerIdentifier == AManagerIdentifier; });
    if (paired != FPairedManagers.end()) {
      const TTetheringManagerInfo record = *paired;
      FPairedManagers.erase(paired);
      // The remote-manager record is found by equality with the paired record that was just
      // removed, so both lists lose the same manager.
      auto remote = std::find(FRemoteManagers.begin(), FRemoteManagers.end(), record);
      if (remote != FRemoteManagers.end()) FRemoteManagers.erase(remote);
    }
  }
  // The key stays: the manager pairs again with its generated token when it is back.
  Raise(&TTetheringManager::OnRemoteManagerShutdown, AManagerIdentifier);
}

void TTetheringManager::DoNewManager(const TTetheringManagerInfo& AManagerInfo) {
  Raise(&TTetheringManager::OnNewManager, AManagerInfo);
}

void TTetheringManager::DoEndManagersDiscovery(const TTetheringManagerInfoList& ARemoteManagers) {
  // The list is merged before the event, so handlers find the managers already recorded.
  MergeRemoteManagers(&ARemoteManagers);
  Raise(&TTetheringManager::OnEndManagersDiscovery, ARemoteManagers);
}

void TTetheringManager::DoEndProfilesDiscovery(const TTetheringProfileInfoList* ARemoteProfiles) {
  // A null list is reported as it is and nothing is merged.
  if (!ARemoteProfiles) {
    Raise(&TTetheringManager::OnEndProfilesDiscovery, ARemoteProfiles);
    return;
  }
  MergeRemoteProfiles(ARemoteProfiles);
  bool autoConnect = false;
  {
    std::lock_guard lock(FLock);
    autoConnect = FAutoConnect;
  }
  // Outside auto-connect, or with no profiles, the discovery ends with the usual event. On the
  // auto-connect path below OnEndProfilesDiscovery is not raised.
  if (!autoConnect || ARemoteProfiles->empty()) {
    Raise(&TTetheringManager::OnEndProfilesDiscovery, ARemoteProfiles);
    return;
  }
  // An auto-connect: the profiles of that manager join ours of the same group.
  bool awaited = false;
  {
    std::lock_guard lock(FLock);
    // The manager is taken from the first profile, so the list is treated as coming from one
    // manager. Finding it also removes it from the wait list.
    auto it = std::find_if(FRemoteAutoManagers.begin(), FRemoteAutoManagers.end(), [&](const auto& info) {
      return info.ManagerIdentifier == ARemoteProfiles->front().ManagerIdentifier;
    });
    if (it != FRemoteAutoManagers.end()) {
      FRemoteAutoManagers.erase(it);
      awaited = true;
    }
  }
  // Only an awaited manager is connected: each local profile with a non-empty group connects to
  // every remote profile of the same group, with empty strings for the other two arguments.
  if (awaited) {
    for (TTetheringProfile* profile : ProfileSnapshot()) {
      const std::string group = profile->Group();
      if (group.empty()) continue;
      for (const auto& remote : *ARemoteProfiles)
        if (remote.ProfileGroup == group) profile->Connect(remote, "", "");
    }
  }
  // Runs whether or not the manager was awaited, since another manager may have emptied the wait
  // list earlier.
  EndAutoConnectWhenDone();
}

void TTetheringManager::EndAutoConnectWhenDone() {
  bool ended = false;
  {
    std::lock_guard lock(FLock);
    // The auto-connect ends only once every awaited manager has been struck off.
    if (FRemoteAutoManagers.empty()) {
      FAutoConnect = false;
      ended = true;
    }
  }
  if (ended) Raise(&TTetheringManager::OnEndAutoConnect);
}

void TTetheringManager::DoEndAutoConnectDiscover(const TTetheringManagerInfoList* ARemoteManagers) {
  // A null list is ignored; an empty one ends the auto-connect at once with its event.
  if (!ARemoteManagers) return;
  if (ARemoteManagers->empty()) {
    {
      std::lock_guard lock(FLock);
      FAutoConnect = false;
    }
    Raise(&TTetheringManager::OnEndAutoConnect);
    return;
  }
  MergeRemoteManagers(ARemoteManagers);
  {
    std::lock_guard lock(FLock);
    // Managers already waiting are not added again; the flag is set in the same locked step.
    for (const auto& info : *ARemoteManagers)
      if (!ContainsManager(FRemoteAutoManagers, info.ManagerIdentifier)) FRemoteAutoManagers.push_back(info);
    FAutoConnect = true;
  }
  // The wait list and the flag are filled before any request goes out, so an answer arriving at
  // once already finds its manager awaited.
  for (const auto& info : *ARemoteManagers) {
    // A manager paired already sends no pair request; asking it for its
    // profiles directly lets the auto-connect reach it and end.
    if (IsPaired(info.ManagerIdentifier))
      DiscoverProfiles(info, PairedProfilesTimeout);
    else
      PairManager(info);
  }
}

}  // namespace tether
