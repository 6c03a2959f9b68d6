/*
 * Gives a test everything a manager needs to run with no network. One process-wide journal,
 * guarded by a lock, collects notes from the comm thread, adapter, protocol and test thread in the
 * order each takes the lock. FakeCommThread runs posted jobs in FIFO order, counts them and keeps
 * the last error, and RunOnCommThread waits on that count. FakeAdapter writes discovery, pairing,
 * notification and listening to the journal, then passes each call to the base class. FakeStorage
 * writes through a shared Record that outlives it. TetherTest clears the journal and registers the
 * factories before each test, then unregisters them and drains deferred work afterwards.
 */
#pragma once
// Stand-ins for a transport, its communication thread, a profile protocol and
// a profile, so that the manager, adapter and profile bases can be driven
// without a network. What the fakes are asked to do goes to one journal, in
// order, so that a test can check both what happened and in which order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "tether/Adapter.h"
#include "tether/Comm.h"
#include "tether/CommThread.h"
#include "tether/Manager.h"
#include "tether/Profile.h"
#include "tether/Protocol.h"
#include "tether/Registries.h"
#include "tether/Stream.h"

namespace tether::fakes {

// One vector guarded by one mutex, shared by every fake, so entries from the test thread and from
// comm threads form a single ordered sequence.
class Journal {
 public:
  // A function-local static, built on first use; every caller on every thread gets this same
  // instance.
  static Journal& Instance() {
    static Journal journal;
    return journal;
  }
  void Add(std::string AEntry) {
    std::lock_guard lock(FLock);
    FEntries.push_back(std::move(AEntry));
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep adding
  // entries.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(FLock);
    return FEntries;
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FEntries.clear();
  }
  bool Contains(const std::string& AEntry) const {
    std::lock_guard lock(FLock);
    return std::find(FEntries.begin(), FEntries.end(), AEntry) != FEntries.end();
  }
  // Position of the first entry equal to AEntry, or -1.
  int IndexOf(const std::string& AEntry) const {
    std::lock_guard lock(FLock);
    auto it = std::find(FEntries.begin(), FEntries.end(), AEntry);
    // Converts the iterator distance to an int. With entries "a", "b", "a", IndexOf("a") is 0 and
    // IndexOf("b") is 1, which lets a test compare the order of two first occurrences.
    return it == FEntries.end() ? -1 : static_cast<int>(it - FEntries.begin());
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FEntries;
};

// Shorthand every fake uses to add one entry to the shared journal.
inline void Note(std::string AEntry) { Journal::Instance().Add(std::move(AEntry)); }

// The thread of a transport: once "open" it runs posted jobs one at a time,
// the way a socket thread handles one received command after the other.
class FakeCommThread : public TTetheringManagerCommunicationThread {
 public:
  using TTetheringManagerCommunicationThread::HasNetworkInfo;
  using TTetheringManagerCommunicationThread::TTetheringManagerCommunicationThread;
  // stop() is called here, in the derived destructor, while the queue, lock and condition variable
  // that execute() uses still exist.
  ~FakeCommThread() override { stop(); }

  // The job is queued under the lock and execute() is woken after the lock is released. Jobs run
  // in the order they were posted.
  void Post(std::function<void()> AJob) {
    {
      std::lock_guard lock(FJobsLock);
      FJobs.push_back(std::move(AJob));
    }
    FJobsChanged.notify_all();
  }
  // Counts finished jobs, whether or not they threw. RunOnCommThread compares this count before
  // and after posting.
  std::size_t JobsDone() const {
    std::lock_guard lock(FJobsLock);
    return FDone;
  }
  // Holds the message of the latest job that threw with a non-empty what(). A later job that
  // succeeds does not clear it.
  std::string LastError() const {
    std::lock_guard lock(FJobsLock);
    return FLastError;
  }
  std::vector<std::pair<std::string, std::string>> Sent() const {
    std::lock_guard lock(FJobsLock);
    return FSent;
  }

 protected:
  // Signals the adapter first. The loop then waits until a job is queued or FStop is set, moves
  // the front job out under the lock and runs it unlocked, so the job may itself call Post or Sent
  // without deadlocking.
  void execute() override {
    SignalAdapterReady();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(FJobsLock);
        FJobsChanged.wait(lock, [&] { return FStop || !FJobs.empty(); });
        // Stop wins over queued work: jobs still in FJobs when FStop is seen are dropped without
        // running.
        if (FStop) return;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      std::string error;
      // An exception from a job is caught so the loop keeps running. Its message is held until the
      // count and the error are stored together.
      try {
        job();
      } catch (const std::exception& e) {
        error = e.what();
      }
      {
        // The counter and the error change under one lock, so a reader that sees the new count
        // also sees that job's error.
        std::lock_guard lock(FJobsLock);
        ++FDone;
        if (!error.empty()) FLastError = error;
      }
      // Called only after the count is stored, so any waiter it wakes reads the updated JobsDone.
      platform::notify_waiters();
    }
  }
  // FStop is set under the same lock the wait predicate reads, then execute() is woken so it
  // returns even when the queue is empty.
  void on_terminate() override {
    {
      std::lock_guard lock(FJobsLock);
      FStop = true;
    }
    FJobsChanged.notify_all();
  }
  // Each outgoing command is kept as a (connection, data) pair instead of being sent.
  void DoSendCommand(const std::string& AConnection, const std::string& AData) override {
    std::lock_guard lock(FJobsLock);
    FSent.emplace_back(AConnection, AData);
  }

 private:
  mutable std::mutex FJobsLock;
  std::condition_variable FJobsChanged;
  std::deque<std::function<void()>> FJobs;
  bool FStop = false;
  std::size_t FDone = 0;
  std::string FLastError;
  std::vector<std::pair<std::string, std::string>> FSent;
};

// Adapter that opens no channels. Discovery reports the preset Answers, and listening and shutdown
// only write journal entries. Pairing, notification and profile discovery are noted, prefixed with
// the adapter type, and then handed to the base class.
class FakeAdapter : public TTetheringAdapter {
 public:
  explicit FakeAdapter(std::string AType = "Network") : FType(std::move(AType)) {}
  // ReleaseThreads runs before the note, so the "destroyed" entry comes after anything written
  // while the threads are released.
  ~FakeAdapter() override {
    ReleaseThreads();
    Note(FType + " destroyed");
  }

  // Set before the adapter is used.
  std::uint32_t DefaultTimeout = 50;
  TTetheringManagerInfoList Answers;   // every discovery hears these managers, then notes itself
  std::uint32_t DiscoveryWait = 0;     // a discovery then waits this long for the adapter's end

  // Unchecked downcast. It holds because this class's CreateCommunicationThread makes only
  // FakeCommThread objects. The result is empty when no thread exists.
  std::shared_ptr<FakeCommThread> Thread() const { return std::static_pointer_cast<FakeCommThread>(CommThread()); }
  std::vector<TTetheringManagerInfo> Notified() const {
    std::lock_guard lock(FRecordsLock);
    return FNotified;
  }
  using TTetheringAdapter::WaitForShutdown;

  std::uint32_t GetDefaultTimeout() const override { return DefaultTimeout; }
  std::string GetAdapterType() const override { return FType; }
  // Both peer factories return null, so this adapter never hands out a client or server channel.
  std::unique_ptr<TTetheringCustomComm> GetClientPeer(const std::string&) override { return nullptr; }
  std::unique_ptr<TTetheringCustomServerComm> GetServerPeer(const std::string&) override { return nullptr; }
  int MaxConnections() const override { return 1; }
  std::string GetTargetConnection(int, int) const override { return {}; }

  void NotifyShutdown() override { Note(FType + " NotifyShutdown"); }
  void PairManager(const TTetheringManagerInfo& ARemoteManager) override {
    Note(FType + " PairManager " + ARemoteManager.ManagerIdentifier);
    TTetheringAdapter::PairManager(ARemoteManager);
  }
  void UnPairManager(const TTetheringManagerInfo& ARemoteManager) override {
    Note(FType + " UnPairManager " + ARemoteManager.ManagerIdentifier);
    TTetheringAdapter::UnPairManager(ARemoteManager);
  }
  // The addressed manager is stored before the base call, so Notified() lists it whatever the base
  // class then does.
  void SendNotification(const TTetheringManagerInfo& AManager, const std::string& AProfileId,
                        const std::string& ANotification, const std::string& Data) override {
    {
      std::lock_guard lock(FRecordsLock);
      FNotified.push_back(AManager);
    }
    Note(FType + " SendNotification " + AProfileId + " " + ANotification + " " + Data);
    TTetheringAdapter::SendNotification(AManager, AProfileId, ANotification, Data);
  }
  void StartProfilesDiscovery(const TTetheringManagerInfo& ARemoteManager, std::uint32_t Timeout) override {
    Note(FType + " StartProfilesDiscovery " + ARemoteManager.ManagerIdentifier + " " + std::to_string(Timeout));
    TTetheringAdapter::StartProfilesDiscovery(ARemoteManager, Timeout);
  }

 protected:
  // Reports every preset answer through AddRemoteManager, then notes the timeout and target. When
  // DiscoveryWait is above zero it waits that long for shutdown, and notes "discovery cut short"
  // only if WaitForShutdown returns true.
  void DoDiscoverManagers(std::uint32_t Timeout, const std::string& Target) override {
    for (const auto& answer : Answers)
      AddRemoteManager(answer.ManagerIdentifier, answer.ManagerName, answer.ManagerText, answer.ConnectionString);
    Note(FType + " Discover " + std::to_string(Timeout) + " '" + Target + "'");
    if (DiscoveryWait > 0 && WaitForShutdown(DiscoveryWait)) Note(FType + " discovery cut short");
  }
  // Each call makes a new FakeCommThread bound to this adapter and to the event the base class
  // passes in.
  std::shared_ptr<TTetheringManagerCommunicationThread> CreateCommunicationThread(
      platform::ManualResetEvent& AEvent) override {
    return std::make_shared<FakeCommThread>(this, &AEvent);
  }
  void DoStartListening() override { Note(FType + " StartListening"); }
  // The note is written first, then the base class does its own stop.
  void DoStopListening() override {
    Note(FType + " StopListening");
    TTetheringAdapter::DoStopListening();
  }

 private:
  const std::string FType;
  mutable std::mutex FRecordsLock;
  std::vector<TTetheringManagerInfo> FNotified;
};

// Protocol "FAKE" that never connects and reads only empty values. Only start, stop and
// destruction reach the journal.
class FakeProtocol : public TTetheringProtocol {
 public:
  FakeProtocol(TTetheringAdapter* AnAdapter, bool AsClient) : TTetheringProtocol(AnAdapter, AsClient) {}
  ~FakeProtocol() override { Note("FAKE freed"); }

  std::string GetProtocolType() const override { return "FAKE"; }
  bool GetIsConnected() const override { return false; }
  void StopCommunication() override { Note("FAKE stopped"); }
  // Notes whether OnCommand was set at start time, so a test can check that the handler was
  // assigned before communication began.
  void StartCommunication() override { Note(OnCommand ? "FAKE started" : "FAKE started without handler"); }
  bool Connect(const TTetheringConnection&) override { return false; }
  void Disconnect() override {}
  void SendCommand(const TTetheringCommand&) override {}
  void SendCommand(const std::string&) override {}
  void SendCommand(const std::string&, const std::string&) override {}
  void SendCommand(const std::string&, const std::vector<std::string>&) override {}
  void SendData(const std::string&) override {}
  std::string ReadStringData() override { return {}; }
  std::string ReadData() override { return {}; }
  TTetheringCommand ReadCommand() override { return {}; }
  bool ReadStream(TStream&) override { return false; }
  bool TransferStream(TStream&) override { return false; }
  // The profile server's port is always 2035 here.
  std::string GetConnectionString(const std::string& ManagerConnectionString) const override {
    return ManagerConnectionString.substr(0, ManagerConnectionString.find('$')) + "$2035";
  }
};

// Profile of type FAKEPROFILE, paired by default with protocol FAKE on the Network adapter.
// Handled commands, notifications, connects and disconnects go to its own Calls list, not the
// journal.
class FakeProfile : public TTetheringProfile {
 public:
  explicit FakeProfile(platform::TComponent* AOwner = nullptr,
                       TProtocolAdapterPairs APairs = {{"FAKE", "Network"}})
      : TTetheringProfile(AOwner, std::move(APairs)) {}
  // Detach() is called here, while this object's overrides and FCalls still exist.
  ~FakeProfile() override { Detach(); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(FCallsLock);
    return FCalls;
  }

  std::string GetProfileType() const override { return "FAKEPROFILE"; }
  void HandleCommand(platform::TObject*, const TTetheringCommand& ACommand, std::vector<TTetheringCommand>&) override {
    Call("HandleCommand " + ACommand.Command);
  }
  void HandleStreamReceived(platform::TObject*, const std::string&, std::unique_ptr<TStream>,
                            const std::string&) override {}
  void DisconnectManagerProfiles(const std::string& AManagerIdentifier) override {
    Call("DisconnectManagerProfiles " + AManagerIdentifier);
  }
  // Records the call, adds the profile as connected and always returns true, so a test can reach
  // the connected state with no transport.
  bool Connect(const TTetheringProfileInfo& AProfile, const std::string& AProtocolType,
               const std::string& AnAdapterType) override {
    Call("Connect " + AProfile.ProfileIdentifier + " '" + AProtocolType + "' '" + AnAdapterType + "'");
    AddConnectedProfile(AProfile);
    return true;
  }
  void Notify(const std::string& ANotification, const std::string& Data) override {
    Call("Notify " + ANotification + " " + Data);
  }

 private:
  void Call(std::string ACall) {
    std::lock_guard lock(FCallsLock);
    FCalls.push_back(std::move(ACall));
  }
  mutable std::mutex FCallsLock;
  std::vector<std::string> FCalls;
};

// A stored identity: what an application could keep between runs.
class FakeStorage : public TTetheringCustomStorage {
 public:
  // Shared with the test so it outlives the storage. Destroyed shows the storage was freed,
  // IdentifierSaves counts SaveManagerGUID calls, and Saves keeps each list passed to
  // SaveRemoteManagersGUIDs, in call order.
  struct Record {
    std::string Identifier;
    TStringList Lines;
    std::vector<TStringList> Saves;
    int IdentifierSaves = 0;
    bool Destroyed = false;
  };
  explicit FakeStorage(std::shared_ptr<Record> ARecord) : FRecord(std::move(ARecord)) {}
  ~FakeStorage() override { FRecord->Destroyed = true; }
  // Returns the preset Identifier. A saved GUID is only counted and never stored, so later loads
  // still return the preset value.
  std::string LoadManagerGUID() override { return FRecord->Identifier; }
  void SaveManagerGUID(const std::string&) override { ++FRecord->IdentifierSaves; }
  // Replaces the caller's list with the preset Lines.
  void LoadRemoteManagersGUIDs(TStringList& AGUIDPassList) override { AGUIDPassList = FRecord->Lines; }
  void SaveRemoteManagersGUIDs(const TStringList& AGUIDPassList) override { FRecord->Saves.push_back(AGUIDPassList); }

 private:
  std::shared_ptr<Record> FRecord;
};

// Registers the fake transport as "Network" and the fake protocol "FAKE" for
// one test, and removes them after it.
class TetherTest : public ::testing::Test {
 protected:
  // The journal is cleared before registering, so no entry from an earlier test can show up. Each
  // factory call builds a new FakeAdapter or FakeProtocol.
  void SetUp() override {
    Journal::Instance().Clear();
    TTetheringAdapters::RegisterAdapter([] { return std::make_unique<FakeAdapter>("Network"); }, "Network");
    TTetheringProtocols::RegisterProtocol(
        [](TTetheringAdapter* AnAdapter, bool AsClient) { return std::make_unique<FakeProtocol>(AnAdapter, AsClient); },
        "FAKE");
  }
  // Bluetooth is unregistered whether or not the test called RegisterBluetooth.
  void TearDown() override {
    TTetheringAdapters::UnRegisterAdapter("Network");
    TTetheringAdapters::UnRegisterAdapter("Bluetooth");
    TTetheringProtocols::UnRegisterProtocol("FAKE");
    // Deferred thread collections run now, not after the test.
    platform::wait_until([] { return !platform::check_synchronize(); }, std::chrono::seconds(10));
  }
  static void RegisterBluetooth() {
    TTetheringAdapters::RegisterAdapter([] { return std::make_unique<FakeAdapter>("Bluetooth"); }, "Bluetooth");
  }
  // Null when AIndex is past the manager's adapters, or when the adapter at that index is not a
  // FakeAdapter.
  static FakeAdapter* AdapterOf(const TTetheringManager& AManager, std::size_t AIndex = 0) {
    const auto adapters = AManager.Adapters();
    return AIndex < adapters.size() ? dynamic_cast<FakeAdapter*>(adapters[AIndex]) : nullptr;
  }
  static std::vector<std::string> Entries() { return Journal::Instance().Entries(); }
  static void ClearJournal() { Journal::Instance().Clear(); }
  // Runs AJob on the adapter's communication thread and waits until it is done.
  static bool RunOnCommThread(FakeAdapter* AnAdapter, std::function<void()> AJob) {
    // Returns false at once if the adapter has no thread.
    auto thread = AnAdapter->Thread();
    if (!thread) return false;
    // The count is read before posting so that a job which finishes at once is still seen. The
    // wait ends when the count passes it or after ten seconds, and the wait's result is returned.
    const std::size_t before = thread->JobsDone();
    thread->Post(std::move(AJob));
    return platform::wait_until([&] { return thread->JobsDone() > before; }, std::chrono::seconds(10));
  }
};

// "{", 8, 4, 4, 4 and 12 upper-case hexadecimal digits joined by "-", "}".
inline bool IsBracedGuid(const std::string& AText) {
  // Length 38 is 32 digits, 4 dashes and 2 braces. Positions 9, 14, 19 and 24 must be '-', and a
  // lower-case hex digit fails the check.
  if (AText.size() != 38 || AText.front() != '{' || AText.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = AText[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The name and text are the identifier with "Name" and "Text" in front, so "M1" gives "NameM1" and
// "TextM1".
inline TTetheringManagerInfo RemoteManager(const std::string& AId, TTetheringAdapter* AnAdapter,
                                           const std::string& AConnection = "10.0.0.9$2020") {
  return {AId, "Name" + AId, "Text" + AId, AConnection, AnAdapter};
}

inline TTetheringProfileInfo RemoteProfile(const std::string& AManagerId, const std::string& AProfileId,
                                           const std::string& AGroup = "Quorvik") {
  return {AManagerId, AProfileId, "Text" + AProfileId, AGroup, "FAKEPROFILE", {{"FAKE", "Network", "10.0.0.9$2035"}}};
}

}  // namespace tether::fakes
