// pointhop-bench-phone: the far end of the benchmarks, one process per
// phone (or per group of phones), driven by pointhop-bench through commands
// on standard input and answering on standard output, one line each.
//
//   pointhop-bench-phone phone RECEIVER-ID PROFILE-TEXT PROFILES
//     The requesting side of the tethering library with PROFILES profiles
//     under one manager, each of which becomes one connected phone.
//       discover        -> "found" once the receiver has answered
//       connect         -> "connected US": pair, find the receiver's profile,
//                          connect every profile (US times the first one,
//                          from the pair request to the connection)
//       subscribe       -> "subscribed": the first profile to SNumber
//       watch           -> "watching", and from then on "update VALUE NS"
//                          (steady clock) whenever SNumber arrives
//       rtt N           -> "rtt US..." for N runs of actNextS on the first
//       get MS COUNT    -> "get N": the first COUNT profiles read SNumber in
//                          a loop for MS milliseconds, N reads in all
//   pointhop-bench-phone raw PORT CONNECTIONS
//     The same loops over raw TCP connections to the echo server: rtt, get;
//     first "ready US", the first connection timed up to its first answer.
//   pointhop-bench-phone echo
//     A thread-per-connection echo server: "port P".
//   pointhop-bench-phone udp-sink
//     "port P", then "udp SEQ NS" for every datagram that arrives.
//   pointhop-bench-phone udp-answer PORT
//     Answers every datagram on PORT with its own bytes; for start-up.
//
// The process ends when its standard input closes, so a harness that dies
// takes its phones with it.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Raw.h"
#include "platform/Dispatcher.h"
#include "platform/Text.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on the receiver; they bound a failure, they are not measured.
constexpr auto ReceiverWait = 10s;
// A discovery collects answers for this long; only the bench's own receiver answers.
constexpr std::uint32_t DiscoveryTimeout = 300;
constexpr std::uint32_t ProfilesTimeout = 3000;

std::mutex OutputLock;  // keeps each line whole

void Say(const std::string& ALine) {
  std::lock_guard lock(OutputLock);
  std::cout << ALine << '\n' << std::flush;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Microseconds(Clock::duration ADuration) {
  return std::chrono::duration<double, std::micro>(ADuration).count();
}

std::string FormatUs(double AValue) {
  std::ostringstream text;
  text.precision(1);
  text << std::fixed << AValue;
  return text.str();
}

// The lines of standard input, read on a worker; the main thread takes them
// while it serves the library's hand-offs.
class Commands {
 public:
  Commands()
      : FReader([this] {
          std::string line;
          while (std::getline(std::cin, line)) Push(line);
          Push(std::nullopt);
        }) {}

  // Called once Next() has returned nullopt, when the reader has ended.
  ~Commands() { FReader.join(); }

  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // The next command; nullopt once standard input has closed.
  std::optional<std::string> Next() {
    std::optional<std::optional<std::string>> next;
    platform::wait_until([&] {
      std::lock_guard lock(FLock);
      if (FLines.empty()) return false;
      next = std::move(FLines.front());
      FLines.pop_front();
      return true;
    });
    return *next;
  }

 private:
  void Push(std::optional<std::string> ALine) {
    {
      std::lock_guard lock(FLock);
      FLines.push_back(std::move(ALine));
    }
    platform::notify_waiters();
  }

  std::mutex FLock;  // guards FLines
  std::deque<std::optional<std::string>> FLines;
  std::thread FReader;
};

// Runs ABody on ACount workers at once while the main thread serves
// hand-offs; rethrows the first failure.
void OnWorkers(std::size_t ACount, const std::function<void(std::size_t)>& ABody) {
  std::mutex lock;
  std::exception_ptr failure;
  std::vector<platform::Worker> workers;
  for (std::size_t i = 0; i < ACount; ++i)
    workers.emplace_back([&, i] {
      try {
        ABody(i);
      } catch (...) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::current_exception();
      }
    });
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> Words(const std::string& ALine) {
  std::istringstream in(ALine);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::size_t Number(const std::vector<std::string>& AWords, std::size_t AIndex) {
  if (AIndex >= AWords.size()) throw std::runtime_error("missing number in command");
  const auto value = platform::parse_int32(AWords[AIndex]);
  if (!value || *value < 0) throw std::runtime_error("bad number \"" + AWords[AIndex] + "\"");
  return static_cast<std::size_t>(*value);
}

// --- the phone on the library's requesting side ------------------------------

class Phone {
 public:
  Phone(std::string AReceiver, std::string AProfileText, std::size_t AProfiles)
      : FReceiver(std::move(AReceiver)), FProfileText(std::move(AProfileText)) {
    FManager->SetName("BenchPhone");
    FManager->SetText("Pointhop RC");
    FManager->OnEndManagersDiscovery = [this](platform::TObject*, const tether::TTetheringManagerInfoList& AList) {
      for (const auto& info : AList)
        if (info.ManagerIdentifier == FReceiver) FReceiverInfo = info;
      FManagersDone = true;
    };
    FManager->OnPairedToRemote = [this](platform::TObject*, const tether::TTetheringManagerInfo&) { FPaired = true; };
    FManager->OnAuthErrorFromRemote = [this](platform::TObject*, const std::string&) { FRefused = true; };
    FManager->OnEndProfilesDiscovery = [this](platform::TObject*, const tether::TTetheringProfileInfoList* AList) {
      if (AList)
        for (const auto& info : *AList)
          if (info.ManagerIdentifier == FReceiver && info.ProfileText == FProfileText) FTarget = info;
      FProfilesDone = true;
    };
    for (std::size_t i = 0; i < AProfiles; ++i) {
      auto profile = std::make_unique<tether::TTetheringAppProfile>(nullptr);
      profile->SetName("BenchPhoneProfile" + std::to_string(i));
      profile->SetText("Pointhop RC");
      profile->SetGroup("Quorvik");
      if (i == 0)
        profile->OnResourceUpdated = [this](platform::TObject*, tether::TRemoteResource* AResource) {
          const std::int64_t now = NowNs();
          if (FWatching)
            Say("update " + std::to_string(AResource->Value().FSimpleValue.Integer()) + " " + std::to_string(now));
        };
      profile->SetManager(FManager.get());
      FProfiles.push_back(std::move(profile));
    }
  }

  ~Phone() {
    FProfiles.clear();
    FManager.reset();
  }

  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  void Run(const std::vector<std::string>& AWords) {
    const std::string& word = AWords.at(0);
    if (word == "discover") {
      Discover();
      Say("found");
    } else if (word == "connect") {
      Say("connected " + FormatUs(Connect()));
    } else if (word == "subscribe") {
      OnWorkers(1, [&](std::size_t) {
        if (!FTarget || !FProfiles[0]->SubscribeToRemoteItem(*FTarget, "SNumber"))
          throw std::runtime_error("could not subscribe to SNumber");
      });
      Say("subscribed");
    } else if (word == "watch") {
      FWatching = true;
      Say("watching");
    } else if (word == "rtt") {
      const std::size_t count = Number(AWords, 1);
      std::string line = "rtt";
      OnWorkers(1, [&](std::size_t) {
        // Moving on needs a running show; a show that runs already goes on.
        if (!FProfiles[0]->RunRemoteAction(*FTarget, "actStartP"))
          throw std::runtime_error("the receiver did not run actStartP");
        for (std::size_t i = 0; i < count; ++i) {
          const auto start = Clock::now();
          if (!FProfiles[0]->RunRemoteAction(*FTarget, "actNextS"))
            throw std::runtime_error("the receiver did not run actNextS");
          line.append(1, ' ').append(FormatUs(Microseconds(Clock::now() - start)));
        }
      });
      Say(line);
    } else if (word == "get") {
      const auto window = std::chrono::milliseconds(Number(AWords, 1));
      const std::size_t count = std::min(Number(AWords, 2), FProfiles.size());
      std::atomic<std::uint64_t> reads{0};
      OnWorkers(count, [&](std::size_t AIndex) {
        const auto end = Clock::now() + window;
        std::uint64_t mine = 0;
        while (Clock::now() < end) {
          if (!FProfiles[AIndex]->GetRemoteResourceValue(*FTarget, "SNumber"))
            throw std::runtime_error("the receiver gave no value of SNumber");
          ++mine;
        }
        reads += mine;
      });
      Say("get " + std::to_string(reads.load()));
    } else {
      throw std::runtime_error("unknown command \"" + word + "\"");
    }
  }

 private:
  void Discover() {
    FManagersDone = false;
    FReceiverInfo.reset();
    FManager->DiscoverManagers(DiscoveryTimeout);
    if (!platform::wait_until([&] { return FManagersDone; }, ReceiverWait) || !FReceiverInfo)
      throw std::runtime_error("the receiver " + FReceiver + " was not discovered");
  }

  // Microseconds from the pair request until the first profile is connected.
  double Connect() {
    if (!FReceiverInfo) Discover();
    const auto start = Clock::now();
    FPaired = FRefused = false;
    FManager->PairManager(*FReceiverInfo);
    if (!platform::wait_until([&] { return FPaired || FRefused; }, ReceiverWait) || !FPaired)
      throw std::runtime_error("the receiver did not pair");
    FProfilesDone = false;
    FTarget.reset();
    FManager->DiscoverProfiles(*FReceiverInfo, ProfilesTimeout);
    if (!platform::wait_until([&] { return FProfilesDone; }, ReceiverWait) || !FTarget)
      throw std::runtime_error("the receiver lists no profile \"" + FProfileText + "\"");
    double elapsed = 0;
    OnWorkers(1, [&](std::size_t) {
      for (std::size_t i = 0; i < FProfiles.size(); ++i) {
        if (!FProfiles[i]->Connect(*FTarget))
          throw std::runtime_error(std::string("profile ") + std::to_string(i) + " could not connect");
        if (i == 0) elapsed = Microseconds(Clock::now() - start);
      }
    });
    return elapsed;
  }

  std::string FReceiver;
  std::string FProfileText;
  std::unique_ptr<tether::TTetheringManager> FManager = std::make_unique<tether::TTetheringManager>();
  std::vector<std::unique_ptr<tether::TTetheringAppProfile>> FProfiles;
  // Written by event handlers on the main thread, read there too.
  bool FManagersDone = false;
  bool FPaired = false;
  bool FRefused = false;
  bool FProfilesDone = false;
  std::optional<tether::TTetheringManagerInfo> FReceiverInfo;
  std::optional<tether::TTetheringProfileInfo> FTarget;
  // Only the notification figure wants to hear of each value; a line per
  // value would wake the harness at every other figure's request.
  bool FWatching = false;
};

int RunPhone(const std::string& AReceiver, const std::string& AText, std::size_t AProfiles) {
  const tether::TTetheringRegistrations registrations;
  Phone phone(AReceiver, AText, AProfiles);
  Commands commands;
  while (auto line = commands.Next()) {
    const auto words = Words(*line);
    if (words.empty()) continue;
    try {
      phone.Run(words);
    } catch (const std::exception& error) {
      Say(std::string("error ") + error.what());
    }
  }
  return 0;
}

// --- the raw baselines -------------------------------------------------------

int RunRaw(std::uint16_t APort, std::size_t AConnections) {
  // The first connection is timed up to its first answer, as a phone's
  // connection is timed up to the receiver's acceptance.
  const auto start = Clock::now();
  std::vector<std::unique_ptr<bench::RawClient>> clients;
  clients.push_back(std::make_unique<bench::RawClient>(APort));
  clients[0]->RoundTrip();
  const double elapsed = Microseconds(Clock::now() - start);
  for (std::size_t i = 1; i < AConnections; ++i) clients.push_back(std::make_unique<bench::RawClient>(APort));
  Say("ready " + FormatUs(elapsed));
  Commands commands;
  while (auto line = commands.Next()) {
    const auto words = Words(*line);
    if (words.empty()) continue;
    try {
      if (words[0] == "rtt") {
        const std::size_t count = Number(words, 1);
        std::string out = "rtt";
        for (std::size_t i = 0; i < count; ++i) {
          const auto start = Clock::now();
          clients[0]->RoundTrip();
          out.append(1, ' ').append(FormatUs(Microseconds(Clock::now() - start)));
        }
        Say(out);
      } else if (words[0] == "get") {
        const auto window = std::chrono::milliseconds(Number(words, 1));
        const std::size_t count = std::min(Number(words, 2), clients.size());
        std::atomic<std::uint64_t> reads{0};
        OnWorkers(count, [&](std::size_t AIndex) {
          const auto end = Clock::now() + window;
          std::uint64_t mine = 0;
          while (Clock::now() < end) {
            clients[AIndex]->RoundTrip();
            ++mine;
          }
          reads += mine;
        });
        Say("get " + std::to_string(reads.load()));
      } else {
        throw std::runtime_error("unknown command \"" + words[0] + "\"");
      }
    } catch (const std::exception& error) {
      Say(std::string("error ") + error.what());
    }
  }
  return 0;
}

// Blocks until standard input closes.
void WaitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int RunEcho() {
  bench::RawEchoServer server;
  Say("port " + std::to_string(server.Port()));
  WaitForEndOfInput();
  return 0;
}

// A UDP socket with a thread that reports each datagram until stopped, or
// answers it to its sender.
class UdpEndpoint {
 public:
  enum class Mode { Report, Answer };

  UdpEndpoint(std::uint16_t APort, Mode AMode)
      : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), FStop(::eventfd(0, EFD_CLOEXEC)) {
    if (!FFd || !FStop) throw bench::system_error("udp socket");
    sockaddr_in any = bench::loopback(APort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(FFd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      throw bench::system_error("udp bind to port " + std::to_string(APort));
    FThread = std::thread([this, AMode] { Receive(AMode); });
  }

  ~UdpEndpoint() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FStop.get(), &one, sizeof one);
    FThread.join();
  }

  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  std::uint16_t Port() const { return platform::bound_port(FFd.get()); }

 private:
  void Receive(Mode AMode) {
    for (;;) {
      pollfd fds[2] = {{FFd.get(), POLLIN, 0}, {FStop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(FFd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      if (AMode == Mode::Report) {
        const std::int64_t now = NowNs();
        Say("udp " + std::string(buffer, static_cast<std::size_t>(n)) + " " + std::to_string(now));
      } else {
        ::sendto(FFd.get(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  }

  platform::UniqueFd FFd;
  platform::UniqueFd FStop;
  std::thread FThread;
};

int RunUdp(std::uint16_t APort, UdpEndpoint::Mode AMode) {
  UdpEndpoint endpoint(APort, AMode);
  Say("port " + std::to_string(endpoint.Port()));
  WaitForEndOfInput();
  return 0;
}

std::uint16_t PortArgument(const char* AText) {
  const auto port = platform::parse_int32(AText);
  if (!port || *port < 0 || *port > 65535) throw std::runtime_error(std::string("bad port \"") + AText + "\"");
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "phone" && argc == 5) {
      const auto profiles = platform::parse_int32(argv[4]);
      if (!profiles || *profiles < 1) throw std::runtime_error("the phone needs at least one profile");
      return RunPhone(argv[2], argv[3], static_cast<std::size_t>(*profiles));
    }
    if (mode == "raw" && argc == 4) {
      const auto connections = platform::parse_int32(argv[3]);
      if (!connections || *connections < 1) throw std::runtime_error("raw needs at least one connection");
      return RunRaw(PortArgument(argv[2]), static_cast<std::size_t>(*connections));
    }
    if (mode == "echo" && argc == 2) return RunEcho();
    if (mode == "udp-sink" && argc == 2) return RunUdp(0, UdpEndpoint::Mode::Report);
    if (mode == "udp-answer" && argc == 3) return RunUdp(PortArgument(argv[2]), UdpEndpoint::Mode::Answer);
    std::cerr << "usage: pointhop-bench-phone phone RECEIVER-ID PROFILE-TEXT PROFILES | raw PORT CONNECTIONS | echo"
                 " | udp-sink | udp-answer PORT\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "pointhop-bench-phone: " << error.what() << std::endl;
    return 1;
  }
}
