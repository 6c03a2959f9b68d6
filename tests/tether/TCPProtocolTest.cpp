// The profile protocol end to end on loopback: a server protocol and client
// protocols, each on a manager of its own, plus raw channels where the exact
// bytes on the wire matter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "support/Netns.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/NetworkComm.h"
#include "tether/Stream.h"
#include "tether/TCPProtocol.h"

namespace tether {
namespace {

using namespace std::chrono_literals;

// Upper bound for every WaitFor: it limits a wait on a loaded machine, it does not time anything.
constexpr auto Generous = 10s;
// Base the fake adapters add their port slots to, and where the tests that probe for free ports
// start looking.
constexpr std::uint16_t FirstPort = 2035;

// True once ACondition holds within Generous, as platform::wait_until reports it.
bool WaitFor(const std::function<bool()>& ACondition) { return platform::wait_until(ACondition, Generous); }

// Copies every byte regardless of the position, so a stream already read to its end still shows
// its content.
std::string TextOf(const TStream& AStream) { return {AStream.Bytes().begin(), AStream.Bytes().end()}; }

std::unique_ptr<TStream> StreamOf(const std::string& AText) {
  return std::make_unique<TStream>(std::vector<std::uint8_t>(AText.begin(), AText.end()));
}

std::string TargetOf(std::uint16_t APort) { return "127.0.0.1$" + std::to_string(APort); }

// How many connections the protocol's listening channel saw begin and end.
struct TConnectionCounts {
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::mutex Lock;
  // Weak, so the record never keeps a channel alive; AllChannelsReleased depends on these expiring
  // once the connection threads drop theirs.
  std::vector<std::weak_ptr<TTetheringCustomComm>> Channels;

  // True once no channel of an accepted connection is left: their threads
  // are done with them.
  bool AllChannelsReleased() {
    std::lock_guard lock(Lock);
    for (const auto& channel : Channels)
      if (!channel.expired()) return false;
    return true;
  }
};

// Records each accepted channel before the base handler runs. It counts a disconnect only after
// the base handler has finished, so a test that waits on Disconnects sees a completed teardown.
class TCountingServerComm : public TTetheringNetworkServerComm {
 public:
  explicit TCountingServerComm(TConnectionCounts& ACounts) : FCounts(ACounts) {}

 protected:
  void DoOnConnect(const TServerCommConnection& AConnection) override {
    {
      std::lock_guard lock(FCounts.Lock);
      FCounts.Channels.push_back(AConnection);
    }
    ++FCounts.Connects;
    TTetheringNetworkServerComm::DoOnConnect(AConnection);
  }
  void DoOnDisconnect(const TServerCommConnection& AConnection) override {
    TTetheringNetworkServerComm::DoOnDisconnect(AConnection);
    ++FCounts.Disconnects;
  }

 private:
  TConnectionCounts& FCounts;
};

// The network adapter's part that the protocol uses: real channels and the
// ports from a base upwards.
class TFakeAdapter : public TTetheringAdapter {
 public:
  // AMaxConnections is how many port slots the protocol may try; AMaxStreamSize becomes the stream
  // limit of every server channel it hands out.
  TFakeAdapter(std::uint16_t ABasePort, int AMaxConnections, TConnectionCounts& ACounts, std::size_t AMaxStreamSize)
      : FBasePort(ABasePort), FMaxConnections(AMaxConnections), FCounts(ACounts), FMaxStreamSize(AMaxStreamSize) {}

  std::uint32_t GetDefaultTimeout() const override { return 1000; }
  std::string GetAdapterType() const override { return "Network"; }
  std::unique_ptr<TTetheringCustomComm> GetClientPeer(const std::string&) override {
    return std::make_unique<TTetheringNetworkComm>();
  }
  std::unique_ptr<TTetheringCustomServerComm> GetServerPeer(const std::string&) override {
    auto server = std::make_unique<TCountingServerComm>(FCounts);
    server->MaxStreamSize = FMaxStreamSize;
    return server;
  }
  int MaxConnections() const override { return FMaxConnections; }
  // Slot Port maps to FBasePort + Port: with base 2035, slot 0 is "2035" and slot 2 is "2037". The
  // second argument is ignored.
  std::string GetTargetConnection(int Port, int) const override { return std::to_string(FBasePort + Port); }

 protected:
  // Discovery, the communication thread and listening do nothing here: these tests drive the
  // protocol directly, never through managers finding each other.
  void DoDiscoverManagers(std::uint32_t, const std::string&) override {}
  std::shared_ptr<TTetheringManagerCommunicationThread> CreateCommunicationThread(
      platform::ManualResetEvent&) override {
    return nullptr;
  }
  void DoStartListening() override {}

 private:
  const std::uint16_t FBasePort;
  const int FMaxConnections;
  TConnectionCounts& FCounts;
  const std::size_t FMaxStreamSize;
};

// A manager with one adapter; it never listens for other managers.
struct TPeer {
  explicit TPeer(std::uint16_t ABasePort = FirstPort, int AMaxConnections = 66,
                 std::size_t AMaxStreamSize = DefaultMaxStreamSize) {
    Manager.SetEnabled(false);
    auto adapter = std::make_unique<TFakeAdapter>(ABasePort, AMaxConnections, Counts, AMaxStreamSize);
    Adapter = adapter.get();
    Manager.AddAdapter(std::move(adapter));
  }

  // Declared before Manager, so Counts is built first and destroyed last, outliving the adapter
  // and its server channels that hold a reference to it.
  TConnectionCounts Counts;
  TTetheringManager Manager;
  // Non-owning: the unique_ptr was moved into the manager by AddAdapter.
  TFakeAdapter* Adapter = nullptr;
};

// What the server's profile was asked and given, as the connection threads
// saw it.
struct TServed {
  std::mutex Lock;
  std::vector<TTetheringCommand> Requests;
  std::vector<std::string> Streams;  // key, "|", description, "|", content, "@", position
  // What ANSWER_IT_ replies with. Tests set it under Lock before sending the request.
  std::vector<TTetheringCommand> Answer;

  void Request(const TTetheringCommand& ACommand) {
    std::lock_guard lock(Lock);
    Requests.push_back(ACommand);
  }
  // Returns a copy, so the test can inspect it while connection threads keep appending.
  std::vector<TTetheringCommand> RequestsSoFar() {
    std::lock_guard lock(Lock);
    return Requests;
  }
  std::vector<std::string> StreamsSoFar() {
    std::lock_guard lock(Lock);
    return Streams;
  }
};

// Each test gets a fresh ServerPeer and ClientPeer. StartServer must run before any client
// connects, since it fills ServerTarget.
class TCPProtocolTest : public support::NetnsTest {
 protected:
  // The profile's side of the server: a few words with their own answers,
  // an echo for every other.
  void HandleCommand(const TTetheringCommand& ACommand, std::vector<TTetheringCommand>& Response) {
    Served.Request(ACommand);
    // Empty text when the request carries no parameters.
    const std::string first = ACommand.Parameters.empty() ? std::string() : ACommand.Parameters.front();
    if (ACommand.Command == "FILE_UNDER") {
      Response.emplace_back(TTetheringCommandType::SendResponse, "RES_FILED");
      // CreateConnection files this connection under the first parameter.
      // ASecondConnectionUnderTheSameKeyEndsTheFirst shows that a later filing under the same key
      // ends the earlier connection.
      Response.emplace_back(TTetheringCommandType::CreateConnection, first);
    } else if (ACommand.Command == "SND_STREAM") {
      // ReadStream makes the protocol take the stream the client sends next. The request's
      // parameters ride back in the answer, so "SND_STREAM$notes" is answered "SND_STROK$notes".
      TTetheringCommand entry(TTetheringCommandType::ReadStream, "SND_STROK");
      entry.Parameters = ACommand.Parameters;
      Response.push_back(entry);
    } else if (ACommand.Command == "GET_RESVAL") {
      TTetheringCommand entry(TTetheringCommandType::SendStream, "RES_GETVST");
      entry.Parameters = {first};
      // Not owned by the command: ServedStream is a fixture member and outlives every request.
      entry.Data = ServedStream.get();
      Response.push_back(entry);
    } else if (ACommand.Command == "STOP_HERE_") {
      // Runs on the main thread while this connection's thread waits for it, stopping the very
      // server the request came through.
      platform::synchronize([this] {
        Server->StopCommunication();
        StoppedInHandOff = true;
      });
      // Queued after the stop; the client sees its connection end instead of this answer.
      Response.emplace_back(TTetheringCommandType::SendResponse, "RES_LATE");
    } else if (ACommand.Command == "FAIL_HARD_") {
      // A failing profile ends the connection without any answer, as
      // ARequestThatCannotBeServedEndsItsConnectionWithoutAnswer checks.
      throw ETetheringException("the profile failed");
    } else if (ACommand.Command == "ANSWER_IT_") {
      std::lock_guard lock(Served.Lock);
      Response = Served.Answer;
    } else {
      Response.emplace_back(TTetheringCommandType::SendResponse, "RES_ECHO");
    }
  }

  void StartServer() {
    // false makes this the server side; NewClient passes true for clients.
    Server = std::make_unique<TTetheringTCPProtocol>(ServerPeer.Adapter, false);
    Server->OnCommand = [this](platform::TObject*, const TTetheringCommand& ACommand,
                               std::vector<TTetheringCommand>& Response) { HandleCommand(ACommand, Response); };
    Server->OnStreamReceived = [this](platform::TObject*, const std::string& AProfileId,
                                      std::unique_ptr<TStream> AStream, const std::string& ADescription) {
      std::lock_guard lock(Served.Lock);
      // Recorded as key|description|content@position, for example "{PROFILE-9}|notes|abc@0". The
      // position shows where the handed-over stream stands.
      Served.Streams.push_back(AProfileId + "|" + ADescription + "|" + TextOf(*AStream) + "@" +
                               std::to_string(AStream->Position()));
    };
    Server->StartCommunication();
    ServerTarget = Server->GetConnectionString("127.0.0.1$2020");
  }

  std::unique_ptr<TTetheringTCPProtocol> NewClient() {
    auto client = std::make_unique<TTetheringTCPProtocol>(ClientPeer.Adapter, true);
    client->StartCommunication();
    return client;
  }

  // Only ConnectionString and ProtocolType are set; the target must be host$port.
  bool Connect(TTetheringProtocol& AClient, const std::string& ATarget) {
    TTetheringConnection connection;
    connection.ConnectionString = ATarget;
    connection.ProtocolType = "TCP";
    return AClient.Connect(connection);
  }

  std::unique_ptr<TTetheringTCPProtocol> ConnectedClient() {
    auto client = NewClient();
    EXPECT_TRUE(Connect(*client, ServerTarget));
    return client;
  }

  // Both managers hold the same pairing key for each other, as after a
  // pairing with the server's password.
  void Pair(const std::string& AServerPassword) {
    // The identifier must be 38 characters, and the two identifiers must differ, or each key below
    // would be filed under the wrong manager.
    ASSERT_EQ(ServerPeer.Manager.Identifier().size(), 38u);
    ASSERT_NE(ServerPeer.Manager.Identifier(), ClientPeer.Manager.Identifier());
    // Each side adds the other while the server's password is set. The client clears its own
    // password afterwards, and AKnownManagerProvesItsKeyAndIsServed shows the stored key still
    // works.
    ServerPeer.Manager.SetPassword(AServerPassword);
    ServerPeer.Manager.AddKnownManager(ClientPeer.Manager.Identifier(), "KeySeed001");
    ClientPeer.Manager.SetPassword(AServerPassword);
    ClientPeer.Manager.AddKnownManager(ServerPeer.Manager.Identifier(), "KeySeed001");
    ClientPeer.Manager.SetPassword("");
  }

  // Reads until Size bytes have come or nothing more arrives.
  static std::string ReadAtLeast(TTetheringProtocol& AClient, std::size_t ASize) {
    std::string text;
    // Stops at the first empty read, so a short or closed answer returns what arrived instead of
    // waiting on.
    while (text.size() < ASize) {
      const std::string more = AClient.ReadData();
      if (more.empty()) break;
      text += more;
    }
    return text;
  }

  TPeer ServerPeer;
  TPeer ClientPeer;
  TServed Served;
  std::unique_ptr<TStream> ServedStream = StreamOf("resource bytes");
  std::unique_ptr<TTetheringTCPProtocol> Server;
  std::string ServerTarget;
  // Atomic: it is set inside the main-thread hand-off and read by the test's wait.
  std::atomic<bool> StoppedInHandOff{false};
};

TEST_F(TCPProtocolTest, AServerWithoutPasswordGreetsWithOk) {
  StartServer();
  TTetheringNetworkComm raw;
  ASSERT_TRUE(raw.Connect(ServerTarget));
  // Without a password the greeting is just "Ok", and no handshake follows.
  EXPECT_EQ(raw.ReadData(), "Ok");

  auto client = NewClient();
  EXPECT_TRUE(Connect(*client, ServerTarget));
  EXPECT_TRUE(client->IsConnected());
  client->SendCommand("GET_ACTION");
  EXPECT_EQ(client->ReadData(), "RES_ECHO$");
}

TEST_F(TCPProtocolTest, AManagerThatIsNotKnownGetsErrorAndIsClosed) {
  ServerPeer.Manager.SetPassword("secret");
  StartServer();
  TTetheringNetworkComm raw;
  ASSERT_TRUE(raw.Connect(ServerTarget));
  const std::string token = raw.ReadData();
  // With a password the greeting is a 10-byte token. The client replies with its identifier,
  // receives the server's, and then proves itself with Sha1Hex of a key text followed by the
  // token.
  EXPECT_EQ(token.size(), 10u);
  raw.WriteData(ClientPeer.Manager.Identifier());
  EXPECT_EQ(raw.ReadData(), ServerPeer.Manager.Identifier());
  raw.WriteData(TTetheringManager::Sha1Hex("guess" + token));
  // "guess" is no key the server holds for this manager, so the proof fails and the server answers
  // "Error" before closing.
  EXPECT_EQ(raw.ReadData(), "Error");
  EXPECT_TRUE(WaitFor([&] { return ServerPeer.Counts.Disconnects == 1; }));
  // The closed connection reads as empty text.
  EXPECT_EQ(raw.ReadData(), "");

  auto client = NewClient();
  EXPECT_FALSE(Connect(*client, ServerTarget));
  EXPECT_FALSE(client->IsConnected());
  // A refused handshake never reaches the profile.
  EXPECT_TRUE(Served.RequestsSoFar().empty());
}

TEST_F(TCPProtocolTest, AKnownManagerProvesItsKeyAndIsServed) {
  Pair("secret");
  StartServer();
  auto client = ConnectedClient();
  ASSERT_TRUE(client->IsConnected());
  client->SendCommand("GET_ACTION");
  EXPECT_EQ(client->ReadData(), "RES_ECHO$");
}

TEST_F(TCPProtocolTest, AKeyFromAnotherPasswordIsRefused) {
  Pair("secret");
  // Re-adding the client under the changed password gives the server a different key from the same
  // seed, so the client's proof no longer matches.
  ServerPeer.Manager.SetPassword("changed");
  ServerPeer.Manager.AddKnownManager(ClientPeer.Manager.Identifier(), "KeySeed001");
  StartServer();
  auto client = NewClient();
  EXPECT_FALSE(Connect(*client, ServerTarget));
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(TCPProtocolTest, TargetsWithoutAUsableDollarOpenNothing) {
  StartServer();
  // The port part of ServerTarget, after its "$".
  const std::string port = ServerTarget.substr(ServerTarget.find('$') + 1);
  // No "$", an empty host, and empty text.
  for (const std::string& target : {std::string("127.0.0.1"), "$" + port, std::string()}) {
    auto client = NewClient();
    EXPECT_FALSE(Connect(*client, target)) << target;
    EXPECT_FALSE(client->IsConnected()) << target;
  }
  // Connections are accepted in order: had a refused target opened one, it
  // would be counted before this one.
  auto client = ConnectedClient();
  EXPECT_TRUE(WaitFor([&] { return ServerPeer.Counts.Connects >= 1; }));
  // Exactly one: none of the refused targets reached the server.
  EXPECT_EQ(ServerPeer.Counts.Connects, 1);
}

TEST_F(TCPProtocolTest, RequestsAreReadByBytePositions) {
  struct TCase {
    std::string Request;
    std::string Word;
    std::vector<std::string> Parameters;
  };
  // The word is the first ten bytes, and byte eleven is skipped whatever it is, so "RUN_ACTIONx"
  // reads like "RUN_ACTION$". The rest is split at "#**#" by SplitBy's rule: a trailing separator
  // adds nothing, and "a$b" stays one parameter.
  const TCase cases[] = {
      {"GET_ACTION$", "GET_ACTION", {}},
      {"CON_PROFIL$M#**#P", "CON_PROFIL", {"M", "P"}},
      {"CON_PROFIL$a#**#", "CON_PROFIL", {"a"}},
      {"CON_PROFIL$#**#", "CON_PROFIL", {""}},
      {"RUN_ACTIONxactNextS", "RUN_ACTION", {"actNextS"}},
      {"SUB_RESOUR$\xc3\xa9#**##**#x", "SUB_RESOUR", {"\xc3\xa9", "", "x"}},
      {"GET_RESRCS$a$b", "GET_RESRCS", {"a$b"}},
  };
  StartServer();
  auto client = ConnectedClient();
  for (const TCase& c : cases) {
    client->SendData(c.Request);
    EXPECT_EQ(client->ReadData(), "RES_ECHO$") << c.Request;
    const auto requests = Served.RequestsSoFar();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().CommandType, TTetheringCommandType::Command);
    EXPECT_EQ(requests.back().Command, c.Word) << c.Request;
    EXPECT_EQ(requests.back().Parameters, c.Parameters) << c.Request;
    // A plain request carries no stream.
    EXPECT_EQ(requests.back().Data, nullptr);
  }
}

TEST_F(TCPProtocolTest, ARequestThatCannotBeServedEndsItsConnectionWithoutAnswer) {
  const std::string requests[] = {
      "GET_ACTION",                 // ten bytes: no "$"
      "GET_ACTION$\xff\xfe",        // parameters that are not UTF-8
      "GET_ACTIO\xc3$x",            // a word cut inside a character
      "FAIL_HARD_$",                // the profile fails
  };
  StartServer();
  int ended = 0;
  for (const std::string& request : requests) {
    auto client = ConnectedClient();
    client->SendData(request);
    // No answer: the server closes the connection, so the read comes back empty.
    EXPECT_EQ(client->ReadData(), "") << request;
    ++ended;
    // Waiting for each disconnect keeps the count in step with the request just sent.
    EXPECT_TRUE(WaitFor([&] { return ServerPeer.Counts.Disconnects == ended; })) << request;
  }
  const auto served = Served.RequestsSoFar();
  // Only the request that reached the profile is recorded; the other three failed before it.
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.front().Command, "FAIL_HARD_");

  // The server still serves new connections after these failures.
  auto client = ConnectedClient();
  client->SendCommand("GET_ACTION");
  EXPECT_EQ(client->ReadData(), "RES_ECHO$");
}

TEST_F(TCPProtocolTest, AnswersCarryTheirWordAndParameters) {
  struct TCase {
    std::vector<TTetheringCommand> Answer;
    std::string Wire;
  };
  // Wire form: the word, "$", then the parameters joined by "#**#". An answer without parameters,
  // whether typed None or SendResponse, still ends in "$". Two answers are written back to back
  // with nothing between them.
  const TCase cases[] = {
      {{TTetheringCommand(TTetheringCommandType::SendResponse, "RES_OKCON")}, "RES_OKCON$"},
      {{TTetheringCommand("RES_GETACT", {"a*_*0*_**_*#*#"})}, "RES_GETACT$a*_*0*_**_*#*#"},
      {{TTetheringCommand(TTetheringCommandType::None, "RES_X")}, "RES_X$"},
      {{TTetheringCommand("RES_TWO", {"a", "", "b"})}, "RES_TWO$a#**##**#b"},
      {{TTetheringCommand(TTetheringCommandType::SendResponse, "RES_A"),
        TTetheringCommand(TTetheringCommandType::SendResponse, "RES_B")},
       "RES_A$RES_B$"},
  };
  StartServer();
  auto client = ConnectedClient();
  for (const TCase& c : cases) {
    {
      std::lock_guard lock(Served.Lock);
      Served.Answer = c.Answer;
    }
    client->SendCommand("ANSWER_IT_");
    // Answers may arrive in one read or in several, so this reads until the expected length.
    EXPECT_EQ(ReadAtLeast(*client, c.Wire.size()), c.Wire);
  }
  {
    std::lock_guard lock(Served.Lock);
    Served.Answer = {TTetheringCommand("RES_GETVAL", {"{\"Value\":7}"})};
  }
  client->SendCommand("ANSWER_IT_");
  // This answer gives back its word through ReadCommand but no parameters for its text.
  const TTetheringCommand answer = client->ReadCommand();
  EXPECT_EQ(answer.Command, "RES_GETVAL");
  EXPECT_TRUE(answer.Parameters.empty());
}

TEST_F(TCPProtocolTest, CommandsAreSentInTheirTextForms) {
  struct TRecorded {
    std::mutex Lock;
    std::string Bytes;
  } recorded;
  // A bare server channel stands in for the server protocol. It greets with "Ok" like a server
  // without a password and records every byte it reads, so the client's exact output can be
  // compared.
  TTetheringNetworkServerComm raw;
  raw.OnConnect = [](const TServerCommConnection& AConnection) { AConnection->WriteData("Ok"); };
  raw.OnExecute = [&recorded](const TServerCommConnection& AConnection) {
    const std::string data = AConnection->ReadData();
    std::lock_guard lock(recorded.Lock);
    recorded.Bytes += data;
  };
  std::uint16_t port = FirstPort;
  // Tries ports upward from FirstPort until one opens.
  for (raw.SetTarget(std::to_string(port)); !raw.StartServer(); raw.SetTarget(std::to_string(++port))) {
  }
  auto client = NewClient();
  ASSERT_TRUE(Connect(*client, TargetOf(port)));

  struct TCase {
    std::function<void()> Send;
    std::string Wire;
  };
  // A command object with no parameters goes out as "GET_ACTION$#**#", unlike the word-only
  // overload's "GET_ACTION$". An empty vector gives just "$". SendData writes the bytes unchanged.
  const TCase cases[] = {
      {[&] { client->SendCommand(TTetheringCommand("GET_ACTION")); }, "GET_ACTION$#**#"},
      {[&] { client->SendCommand(TTetheringCommand("RUN_ACTION", {"a", "b"})); }, "RUN_ACTION$a#**#b"},
      {[&] { client->SendCommand("GET_ACTION"); }, "GET_ACTION$"},
      {[&] { client->SendCommand("RUN_ACTION", "actNextS"); }, "RUN_ACTION$actNextS"},
      {[&] { client->SendCommand("SUB_RESOUR", std::vector<std::string>{}); }, "SUB_RESOUR$"},
      {[&] { client->SendCommand("SUB_RESOUR", std::vector<std::string>{"a", "1", "b"}); }, "SUB_RESOUR$a#**#1#**#b"},
      {[&] { client->SendData("\xc3\xa9"); }, "\xc3\xa9"},
  };
  for (const TCase& c : cases) {
    c.Send();
    // Waits until at least the expected byte count has come, then compares and clears the record
    // for the next case.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(recorded.Lock);
      return recorded.Bytes.size() >= c.Wire.size();
    }));
    std::lock_guard lock(recorded.Lock);
    EXPECT_EQ(recorded.Bytes, c.Wire);
    recorded.Bytes.clear();
  }
}

TEST_F(TCPProtocolTest, ASecondConnectionUnderTheSameKeyEndsTheFirst) {
  StartServer();
  auto first = ConnectedClient();
  first->SendCommand("FILE_UNDER", "{PROFILE-1}");
  EXPECT_EQ(first->ReadData(), "RES_FILED$");
  auto other = ConnectedClient();
  other->SendCommand("FILE_UNDER", "{PROFILE-2}");
  EXPECT_EQ(other->ReadData(), "RES_FILED$");
  // Connections filed under different keys coexist.
  EXPECT_EQ(ServerPeer.Counts.Disconnects, 0);

  auto second = ConnectedClient();
  second->SendCommand("FILE_UNDER", "{PROFILE-1}");
  EXPECT_EQ(second->ReadData(), "RES_FILED$");
  // Filing a second connection under {PROFILE-1} ends the first one.
  EXPECT_TRUE(WaitFor([&] { return ServerPeer.Counts.Disconnects == 1; }));
  EXPECT_EQ(first->ReadData(), "");
  for (auto* client : {second.get(), other.get()}) {
    client->SendCommand("GET_ACTION");
    EXPECT_EQ(client->ReadData(), "RES_ECHO$");
  }
  // Still one: the surviving connections were not closed.
  EXPECT_EQ(ServerPeer.Counts.Disconnects, 1);
}

TEST_F(TCPProtocolTest, TheServerListensOnTheFirstFreePort) {
  // Three free ports in a row; on a quiet machine they are 2035 to 2037.
  std::uint16_t base = FirstPort;
  // Looks for a base with three free ports in a row, so the test decides which of them are taken.
  // The probes are destroyed at the end of each pass.
  for (;; ++base) {
    TTetheringNetworkServerComm probe[3];
    bool free = true;
    for (int i = 0; i < 3 && free; ++i) {
      probe[i].SetTarget(std::to_string(base + i));
      free = probe[i].StartServer();
    }
    if (free) break;
    // Stops the search before it runs far past FirstPort.
    ASSERT_LT(base, 2098);
  }
  TTetheringNetworkServerComm taken[2];
  for (int i = 0; i < 2; ++i) {
    taken[i].SetTarget(std::to_string(base + i));
    ASSERT_TRUE(taken[i].StartServer());
  }

  // Slots base and base+1 are taken, so the server binds base+2.
  TPeer peer(base);
  TTetheringTCPProtocol server(peer.Adapter, false);
  server.StartCommunication();
  const std::string port = std::to_string(base + 2);
  EXPECT_EQ(server.GetConnectionString("10.0.0.7$2020"), "10.0.0.7$" + port);
  // With "EMPTYTOKEN" the host comes out empty, leaving "$" and the port.
  EXPECT_EQ(server.GetConnectionString("EMPTYTOKEN"), "$" + port);

  // Only two slots, and both are taken, so opening must fail with ETetheringException.
  TPeer cramped(base, 2);
  TTetheringTCPProtocol refused(cramped.Adapter, false);
  try {
    refused.StartCommunication();
    ADD_FAILURE() << "the server opened on a taken port";
  } catch (const ETetheringException& error) {
    EXPECT_EQ(std::string(error.what()), "Error Opening TCP Server");
  }
}

TEST_F(TCPProtocolTest, StreamsTravelBothWays) {
  StartServer();
  auto client = ConnectedClient();
  client->SendCommand("FILE_UNDER", "{PROFILE-9}");
  ASSERT_EQ(client->ReadData(), "RES_FILED$");

  // Empty, short and large content. Each source sits at position 1, yet the server receives the
  // whole content, and the client's position is put back to 1.
  const std::string contents[] = {std::string(), std::string("abc"), std::string(200000, 's')};
  for (const std::string& content : contents) {
    client->SendCommand("SND_STREAM", "notes");
    EXPECT_EQ(client->ReadData(), "SND_STROK$notes");
    auto source = StreamOf(content);
    source->SetPosition(1);
    EXPECT_TRUE(client->TransferStream(*source));
    EXPECT_EQ(source->Position(), 1u);
    // RES_STRCNT confirms each transfer before the next request.
    EXPECT_EQ(client->ReadCommand().Command, "RES_STRCNT");
  }
  ASSERT_TRUE(WaitFor([&] { return Served.StreamsSoFar().size() == 3; }));
  EXPECT_EQ(Served.StreamsSoFar(),
            (std::vector<std::string>{"{PROFILE-9}|notes|@0", "{PROFILE-9}|notes|abc@0",
                                      "{PROFILE-9}|notes|" + contents[2] + "@0"}));

  client->SendCommand("GET_RESVAL", "res");
  TStream received;
  // GET_RESVAL is answered with SendStream, so the served resource arrives whole with its position
  // at 0.
  EXPECT_TRUE(client->ReadStream(received));
  EXPECT_EQ(TextOf(received), "resource bytes");
  EXPECT_EQ(received.Position(), 0u);
}

TEST_F(TCPProtocolTest, AStreamFromAnUnfiledConnectionHasNoKey) {
  StartServer();
  auto client = ConnectedClient();
  client->SendCommand("SND_STREAM");
  EXPECT_EQ(client->ReadData(), "SND_STROK$");
  auto source = StreamOf("xyz");
  EXPECT_TRUE(client->TransferStream(*source));
  EXPECT_EQ(client->ReadData(), "RES_STRCNT$");
  ASSERT_TRUE(WaitFor([&] { return !Served.StreamsSoFar().empty(); }));
  // No FILE_UNDER came first, so the key is empty.
  EXPECT_EQ(Served.StreamsSoFar(), std::vector<std::string>{"||xyz@0"});
}

TEST_F(TCPProtocolTest, AStreamBeyondTheLimitIsRefusedAndEndsTheConnection) {
  std::atomic<int> received{0};
  // A stream limit of 8 bytes; the 100 bytes sent below exceed it.
  TPeer limited(FirstPort, 66, 8);
  TTetheringTCPProtocol server(limited.Adapter, false);
  server.OnCommand = [this](platform::TObject*, const TTetheringCommand& ACommand,
                            std::vector<TTetheringCommand>& Response) { HandleCommand(ACommand, Response); };
  server.OnStreamReceived = [&received](platform::TObject*, const std::string&, std::unique_ptr<TStream>,
                                        const std::string&) { ++received; };
  server.StartCommunication();
  auto client = NewClient();
  ASSERT_TRUE(Connect(*client, server.GetConnectionString("127.0.0.1$2020")));
  client->SendCommand("SND_STREAM", "big");
  EXPECT_EQ(client->ReadData(), "SND_STROK$big");
  auto source = StreamOf(std::string(100, 'b'));
  client->TransferStream(*source);
  // The refusal answer; the stream handler never runs for it.
  EXPECT_EQ(client->ReadData(), "RES_ERRSCN$");
  EXPECT_TRUE(WaitFor([&] { return limited.Counts.Disconnects == 1; }));
  EXPECT_EQ(received, 0);
}

TEST_F(TCPProtocolTest, SilentPeersHoldOnlyTheirOwnThreadsAndStopEndsThemPromptly) {
  Pair("secret");
  StartServer();
  std::vector<std::unique_ptr<TTetheringNetworkComm>> silent;
  // Four raw channels connect but never answer the token greeting, each holding its own connection
  // thread.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<TTetheringNetworkComm>());
    ASSERT_TRUE(silent.back()->Connect(ServerTarget));
  }
  auto client = ConnectedClient();
  client->SendCommand("GET_ACTION");
  EXPECT_EQ(client->ReadData(), "RES_ECHO$");
  // Five: the four silent channels plus the client.
  ASSERT_TRUE(WaitFor([&] { return ServerPeer.Counts.Connects == 5; }));

  // Each silent greeting would wait out two read windows of two seconds;
  // stopping closes the connections instead, so it takes far less than one.
  const auto start = std::chrono::steady_clock::now();
  Server->StopCommunication();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// The action of a request runs on the main thread while the connection's
// thread waits for it; that action may stop the very server it came through.
TEST_F(TCPProtocolTest, StoppingInAHandOffThatAConnectionWaitsForDoesNotDeadlock) {
  StartServer();
  auto client = ConnectedClient();
  client->SendCommand("STOP_HERE_");
  ASSERT_TRUE(WaitFor([&] { return StoppedInHandOff.load(); }));
  EXPECT_EQ(client->ReadData(), "");
  // Restart only after every connection thread has let go of its channel.
  EXPECT_TRUE(WaitFor([&] { return ServerPeer.Counts.AllChannelsReleased(); }));

  // The same protocol object starts again after a stop made from inside a request.
  Server->StartCommunication();
  auto again = NewClient();
  EXPECT_TRUE(Connect(*again, Server->GetConnectionString("127.0.0.1$2020")));
  again->SendCommand("GET_ACTION");
  EXPECT_EQ(again->ReadData(), "RES_ECHO$");
}

TEST_F(TCPProtocolTest, AStoppedServerStartsAgain) {
  StartServer();
  Server->StopCommunication();
  Server->StartCommunication();
  auto client = NewClient();
  EXPECT_TRUE(Connect(*client, Server->GetConnectionString("127.0.0.1$2020")));
  client->SendCommand("GET_ACTION");
  EXPECT_EQ(client->ReadData(), "RES_ECHO$");
}

}  // namespace
}  // namespace tether
