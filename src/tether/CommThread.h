#pragma once
// The adapter's end of the manager protocol while it listens: it opens the
// transport on which other managers reach this one and keeps, for every
// remote connection that talked to it, the pairing state, the current
// challenge, the manager behind it and its pending profiles timer.
// This is the transport-independent base; the network transport derives
// from it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Thread.h"
#include "tether/Manager.h"
#include "tether/Records.h"

namespace tether {

class TTetheringAdapter;

enum class TPairingState { Waiting, WaitingPairResponse, Paired, WaitingPassword };
// "Waiting", "WaitingPairResponse", "Paired", "WaitingPassword": the log shows these.
const char* PairingStateName(TPairingState AState);

class TTetheringManagerCommunicationThread
    : public platform::Thread,
      public std::enable_shared_from_this<TTetheringManagerCommunicationThread> {
 public:
  // One record per remote connection.
  class TNetworkInfo {
   public:
    TPairingState State = TPairingState::Waiting;
    std::string RandomString;
    TThreadTimerPtr EndProfilesTimer;
    std::string ManagerId;
  };

  TTetheringManagerCommunicationThread(TTetheringAdapter* AnAdapter, platform::ManualResetEvent* AEvent);
  ~TTetheringManagerCommunicationThread() override;

  TTetheringAdapter* Adapter() const { return FAdapter; }
  // Called when a profile list has been read; the adapter sets its EndProfilesDiscovery.
  void SetNotifyEndProfileDiscovery(std::function<void()> ANotify);

  // Stops the thread and releases its transport. Safe from inside an event
  // hand-off that one of this thread's workers waits for: that worker ends by
  // itself once the hand-off returned. The base terminates the thread, drops
  // every record's profiles timer and waits for execute() to return (or, when
  // waiting would deadlock, keeps the thread object alive until it has); a
  // transport closes what wakes its execute() first, then calls the base.
  virtual void Shutdown();

  virtual TPairingState GetPairingState(const std::string& AConnection) const;
  virtual void SetPairingState(const std::string& AConnection, TPairingState AState);
  virtual void SetManagerId(const std::string& AConnection, const std::string& AIdentifier);
  // The record's manager identifier; the record is created when absent.
  virtual std::string GetManagerId(const std::string& AConnection);
  // The connection whose record names AIdentifier, in the map's order.
  virtual std::optional<std::string> FindNetworkInfo(const std::string& AIdentifier) const;
  virtual std::string NewRandomString(const std::string& AConnection);
  virtual std::string GetRandomString(const std::string& AConnection);
  virtual std::string GetConnectionToken(const std::string& AConnection) const;
  // The base answers nothing: no adapter of this system exchanges the
  // relayed form, so nothing here would understand it.
  virtual void ProcessCommand(const std::string& ACommand, const std::string& AConnection,
                              std::string& AResponse);

  std::string CommandStr(const std::string& ACommand, const std::vector<std::string>& Params) const;
  void SendCommand(const std::string& AConnection, const std::string& AData);
  static std::vector<std::string> SplitCommand(const std::string& AText);
  void StartProfilesTimer(const std::string& AConnection, std::uint32_t Timeout);
  void CancelProfilesTimer(const std::string& AConnection);
  void ProcessProfiles(const std::string& AConnection, const std::string& ABody);
  TTetheringManagerInfo FillManagerInfo(const std::string& Identifier, const std::string& Name,
                                        const std::string& Text, const std::string& Connection) const;
  // Lets the adapter's StartListening go on; only the first call signals.
  void SignalAdapterReady();

 protected:
  virtual void DoSendCommand(const std::string& AConnection, const std::string& AData) = 0;
  bool HasNetworkInfo(const std::string& AConnection) const;
  void ReleaseProfilesTimers();

  TTetheringAdapter* const FAdapter;

 private:
  mutable std::mutex FLock;  // guards FNetworkInfo and its records
  std::map<std::string, TNetworkInfo> FNetworkInfo;
  std::function<void()> FNotifyEndProfileDiscovery;
  platform::ManualResetEvent* FEventAdapterSync;
};

}  // namespace tether
