// The soak test: pointhop-receiverd as a process, under a crowd of phones
// (some killed in the middle of a request), garbage datagrams on every
// manager port, profile connections that never send and streams that stop
// after their length. Afterwards every request that was answered got its
// answer, every subscriber saw the slide indexes in order, the receiver
// still serves a phone, and its threads, descriptors and memory are back
// near where they started.
//
// The normal suite runs a short form; POINTHOP_SOAK=full runs the long one
// (scripts/soak).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RawConnection.h"
#include "platform/Dispatcher.h"
#include "platform/Socket.h"
#include "platform/Tcp.h"
#include "support/Netns.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t FirstManagerPort = 2020;
constexpr std::uint16_t LastManagerPort = 2040;
constexpr const char* ProfileName = "Soak";
// Many slides and only "next": the index the show publishes only rises.
constexpr int Slides = 100000;

struct Figures {
  int Phones;
  int Actions;           // answered actions each phone must reach
  std::size_t Together;  // phones alive at once; each holds a manager port
  int Killed;            // phones killed in the middle of a request
  int DatagramsPerSecond;
  int Silent;     // profile connections that never send
  int Stalled;    // streams that stop after their length and a few bytes
  int Oversized;  // streams announcing more than the receiver takes
  std::chrono::seconds Limit;
};

Figures ChosenFigures() {
  const char* mode = std::getenv("POINTHOP_SOAK");
  if (mode && std::string_view(mode) == "full") return {50, 200, 16, 6, 5000, 16, 16, 8, 1500s};
  return {8, 25, 8, 2, 1000, 4, 4, 2, 180s};
}

// Sends garbage to every manager port at a steady rate until stopped: bytes
// at random, and near-misses of manager words with fields. Only garbage: a
// well-formed pair request would be accepted by a manager without password,
// as it should be.
class DatagramFlood {
 public:
  explicit DatagramFlood(int APerSecond) : FPerSecond(APerSecond) {
    FWorker = platform::Worker([this] { Run(); });
  }
  ~DatagramFlood() { Stop(); }
  DatagramFlood(const DatagramFlood&) = delete;
  DatagramFlood& operator=(const DatagramFlood&) = delete;

  void Stop() {
    FStop = true;
    FWorker.join();
  }
  long Sent() const { return FSent; }

 private:
  void Run() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    std::mt19937 random(12);
    const std::vector<std::string> words = {"TetheringDiscoverManagers", "TetheringRequestPair",  "TetheringPassword",
                                            "TetheringGeneratedToken",   "TetheringNotification", "TetheringShutdown",
                                            "TetheringDiscoverProfiles", "TetheringRequestUnPair"};
    const int perTick = std::max(1, FPerSecond / 100);
    auto next = Clock::now();
    std::uint16_t port = FirstManagerPort;
    while (!FStop) {
      for (int i = 0; i < perTick; ++i) {
        std::string datagram;
        if (random() % 2 == 0) {
          datagram.resize(random() % 1400);
          for (char& c : datagram) c = static_cast<char>(random());
        } else {
          // A manager word with one letter in the wrong case: it reaches the
          // command parser but never a command, since words match exactly.
          datagram = words[random() % words.size()];
          datagram[random() % datagram.size()] ^= 0x20;
          for (unsigned f = random() % 9; f > 0; --f)
            datagram += (random() % 4 == 0 ? "\n" : "|") + std::to_string(random());
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        port = port == LastManagerPort ? FirstManagerPort : static_cast<std::uint16_t>(port + 1);
        if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0)
          ++FSent;
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  const int FPerSecond;
  std::atomic<bool> FStop{false};
  std::atomic<long> FSent{0};
  platform::Worker FWorker;
};

// A started stream: the request, its acceptance, then a length and less.
std::unique_ptr<RawConnection> StartStream(std::uint16_t APort, std::uint32_t ALength, std::string& AWhy) {
  auto raw = std::make_unique<RawConnection>(APort);
  if (const std::string greeting = raw->Read(); greeting != "Ok") {
    AWhy = "greeted with \"" + greeting + "\" instead of \"Ok\"";
    return nullptr;
  }
  raw->Write("SND_STREAM$soak");
  if (raw->Read().rfind("SND_STROK", 0) != 0) {
    AWhy = "the stream request was not accepted";
    return nullptr;
  }
  raw->Write(LengthPrefix(ALength) + "partial");
  return raw;
}

struct PhoneRun {
  std::unique_ptr<ChildProcess> Process;
  bool Killed = false;
};

// What one phone reported, and what is wrong with it.
struct PhoneReport {
  int Sent = 0;
  int Ok = 0;
  int Failed = 0;
  std::vector<std::int32_t> Updates;
  std::vector<std::string> Faults;
};

PhoneReport ReadReport(const std::vector<std::string>& ALines, bool AKilled) {
  static const std::regex sent(R"(^sent (\d+)$)");
  static const std::regex answered(R"(^answered (\d+) (ok|failed))");
  static const std::regex update(R"(^update SNumber (-?\d+)$)");
  PhoneReport report;
  std::map<int, bool> open;
  for (const auto& line : ALines) {
    std::smatch m;
    if (std::regex_search(line, m, sent)) {
      ++report.Sent;
      open[std::stoi(m[1])] = true;
    } else if (std::regex_search(line, m, answered)) {
      open.erase(std::stoi(m[1]));
      (m[2] == "ok" ? report.Ok : report.Failed)++;
    } else if (std::regex_search(line, m, update)) {
      report.Updates.push_back(std::stoi(m[1]));
    }
  }
  // A killed phone may leave its last request open; nobody else may.
  if (open.size() > (AKilled ? 1u : 0u)) report.Faults.push_back(std::to_string(open.size()) + " requests unanswered");
  for (std::size_t i = 1; i < report.Updates.size(); ++i)
    if (report.Updates[i] < report.Updates[i - 1])
      report.Faults.push_back("slide index " + std::to_string(report.Updates[i]) + " after " +
                              std::to_string(report.Updates[i - 1]));
  return report;
}

// The end of a long output, where a failure shows.
std::string Last(const std::string& AText) {
  constexpr std::size_t shown = 6000;
  return AText.size() > shown ? "...\n" + AText.substr(AText.size() - shown) : AText;
}

class SoakTest : public support::NetnsTest {};

TEST_F(SoakTest, ReceiverHoldsUnderLoadAndFaultsAndReturnsToItsStartingUsage) {
  const Figures figures = ChosenFigures();
  const auto deadline = Clock::now() + figures.Limit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1000ms);
  };

  ChildProcess receiver(POINTHOP_RECEIVERD_PATH,
                        {"--name", ProfileName, "--presentation", "simulated:" + std::to_string(Slides)});
  const auto serving = receiver.WaitForLine(std::regex(R"(manager (\{[0-9A-F-]+\}).*profile on TCP port (\d+))"), 20s);
  ASSERT_TRUE(serving) << receiver.Output();
  const std::string id = (*serving)[1];
  const auto profilePort = static_cast<std::uint16_t>(std::stoi((*serving)[2]));
  const std::regex listening("^state: listening");
  ASSERT_TRUE(receiver.WaitForLine(listening, 20s)) << receiver.Output();
  const std::string phonePath = POINTHOP_SOAK_PHONE_PATH;
  const std::string phoneSeconds = std::to_string(figures.Limit.count());

  // The show starts once, before the crowd: from then on it only moves on.
  {
    ChildProcess starter(phonePath, {id, ProfileName, "1", "actStartP", phoneSeconds});
    ASSERT_EQ(starter.Wait(60s), 0) << starter.Output() << receiver.Output();
  }
  // The starter's departure restarts the receiver; measure it listening.
  ASSERT_TRUE(platform::wait_until([&] { return receiver.CountLines(listening) >= 2; }, 20s)) << receiver.Output();
  const ProcessUsage before = UsageOf(receiver.Pid());

  DatagramFlood flood(figures.DatagramsPerSecond);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < figures.Silent; ++i) silent.push_back(std::make_unique<RawConnection>(profilePort));
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < figures.Stalled; ++i) {
    std::string why;
    stalled.push_back(StartStream(profilePort, 1 << 20, why));
    ASSERT_TRUE(stalled.back()) << why << "\n" << receiver.Output();
  }

  // The phones, a few at a time; every few phones one is killed as soon as
  // it has sent a request.
  const int killEvery = figures.Killed > 0 ? std::max(1, figures.Phones / figures.Killed) : 0;
  std::vector<PhoneRun> running;
  int started = 0;
  int killed = 0;
  PhoneReport total;
  std::vector<std::string> faults;
  while ((started < figures.Phones || !running.empty()) && Clock::now() < deadline) {
    while (running.size() < figures.Together && started < figures.Phones) {
      PhoneRun run;
      run.Process = std::make_unique<ChildProcess>(
          phonePath,
          std::vector<std::string>{id, ProfileName, std::to_string(figures.Actions), "actNextS", phoneSeconds});
      if (killEvery > 0 && killed < figures.Killed && started % killEvery == killEvery - 1) {
        run.Killed = true;
        ++killed;
        const pid_t pid = run.Process->Pid();
        const std::string at = "sent " + std::to_string(1 + started % std::max(1, figures.Actions / 2));
        run.Process->OnLine([pid, at](const std::string& ALine) {
          if (ALine == at) ::kill(pid, SIGKILL);
        });
      }
      running.push_back(std::move(run));
      ++started;
    }
    platform::wait_until(
        [&] {
          for (auto& run : running)
            if (run.Process->Closed()) return true;
          return false;
        },
        1s);
    for (auto it = running.begin(); it != running.end();) {
      if (!it->Process->Closed()) {
        ++it;
        continue;
      }
      const pid_t pid = it->Process->Pid();
      const int status = it->Process->Wait(10s);
      const PhoneReport report = ReadReport(it->Process->Lines(), it->Killed);
      total.Sent += report.Sent;
      total.Ok += report.Ok;
      total.Failed += report.Failed;
      for (const auto& fault : report.Faults)
        faults.push_back("phone " + std::to_string(pid) + ": " + fault);
      if (!it->Killed && status != 0)
        faults.push_back("a phone ended with status " + std::to_string(status) + ":\n" + Last(it->Process->Output()));
      it = running.erase(it);
    }
  }
  EXPECT_EQ(started, figures.Phones) << "the crowd did not finish in time";
  EXPECT_TRUE(running.empty()) << running.size() << " phones still running at the deadline";
  running.clear();

  // The stalled connections' receiver threads still wait for their bytes.
  // The last phone's departure restarts the receiver, whose profile server
  // closes every connection while it restarts: try again then.
  for (int i = 0; i < figures.Oversized; ++i) {
    std::string why;
    std::unique_ptr<RawConnection> oversized;
    platform::wait_until(
        [&] {
          try {
            oversized = StartStream(profilePort, 0x7FFFFFF0u, why);
          } catch (const platform::SocketError& error) {
            why = error.what();
          }
          return oversized != nullptr;
        },
        20s);
    ASSERT_TRUE(oversized) << why << "\n" << Last(receiver.Output());
    EXPECT_EQ(oversized->Read(), "RES_ERRSCN$");
    EXPECT_TRUE(oversized->ClosedByPeer());
  }
  flood.Stop();
  silent.clear();
  stalled.clear();

  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& fault : faults) all += fault + "\n";
    return all;
  }();
  // No phone was told of an action the receiver did not run.
  const std::size_t ran = receiver.CountLines(std::regex("^command actNextS: SNumber="));
  EXPECT_LE(static_cast<std::size_t>(total.Ok), ran);
  // Still serving: a new phone joins and runs actions.
  const std::size_t restarts = receiver.CountLines(listening);
  {
    ChildProcess last(phonePath, {id, ProfileName, "3", "actNextS", "60"});
    EXPECT_EQ(last.Wait(left()), 0) << last.Output() << Last(receiver.Output());
  }
  // The phone's departure restarts the receiver once more: it ends listening.
  const bool listeningAgain = platform::wait_until(
      [&] {
        const auto lines = receiver.Lines();
        const auto state = std::find_if(lines.rbegin(), lines.rend(),
                                        [](const std::string& ALine) { return ALine.starts_with("state: "); });
        return receiver.CountLines(listening) > restarts && state != lines.rend() &&
               std::regex_search(*state, listening);
      },
      20s);
  EXPECT_TRUE(listeningAgain) << Last(receiver.Output());

  ProcessUsage after;
  const bool settled = platform::wait_until(
      [&] {
        after = UsageOf(receiver.Pid());
        return std::abs(after.Threads - before.Threads) <= 2 && std::abs(after.Descriptors - before.Descriptors) <= 4 &&
               after.RssKiB <= before.RssKiB + 64 * 1024;
      },
      30s);
  std::cout << "soak: " << figures.Phones << " phones (" << killed << " killed mid-request), " << total.Sent
            << " requests sent, " << total.Ok << " answered ok, " << total.Failed << " failed and run again; " << ran
            << " actions run by the receiver; " << flood.Sent() << " garbage datagrams; " << figures.Silent
            << " silent and " << figures.Stalled << " stalled connections, " << figures.Oversized
            << " oversized streams; the receiver started listening " << receiver.CountLines(listening) << " times\n"
            << "soak: receiver threads " << before.Threads << " -> " << after.Threads << ", descriptors "
            << before.Descriptors << " -> " << after.Descriptors << ", RSS " << before.RssKiB << " KiB -> "
            << after.RssKiB << " KiB" << std::endl;
  EXPECT_TRUE(settled) << "the receiver did not return to its starting usage";
  // A clean stop, so that a sanitizer build also checks for leaks at exit.
  receiver.Kill(SIGTERM);
  EXPECT_EQ(receiver.Wait(30s), 0) << Last(receiver.Output());
}

}  // namespace
}  // namespace soak
