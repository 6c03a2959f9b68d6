#pragma once
// The tethering manager: this program's identity towards its peers, the
// adapters it owns, the profiles registered with it, what it knows of other
// managers, and the pairing decisions.
//
// Threads: the application calls the manager on the main thread; adapters
// call the Do operations, the checks and the key operations from their
// command-handling and timer threads. One manager-wide lock guards the lists,
// key lines, temporary passwords and the auto-connect flag; it is released
// before any event, adapter call or profile call. Events run on the main
// thread while the raising thread waits (OnRequestManagerPassword and
// OnRequestStorage run directly on the calling thread).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Component.h"
#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "tether/Records.h"

namespace tether {

class TTetheringAdapter;
class TTetheringProfile;

using TStringList = std::vector<std::string>;

// Where an application keeps the manager identifier and the pairing keys.
class TTetheringCustomStorage {
 public:
  virtual ~TTetheringCustomStorage() = default;
  virtual std::string LoadManagerGUID() = 0;
  virtual void SaveManagerGUID(const std::string& AIdentifier) = 0;
  virtual void LoadRemoteManagersGUIDs(TStringList& AGUIDPassList) = 0;
  virtual void SaveRemoteManagersGUIDs(const TStringList& AGUIDPassList) = 0;
};

// A one-shot timer thread: calls OnTimer on its own thread when the time-out
// has passed, unless it was cancelled first. Hold it as TThreadTimerPtr: its
// release cancels it and never waits out the time-out, nor waits for a timer
// thread that is blocked in the caller's own event hand-off. Cancel may be
// called from any thread, the timer's own included.
class TThreadTimer : public platform::Thread {
 public:
  using TTimerEvent = std::function<void()>;
  TThreadTimer(std::uint32_t Timeout, TTimerEvent OnTimer);
  ~TThreadTimer() override;
  void Cancel();

 protected:
  void execute() override;
  void on_terminate() override;

 private:
  std::uint32_t FTimeout;
  std::mutex FLock;  // guards FOnTimer
  TTimerEvent FOnTimer;
  platform::ManualResetEvent FEvent;
};
using TThreadTimerPtr = platform::OwnedThread<TThreadTimer>;

using TTetheringDoLog = std::function<void(const std::string& Msg)>;

// The process-wide log hook: lines are delivered one by one to the single
// registered handler on the main thread. Without a handler nothing is kept.
class TTetheringLog {
 public:
  TTetheringLog() = delete;
  // A null handler switches logging off.
  static void RegisterLog(TTetheringDoLog DoLog);
  static void Log(const std::string& Msg);
  static bool Enabled();
};

using platform::TObject;
using TTetheringEndManagersDiscoveryEvent =
    std::function<void(TObject* Sender, const TTetheringManagerInfoList& ARemoteManagers)>;
// The list is null when a profile discovery ended without one.
using TTetheringEndProfilesDiscoveryEvent =
    std::function<void(TObject* Sender, const TTetheringProfileInfoList* ARemoteProfiles)>;
using TTetheringNotifyEvent = std::function<void(TObject* Sender)>;
using TTetheringRequestManagerPasswordEvent =
    std::function<void(TObject* Sender, const std::string& ARemoteIdentifier, std::string& Password)>;
using TTetheringManagerPairedEvent =
    std::function<void(TObject* Sender, const TTetheringManagerInfo& AManagerInfo)>;
using TTetheringErrorAuthEvent =
    std::function<void(TObject* Sender, const std::string& AManagerIdentifier)>;
using TTetheringNewManagerEvent =
    std::function<void(TObject* Sender, const TTetheringManagerInfo& AManagerInfo)>;
using TTetheringUnPairManagerEvent =
    std::function<void(TObject* Sender, const TTetheringManagerInfo& AManagerInfo)>;
using TTetheringRemoteManagerShutdownEvent =
    std::function<void(TObject* Sender, const std::string& AManagerIdentifier)>;
using TTetheringRequestStorageEvent =
    std::function<void(TObject* Sender, std::unique_ptr<TTetheringCustomStorage>& AStorage)>;

// Event handlers are changed on the main thread, where they are read too;
// OnRequestManagerPassword and OnRequestStorage are read on the calling
// thread, so they are set before the manager is equipped and enabled. A
// handler may disable the manager (which stops its adapters' threads without
// waiting for the thread that raised the event), but must not destroy it.
class TTetheringManager : public platform::TComponent {
 public:
  explicit TTetheringManager(platform::TComponent* AOwner = nullptr);
  ~TTetheringManager() override;

  // --- properties ---------------------------------------------------------
  std::string Password() const;
  void SetPassword(const std::string& Value);
  std::string Text() const;
  void SetText(const std::string& Value);
  // The component name, safe to read from any thread.
  std::string ManagerName() const;
  bool Enabled() const;
  void SetEnabled(bool Value);
  std::string AllowedAdapters() const;
  void SetAllowedAdapters(const std::string& Value);
  std::string Identifier() const;
  // Snapshots: the lists change on other threads.
  std::vector<TTetheringAdapter*> Adapters() const;
  std::vector<TTetheringProfile*> RegisteredProfiles() const;
  TTetheringManagerInfoList RemoteManagers() const;
  TTetheringProfileInfoList RemoteProfiles() const;
  TTetheringManagerInfoList PairedManagers() const;
  TStringList KnownManagers() const;

  // --- events (set on the main thread) -------------------------------------
  TTetheringEndManagersDiscoveryEvent OnEndManagersDiscovery;
  TTetheringEndProfilesDiscoveryEvent OnEndProfilesDiscovery;
  TTetheringNotifyEvent OnEndAutoConnect;
  TTetheringRequestManagerPasswordEvent OnRequestManagerPassword;
  TTetheringManagerPairedEvent OnPairedToRemote;
  TTetheringManagerPairedEvent OnPairedFromLocal;
  TTetheringErrorAuthEvent OnAuthErrorFromLocal;
  TTetheringErrorAuthEvent OnAuthErrorFromRemote;
  TTetheringNewManagerEvent OnNewManager;
  TTetheringUnPairManagerEvent OnUnPairManager;
  TTetheringRemoteManagerShutdownEvent OnRemoteManagerShutdown;
  TTetheringRequestStorageEvent OnRequestStorage;

  // --- the application's surface -------------------------------------------
  void RegisterProfile(TTetheringProfile* AProfile);
  void UnRegisterProfile(TTetheringProfile* AProfile);
  TTetheringProfile* FindRegisteredProfile(const std::string& AProfileId) const;
  void SendNotification(const std::string& AManagerId, const std::string& AProfileId,
                        const std::string& ANotification, const std::string& Data);
  static std::string ProfileInfoToString(const TTetheringProfileInfo& AProfileInfo);
  static TTetheringProfileInfo StringToProfileInfo(const std::string& AProfileString);

  void DiscoverManagers(std::uint32_t Timeout, const std::string& Target = "");
  void DiscoverManagers(const std::string& Target = "");
  void CancelDiscoverManagers();
  void DiscoverProfiles(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout);
  void CancelDiscoverProfiles(const TTetheringManagerInfo& ARemoteManager);
  void AutoConnect(std::uint32_t Timeout, const std::string& Target = "");
  void AutoConnect(const std::string& Target = "");
  void PairManager(const TTetheringManagerInfo& ARemoteManager);
  void UnPairManager(const TTetheringManagerInfo& ARemoteManager);
  void UnPairManager(const std::string& ARemoteManagerIdentifier);

  // --- for adapters and the profile protocols -------------------------------
  void CreateAllowedAdapters();
  void AddAdapter(std::unique_ptr<TTetheringAdapter> AnAdapter);
  void RemoveAdapter(TTetheringAdapter* AnAdapter);
  static bool ContainsManager(const TTetheringManagerInfoList& AList, const std::string& AManagerId);
  TTetheringManagerInfo FindPairedManager(const std::string& AManagerId) const;
  int IndexOfAutoManager(const std::string& AManagerId) const;
  void MergeRemoteManagers(const TTetheringManagerInfoList* ARemoteManagers);
  void MergeRemoteProfiles(const TTetheringProfileInfoList* ARemoteProfiles);
  void RemoveRemoteManager(const std::string& AManagerId);
  void NotifyProfile(const std::string& AProfileId, const std::string& ANotification,
                     const std::string& Data);
  // A new, not yet started timer; the caller owns and starts it.
  TThreadTimerPtr CreateTimer(std::uint32_t Timeout, TThreadTimer::TTimerEvent OnTimer);

  // Pairing decisions. Proofs are compared in constant time; the password,
  // the temporary passwords and the keys never leave the manager in a log
  // line or an error message.
  bool CheckPassword(const std::string& AHash, const std::string& AToken) const;
  bool CheckGeneratedToken(const std::string& AManagerId, const std::string& AToken,
                           const std::string& AHash) const;
  std::string GetGeneratedToken(const std::string& AManagerId, const std::string& AToken) const;
  bool IsKnownManager(const std::string& AManagerId) const;
  void AddKnownManager(const std::string& AManagerId, const std::string& AToken);
  void AddKnownManagerFromTempPassword(const std::string& AManagerId, const std::string& AToken);
  void DoRequestManagerPassword(const std::string& ARemoteIdentifier, std::string& Password);
  void DoPairedFromLocal(const TTetheringManagerInfo& AManagerInfo);
  void DoPairedToRemote(const TTetheringManagerInfo& AManagerInfo);
  void DoAuthErrorFromLocal(const std::string& AManagerIdentifier);
  void DoAuthErrorFromRemote(const std::string& AManagerIdentifier);
  void DoUnPairManager(const TTetheringManagerInfo& AManagerInfo);
  void DoRemoteManagerShutdown(const std::string& AManagerIdentifier);
  void DoNewManager(const TTetheringManagerInfo& AManagerInfo);
  void DoEndManagersDiscovery(const TTetheringManagerInfoList& ARemoteManagers);
  void DoEndProfilesDiscovery(const TTetheringProfileInfoList* ARemoteProfiles);
  void DoEndAutoConnectDiscover(const TTetheringManagerInfoList* ARemoteManagers);
  static std::string RandomToken(std::size_t Count);
  static std::string Sha1Hex(const std::string& S);

 protected:
  void SetNameImpl(const std::string& NewName) override;

 private:
  void MakeIdentifier();
  bool IsPaired(const std::string& AManagerId) const;
  void AddPairedManager(const TTetheringManagerInfo& AManagerInfo);
  void ForgetPairedManager(const std::string& AManagerId);
  // True when striking AManagerId off ended the running auto-connect.
  bool StrikeOffAutoManager(const std::string& AManagerId);
  void RemoveKnownManager(const std::string& AManagerId);
  void SaveKnownManagers();
  void EndAutoConnectWhenDone();
  std::vector<TTetheringAdapter*> AdapterSnapshot() const;
  std::vector<TTetheringProfile*> ProfileSnapshot() const;
  void DestroyAdapters(std::vector<std::unique_ptr<TTetheringAdapter>> AAdapters);
  // Runs the event's current handler on the main thread with copies of the
  // arguments and waits for it; the handler is read there, so changing it on
  // the main thread never races.
  template <class TEvent, class... TArgs>
  void Raise(TEvent TTetheringManager::*AEvent, TArgs... AArgs);

  // Serialises the storage's calls, so that saves reach it in the order in
  // which the key lines changed. Taken before FLock, never while holding it.
  std::mutex FStorageLock;
  mutable std::mutex FLock;
  TTetheringProfileInfoList FRemoteProfiles;
  TTetheringManagerInfoList FRemoteManagers;
  TTetheringManagerInfoList FRemoteAutoManagers;
  TTetheringManagerInfoList FPairedManagers;
  TStringList FKnownManagers;
  std::string FIdentifier;
  std::string FText;
  std::string FName;
  std::vector<TTetheringProfile*> FRegisteredProfiles;
  // The notifications being handed to a registered profile now, each with
  // the thread that hands it over.
  struct TDelivery {
    TTetheringProfile* Profile;
    std::thread::id Thread;
  };
  std::vector<TDelivery> FDeliveries;
  std::vector<std::unique_ptr<TTetheringAdapter>> FAdapters;
  std::string FPassword;
  std::unique_ptr<TTetheringCustomStorage> FStorage;
  std::map<std::string, std::string> FTempPasswords;
  bool FAutoConnect = false;
  bool FEnabled = true;
  std::vector<std::string> FAllowedAdapters{"Network"};
};

template <class TEvent, class... TArgs>
void TTetheringManager::Raise(TEvent TTetheringManager::*AEvent, TArgs... AArgs) {
  platform::synchronize([this, AEvent, AArgs...] {
    const TEvent handler = this->*AEvent;
    if (handler) handler(this, AArgs...);
  });
}

}  // namespace tether
