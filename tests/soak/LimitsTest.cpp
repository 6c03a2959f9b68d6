// The limits of the headless receiver, end to end: how many profile
// connections it serves, how large a stream it takes, and that a profile
// connection speaks only for the manager its greeting proved.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RawConnection.h"
#include "platform/Dispatcher.h"
#include "platform/Tcp.h"
#include "receiver/Phone.h"
#include "support/Netns.h"
#include "tether/Protocol.h"
#include "tether/Startup.h"
#include "tether/TCPProtocol.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

// Each test starts its own receiver through Start. TearDown removes any password file written by
// PasswordFile.
class LimitsTest : public support::NetnsTest {
 protected:
  void TearDown() override {
    if (!FPasswordFile.empty()) std::filesystem::remove(FPasswordFile);
  }

  // Starts the receiver and learns its identifier and profile port.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& AArgs) {
    auto receiver = std::make_unique<ChildProcess>(POINTHOP_RECEIVERD_PATH, AArgs);
    // Waits up to 20 seconds for the line naming the receiver's manager identifier in braces and
    // its profile TCP port. The first capture becomes FIdentifier and the second FProfilePort.
    const auto serving =
        receiver->WaitForLine(std::regex(R"(manager (\{[0-9A-F-]+\}).*profile on TCP port (\d+))"), 20s);
    // Puts the receiver's output into the failure and returns null, so the caller's ASSERT_TRUE
    // stops the test.
    if (!serving) {
      ADD_FAILURE() << "the receiver never said it was serving:\n" << receiver->Output();
      return nullptr;
    }
    FIdentifier = (*serving)[1];
    FProfilePort = static_cast<std::uint16_t>(std::stoi((*serving)[2]));
    return receiver;
  }

  std::string PasswordFile(const std::string& AContent) {
    // The process id in the name keeps concurrent test processes on one machine from sharing a
    // file. The path is kept for TearDown.
    FPasswordFile = std::filesystem::temp_directory_path() / ("pointhop-limits-" + std::to_string(::getpid()));
    std::ofstream(FPasswordFile, std::ios::binary) << AContent;
    return FPasswordFile.string();
  }

  std::string FIdentifier;
  std::uint16_t FProfilePort = 0;
  std::filesystem::path FPasswordFile;
};

struct ConnectionLimitCase {
  std::vector<std::string> Args;
  std::size_t Limit;
};

class ConnectionLimitTest : public LimitsTest, public ::testing::WithParamInterface<ConnectionLimitCase> {};

TEST_P(ConnectionLimitTest, ServesUpToTheLimitAndClosesAFurtherConnectionAtOnce) {
  const auto receiver = Start(GetParam().Args);
  ASSERT_TRUE(receiver);
  std::vector<std::unique_ptr<RawConnection>> held;
  // Each connection must be greeted with "Ok" before the next one opens, so all Limit places are
  // really taken.
  for (std::size_t i = 0; i < GetParam().Limit; ++i) {
    held.push_back(std::make_unique<RawConnection>(FProfilePort));
    ASSERT_EQ(held.back()->Read(), "Ok") << "connection " << i + 1 << " was not greeted";
  }
  // The connection one beyond the limit reads nothing and finds itself closed by the receiver.
  RawConnection beyond(FProfilePort);
  EXPECT_EQ(beyond.Read(), "");
  EXPECT_TRUE(beyond.ClosedByPeer());

  // A place that comes free is taken again, once the receiver has seen the
  // connection end.
  held.pop_back();
  // Opens a fresh connection on each try, for up to 20 seconds, because the receiver may not yet
  // have seen the dropped connection end.
  const bool greeted = platform::wait_until([&] { return RawConnection(FProfilePort).Read() == "Ok"; }, 20s);
  EXPECT_TRUE(greeted) << receiver->Output();
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionLimitTest,
                         ::testing::Values(ConnectionLimitCase{{}, 64},
                                           ConnectionLimitCase{{"--max-connections", "3"}, 3}));

struct StreamCase {
  const char* Name;
  std::vector<std::string> Args;
  // Announced is the length written in the prefix, and Sent is how many bytes actually follow it.
  std::uint32_t Announced;
  std::size_t Sent;
  const char* Answer;
  bool Closed;
};

class StreamLimitTest : public LimitsTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamLimitTest, TakesAStreamWithinTheLimitAndRefusesALargerOneWithoutTakingItsSize) {
  const StreamCase& c = GetParam();
  const auto receiver = Start(c.Args);
  ASSERT_TRUE(receiver);
  // Resident size is measured before the connection, so growth caused by the announced length can
  // be compared below.
  const long rssBefore = UsageOf(receiver->Pid()).RssKiB;
  RawConnection raw(FProfilePort);
  ASSERT_EQ(raw.Read(), "Ok");
  // The stream must be requested and acknowledged before its length prefix is sent.
  raw.Write("SND_STREAM$limits");
  ASSERT_EQ(raw.Read(), "SND_STROK$limits");
  raw.Write(LengthPrefix(c.Announced) + std::string(c.Sent, 'x'));
  EXPECT_EQ(raw.Read(), c.Answer);
  if (c.Closed) {
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  // A refused length is never allocated.
  EXPECT_LT(UsageOf(receiver->Pid()).RssKiB - rssBefore, 16 * 1024);
}

// With a limit of 1000, exactly 1000 bytes are taken with RES_STRCNT$ and the connection stays
// open, while 1001 are refused with RES_ERRSCN$ and the connection closed. 0x7FFFFFF0 announced
// under the default limit, with only 16 bytes sent, is refused too. In every case resident size
// must grow by under 16 MiB.
INSTANTIATE_TEST_SUITE_P(
    Limits, StreamLimitTest,
    ::testing::Values(StreamCase{"AtTheLimit", {"--max-stream-size", "1000"}, 1000, 1000, "RES_STRCNT$", false},
                      StreamCase{"OneByteOver", {"--max-stream-size", "1000"}, 1001, 1001, "RES_ERRSCN$", true},
                      StreamCase{"AlmostTwoGiBAnnounced", {}, 0x7FFFFFF0u, 16, "RES_ERRSCN$", true}),
    [](const ::testing::TestParamInfo<StreamCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(LimitsTest, LimitOptionsNeedAPositiveWholeNumber) {
  // A zero, a word, a negative number or a missing value must each make the receiver exit with
  // status 2 within 20 seconds.
  const std::vector<std::vector<std::string>> cases = {
      {"--max-connections", "0"}, {"--max-connections", "many"}, {"--max-stream-size", "-5"}, {"--max-stream-size"}};
  for (const auto& args : cases) {
    ChildProcess receiver(POINTHOP_RECEIVERD_PATH, args);
    EXPECT_EQ(receiver.Wait(20s), 2) << args.front() << "\n" << receiver.Output();
  }
}

struct ProvenCase {
  const char* Name;
  bool ClaimsAnother;
  const char* Answer;
};

class ProvenManagerTest : public LimitsTest, public ::testing::WithParamInterface<ProvenCase> {};

// Two phones are paired with a receiver that has a password. Phone B's
// connection proves B in its greeting; it may connect a profile for B only,
// not for A, although A is paired too.
TEST_P(ProvenManagerTest, AProfileConnectionSpeaksOnlyForTheManagerItsGreetingProved) {
  const tether::TTetheringRegistrations registrations;
  const auto receiver = Start({"--password-file", PasswordFile("limits secret")});
  ASSERT_TRUE(receiver);
  support::Phone a("limits secret");
  support::Phone b("limits secret");
  // Both phones find the receiver by its identifier and pair with it, so A is as much paired as B.
  for (support::Phone* phone : {&a, &b}) {
    const auto found = phone->Discover(FIdentifier);
    ASSERT_TRUE(found) << receiver->Output();
    ASSERT_TRUE(phone->Pair(*found)) << receiver->Output();
  }

  // The client uses B's manager adapter, so its greeting proves B.
  tether::TTetheringTCPProtocol client(b.Manager->Adapters().front(), true);
  client.StartCommunication();
  tether::TTetheringConnection target;
  target.ConnectionString = "127.0.0.1$" + std::to_string(FProfilePort);
  ASSERT_TRUE(client.Connect(target)) << "phone B's greeting was refused";
  const std::string claimed = GetParam().ClaimsAnother ? a.Manager->Identifier() : b.Manager->Identifier();
  // Claims either A's or B's manager identifier, with a fixed profile identifier. Only B's own
  // claim is answered RES_OKCON$.
  client.SendCommand("CON_PROFIL", std::vector<std::string>{claimed, "{00000000-0000-4000-8000-000000000001}"});
  EXPECT_EQ(client.ReadStringData(), GetParam().Answer);
  client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Limits, ProvenManagerTest,
                         ::testing::Values(ProvenCase{"ForItself", false, "RES_OKCON$"},
                                           ProvenCase{"ForAnotherPairedPhone", true, "RES_ERCON$"}),
                         [](const ::testing::TestParamInfo<ProvenCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

}  // namespace
}  // namespace soak
