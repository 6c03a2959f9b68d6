#pragma once
// The phone's side of one `tether` run: a manager and an application profile
// of the requesting role that find a receiver, pair with it, connect to its
// profile and use its actions and resources.
//
// Threads: a session lives on the main thread, which also runs the
// manager's and the profile's event hand-offs while the session waits. Calls
// that wait for the receiver's answer on the profile connection run on a
// worker meanwhile. The password request runs on the manager's receive
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Records.h"

namespace tethertool {

// The receiver refused or did not answer (exit status 1); the message is the
// reason, one line.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a password file: UTF-8, one trailing line break not part of it.
// Throws Failure naming the file when it cannot be read.
std::string read_password_file(const std::string& APath);

struct SessionSettings {
  std::uint32_t DiscoveryTimeoutMs = 2000;
  std::string Target;
  // The password from a file; when absent it is asked through AskPassword.
  std::optional<std::string> Password;
  // Asks the user for the password of the named receiver; empty when nobody
  // can be asked. Runs on the manager's receive thread.
  std::function<std::optional<std::string>(const std::string& AReceiver)> AskPassword;
  // How long to wait for each answer of a receiver.
  std::uint32_t AnswerTimeoutMs = 15000;
};

// The receiver a command is for: by its manager identifier, by the text of
// one of its profiles or of its manager, or both.
struct ReceiverChoice {
  std::optional<std::string> To;
  std::optional<std::string> ManagerId;
};

struct PairedReceiver {
  tether::TTetheringManagerInfo Manager;
  tether::TTetheringProfileInfoList Profiles;
};

class Session {
 public:
  explicit Session(SessionSettings ASettings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The managers that answered within the discovery time-out.
  tether::TTetheringManagerInfoList Discover();
  // Discovers and pairs with the chosen receiver; Failure when none is found,
  // it refuses or it does not answer.
  PairedReceiver Pair(const ReceiverChoice& AChoice);
  // Pairs and connects to the receiver's application profile (the one whose
  // text is the chosen name, or its first one).
  tether::TTetheringProfileInfo Connect(const ReceiverChoice& AChoice);

  // On a connected profile; each throws Failure with the reason.
  tether::TRemoteItems<tether::TRemoteAction> Actions(const tether::TTetheringProfileInfo& AProfile);
  tether::TRemoteItems<tether::TRemoteResource> Resources(const tether::TTetheringProfileInfo& AProfile);
  void Run(const tether::TTetheringProfileInfo& AProfile, const std::string& AAction);
  std::shared_ptr<tether::TRemoteResource> Get(const tether::TTetheringProfileInfo& AProfile,
                                               const std::string& AResource);
  void Subscribe(const tether::TTetheringProfileInfo& AProfile, const std::string& AResource);
  void SendString(const tether::TTetheringProfileInfo& AProfile, const std::string& ADescription,
                  const std::string& AText);
  void SendBytes(const tether::TTetheringProfileInfo& AProfile, const std::string& ADescription,
                 std::vector<std::uint8_t> ABytes);

  // Called on the main thread with each value the receiver pushes.
  std::function<void(const tether::TRemoteResource& AResource)> OnValue;
  // True once the paired receiver shut down, unpaired or dropped the
  // connection; read on the main thread.
  bool ReceiverGone() const;

 private:
  tether::TTetheringProfileInfoList ListProfiles(const tether::TTetheringManagerInfo& AReceiver);
  // Pairing with one receiver: true when paired; false when it refused the
  // password (AWhy says why); Failure when it did not answer.
  bool TryPair(const tether::TTetheringManagerInfo& AReceiver, std::string& AWhy);
  void UnPair(const tether::TTetheringManagerInfo& AReceiver);
  std::string PasswordFor(const std::string& AReceiver);
  template <class TResult>
  TResult OffMain(const std::function<TResult()>& ACall);

  SessionSettings FSettings;
  std::unique_ptr<tether::TTetheringManager> FManager;
  std::unique_ptr<tether::TTetheringAppProfile> FProfile;

  // Written and read on the main thread (the events run there).
  bool FManagersDiscovered = false;
  tether::TTetheringManagerInfoList FManagers;
  bool FProfilesDiscovered = false;
  bool FPaired = false;
  bool FRefused = false;
  bool FGone = false;
  std::string FReceiverId;

  // Written on the receive thread while the main thread waits.
  std::atomic<bool> FAsking{false};
  std::atomic<bool> FPasswordMissing{false};
  std::atomic<bool> FPasswordGiven{false};
  // Written on the profile's connection threads.
  std::atomic<bool> FDisconnected{false};
  std::atomic<unsigned> FValuesRead{0};
};

}  // namespace tethertool
