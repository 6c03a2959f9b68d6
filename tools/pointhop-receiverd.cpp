// pointhop-receiverd: the receiver without a window, for machines without a
// display and for tests. It starts the link at once, as Start RC would, and
// whenever the phone goes away (unpaired, shut down, disconnected) starts it
// again at once, so that it serves one phone after another. It prints one
// line per change of state and per command a phone runs, and stops the link
// (the shutdown announcement goes out) on SIGINT or SIGTERM.
//
// The main thread runs the hand-offs of the tethering threads and sleeps in
// poll() otherwise: a hand-off wakes it through an eventfd, a signal through
// a signalfd, so an idle receiver costs no CPU.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "platform/UdpSocket.h"
#include "receiver/ImpressPresentation.h"
#include "receiver/LinkControl.h"
#include "receiver/SimulatedPresentation.h"
#include "tether/Comm.h"
#include "tether/Exceptions.h"
#include "tether/NetworkAdapter.h"
#include "tether/Startup.h"

namespace {

constexpr const char* Program = "pointhop-receiverd";
constexpr int ExitUsage = 2;
constexpr int MaxSimulatedSlides = 100000;

constexpr const char* Usage = R"(Usage: pointhop-receiverd [OPTION]...
Serve a slide show to the Pointhop RC phone remote, without a window.

The receiver starts listening at once, as the Start RC button does, and
whenever the phone unpairs, shuts down or loses its connection it starts
listening again at once, ready for the next phone. It prints one line per
change of state and per command a phone runs. SIGINT or SIGTERM stop it:
the link is stopped (the phone is told) and it exits with status 0.

Options:
  --name NAME              the peer profile name the phone must use
                           (default "MyPresentation"; must not be empty)
  --password-file PATH     read the pairing password from PATH, as UTF-8;
                           one line ending at the end of the file is not
                           part of it. Without it, any phone may pair.
                           There is no option to give the password itself:
                           other users can read a program's command line.
  --presentation impress   drive the presentation open in LibreOffice Impress
                           (the default); when no office accepts connections
                           one is asked to, which starts it if none runs
  --presentation simulated:N
                           drive the built-in simulated presentation of N
                           slides instead, for demonstrations and tests
  --max-connections N      serve at most N profile connections at once
                           (default 64); a further one is closed at once
  --max-stream-size BYTES  refuse a stream from a phone that announces or
                           sends more than BYTES bytes (default 67108864,
                           64 MiB); the connection is then closed
  --help                   show this text and exit

Network: it answers on the first free UDP port from 2020 to 2040 and serves
profiles on the first free TCP port from 2035 to 2100, on every local IPv4
address; broadcasts go to 255.255.255.255. Try it inside a private network
namespace first (scripts/run does).

Exit status: 0 after a signal, 2 for a bad option, an unreadable password
file or a port range with no free port, 1 for any other failure.
)";

struct Options {
  std::string Name = "MyPresentation";
  std::optional<std::string> PasswordFile;
  // The simulated presentation's slide count; none: LibreOffice Impress.
  std::optional<int> Slides;
  tether::TTetheringCommLimits Limits;
  bool Help = false;
};

// A problem the user must fix before the receiver can run (exit status 2):
// a bad option, or nothing the receiver needs on this machine.
struct UsageError {
  std::string Message;
  bool BadOption = true;
};

std::optional<int> ParsePresentation(std::string_view AValue) {
  if (AValue == "impress") return std::nullopt;
  constexpr std::string_view prefix = "simulated:";
  if (!AValue.starts_with(prefix))
    throw UsageError{"unknown presentation \"" + std::string(AValue) + "\" (expected simulated:N or impress)"};
  const auto slides = platform::parse_int32(AValue.substr(prefix.size()));
  if (!slides || *slides < 0 || *slides > MaxSimulatedSlides)
    throw UsageError{"the simulated presentation needs a slide count from 0 to " +
                     std::to_string(MaxSimulatedSlides) + ", not \"" + std::string(AValue.substr(prefix.size())) +
                     "\""};
  return *slides;
}

std::size_t ParseLimit(std::string_view AOption, const std::string& AValue) {
  const auto limit = platform::parse_int32(AValue);
  if (!limit || *limit < 1)
    throw UsageError{"option " + std::string(AOption) + " needs a whole number from 1 to 2147483647, not \"" + AValue +
                     "\""};
  return static_cast<std::size_t>(*limit);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= args.size()) throw UsageError{"option " + std::string(arg) + " needs a value"};
      return std::string(args[++i]);
    };
    if (arg == "--help" && !inline_value) {
      options.Help = true;
    } else if (arg == "--name") {
      options.Name = value();
      if (options.Name.empty()) throw UsageError{"the peer profile name must not be empty"};
      if (!platform::is_valid_utf8(options.Name)) throw UsageError{"the peer profile name is not valid UTF-8"};
    } else if (arg == "--password-file") {
      options.PasswordFile = value();
    } else if (arg == "--presentation") {
      options.Slides = ParsePresentation(value());
    } else if (arg == "--max-connections") {
      options.Limits.MaxConnections = ParseLimit(arg, value());
    } else if (arg == "--max-stream-size") {
      options.Limits.MaxStreamSize = ParseLimit(arg, value());
    } else if (arg == "--password") {
      throw UsageError{"the password is read from a file (--password-file PATH), never from the command line"};
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  return options;
}

std::string ReadPassword(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError{"cannot read the password file " + APath + ": " + std::strerror(errno)};
  platform::UniqueFd file(fd);
  std::string password;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError{"cannot read the password file " + APath + ": " + std::strerror(errno)};
    if (n == 0) break;
    password.append(buffer, static_cast<std::size_t>(n));
    if (password.size() > 65536) throw UsageError{"the password file " + APath + " is too large for a password"};
  }
  // Editors and `echo` end the file with a line break that is not meant as
  // part of the password.
  if (password.ends_with("\r\n"))
    password.resize(password.size() - 2);
  else if (password.ends_with('\n'))
    password.pop_back();
  if (!platform::is_valid_utf8(password)) throw UsageError{"the password file " + APath + " is not valid UTF-8"};
  return password;
}

// The manager binds its socket on a worker thread and reports no failure to
// bind, so make sure beforehand that the range has a port to offer.
void RequireFreeManagerPort() {
  for (auto port = tether::TTetheringNetworkAdapter::FirstManagerPort;
       port <= tether::TTetheringNetworkAdapter::LastManagerPort; ++port) {
    try {
      platform::UdpSocket probe;
      probe.bind(port);
      return;
    } catch (const platform::BindError&) {
    }
  }
  throw UsageError{"no free UDP port from " + std::to_string(tether::TTetheringNetworkAdapter::FirstManagerPort) +
                   " to " + std::to_string(tether::TTetheringNetworkAdapter::LastManagerPort) +
                   " for the manager socket",
                   false};
}

const char* StateName(receiver::TReceiverState AState) {
  switch (AState) {
    case receiver::TReceiverState::Stopped:
      return "stopped";
    case receiver::TReceiverState::Listening:
      return "listening";
    case receiver::TReceiverState::Paired:
      return "paired";
  }
  return "unknown";
}

const char* LightName(int ALight) {
  switch (ALight) {
    case receiver::LightPaired:
      return "green";
    case receiver::LightStopped:
      return "red";
    case receiver::LightStarted:
      return "yellow";
  }
  return "none";
}

void PrintLine(const std::string& ALine) { std::cout << ALine << std::endl; }

std::string Describe(const receiver::TLinkView& AView) {
  return std::string("state: ") + StateName(AView.State) + " (button \"" + AView.Caption + "\", light " +
         std::to_string(AView.Light) + " " + LightName(AView.Light) + ", name and password " +
         (AView.NameAndPasswordEnabled ? "editable" : "locked") + ")";
}

std::string Describe(const receiver::TCommandRun& ARun) {
  std::string line = "command " + ARun.Action;
  if (!ARun.Failure.empty()) return line + " failed: " + ARun.Failure;
  if (ARun.Published.empty()) return line + ": done";
  line += ":";
  for (const auto& [name, value] : ARun.Published) line += " " + name + "=" + std::to_string(value);
  return line;
}

std::string Where(const receiver::TLinkControl& ALink) {
  std::string where = "manager " + ALink.thrngmngr1->Identifier();
  for (tether::TTetheringAdapter* adapter : ALink.thrngmngr1->Adapters())
    if (auto* network = dynamic_cast<tether::TTetheringNetworkAdapter*>(adapter))
      where += " on UDP port " + std::to_string(network->ManagerPort());
  for (const auto& connection : ALink.thrngprfl1->GetProfileInfo().AllowedConnections) {
    const auto dollar = connection.Connection.rfind('$');
    if (dollar == std::string::npos) continue;
    where += ", profile on TCP port " + connection.Connection.substr(dollar + 1);
  }
  return where;
}

// The descriptors the main loop sleeps on. SIGINT and SIGTERM are blocked in
// every thread (the mask is set before any thread starts) and read here.
class MainLoop {
 public:
  MainLoop() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw std::runtime_error("cannot block SIGINT/SIGTERM");
    FSignals = platform::UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!FSignals) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    FWake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FWake) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    const int wake = FWake.get();
    platform::set_wake_up([wake] { Wake(wake); });
  }

  ~MainLoop() { platform::set_wake_up({}); }

  // From any thread: runs ACall on the main thread at the top of the loop,
  // outside every hand-off, where it may wait for tethering threads.
  void Post(std::function<void()> ACall) {
    {
      std::lock_guard lock(FPostedLock);
      FPosted.push_back(std::move(ACall));
    }
    Wake(FWake.get());
  }

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the hand-offs until a signal arrives; returns its name.
  std::string Run() {
    for (;;) {
      while (platform::check_synchronize() || RunPosted()) {
      }
      pollfd fds[2] = {{FWake.get(), POLLIN, 0}, {FSignals.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto read = ::read(FWake.get(), &count, sizeof count);
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(FSignals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
      }
    }
  }

 private:
  static void Wake(int AFd) {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost.
    [[maybe_unused]] const auto written = ::write(AFd, &one, sizeof one);
  }

  // Runs the first posted call, if any.
  bool RunPosted() {
    std::function<void()> call;
    {
      std::lock_guard lock(FPostedLock);
      if (FPosted.empty()) return false;
      call = std::move(FPosted.front());
      FPosted.pop_front();
    }
    call();
    return true;
  }

  platform::UniqueFd FSignals;
  platform::UniqueFd FWake;
  std::mutex FPostedLock;  // guards FPosted
  std::deque<std::function<void()>> FPosted;
};

void ShowReport(const std::string& AText) {
  // A line on standard error: nobody is there to close a message box, and
  // the phone's request must not wait for one.
  std::cerr << Program << ": " << AText << " (the presentation program could not be reached)" << std::endl;
}

int Serve(const Options& AOptions, const std::string& APassword) {
  ::signal(SIGPIPE, SIG_IGN);
  MainLoop loop;

  // Before the link exists: its profile server starts listening with it.
  tether::SetCommLimits(AOptions.Limits);
  const tether::TTetheringRegistrations registrations;
  platform::AutomationRegistration serving;
  if (AOptions.Slides) {
    receiver::TSimulatedPresentation::Instance().Open(*AOptions.Slides);
    serving = receiver::TSimulatedPresentation::Instance().Serve();
  } else {
    // Nothing of LibreOffice is loaded until a phone runs a command.
    serving = receiver::TImpressPresentation::Instance().Serve();
  }

  std::optional<receiver::TLinkControl> link;
  try {
    link.emplace(ShowReport, [&loop](std::function<void()> ACall) { loop.Post(std::move(ACall)); });
  } catch (const tether::ETetheringException& error) {
    throw UsageError{std::string(error.what()) + ": no free TCP port from 2035 to 2100 for the profile server",
                     false};
  }
  RequireFreeManagerPort();

  bool stopping = false;
  receiver::TLinkView shown;
  bool shown_any = false;
  link->OnChange = [&](const receiver::TLinkView& AView) {
    if (!shown_any || !(AView == shown)) PrintLine(Describe(AView));
    shown = AView;
    shown_any = true;
    if (AView.Caption != "Sart RC") return;
    // The phone went away. Start again as a click on the button would, once
    // every reaction posted with this one has run: a phone that shuts down
    // while connected causes two of them.
    loop.Post([&] {
      if (stopping || link->View().Caption != "Sart RC") return;
      link->Click(AOptions.Name, APassword);
    });
  };
  link->OnCommandRun = [](const receiver::TCommandRun& ARun) { PrintLine(Describe(ARun)); };

  link->Click(AOptions.Name, APassword);
  PrintLine(std::string(Program) + ": serving \"" + AOptions.Name + "\" (" +
            (APassword.empty() ? "no password" : "password required") + ") with " +
            (AOptions.Slides ? "a simulated presentation of " + std::to_string(*AOptions.Slides) + " slides"
                             : std::string("the presentation open in LibreOffice Impress")) +
            "; " + Where(*link));

  const std::string signal = loop.Run();
  stopping = true;
  PrintLine(std::string(Program) + ": " + signal + " received, stopping");
  link->Stop();
  link.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    if (options.Help) {
      std::cout << Usage;
      return 0;
    }
    const std::string password = options.PasswordFile ? ReadPassword(*options.PasswordFile) : std::string();
    return Serve(options, password);
  } catch (const UsageError& error) {
    std::cerr << Program << ": " << error.Message << "\n";
    if (error.BadOption) std::cerr << "Try '" << Program << " --help' for more information.\n";
    return ExitUsage;
  } catch (const std::exception& error) {
    std::cerr << Program << ": " << error.what() << std::endl;
    return 1;
  }
}
