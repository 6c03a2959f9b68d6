/*
 * Exercises the network adapter's UDP manager protocol with real managers from the harness and raw
 * UDP sockets that play peers byte for byte. Managers bind the first free port from 2020, so the
 * order in which managers and raw peers are built fixes every port the tests expect. The tests
 * cover the adapter's constants, announcements and shutdowns, broadcast, host and network
 * discovery, and dropping malformed datagrams. CountOf and FindManager read snapshots of the lists
 * that the harness records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "NetworkHarness.h"
#include "tether/Comm.h"
#include "tether/Exceptions.h"

namespace tether {
namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

class NetworkAdapterTest : public NetworkTest {};

// Counts only exact payload matches, taken from a snapshot, so the result can grow on a later call
// while datagrams keep arriving.
std::size_t CountOf(const TRecorded<TDatagram>& AReceived, const std::string& AText) {
  const auto items = AReceived.Items();
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const TDatagram& d) { return d.Data == AText; }));
}

// The pointer points into AList and is valid only while that list lives; nullptr is how tests
// prove that a manager was left out.
const TTetheringManagerInfo* FindManager(const TTetheringManagerInfoList& AList, const std::string& AId) {
  for (const auto& info : AList)
    if (info.ManagerIdentifier == AId) return &info;
  return nullptr;
}

TEST(NetworkAdapterConstants, DescribeTheNetwork) {
  TTetheringNetworkAdapter adapter;
  EXPECT_EQ(adapter.GetAdapterType(), "Network");
  // The value is unsigned, so the test compares it with 1900u.
  EXPECT_EQ(adapter.GetDefaultTimeout(), 1900u);
  EXPECT_EQ(adapter.MaxConnections(), 66);
  // Slot 0 gives port 2035 and slot 65 gives 2100, which is 66 ports and matches MaxConnections.
  EXPECT_EQ(adapter.GetTargetConnection(0, 7), "2035");
  EXPECT_EQ(adapter.GetTargetConnection(65, 0), "2100");
  // Before any manager has run, the adapter has only this placeholder connection string and port
  // 0.
  EXPECT_EQ(adapter.AdapterConnectionString(), "EMPTYTOKEN");
  EXPECT_EQ(adapter.ManagerPort(), 0);
  EXPECT_NE(adapter.GetClientPeer("TCP"), nullptr);
  EXPECT_NE(adapter.GetServerPeer("TCP"), nullptr);
}

// A is built first, so it takes 2020 and B takes the next port.
TEST_F(NetworkAdapterTest, ManagersTakeConsecutivePortsAndHearEachOther) {
  TLogLines log;
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "");
  EXPECT_EQ(a.Port(), 2020);
  EXPECT_EQ(b.Port(), 2021);

  // A is already listening when B starts, so B's announcement reaches it.
  ASSERT_TRUE(a.NewManagers.WaitForSize(1));
  const TTetheringManagerInfo heard = a.NewManagers.Items()[0];
  EXPECT_EQ(heard.ManagerIdentifier, b.Id());
  EXPECT_EQ(heard.ManagerName, "ManagerB");
  EXPECT_EQ(heard.ManagerText, "Text of ManagerB");
  // A connection string is host, a dollar sign, then the port.
  EXPECT_EQ(heard.ConnectionString, "127.0.0.1$2021");
  EXPECT_EQ(heard.Adapter, &a.Adapter());

  // A restarts: B hears it go and come back, on the port it had.
  a.Manager().SetEnabled(false);
  // B logs A's shutdown datagram as a change out of its Waiting state.
  EXPECT_TRUE(log.WaitForLine("Text of ManagerB: Waiting -> TetheringShutdown|" + a.Id()));
  a.Manager().SetEnabled(true);
  // Disabling released 2020, so A binds it again on restart.
  EXPECT_EQ(a.Port(), 2020);
  ASSERT_TRUE(b.NewManagers.WaitForSize(1));
  EXPECT_EQ(b.NewManagers.Items()[0].ManagerIdentifier, a.Id());
  EXPECT_EQ(b.NewManagers.Items()[0].ConnectionString, "127.0.0.1$2020");

  b.Manager().SetEnabled(false);
  EXPECT_TRUE(log.WaitForLine("Text of ManagerA: Waiting -> TetheringShutdown|" + b.Id()));
  // Its own broadcasts are not news to a manager.
  EXPECT_EQ(a.NewManagers.Size(), 1u);
}

// The raw peer holds 2020, so the manager moves to 2021 and the peer receives the manager's
// broadcasts there.
TEST_F(NetworkAdapterTest, AnnouncementAndShutdownNameTheManagerPort) {
  TRawPeer peer(2020);
  TTestManager a("ManagerA", "");
  ASSERT_EQ(a.Port(), 2021);
  // The announcement carries identifier, name, text and the bare listening port.
  EXPECT_EQ(peer.Nth(1), "TetheringNewManager|" + a.Id() + "|ManagerA|Text of ManagerA|2021");
  a.Manager().SetEnabled(false);
  EXPECT_EQ(peer.Nth(2), "TetheringShutdown|" + a.Id());
  // After shutdown the port reads 0 again.
  EXPECT_EQ(a.Adapter().ManagerPort(), 0);
}

// Holds all 21 ports from 2020 to 2040, so no bind can succeed.
TEST_F(NetworkAdapterTest, NoFreePortLeavesTheManagerDeafButStartListeningReturns) {
  TLogLines log;
  std::vector<std::unique_ptr<TRawPeer>> taken;
  for (std::uint16_t port = 2020; port <= 2040; ++port) taken.push_back(std::make_unique<TRawPeer>(port));

  TTestManager a("ManagerA", "");
  // The port reported is the last one tried, even though the bind on it failed.
  EXPECT_EQ(a.Adapter().ManagerPort(), 2040);
  // The failure is stored for the caller to read, not thrown out of the start.
  const std::exception_ptr error = a.Adapter().ListeningError();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const ETetheringException& e) {
    EXPECT_STREQ(e.what(), "Error Opening UDP Server");
  }
  EXPECT_TRUE(log.WaitForLine("Error Opening UDP Server"));
  // It still says hello, naming the last port it tried.
  EXPECT_EQ(taken.back()->Nth(1), "TetheringNewManager|" + a.Id() + "|ManagerA|Text of ManagerA|2040");
}

// The raw peer sits between the two managers and pushes B to 2022.
TEST_F(NetworkAdapterTest, BroadcastDiscoveryAsksTwiceAndReportsAfterTheFullTimeOut) {
  TTestManager a("ManagerA", "");
  TRawPeer peer(2021);
  TTestManager b("ManagerB", "");
  ASSERT_EQ(a.Port(), 2020);
  ASSERT_EQ(b.Port(), 2022);
  // The asker names its own listening port, 2020.
  const std::string discovery = "TetheringDiscoverManagers|2020";
  const std::string rawId = "{00000000-0000-4000-8000-00000000000A}";

  const auto start = Clock::now();
  a.Manager().DiscoverManagers(300, "");
  // The answer is sent only after the first ask, so it is not lost before discovery begins.
  ASSERT_TRUE(WaitFor([&] { return CountOf(peer.Received, discovery) >= 1; }));
  peer.Send(2020, "TetheringServerDiscovered|" + rawId + "|RawName|RawText|127.0.0.1$2020");
  ASSERT_TRUE(WaitFor([&] { return CountOf(peer.Received, discovery) >= 2; }));

  ASSERT_TRUE(a.ManagerDiscoveries.WaitForSize(1));
  // Answers arrived earlier, yet the report waits for the whole 300 ms.
  EXPECT_GE(Clock::now() - start, 300ms);
  const TTetheringManagerInfoList found = a.ManagerDiscoveries.Items()[0];
  // Two entries: the raw peer and B; A's answer to itself is left out.
  EXPECT_EQ(found.size(), 2u);
  const TTetheringManagerInfo* raw = FindManager(found, rawId);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->ManagerName, "RawName");
  EXPECT_EQ(raw->ManagerText, "RawText");
  EXPECT_EQ(raw->ConnectionString, "127.0.0.1$2021");
  EXPECT_EQ(raw->Adapter, &a.Adapter());
  const TTetheringManagerInfo* real = FindManager(found, b.Id());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->ConnectionString, "127.0.0.1$2022");
  EXPECT_EQ(FindManager(found, a.Id()), nullptr);
  // Its answer to its own discovery told the manager its address.
  EXPECT_EQ(a.Adapter().AdapterConnectionString(), "127.0.0.1$2020");
}

TEST_F(NetworkAdapterTest, DiscoveryOfAHostAsksItOnce) {
  TTestManager a("ManagerA", "");
  TRawPeer peer(2021);
  // With a single host, the ask goes straight to that host and is not broadcast.
  a.Manager().DiscoverManagers(300, "127.0.0.1");
  ASSERT_TRUE(a.ManagerDiscoveries.WaitForSize(1));
  EXPECT_EQ(CountOf(peer.Received, "TetheringDiscoverManagers|2020"), 1u);
}

TEST_F(NetworkAdapterTest, DiscoveryOfANetworkSweepsItsHostsAndListsEachManagerOnce) {
  TTestManager a("ManagerA", "");
  TTestManager b("ManagerB", "");
  TRawPeer peer(2022);
  // Every 127.0.0.h reaches this machine, so the sweep asks the peer many times.
  a.Manager().DiscoverManagers(1000, "127.0.0.0");
  EXPECT_TRUE(WaitFor([&] { return CountOf(peer.Received, "TetheringDiscoverManagers|2020") > 1; }));
  ASSERT_TRUE(a.ManagerDiscoveries.WaitForSize(1));
  const TTetheringManagerInfoList found = a.ManagerDiscoveries.Items()[0];
  // B answers from many swept addresses, yet it appears once; the raw peer never answers, and A
  // leaves itself out.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ManagerIdentifier, b.Id());
}

TEST_F(NetworkAdapterTest, BadDatagramsAreDroppedWithoutDisturbingTheNext) {
  TTestManager a("ManagerA", "");
  TRawPeer peer;
  // The raw peer binds a port the system picks, so the port text is built at run time.
  const std::string port = std::to_string(peer.Port());
  const std::string self = peer.Connection();
  // Each entry breaks one rule: non-text bytes, an oversized datagram, a bad or out-of-range port,
  // an extra or missing field, a command in the wrong case, an empty identifier, an unknown
  // command or a malformed internal request.
  const std::vector<std::string> garbage = {
      std::string("\xff\xfe", 2),
      std::string("\xc0\xaf", 2),
      std::string(9000, 'x'),
      "TetheringDiscoverManagers|notaport",
      "TetheringDiscoverManagers|99999",
      "TetheringDiscoverManagers|" + port + "|extra",
      "tetheringdiscovermanagers|" + port,
      "TetheringRequestPair|only|three",
      "TetheringRequestPair|{X}|N|T|" + self + "|extra",
      "tetheringrequestpair|{X}|N|T|" + self,
      "TetheringShutdown|",
      "SomethingElse",
      "|",
      "TetheringStartRequestPair|127.0.0.1$notaport|{X}|N|T|127.0.0.1$1",
      "TetheringStartDiscoverProfiles|" + self + "|soon",
      "TetheringStartNotification|" + self + "|{P}|NOT_X|",
      "TetheringStartNotification|" + self,
  };
  // All entries go from one socket over loopback, so they arrive at the manager in the order sent.
  for (const std::string& datagram : garbage) peer.Send(2020, datagram);
  peer.Send(2020, std::string());
  // From loopback an internal request is acted on.
  peer.Send(2020, "TetheringStartNotification|" + self + "|{P}|NOT_X|data");
  peer.Send(2020, "TetheringDiscoverManagers|" + port);

  // The first reply the peer gets answers the valid request, so no garbage datagram drew a reply
  // or stopped the ones after it.
  EXPECT_EQ(peer.Nth(1), "TetheringNotification|{P}|NOT_X|data");
  EXPECT_EQ(peer.Nth(2), "TetheringServerDiscovered|" + a.Id() + "|ManagerA|Text of ManagerA|" + self);
}

}  // namespace
}  // namespace tether
