// pointhop-bench: measures the receiver as a presenter and a laptop feel it,
// each figure beside a raw loopback baseline measured in the same run:
//
//   action round trip   a phone runs actNextS on pointhop-receiverd; raw TCP
//                       request and answer between two processes
//   notification        SNumber assigned on a receiver until the phone's
//                       resource-updated event; a raw UDP two-hop relay
//   throughput          1, 8 and 32 phones reading SNumber in a loop; the
//                       same loops on a thread-per-connection echo server
//   connect             pair request until the profile is connected
//   idle                CPU and wake-ups of a receiver with one phone
//   memory              resident set idle and with many phones
//   start               process start until it answers discovery
//
// It prints a table, writes a JSON summary and ends with one line per
// figure: "NAME: value=V baseline=B ratio=R target=T ok" (or MISS). Every
// process it starts talks over loopback only; run it in scripts/netns-run.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "Raw.h"
#include "Stats.h"
#include "platform/Dispatcher.h"
#include "receiver/LinkControl.h"
#include "tether/ManagerCommands.h"
#include "tether/NetworkAdapter.h"
#include "tether/Startup.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ProfileText = "MyPresentation";
constexpr std::size_t PhoneProcesses = 16;
constexpr std::size_t ProfilesPerPhone = 4;  // 64 phones: as many as the receiver's server accepts
constexpr std::size_t RawConnectionsPerProcess = 2;

struct Settings {
  std::string Receiverd = POINTHOP_RECEIVERD_PATH;
  std::string Phone = POINTHOP_BENCH_PHONE_PATH;
  std::string Json;
  int IdleSeconds = 30;
  int RoundTrips = 2000;
  int Notifications = 500;
  int StartRuns = 10;
  int WindowMs = 2000;
};

// One line of the table; a figure when it has a target.
struct Result {
  std::string Name;
  std::string Unit;
  double Value = 0;
  double Baseline = 0;
  std::string Target;  // empty: reported, not judged
  bool Ok = true;
  std::string Note;
};

std::vector<Result> Results;

void Report(Result AResult) {
  std::cout << "  " << std::left << std::setw(34) << AResult.Name << std::right << std::setw(12)
            << Fixed(AResult.Value, 2) << std::setw(12) << Fixed(AResult.Baseline, 2) << "  " << AResult.Unit
            << (AResult.Note.empty() ? "" : "  (" + AResult.Note + ")") << std::endl;
  Results.push_back(std::move(AResult));
}

std::string Ratio(const Result& AResult) {
  if (AResult.Baseline <= 0) return "n/a";
  return Fixed(AResult.Value / AResult.Baseline, 2);
}

double Mib(std::uint64_t ABytes) { return static_cast<double>(ABytes) / (1024.0 * 1024.0); }

double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A UDP socket of the harness's own, bound to a port the system picks.
class Datagrams {
 public:
  Datagrams() : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (!FFd) throw system_error("udp socket");
    const sockaddr_in address = loopback(0);
    if (::bind(FFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw system_error("udp bind");
  }

  int Fd() const { return FFd.get(); }
  std::uint16_t Port() const { return platform::bound_port(FFd.get()); }

  void SendTo(std::uint16_t APort, const std::string& AText) const {
    const sockaddr_in to = loopback(APort);
    ::sendto(FFd.get(), AText.data(), AText.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // A datagram that arrives within AWait.
  std::optional<std::string> Receive(std::chrono::milliseconds AWait) const {
    pollfd fd{FFd.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(AWait.count())) <= 0) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::recv(FFd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  platform::UniqueFd FFd;
};

// CPU time (threads that ended meanwhile included) and context switches
// (of the threads alive at both ends) of a few processes over a stretch of time.
struct Usage {
  double CpuNs = 0;
  double Switches = 0;

  Usage& operator+=(const Usage& AOther) {
    CpuNs += AOther.CpuNs;
    Switches += AOther.Switches;
    return *this;
  }
};

class UsageMark {
 public:
  explicit UsageMark(std::vector<pid_t> APids) : FPids(std::move(APids)), FStart(Total()) {}

  Usage Since() const {
    const Usage now = Total();
    return {now.CpuNs - FStart.CpuNs, now.Switches - FStart.Switches};
  }

 private:
  Usage Total() const {
    Usage total;
    for (const pid_t pid : FPids) {
      const ProcessCost cost = CostOf(pid);
      total.CpuNs += static_cast<double>(cost.CpuAllThreadsNs);
      total.Switches += static_cast<double>(cost.Switches);
    }
    return total;
  }

  std::vector<pid_t> FPids;
  Usage FStart;
};

// --- start ---------------------------------------------------------------------

// Milliseconds from starting AArgs until a datagram comes back to a probe
// sent again and again to APorts.
double StartOnce(const std::vector<std::string>& AArgs, std::uint16_t AFirstPort, std::uint16_t ALastPort) {
  Datagrams probe;
  const std::string text = tether::DiscoverManagersCommand(probe.Port());
  const auto start = Clock::now();
  Child child(AArgs);
  while (Clock::now() - start < 10s) {
    for (auto port = AFirstPort; port <= ALastPort; ++port) probe.SendTo(port, text);
    while (auto answer = probe.Receive(2ms)) {
      if (answer->starts_with(text) || answer->starts_with(tether::ManagerCommand::ServerDiscovered)) {
        const double elapsed = Ms(Clock::now() - start);
        child.Stop(SIGKILL);
        return elapsed;
      }
    }
  }
  throw std::runtime_error(AArgs[0] + " did not answer within 10 s of its start");
}

void MeasureStart(const Settings& ASettings) {
  std::vector<double> receiver, raw;
  for (int i = 0; i < ASettings.StartRuns; ++i) {
    receiver.push_back(StartOnce({ASettings.Receiverd, "--presentation", "simulated:10"},
                                 tether::TTetheringNetworkAdapter::FirstManagerPort,
                                 tether::TTetheringNetworkAdapter::LastManagerPort));
    raw.push_back(StartOnce({ASettings.Phone, "udp-answer", "2020"}, 2020, 2020));
  }
  Report({"start_median_ms", "ms", Median(receiver), Median(raw), "value<100", Median(receiver) < 100,
          "start until discovery is answered; baseline: a bare UDP answering process"});
}

// --- the receiver with many phones ------------------------------------------------

// Where a receiver's output goes: a file of this run of the harness.
std::string OutputFile() {
  static int count = 0;
  return (std::filesystem::temp_directory_path() /
          ("pointhop-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".out"))
      .string();
}

// pointhop-receiverd prints a line per command; they go to a file, so that
// no reader in the harness wakes for them while the receiver is measured.
struct Receiverd {
  explicit Receiverd(const Settings& ASettings)
      : Output(OutputFile()), Process({ASettings.Receiverd, "--presentation", "simulated:100000"}, Output) {
    const std::string serving = Process.Expect("pointhop-receiverd: serving");
    std::smatch match;
    if (!std::regex_search(serving, match, std::regex(R"(manager (\{[0-9A-F-]+\}))")))
      throw std::runtime_error("pointhop-receiverd printed no identifier: " + serving);
    Identifier = match[1];
  }

  ~Receiverd() {
    Process.Stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(Output, ignored);
  }

  Receiverd(const Receiverd&) = delete;
  Receiverd& operator=(const Receiverd&) = delete;

  std::string Output;
  Child Process;
  std::string Identifier;
};

std::vector<double> Collect(const std::vector<Child*>& AChildren, const std::string& APrefix,
                            std::chrono::milliseconds AWait = Child::DefaultWait) {
  std::vector<double> values;
  for (Child* child : AChildren) {
    const auto numbers = NumbersOf(child->Expect(APrefix, AWait));
    values.insert(values.end(), numbers.begin(), numbers.end());
  }
  return values;
}

double Sum(const std::vector<double>& AValues) {
  double sum = 0;
  for (double value : AValues) sum += value;
  return sum;
}

void MeasureReceiverUnderLoad(const Settings& ASettings) {
  Receiverd receiver(ASettings);
  std::this_thread::sleep_for(1s);
  const std::uint64_t idle_rss = ResidentBytes(receiver.Process.Pid());

  Child echo({ASettings.Phone, "echo"});
  const auto echo_port = static_cast<std::uint16_t>(NumbersOf(echo.Expect("port")).at(0));
  const std::uint64_t echo_idle_rss = ResidentBytes(echo.Pid());
  Report({"memory_idle_mib", "MiB", Mib(idle_rss), Mib(echo_idle_rss), "value<=8", Mib(idle_rss) <= 8,
          "receiver listening, no phone; baseline: the raw echo server"});

  std::vector<std::unique_ptr<Child>> phones;
  for (std::size_t i = 0; i < PhoneProcesses; ++i) {
    phones.push_back(std::make_unique<Child>(std::vector<std::string>{
        ASettings.Phone, "phone", receiver.Identifier, ProfileText, std::to_string(ProfilesPerPhone)}));
    phones.back()->Send("discover");
  }
  for (auto& phone : phones) phone->Expect("found");

  // One phone process after the other, so that each pairing is timed alone.
  std::vector<double> connect_ms;
  std::uint64_t half_rss = 0;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    phones[i]->Send("connect");
    connect_ms.push_back(NumbersOf(phones[i]->Expect("connected")).at(0) / 1000.0);
    if (i + 1 == phones.size() / 2) half_rss = ResidentBytes(receiver.Process.Pid());
  }
  const std::uint64_t full_rss = ResidentBytes(receiver.Process.Pid());

  std::vector<std::unique_ptr<Child>> raws;
  std::vector<double> raw_connect_ms;
  for (std::size_t i = 0; i < PhoneProcesses; ++i) {
    raws.push_back(std::make_unique<Child>(std::vector<std::string>{
        ASettings.Phone, "raw", std::to_string(echo_port), std::to_string(RawConnectionsPerProcess)}));
    raw_connect_ms.push_back(NumbersOf(raws.back()->Expect("ready")).at(0) / 1000.0);
  }
  Report({"connect_median_ms", "ms", Median(connect_ms), Median(raw_connect_ms), "value<20",
          Median(connect_ms) < 20,
          "pair request to connected profile, " + std::to_string(connect_ms.size()) +
              " phones one after the other; baseline: raw TCP connect and first answer"});

  // Throughput: N phones reading SNumber in a loop, spread over the phone
  // processes as the raw clients are spread over theirs.
  struct Layout {
    std::size_t Phones;
    std::size_t Processes;
    std::size_t PerProcess;
  };
  for (const Layout layout : {Layout{1, 1, 1}, Layout{8, 8, 1}, Layout{32, 16, 2}}) {
    // The library and the baseline take turns in short windows, so that a
    // change of load on the machine falls on both.
    constexpr int Turns = 4;
    const std::string command =
        "get " + std::to_string(ASettings.WindowMs / Turns) + " " + std::to_string(layout.PerProcess);
    std::vector<Child*> mine, theirs;
    for (std::size_t i = 0; i < layout.Processes; ++i) {
      mine.push_back(phones[i].get());
      theirs.push_back(raws[i].get());
    }
    double reads = 0;
    double raw_reads = 0;
    Usage served, raw_served, asked, raw_asked;
    std::vector<pid_t> phone_pids, raw_pids;
    for (std::size_t i = 0; i < layout.Processes; ++i) {
      phone_pids.push_back(mine[i]->Pid());
      raw_pids.push_back(theirs[i]->Pid());
    }
    for (int turn = 0; turn < Turns; ++turn) {
      const UsageMark mark({receiver.Process.Pid()});
      const UsageMark clients(phone_pids);
      for (Child* phone : mine) phone->Send(command);
      reads += Sum(Collect(mine, "get"));
      served += mark.Since();
      asked += clients.Since();
      const UsageMark raw_mark({echo.Pid()});
      const UsageMark raw_clients(raw_pids);
      for (Child* raw : theirs) raw->Send(command);
      raw_reads += Sum(Collect(theirs, "get"));
      raw_served += raw_mark.Since();
      raw_asked += raw_clients.Since();
    }
    const double seconds = ASettings.WindowMs / 1000.0;
    const double rate = reads / seconds;
    const double raw_rate = raw_reads / seconds;
    const std::string name = "throughput_" + std::to_string(layout.Phones) + "_phones_per_s";
    if (layout.Phones == 32)
      Report({name, "reads/s", rate, raw_rate, "ratio>=0.5", rate >= 0.5 * raw_rate,
              "GET_RESVAL SNumber loops; baseline: thread-per-connection echo"});
    else
      Report({name, "reads/s", rate, raw_rate, "", true, ""});
    if (layout.Phones == 32) {
      Report({"throughput_server_cpu_us_per_read", "us", served.CpuNs / reads / 1000.0,
              raw_served.CpuNs / raw_reads / 1000.0, "", true, "the receiver; baseline: the echo server"});
      Report({"throughput_client_cpu_us_per_read", "us", asked.CpuNs / reads / 1000.0,
              raw_asked.CpuNs / raw_reads / 1000.0, "", true, "the phones; baseline: the raw clients"});
      Report({"throughput_server_switches_per_read", "", served.Switches / reads, raw_served.Switches / raw_reads, "",
              true, "context switches of the receiver; baseline: of the echo server"});
    }
  }

  // The receiver has served traffic on every connection thread by now.
  const std::uint64_t loaded_rss = std::max(full_rss, ResidentBytes(receiver.Process.Pid()));
  const std::size_t connected = PhoneProcesses * ProfilesPerPhone;
  const double per_phone = static_cast<double>(loaded_rss - std::min(loaded_rss, half_rss)) / (connected / 2.0);
  const double at_100 = Mib(loaded_rss) + Mib(static_cast<std::uint64_t>(per_phone * (100.0 - connected)));
  Report({"memory_" + std::to_string(connected) + "_phones_mib", "MiB", Mib(loaded_rss), Mib(ResidentBytes(echo.Pid())),
          "", true, "measured; baseline: the raw echo server with its connections"});
  Report({"memory_100_phones_mib", "MiB", at_100, Mib(ResidentBytes(echo.Pid())), "value<=32", at_100 <= 32,
          "from " + std::to_string(connected) + " phones (the most the receiver's server accepts) plus " +
              Fixed(per_phone / 1024.0, 1) + " KiB per further phone, measured between " +
              std::to_string(connected / 2) + " and " + std::to_string(connected)});

  for (auto& raw : raws) raw->Stop();
  for (auto& phone : phones) phone->Stop();
}

// --- notification latency ----------------------------------------------------------

// Forwards every datagram that reaches its socket to one port: the first hop
// of the raw baseline, on a thread of its own as a manager's receive thread is.
class Relay {
 public:
  explicit Relay(std::uint16_t ATo) : FStop(::eventfd(0, EFD_CLOEXEC)), FTo(ATo) {
    if (!FStop) throw system_error("relay eventfd");
    FThread = std::thread([this] { Run(); });
  }

  ~Relay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FStop.get(), &one, sizeof one);
    FThread.join();
  }

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t Port() const { return FSocket.Port(); }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{FSocket.Fd(), POLLIN, 0}, {FStop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (auto datagram = FSocket.Receive(0ms)) FSocket.SendTo(FTo, *datagram);
    }
  }

  Datagrams FSocket;
  platform::UniqueFd FStop;
  std::uint16_t FTo;
  std::thread FThread;
};

void MeasureNotification(const Settings& ASettings) {
  // The receiver's link lives in this process, whose main thread serves its
  // hand-offs while it waits, so that the moment of the assignment is known.
  const tether::TTetheringRegistrations registrations;
  receiver::TLinkControl link([](const std::string& AText) { std::cerr << "receiver: " << AText << std::endl; });
  link.Click(ProfileText, "");

  Child phone({ASettings.Phone, "phone", link.thrngmngr1->Identifier(), ProfileText, "1"});
  phone.Send("connect");
  phone.Expect("connected");
  phone.Send("subscribe");
  phone.Expect("subscribed");
  phone.Send("watch");
  phone.Expect("watching");

  Child sink({ASettings.Phone, "udp-sink"});
  const auto sink_port = static_cast<std::uint16_t>(NumbersOf(sink.Expect("port")).at(0));
  Relay relay(sink_port);
  Datagrams sender;

  std::vector<double> latency, raw_latency;
  for (int i = 1; i <= ASettings.Notifications; ++i) {
    const std::int64_t assigned = NowNs();
    link.PublishValue("SNumber", i);
    const auto update = NumbersOf(phone.Expect("update " + std::to_string(i) + " "));
    latency.push_back((update.at(1) - static_cast<double>(assigned)) / 1000.0);

    const std::int64_t sent = NowNs();
    sender.SendTo(relay.Port(), std::to_string(i));
    const auto arrived = NumbersOf(sink.Expect("udp " + std::to_string(i) + " "));
    raw_latency.push_back((arrived.at(1) - static_cast<double>(sent)) / 1000.0);
  }
  Report({"notification_median_us", "us", Median(latency), Median(raw_latency), "ratio<=3",
          Median(latency) <= 3 * Median(raw_latency),
          "SNumber assigned to the phone's resource-updated event; baseline: raw UDP two-hop relay"});
  Report({"notification_p99_us", "us", Percentile(latency, 0.99), Percentile(raw_latency, 0.99), "", true, ""});
  phone.Stop();
  sink.Stop();
  link.Stop();
}

// --- one phone: round trips, then idle ----------------------------------------------

void MeasureOnePhone(const Settings& ASettings) {
  Receiverd receiver(ASettings);
  Child phone({ASettings.Phone, "phone", receiver.Identifier, ProfileText, "1"});
  phone.Send("connect");
  phone.Expect("connected");
  phone.Send("subscribe");
  phone.Expect("subscribed");
  Child echo({ASettings.Phone, "echo"});
  const auto echo_port = static_cast<std::uint16_t>(NumbersOf(echo.Expect("port")).at(0));
  Child raw({ASettings.Phone, "raw", std::to_string(echo_port), "1"});
  raw.Expect("ready");

  // The library and the raw baseline take turns, so that both see the same
  // load on the machine.
  std::vector<double> rtt, raw_rtt;
  constexpr int Turns = 4;
  const std::string command = "rtt " + std::to_string(ASettings.RoundTrips / Turns);
  // What the round trips cost both processes, to tell work from waiting.
  Usage usage, raw_usage;
  Usage served, raw_served;
  for (int turn = 0; turn < Turns; ++turn) {
    const UsageMark mark({receiver.Process.Pid(), phone.Pid()});
    const UsageMark server({receiver.Process.Pid()});
    phone.Send(command);
    const auto mine = NumbersOf(phone.Expect("rtt"));
    usage += mark.Since();
    served += server.Since();
    rtt.insert(rtt.end(), mine.begin(), mine.end());
    const UsageMark raw_mark({echo.Pid(), raw.Pid()});
    const UsageMark raw_server({echo.Pid()});
    raw.Send(command);
    const auto theirs = NumbersOf(raw.Expect("rtt"));
    raw_usage += raw_mark.Since();
    raw_served += raw_server.Since();
    raw_rtt.insert(raw_rtt.end(), theirs.begin(), theirs.end());
  }
  Report({"action_rtt_median_us", "us", Median(rtt), Median(raw_rtt), "ratio<=3",
          Median(rtt) <= 3 * Median(raw_rtt),
          "RUN_ACTION actNextS to RES_RUNOKI, subscribed to SNumber; baseline: raw TCP round trip"});
  Report({"action_rtt_p99_us", "us", Percentile(rtt, 0.99), Percentile(raw_rtt, 0.99), "", true, ""});
  const double trips = static_cast<double>(rtt.size());
  Report({"action_cpu_us_per_round_trip", "us", usage.CpuNs / trips / 1000.0, raw_usage.CpuNs / trips / 1000.0, "",
          true, "receiver and phone together; baseline: echo server and raw client"});
  Report({"action_receiver_cpu_us_per_round_trip", "us", served.CpuNs / trips / 1000.0,
          raw_served.CpuNs / trips / 1000.0, "", true, "the receiver alone; baseline: the echo server"});
  Report({"action_switches_per_round_trip", "", served.Switches / trips, raw_served.Switches / trips, "", true,
          "context switches of the receiver; baseline: of the echo server"});

  // Let the timers of the pairing and the profile lists run out first.
  std::this_thread::sleep_for(6s);
  const ProcessCost before = CostOf(receiver.Process.Pid());
  const ProcessCost echo_before = CostOf(echo.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(ASettings.IdleSeconds));
  const ProcessCost after = CostOf(receiver.Process.Pid());
  const ProcessCost echo_after = CostOf(echo.Pid());

  const double seconds = ASettings.IdleSeconds;
  const auto percent = [&](const ProcessCost& A, const ProcessCost& B) {
    return 100.0 * static_cast<double>(B.CpuNs - A.CpuNs) / (seconds * 1e9);
  };
  const auto wakeups = [&](const ProcessCost& A, const ProcessCost& B) {
    return static_cast<double>(B.Switches - A.Switches) / seconds;
  };
  const double cpu = percent(before, after);
  const double rate = wakeups(before, after);
  Report({"idle_cpu_percent", "% of a core", cpu, percent(echo_before, echo_after), "value<=0.1", cpu <= 0.1,
          std::to_string(ASettings.IdleSeconds) + " s, one connected phone, " + std::to_string(after.Threads) +
              " threads; baseline: the raw echo server with one connection"});
  Report({"idle_wakeups_per_s_per_connection", "1/s", rate, wakeups(echo_before, echo_after), "value<=1", rate <= 1,
          "context switches of every thread"});
  phone.Stop();
  raw.Stop();
  echo.Stop();
}

// --- summary ---------------------------------------------------------------------

void Summarise(const Settings& ASettings) {
  nlohmann::json summary = nlohmann::json::array();
  for (const Result& result : Results) {
    summary.push_back({{"name", result.Name},
                       {"unit", result.Unit},
                       {"value", result.Value},
                       {"baseline", result.Baseline},
                       {"target", result.Target},
                       {"ok", result.Ok},
                       {"note", result.Note}});
  }
  if (!ASettings.Json.empty()) {
    std::ofstream out(ASettings.Json);
    out << std::setw(2) << nlohmann::json{{"results", summary}} << "\n";
    if (!out) throw std::runtime_error("cannot write " + ASettings.Json);
  }
  std::cout << "\n";
  for (const Result& result : Results) {
    if (result.Target.empty()) continue;
    std::cout << result.Name << ": value=" << Fixed(result.Value, 2) << " baseline=" << Fixed(result.Baseline, 2)
              << " ratio=" << Ratio(result) << " target=" << result.Target << " " << (result.Ok ? "ok" : "MISS")
              << std::endl;
  }
}

Settings Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--json")
      settings.Json = value();
    else if (arg == "--idle-seconds")
      settings.IdleSeconds = std::stoi(value());
    else if (arg == "--window-ms")
      settings.WindowMs = std::stoi(value());
    else
      throw std::runtime_error("unknown argument \"" + arg + "\" (known: --json PATH, --idle-seconds N, --window-ms N)");
  }
  return settings;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* netns = std::getenv("POINTHOP_NETNS");
  if (netns == nullptr || std::string(netns) != "1") {
    std::cerr << "pointhop-bench: run inside scripts/netns-run" << std::endl;
    return 2;
  }
  try {
    const bench::Settings settings = bench::Parse(argc, argv);
    std::cout << "  " << std::left << std::setw(34) << "figure" << std::right << std::setw(12) << "value"
              << std::setw(12) << "baseline" << "  unit" << std::endl;
    bench::MeasureStart(settings);
    bench::MeasureOnePhone(settings);
    bench::MeasureReceiverUnderLoad(settings);
    bench::MeasureNotification(settings);
    bench::Summarise(settings);
  } catch (const std::exception& error) {
    std::cerr << "pointhop-bench: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
