// tether: the command-line remote. It plays the phone's part towards a
// tethering receiver: it finds the receiver, pairs with it, connects to its
// application profile and runs one subcommand (see usage_text).
//
// The main thread runs the library's hand-offs while it waits; `watch` and
// `remote` sleep in poll() on a wake-up eventfd, a signalfd and (for the
// remote) the terminal, so they cost nothing while nothing happens.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "tether/Format.h"
#include "tether/Keys.h"
#include "tether/Options.h"
#include "tether/Session.h"
#include "tether/Startup.h"
#include "tether/Terminal.h"

namespace {

using tethertool::Failure;
using tethertool::Options;
using tethertool::Subcommand;
using tethertool::UsageError;

constexpr const char* Program = "tether";
// How long the rest of an escape sequence may take to arrive before a lone
// Esc counts as the key itself.
constexpr int EscapeWaitMs = 60;

// The main thread's sleep: wakes for a hand-off, a signal or input.
class EventLoop {
 public:
  // Signal outranks the others. Idle means a timeout or an interrupted poll, and Woken means only
  // the wake-up descriptor fired.
  enum class Event { Woken, Input, Signal, Idle };

  // SIGINT, SIGTERM and SIGHUP are blocked in every thread and read here, so
  // the program ends through its destructors; the loop is made before any
  // thread starts, which inherit the mask.
  EventLoop() {
    sigset_t signals;
    sigemptyset(&signals);
    // These signals are blocked and read from the signalfd, so a Ctrl-C ends the program through
    // Wait's return. The terminal mode and session destructors then still run.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal_number);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw std::runtime_error("cannot block signals");
    FSignals = platform::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!FSignals) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    // Non-blocking, so draining it in Wait never stalls. Each write adds 1 to the counter, and one
    // read takes the whole count.
    FWake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FWake) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    const int wake = FWake.get();
    // Captures only the descriptor number, so the call works from any thread.
    platform::set_wake_up([wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    });
  }
  // Cleared before FWake closes, so no later wake-up writes to a closed descriptor.
  ~EventLoop() { platform::set_wake_up({}); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the pending hand-offs, then sleeps until something happens or
  // ATimeoutMs (-1: no limit) has passed.
  Event Wait(int AInput, int ATimeoutMs) {
    // Repeats while check_synchronize reports work, because one hand-off may queue another. Events
    // such as OnValue therefore run before the sleep.
    while (platform::check_synchronize()) {
    }
    pollfd fds[3] = {{FWake.get(), POLLIN, 0}, {FSignals.get(), POLLIN, 0}, {AInput, POLLIN, 0}};
    // Without an input descriptor only the two internal ones are watched; a timeout of -1 sleeps
    // until one of them is ready.
    const int count = ::poll(fds, AInput >= 0 ? 3 : 2, ATimeoutMs);
    if (count < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    // A timeout and EINTR both come back as Idle; Remote relies on this to settle a lone Esc.
    if (count <= 0) return Event::Idle;
    if (fds[1].revents & POLLIN) return Event::Signal;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      // Drained so that the next poll does not return at once for the same wake-up.
      [[maybe_unused]] const auto read = ::read(FWake.get(), &value, sizeof value);
    }
    // POLLHUP and POLLERR count as input, so the following read sees the end or the error and
    // Remote leaves.
    if (AInput >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) return Event::Input;
    return Event::Woken;
  }

 private:
  platform::UniqueFd FSignals;
  platform::UniqueFd FWake;
};

void print_json(const nlohmann::json& AValue) { std::cout << AValue.dump() << std::endl; }

std::vector<std::uint8_t> read_file(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  // A UsageError (exit status 2), because the path came from the command line; run reads the file
  // before contacting any receiver.
  if (!file) throw UsageError("cannot read the file " + APath + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw UsageError("cannot read the file " + APath);
  return bytes;
}

// With AWithTime the text line is "<time> <name> <value>" (watch); without it the line is the
// value alone (get). JSON lines carry resource, type and value, plus time when asked.
void print_value(const Options& AOptions, const tether::TRemoteResource& AResource, bool AWithTime) {
  const auto value = AResource.Value();
  const auto kind = AResource.ResType();
  const std::string now = tethertool::time_stamp(std::chrono::system_clock::now());
  if (AOptions.Json) {
    nlohmann::json line = {{"resource", AResource.Name()},
                           {"type", tethertool::type_name(value, kind)},
                           {"value", tethertool::value_json(value, kind)}};
    if (AWithTime) line["time"] = now;
    print_json(line);
  } else if (AWithTime) {
    std::cout << now << " " << AResource.Name() << " " << tethertool::value_text(value, kind) << std::endl;
  } else {
    std::cout << tethertool::value_text(value, kind) << std::endl;
  }
}

int watch(const Options& AOptions, tethertool::Session& ASession, const tether::TTetheringProfileInfo& AProfile,
          EventLoop& ALoop) {
  ASession.OnValue = [&](const tether::TRemoteResource& AResource) { print_value(AOptions, AResource, true); };
  // The values as they are now, so that every line that follows is a change.
  for (const auto& name : AOptions.Operands) print_value(AOptions, *ASession.Get(AProfile, name), true);
  for (const auto& name : AOptions.Operands) ASession.Subscribe(AProfile, name);
  for (;;) {
    // Only a signal ends watch normally, with status 0.
    if (ALoop.Wait(-1, -1) == EventLoop::Event::Signal) return 0;
    if (ASession.ReceiverGone()) {
      // Pending hand-offs run first, so values that arrived before the loss are still printed.
      while (platform::check_synchronize()) {
      }
      throw Failure("the receiver ended the connection");
    }
  }
}

// The interactive remote: keys run the receiver's actions; the slide line
// follows SCount and SNumber as the receiver publishes them.
class Remote {
 public:
  Remote(tethertool::Session& ASession, const tether::TTetheringProfileInfo& AProfile, EventLoop& ALoop)
      : FSession(ASession), FProfile(AProfile), FLoop(ALoop) {}

  int Run() {
    FSession.OnValue = [this](const tether::TRemoteResource& AResource) { Take(AResource); };
    for (const char* name : {"SCount", "SNumber"}) {
      try {
        // If Get throws, Subscribe is skipped for that name. The failure text becomes the status
        // message and that number stays unset, so the remote still starts.
        Take(*FSession.Get(FProfile, name));
        FSession.Subscribe(FProfile, name);
      } catch (const Failure& error) {
        FMessage = error.what();
      }
    }
    // Set after the two reads and kept until Run returns or throws. With ISIG off, Ctrl-C reaches
    // decode_key as a byte instead of raising SIGINT.
    const tethertool::TerminalMode raw(STDIN_FILENO, tethertool::TerminalMode::Mode::Raw);
    std::cout << "Connected to \"" << FProfile.ProfileText
              << "\". Right/Space/PageDown next, Left/PageUp previous, Home first, End last,\n"
                 "s/F5 start, q/Esc end the show and leave, Ctrl-C leave.\n";
    FShowing = true;
    Draw();
    std::string pending;
    for (;;) {
      // A lone escape byte may be the start of a sequence: give the rest a moment.
      const int wait = pending.empty() ? -1 : EscapeWaitMs;
      const auto event = FLoop.Wait(STDIN_FILENO, wait);
      if (event == EventLoop::Event::Signal) return Leave(0);
      // Checked after every wake, whatever the event was.
      if (FSession.ReceiverGone()) {
        Leave(1);
        throw Failure("the receiver ended the connection");
      }
      if (event == EventLoop::Event::Input) {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of input (0) or a read error leaves with status 0.
        if (n <= 0) return Leave(0);
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      // After a timeout no more bytes are expected, so decode_key has to settle any unfinished
      // sequence.
      const bool more_may_follow = event == EventLoop::Event::Input;
      while (!pending.empty()) {
        const auto key = tethertool::decode_key(pending, more_may_follow);
        // Length 0 means the bytes so far may begin a sequence; they stay in pending for the next
        // round.
        if (key.Length == 0) break;
        pending.erase(0, key.Length);
        if (key.Key == tethertool::RemoteKey::Leave) return Leave(0);
        if (const auto action = tethertool::action_for_key(key.Key)) RunAction(*action);
        // If End maps to an action, that action has already run before the remote leaves.
        if (key.Key == tethertool::RemoteKey::End) return Leave(0);
      }
    }
  }

 private:
  void Take(const tether::TRemoteResource& AResource) {
    // The value is read as an integer, whatever the resource's type.
    const int value = AResource.Value().FSimpleValue.Integer();
    if (platform::same_text(AResource.Name(), "SCount")) FCount = value;
    if (platform::same_text(AResource.Name(), "SNumber")) FNumber = value;
    Draw();
  }

  void RunAction(const std::string& AAction) {
    try {
      FSession.Run(FProfile, AAction);
      FMessage.clear();
    } catch (const Failure& error) {
      FMessage = error.what();
    }
    Draw();
  }

  void Draw() {
    if (!FShowing) return;
    // Carriage return and ESC [K move to column 0 and clear the line, so the status overwrites
    // itself in place.
    std::string line = "\r\x1b[K" + tethertool::slide_status(FNumber, FCount);
    if (!FMessage.empty()) line += "   (" + FMessage + ")";
    std::cout << line << std::flush;
  }

  int Leave(int AStatus) {
    // Ends the slide line so that the shell prompt starts on a fresh line.
    std::cout << "\n" << std::flush;
    return AStatus;
  }

  tethertool::Session& FSession;
  const tether::TTetheringProfileInfo FProfile;
  EventLoop& FLoop;
  std::optional<int> FNumber;
  std::optional<int> FCount;
  std::string FMessage;
  // The slide line is drawn once the key help is on the screen.
  bool FShowing = false;
};

int run(const Options& AOptions) {
  ::signal(SIGPIPE, SIG_IGN);
  tethertool::restore_terminal_on_fatal_signals();
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // Checked before any network activity, like the file and the password file below, so such
  // mistakes exit with status 2.
  if (AOptions.Command == Subcommand::Remote && (!interactive || ::isatty(STDOUT_FILENO) != 1))
    throw UsageError("remote needs a terminal for its keys and its slide line");
  std::vector<std::uint8_t> file;
  if (AOptions.Command == Subcommand::SendFile) file = read_file(AOptions.Operands[1]);

  tethertool::SessionSettings settings;
  settings.DiscoveryTimeoutMs = AOptions.TimeoutMs;
  settings.Target = AOptions.Target;
  if (AOptions.PasswordFile) {
    try {
      settings.Password = tethertool::read_password_file(*AOptions.PasswordFile);
    } catch (const Failure& error) {
      // Rethrown as UsageError so that an unreadable password file also gives exit status 2.
      throw UsageError(error.what());
    }
  }
  // Without a terminal AskPassword stays empty. PasswordFor then sends an empty password, and
  // TryPair reports the missing password flag.
  if (interactive)
    settings.AskPassword = [](const std::string& AReceiver) -> std::optional<std::string> {
      return tethertool::ask_password("Password for the receiver " + AReceiver + ": ");
    };

  // Before any thread: the threads inherit its signal mask.
  std::optional<EventLoop> loop;
  // Only watch and remote sleep in the loop.
  if (AOptions.Command == Subcommand::Watch || AOptions.Command == Subcommand::Remote) loop.emplace();

  const tether::TTetheringRegistrations registrations;
  tethertool::Session session(settings);
  const tethertool::ReceiverChoice choice{AOptions.To, AOptions.Manager};

  switch (AOptions.Command) {
    case Subcommand::Help:
      std::cout << tethertool::usage_text();
      return 0;
    case Subcommand::Discover: {
      const auto managers = session.Discover();
      // Finding nothing is a failure with status 1, not an empty list.
      if (managers.empty()) throw Failure("no receiver found");
      nlohmann::json list = nlohmann::json::array();
      for (const auto& manager : managers) {
        if (AOptions.Json)
          list.push_back(tethertool::manager_json(manager));
        else
          std::cout << tethertool::manager_line(manager) << "\n";
      }
      if (AOptions.Json) print_json(list);
      return 0;
    }
    case Subcommand::Profiles: {
      // Profiles only pairs and lists; it never connects to a profile.
      const auto receiver = session.Pair(choice);
      nlohmann::json list = nlohmann::json::array();
      for (const auto& profile : receiver.Profiles) {
        if (AOptions.Json)
          list.push_back(tethertool::profile_json(profile));
        else
          std::cout << tethertool::profile_line(profile) << "\n";
      }
      if (AOptions.Json) print_json(list);
      return 0;
    }
    default:
      break;
  }

  // Every remaining subcommand needs a connected application profile.
  const auto profile = session.Connect(choice);
  switch (AOptions.Command) {
    case Subcommand::Actions: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& action : session.Actions(profile)) {
        if (AOptions.Json)
          list.push_back({{"name", action->Name()}, {"hint", action->Hint()}, {"enabled", action->Enabled()}});
        else
          std::cout << action->Name() << "\t" << (action->Enabled() ? "enabled" : "disabled") << "\t"
                    << action->Hint() << "\n";
      }
      if (AOptions.Json) print_json(list);
      return 0;
    }
    case Subcommand::Resources: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& resource : session.Resources(profile)) {
        const std::string kind = resource->ResType() == tether::TRemoteResourceType::Stream ? "stream" : "data";
        if (AOptions.Json)
          list.push_back({{"name", resource->Name()}, {"kind", kind}, {"hint", resource->Hint()}});
        else
          std::cout << resource->Name() << "\t" << kind << "\t" << resource->Hint() << "\n";
      }
      if (AOptions.Json) print_json(list);
      return 0;
    }
    case Subcommand::Run:
      session.Run(profile, AOptions.Operands[0]);
      // With plain output, success prints nothing.
      if (AOptions.Json) print_json({{"action", AOptions.Operands[0]}, {"ran", true}});
      return 0;
    case Subcommand::Get:
      print_value(AOptions, *session.Get(profile, AOptions.Operands[0]), false);
      return 0;
    case Subcommand::Watch:
      return watch(AOptions, session, profile, *loop);
    case Subcommand::SendString:
      session.SendString(profile, AOptions.Operands[0], AOptions.Operands[1]);
      // The count is the text's size in bytes, not in characters.
      if (AOptions.Json) print_json({{"sent", AOptions.Operands[0]}, {"bytes", AOptions.Operands[1].size()}});
      return 0;
    case Subcommand::SendFile: {
      // Taken before the vector is moved into SendBytes.
      const auto size = file.size();
      session.SendBytes(profile, AOptions.Operands[0], std::move(file));
      if (AOptions.Json) print_json({{"sent", AOptions.Operands[0]}, {"bytes", size}});
      return 0;
    }
    case Subcommand::Remote:
      return Remote(session, profile, *loop).Run();
    default:
      return 0;
  }
}

}  // namespace

// Exit status 0 means done, 2 a usage error (unreadable files included), and 1 any other failure.
int main(int argc, char** argv) {
  Options options;
  try {
    options = tethertool::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    // Help is answered before run, so it needs no network, no threads and no signal setup.
    if (options.Command == Subcommand::Help) {
      std::cout << tethertool::usage_text();
      return 0;
    }
    return run(options);
  } catch (const UsageError& error) {
    std::cerr << Program << ": " << error.what() << "\nTry '" << Program << " --help' for more information.\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << Program << ": " << error.what() << std::endl;
    return 1;
  }
}
