/*
 * Carries out the requesting side of a tethering exchange. The constructor wires the manager's and
 * the profile's events to flags, and the main thread's waits poll those flags. The public calls
 * then go in order: Discover, Pair (TryPair, then ListProfiles), Connect, and then actions,
 * resources or sends on the connected profile. Events handled on the main thread set plain
 * members, while those raised on the receive or connection threads set atomics and wake the
 * waiters. Calls that block on the receiver's answer run on a worker thread through OffMain, and
 * every failure reaches the caller as a Failure with a one-line reason.
 */
#include "tether/Session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "platform/Dispatcher.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "tether/Exceptions.h"
#include "tether/Stream.h"

namespace tethertool {

namespace {

using namespace std::chrono_literals;

// Connect only considers receiver profiles whose ProfileType equals this text.
constexpr const char* ApplicationProfileType = "APPLICATION";
// The phone remote's group: a receiver connects back to a profile of its
// own group, which lets it read the texts we send.
constexpr const char* PhoneGroup = "Quorvik";
// The size is checked after each 4096-byte chunk and before the trailing line break is trimmed. So
// a password of exactly 65536 bytes with no break passes, while the same password followed by "\n"
// (65537 bytes) is refused.
constexpr std::size_t MaxPasswordBytes = 65536;

// The application profile of the requesting side, which also tells when the
// receiver has read a value from it: that is how a text sent to the
// receiver is known to have arrived.
class RequestingProfile : public tether::TTetheringAppProfile {
 public:
  // The callback runs on whichever thread handles the receiver's command, so it must only touch
  // thread-safe state.
  explicit RequestingProfile(std::function<void()> AOnValueRead)
      : tether::TTetheringAppProfile(nullptr), FOnValueRead(std::move(AOnValueRead)) {}
  // Detach is called here in the derived destructor, while FOnValueRead still exists.
  ~RequestingProfile() override { Detach(); }

  void HandleCommand(platform::TObject* Sender, const tether::TTetheringCommand& ACommand,
                     std::vector<tether::TTetheringCommand>& Response) override {
    // The base handler fills Response first, so the read is counted only after the value has been
    // handed out.
    tether::TTetheringAppProfile::HandleCommand(Sender, ACommand, Response);
    // Only a value read counts; every other command passes through without touching the counter.
    if (ACommand.Command == "GET_RESVAL") FOnValueRead();
  }

 private:
  std::function<void()> FOnValueRead;
};

// With ManagerText "Hall" and identifier "ID1", this gives "\"Hall\" (ID1)". With an empty text it
// gives just "ID1".
std::string describe(const tether::TTetheringManagerInfo& AReceiver) {
  return AReceiver.ManagerText.empty() ? AReceiver.ManagerIdentifier
                                       : "\"" + AReceiver.ManagerText + "\" (" + AReceiver.ManagerIdentifier + ")";
}

}  // namespace

std::string read_password_file(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot read the password file " + APath + ": " + std::strerror(errno));
  const platform::UniqueFd file(fd);
  std::string password;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read the password file " + APath + ": " + std::strerror(errno));
    if (n == 0) break;
    password.append(buffer, static_cast<std::size_t>(n));
    // Example: 16 full chunks make 65536 bytes and pass this check; one more byte raises the size
    // to 65537 and throws.
    if (password.size() > MaxPasswordBytes) throw Failure("the password file " + APath + " is too large");
  }
  // Editors and `echo` end the file with a line break that is not meant as
  // part of the password.
  if (password.ends_with("\r\n"))
    password.resize(password.size() - 2);
  else if (password.ends_with('\n'))
    password.pop_back();
  // The check comes after trimming, so a file that ends with CRLF is judged without its line
  // break.
  if (!platform::is_valid_utf8(password)) throw Failure("the password file " + APath + " is not valid UTF-8");
  return password;
}

// Every handler below captures this, which is why copying is deleted. The destructor stops the
// manager before these captures could dangle.
Session::Session(SessionSettings ASettings) : FSettings(std::move(ASettings)) {
  FManager = std::make_unique<tether::TTetheringManager>();
  FManager->SetName("TetherManager");
  FManager->SetText("tether");
  // Runs on the manager's receive thread. The answer, possibly empty, goes straight back into
  // APassword.
  FManager->OnRequestManagerPassword = [this](platform::TObject*, const std::string& ARemote, std::string& APassword) {
    APassword = PasswordFor(ARemote);
  };
  // Stores the whole list as it came, which may include our own manager; Discover filters that out
  // afterwards.
  FManager->OnEndManagersDiscovery = [this](platform::TObject*, const tether::TTetheringManagerInfoList& AList) {
    FManagers = AList;
    FManagersDiscovered = true;
  };
  FManager->OnEndProfilesDiscovery = [this](platform::TObject*, const tether::TTetheringProfileInfoList*) {
    FProfilesDiscovered = true;
  };
  FManager->OnPairedToRemote = [this](platform::TObject*, const tether::TTetheringManagerInfo& AInfo) {
    // Events about any other manager are ignored, so a late answer from an earlier candidate
    // cannot mark the current one as paired.
    if (AInfo.ManagerIdentifier == FReceiverId) FPaired = true;
  };
  FManager->OnAuthErrorFromRemote = [this](platform::TObject*, const std::string& AId) {
    // Matched by identifier for the same reason: a refusal from an earlier candidate must not end
    // the current pairing.
    if (AId == FReceiverId) FRefused = true;
  };
  FManager->OnUnPairManager = [this](platform::TObject*, const tether::TTetheringManagerInfo& AInfo) {
    // FGone is only set after a successful pairing, so the unpairing of a candidate that was
    // refused or dropped does not count as the receiver leaving.
    if (FPaired && AInfo.ManagerIdentifier == FReceiverId) FGone = true;
  };
  FManager->OnRemoteManagerShutdown = [this](platform::TObject*, const std::string& AId) {
    if (FPaired && AId == FReceiverId) FGone = true;
  };

  // Counts reads so SendString can tell that one happened after it sent. notify_waiters lets a
  // pending wait_until recheck the count at once.
  FProfile = std::make_unique<RequestingProfile>([this] {
    FValuesRead.fetch_add(1);
    platform::notify_waiters();
  });
  FProfile->SetName("TetherProfile");
  FProfile->SetText("tether");
  FProfile->SetGroup(PhoneGroup);
  FProfile->OnResourceUpdated = [this](platform::TObject*, tether::TRemoteResource* AResource) {
    // Nothing happens when OnValue is unset or the resource is null.
    if (OnValue && AResource) OnValue(*AResource);
  };
  // Raised on whichever thread lost the connection; the main thread learns
  // of it through a hand-off, which also wakes its loop.
  FProfile->OnDisconnect = [this](platform::TObject*, const tether::TTetheringProfileInfo&) {
    FDisconnected.store(true);
    platform::queue([] {});
    platform::notify_waiters();
  };
  FProfile->SetManager(FManager.get());
}

Session::~Session() {
  // The manager's threads call into the profile (a peer unpairing
  // disconnects its profiles): they end before the profile goes. This also
  // tells the receiver that we are leaving.
  FManager->SetEnabled(false);
  // The profile goes before the manager it was attached to with SetManager.
  FProfile.reset();
  FManager.reset();
}

// FGone comes from manager events on the main thread, FDisconnected from the connection threads;
// either one means the receiver is gone.
bool Session::ReceiverGone() const { return FGone || FDisconnected.load(); }

template <class TResult>
TResult Session::OffMain(const std::function<TResult()>& ACall) {
  // The result is kept in an optional so TResult needs no default constructor. An exception from
  // ACall is carried out of the worker and rethrown here on the calling thread, so callers can
  // catch it as if they had made the call directly.
  std::optional<TResult> result;
  std::exception_ptr failure;
  platform::Worker worker([&] {
    try {
      result = ACall();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The file password takes precedence over asking. The flags set here tell TryPair which refusal
// message fits. An exception from AskPassword, such as input ending before a line, counts as no
// password. In that case an empty password goes to the receiver.
std::string Session::PasswordFor(const std::string& AReceiver) {
  if (FSettings.Password) {
    FPasswordGiven.store(true);
    return *FSettings.Password;
  }
  std::optional<std::string> typed;
  if (FSettings.AskPassword) {
    // While this flag is set, TryPair keeps pushing its deadline forward.
    FAsking.store(true);
    try {
      typed = FSettings.AskPassword(AReceiver);
    } catch (const std::exception&) {
      typed.reset();
    }
    FAsking.store(false);
  }
  if (!typed) {
    FPasswordMissing.store(true);
    return {};
  }
  FPasswordGiven.store(true);
  return *typed;
}

tether::TTetheringManagerInfoList Session::Discover() {
  FManagersDiscovered = false;
  FManagers.clear();
  FManager->DiscoverManagers(FSettings.DiscoveryTimeoutMs, FSettings.Target);
  // The wait lasts one discovery time plus one answer time: 2000 + 15000 = 17000 ms with the
  // defaults. If the end event never comes, FManagers stays cleared and an empty list is returned.
  platform::wait_until([&] { return FManagersDiscovered; },
                       std::chrono::milliseconds(FSettings.DiscoveryTimeoutMs + FSettings.AnswerTimeoutMs));
  tether::TTetheringManagerInfoList found;
  // Our own manager can answer its own discovery, so it is dropped by identifier.
  const std::string own = FManager->Identifier();
  for (const auto& info : FManagers)
    if (info.ManagerIdentifier != own) found.push_back(info);
  return found;
}

bool Session::TryPair(const tether::TTetheringManagerInfo& AReceiver, std::string& AWhy) {
  // Reset for each candidate so that flags left by an earlier candidate do not decide this one's
  // outcome.
  FPaired = FRefused = false;
  FPasswordMissing.store(false);
  FPasswordGiven.store(false);
  // Set before PairManager so that the events this request triggers are matched against the right
  // receiver.
  FReceiverId = AReceiver.ManagerIdentifier;
  FManager->PairManager(AReceiver);
  // A person typing the password takes as long as they take.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FSettings.AnswerTimeoutMs);
  while (!FPaired && !FRefused) {
    // While the prompt is open, the deadline keeps sitting one answer time (15 s by default)
    // ahead. Once the password is typed, the receiver gets a full answer time from that moment.
    if (FAsking.load()) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FSettings.AnswerTimeoutMs);
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Waits in 200 ms slices so that FAsking and the deadline are rechecked even when no event
    // arrives.
    platform::wait_until([&] { return FPaired || FRefused; }, 200ms);
  }
  if (FPaired) return true;
  // Silence throws rather than returning false, so Pair stops at once instead of trying the next
  // candidate.
  if (!FRefused) throw Failure("the receiver " + describe(AReceiver) + " did not answer the pairing request");
  if (FPasswordMissing.load())
    AWhy = "the receiver " + describe(AReceiver) +
           " wants a password: give --password-file PATH, or run tether on a terminal to be asked";
  else if (FPasswordGiven.load())
    AWhy = "the receiver " + describe(AReceiver) + " refused the password";
  else
    AWhy = "the receiver " + describe(AReceiver) + " refused to pair";
  return false;
}

// Clearing FPaired and the identifier makes later unpair or shutdown events about this receiver
// ignored.
void Session::UnPair(const tether::TTetheringManagerInfo& AReceiver) {
  FManager->UnPairManager(AReceiver);
  FPaired = false;
  FReceiverId.clear();
}

tether::TTetheringProfileInfoList Session::ListProfiles(const tether::TTetheringManagerInfo& AReceiver) {
  auto of_receiver = [&] {
    tether::TTetheringProfileInfoList profiles;
    // RemoteProfiles can hold profiles of every known manager; only those of AReceiver are kept.
    for (const auto& profile : FManager->RemoteProfiles())
      if (profile.ManagerIdentifier == AReceiver.ManagerIdentifier) profiles.push_back(profile);
    return profiles;
  };
  FProfilesDiscovered = false;
  FManager->DiscoverProfiles(AReceiver, FSettings.AnswerTimeoutMs);
  // Pairing also started a listing of its own; either one may bring the list.
  platform::wait_until([&] { return FProfilesDiscovered && !of_receiver().empty(); },
                       std::chrono::milliseconds(FSettings.AnswerTimeoutMs));
  // A listing that ended without any profile of this receiver still returns an empty list; only a
  // missing end event is a failure.
  if (!FProfilesDiscovered) throw Failure("the receiver " + describe(AReceiver) + " did not list its profiles");
  return of_receiver();
}

// With ManagerId set, only that manager is tried, and its refusal is final. With only To set,
// every manager is tried in turn, those whose manager text matches coming first. A candidate that
// pairs but matches neither by profile text nor by manager text is unpaired again. Example:
// managers A (text "x") and B (text "hall") with To "hall" are tried in the order B, A, and B is
// returned after its profiles are listed.
PairedReceiver Session::Pair(const ReceiverChoice& AChoice) {
  const auto managers = Discover();
  if (managers.empty()) throw Failure("no receiver found");
  std::vector<tether::TTetheringManagerInfo> candidates;
  if (AChoice.ManagerId) {
    for (const auto& info : managers)
      if (info.ManagerIdentifier == *AChoice.ManagerId) candidates.push_back(info);
    if (candidates.empty()) throw Failure("no receiver found with the manager identifier " + *AChoice.ManagerId);
  } else {
    // Those whose manager text is the name first: they need no look at
    // their profiles.
    candidates = managers;
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const auto& info) { return info.ManagerText == *AChoice.To; });
  }
  std::string refusal;
  for (const auto& candidate : candidates) {
    std::string why;
    if (!TryPair(candidate, why)) {
      if (AChoice.ManagerId) throw Failure(why);
      // Only the last refusal is kept; it is reported only if no later candidate matches.
      refusal = why;
      continue;
    }
    auto profiles = ListProfiles(candidate);
    const bool has_profile = AChoice.To && std::any_of(profiles.begin(), profiles.end(), [&](const auto& profile) {
                               return profile.ProfileText == *AChoice.To;
                             });
    // With ManagerId and no To, the first candidate that pairs is returned outright.
    if (!AChoice.To || has_profile || candidate.ManagerText == *AChoice.To)
      return PairedReceiver{candidate, std::move(profiles)};
    UnPair(candidate);
  }
  // A refusal outranks the not-found message because it says why nothing worked.
  if (!refusal.empty()) throw Failure(refusal);
  throw Failure("no receiver found with a profile or manager named \"" + *AChoice.To + "\"");
}

tether::TTetheringProfileInfo Session::Connect(const ReceiverChoice& AChoice) {
  const PairedReceiver receiver = Pair(AChoice);
  const tether::TTetheringProfileInfo* chosen = nullptr;
  // Takes the application profile whose text equals To, otherwise the first application profile in
  // the receiver's order.
  for (const auto& profile : receiver.Profiles) {
    if (profile.ProfileType != ApplicationProfileType) continue;
    if (AChoice.To && profile.ProfileText == *AChoice.To) {
      chosen = &profile;
      break;
    }
    if (!chosen) chosen = &profile;
  }
  if (!chosen) throw Failure("the receiver " + describe(receiver.Manager) + " shares no application profile");
  // Copied because chosen points into receiver, a local that goes away when Connect returns.
  const tether::TTetheringProfileInfo profile = *chosen;
  bool connected = false;
  try {
    connected = OffMain<bool>([&] { return FProfile->Connect(profile); });
  } catch (const std::exception& error) {
    throw Failure("cannot connect to the receiver's profile \"" + profile.ProfileText + "\": " + error.what());
  }
  if (!connected) throw Failure("the receiver's profile \"" + profile.ProfileText + "\" refused the connection");
  return profile;
}

// Unlike Run and Get, this call is not moved to a worker; an empty result becomes a Failure.
tether::TRemoteItems<tether::TRemoteAction> Session::Actions(const tether::TTetheringProfileInfo& AProfile) {
  auto actions = FProfile->GetRemoteProfileActions(AProfile);
  if (!actions) throw Failure("the receiver's profile \"" + AProfile.ProfileText + "\" did not list its actions");
  return *actions;
}

tether::TRemoteItems<tether::TRemoteResource> Session::Resources(const tether::TTetheringProfileInfo& AProfile) {
  auto resources = FProfile->GetRemoteProfileResources(AProfile);
  if (!resources)
    throw Failure("the receiver's profile \"" + AProfile.ProfileText + "\" did not list its resources");
  return *resources;
}

void Session::Run(const tether::TTetheringProfileInfo& AProfile, const std::string& AAction) {
  bool ran = false;
  try {
    ran = OffMain<bool>([&] { return FProfile->RunRemoteAction(AProfile, AAction); });
  } catch (const tether::ETetheringException&) {
    throw Failure("the receiver shares no action \"" + AAction + "\"");
  } catch (const std::exception& error) {
    throw Failure("running \"" + AAction + "\" failed: " + error.what());
  }
  if (!ran) throw Failure("the receiver refused to run \"" + AAction + "\"");
}

std::shared_ptr<tether::TRemoteResource> Session::Get(const tether::TTetheringProfileInfo& AProfile,
                                                      const std::string& AResource) {
  std::shared_ptr<tether::TRemoteResource> resource;
  try {
    resource = OffMain<std::shared_ptr<tether::TRemoteResource>>(
        [&] { return FProfile->GetRemoteResourceValue(AProfile, AResource); });
  } catch (const tether::ETetheringException&) {
    throw Failure("the receiver shares no resource \"" + AResource + "\"");
  } catch (const std::exception& error) {
    throw Failure("reading \"" + AResource + "\" failed: " + error.what());
  }
  if (!resource) throw Failure("the receiver gave no value for \"" + AResource + "\"");
  return resource;
}

void Session::Subscribe(const tether::TTetheringProfileInfo& AProfile, const std::string& AResource) {
  const auto resources = Resources(AProfile);
  // Checks the name against the listed resources first, compared with same_text, so an unknown
  // name gets the same message as in Get instead of a refused subscription.
  if (std::none_of(resources.begin(), resources.end(),
                   [&](const auto& resource) { return platform::same_text(resource->Name(), AResource); }))
    throw Failure("the receiver shares no resource \"" + AResource + "\"");
  bool subscribed = false;
  try {
    subscribed = OffMain<bool>([&] { return FProfile->SubscribeToRemoteItem(AProfile, AResource); });
  } catch (const std::exception& error) {
    throw Failure("subscribing to \"" + AResource + "\" failed: " + error.what());
  }
  if (!subscribed) throw Failure("the receiver refused the subscription to \"" + AResource + "\"");
}

void Session::SendString(const tether::TTetheringProfileInfo& AProfile, const std::string& ADescription,
                         const std::string& AText) {
  // Taken before sending, so a read that happens while SendString is still running is counted. Any
  // value read after this point counts as the text's arrival.
  const auto before = FValuesRead.load();
  try {
    FProfile->SendString(AProfile, ADescription, AText);
  } catch (const std::exception& error) {
    throw Failure("sending the text failed: " + std::string(error.what()));
  }
  // The receiver is told where the text waits and fetches it from us: it has
  // arrived once the receiver has read it.
  if (!platform::wait_until([&] { return FValuesRead.load() != before; },
                            std::chrono::milliseconds(FSettings.AnswerTimeoutMs)))
    throw Failure("the receiver did not fetch the text");
}

void Session::SendBytes(const tether::TTetheringProfileInfo& AProfile, const std::string& ADescription,
                        std::vector<std::uint8_t> ABytes) {
  // The stream is a local that the worker borrows; OffMain joins the worker before this function
  // goes on, so the stream outlives every use.
  tether::TStream stream(std::move(ABytes));
  bool delivered = false;
  try {
    delivered = OffMain<bool>([&] { return FProfile->SendStream(AProfile, ADescription, stream); });
  } catch (const std::exception& error) {
    throw Failure("sending the file failed: " + std::string(error.what()));
  }
  if (!delivered) throw Failure("the receiver refused the file");
}

}  // namespace tethertool
