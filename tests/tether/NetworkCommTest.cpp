// The TCP channels on real loopback sockets: targets, the read window,
// stream framing and the per-connection channels of the listening channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "support/Netns.h"
#include "tether/Exceptions.h"
#include "tether/NetworkComm.h"
#include "tether/Stream.h"

namespace tether {
namespace {

using namespace std::chrono_literals;

// This is only an upper bound: each wait returns as soon as its condition holds.
constexpr auto Generous = 10s;

// Clients need a target of the form IP$Port.
std::string TargetOf(std::uint16_t APort) { return "127.0.0.1$" + std::to_string(APort); }

// Takes every byte of the stream, whatever its current position.
std::string TextOf(const TStream& AStream) { return {AStream.Bytes().begin(), AStream.Bytes().end()}; }

std::unique_ptr<TStream> StreamOf(const std::string& AText) {
  return std::make_unique<TStream>(std::vector<std::uint8_t>(AText.begin(), AText.end()));
}

bool WaitFor(const std::function<bool()>& ACondition) { return platform::wait_until(ACondition, Generous); }

// Listens on the first free port from 2035, as protocol servers do.
std::uint16_t Listen(TTetheringCustomServerComm& AServer) {
  // A server target is a bare port number, unlike a client target.
  for (std::uint16_t port = 2035; port <= 2100; ++port) {
    AServer.SetTarget(std::to_string(port));
    if (AServer.StartServer()) return port;
  }
  // Returning 0 makes the test's later connects fail instead of reaching some other server.
  ADD_FAILURE() << "no free port from 2035 to 2100";
  return 0;
}

// What the connections of a listening channel did, as their threads saw it.
struct TRecord {
  std::mutex Lock;
  std::string Received;
  std::vector<std::string> Notes;
  // Kept only to compare identity, so a test can check that one channel served every event of a
  // connection.
  std::vector<const TTetheringCustomComm*> Channels;
  // A weak reference lets the test see when the server lets go of a connection without keeping it
  // alive.
  std::weak_ptr<TTetheringCustomComm> Accepted;
  // These are atomic because connection threads change them while the test thread reads them
  // without the lock.
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<bool> ConnectedAtFirst{false};
  // Hands a signal between a connection thread and the test thread, in whichever direction a test
  // needs.
  platform::ManualResetEvent Written;

  void Append(const std::string& AData) {
    std::lock_guard lock(Lock);
    Received += AData;
  }
  void Note(const std::string& ANote) {
    std::lock_guard lock(Lock);
    Notes.push_back(ANote);
  }
  std::string ReceivedSoFar() {
    std::lock_guard lock(Lock);
    return Received;
  }
  std::vector<std::string> NotesSoFar() {
    std::lock_guard lock(Lock);
    return Notes;
  }
  void Saw(const TServerCommConnection& AConnection) {
    std::lock_guard lock(Lock);
    Channels.push_back(AConnection.get());
    // Only the latest connection is tracked, which is enough for tests that make one connection.
    Accepted = AConnection;
  }
  std::vector<const TTetheringCustomComm*> ChannelsSoFar() {
    std::lock_guard lock(Lock);
    return Channels;
  }
  // Requires at least one seen channel, because an empty weak reference also counts as expired.
  bool AcceptedReleased() {
    std::lock_guard lock(Lock);
    return !Channels.empty() && Accepted.expired();
  }
};

class NetworkCommTest : public support::NetnsTest {
 protected:
  // Counts the events unless the test handles them; by default a
  // connection's data is read and kept.
  static std::uint16_t Start(TTetheringNetworkServerComm& AServer, TRecord& ARecord) {
    // Fills in only the handlers a test left unset, so tests assign their own before calling
    // Start.
    if (!AServer.OnConnect) AServer.OnConnect = [&ARecord](const TServerCommConnection&) { ++ARecord.Connects; };
    if (!AServer.OnExecute)
      AServer.OnExecute = [&ARecord](const TServerCommConnection& AConnection) {
        // The default appends whatever each read returns, so Received builds up across reads.
        ARecord.Append(AConnection->ReadData());
      };
    if (!AServer.OnDisconnect)
      AServer.OnDisconnect = [&ARecord](const TServerCommConnection&) { ++ARecord.Disconnects; };
    return Listen(AServer);
  }
  void Start() { Port = Start(Server, Record); }

  // The record outlives the server, whose connection threads write it.
  TRecord Record;
  TTetheringNetworkServerComm Server;
  std::uint16_t Port = 0;
};

TEST_F(NetworkCommTest, TwoWritesThatArrivedBeforeAReadAreReadTogether) {
  // Both writes finish before the test thread is released, so both are waiting before the client
  // reads.
  Server.OnConnect = [this](const TServerCommConnection& AConnection) {
    AConnection->WriteData("12345");
    AConnection->WriteData("abcdefg");
    Record.Written.set();
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  ASSERT_TRUE(Record.Written.wait_for(Generous));
  // A single read returns everything already buffered, with no split at write boundaries.
  EXPECT_EQ(client.ReadData(), "12345abcdefg");
}

TEST_F(NetworkCommTest, AReadWaitsForDataThatComesLater) {
  Server.OnConnect = [this](const TServerCommConnection& AConnection) {
    // Here the event runs the other way: the server waits until the client has connected and is
    // about to read.
    Record.Written.wait_for(Generous);
    // Well inside the read window, yet after the read has begun waiting.
    std::this_thread::sleep_for(200ms);
    AConnection->WriteData("late");
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  Record.Written.set();
  // ReadData blocks inside its read window until the late data comes.
  EXPECT_EQ(client.ReadData(), "late");
}

TEST_F(NetworkCommTest, DataIsWrittenAsItIs) {
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  // The length is given explicitly because the text holds a NUL byte.
  const std::string data("GET_ACTION$\0\xff#**#", 17);
  client.WriteData(data);
  // Waits for the full length first, so the comparison does not see a partial write.
  EXPECT_TRUE(WaitFor([&] { return Record.ReceivedSoFar().size() >= data.size(); }));
  EXPECT_EQ(Record.ReceivedSoFar(), data);
}

TEST_F(NetworkCommTest, TargetsWithoutADollarAreRefused) {
  // Each target lacks the dollar sign, including the empty one; the error quotes the target
  // unchanged.
  for (const std::string target : {"192.168.1.20", "", "localhost2035"}) {
    TTetheringNetworkComm client;
    try {
      client.Connect(target);
      ADD_FAILURE() << "no error for " << target;
    } catch (const ETetheringCommException& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid Network Target format \"" + target + "\", expected IP$Port");
    }
    // A refused target leaves the client unconnected instead of half-connected.
    EXPECT_FALSE(client.Connected());
  }
}

TEST_F(NetworkCommTest, PortsThatAreNoNumbersAreRefused) {
  // The cases are an empty port, non-digits, one above 65535, and a sign.
  for (const std::string target : {"127.0.0.1$", "127.0.0.1$20x5", "127.0.0.1$65536", "127.0.0.1$-1"}) {
    TTetheringNetworkComm client;
    EXPECT_THROW(client.Connect(target), ETetheringCommException) << target;
  }
  // The server's bare-port target is checked with the same port rules.
  EXPECT_THROW(Server.SetTarget("port"), ETetheringCommException);
}

TEST_F(NetworkCommTest, AnEmptyHostIsThisMachine) {
  Start();
  TTetheringNetworkComm client;
  // The host is left empty, and the connect still reaches the local server.
  EXPECT_TRUE(client.Connect("$" + std::to_string(Port)));
  EXPECT_TRUE(WaitFor([&] { return Record.Connects == 1; }));
}

TEST_F(NetworkCommTest, TheSameTargetKeepsTheLinkAndAnotherPortMovesIt) {
  Start();
  TRecord otherRecord;
  TTetheringNetworkServerComm other;
  const std::uint16_t otherPort = Start(other, otherRecord);

  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  ASSERT_TRUE(WaitFor([&] { return Record.Connects == 1; }));
  // Connecting to the target already in use keeps the link, so Connects stays at 1 and the write
  // still lands.
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  client.WriteData("still here");
  EXPECT_TRUE(WaitFor([&] { return Record.ReceivedSoFar() == "still here"; }));

  // A new port drops the old link, which the first server sees as a disconnect.
  ASSERT_TRUE(client.Connect(TargetOf(otherPort)));
  EXPECT_TRUE(WaitFor([&] { return Record.Disconnects == 1 && otherRecord.Connects == 1; }));
  EXPECT_EQ(Record.Connects, 1);
}

TEST_F(NetworkCommTest, AClientThatNeverConnectedHasNothingToDo) {
  // A client that never connected does nothing and throws nothing on any of these calls.
  TTetheringNetworkComm client;
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.ReadData(), "");
  client.WriteData("lost");
  auto stream = StreamOf("abc");
  client.WriteStream(*stream);
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
}

TEST_F(NetworkCommTest, StreamsTravelWithTheirLengthAndComeBackWhole) {
  // Echo server: each framed stream read is written straight back.
  Server.OnExecute = [](const TServerCommConnection& AConnection) {
    TStream stream;
    AConnection->ReadStream(stream);
    AConnection->WriteStream(stream);
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));

  // The cases are an empty stream, a short one and one of 300000 bytes, to exercise framing at
  // each size.
  for (const std::string& content : {std::string(), std::string("abc"), std::string(300000, 'x')}) {
    auto sent = StreamOf(content);
    // Seeking past the start shows that a write still sends the whole stream and leaves the
    // position at the end.
    sent->Seek(1);
    client.WriteStream(*sent);
    EXPECT_EQ(sent->Position(), content.size());
    TStream received;
    client.ReadStream(received);
    EXPECT_EQ(TextOf(received), content);
    EXPECT_EQ(received.Position(), content.size());
  }
}

TEST_F(NetworkCommTest, AStreamIsItsBigEndianLengthThenItsBytes) {
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  auto stream = StreamOf("abc");
  // Even at its end the stream is sent whole: 4 length bytes, 00 00 00 03, then the 3 content
  // bytes, 7 bytes in all.
  stream->Seek(0, TSeekOrigin::End);
  client.WriteStream(*stream);
  const std::string expected("\0\0\0\x03" "abc", 7);
  EXPECT_TRUE(WaitFor([&] { return Record.ReceivedSoFar().size() >= expected.size(); }));
  EXPECT_EQ(Record.ReceivedSoFar(), expected);
}

// Reading "ab" into "old content" at position 3 gives "oldab" at position 5, so the bytes after
// the position are dropped. The zero-length frame then gives an empty stream, and "next" stays
// unread for ReadData.
TEST_F(NetworkCommTest, AReadStreamWritesFromThePositionAndTakesNoMoreThanItsLength) {
  Server.OnExecute = [this](const TServerCommConnection& AConnection) {
    auto stream = StreamOf("old content");
    stream->Seek(3);
    AConnection->ReadStream(*stream);
    Record.Note(TextOf(*stream) + "@" + std::to_string(stream->Position()));
    auto empty = std::make_unique<TStream>();
    AConnection->ReadStream(*empty);
    Record.Note(TextOf(*empty) + "@" + std::to_string(empty->Position()));
    Record.Append(AConnection->ReadData());
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  // The 14 bytes are a frame of length 2, a frame of length 0, and 4 loose bytes.
  client.WriteData(std::string("\0\0\0\x02" "ab" "\0\0\0\0" "next", 14));
  EXPECT_TRUE(WaitFor([&] { return Record.ReceivedSoFar() == "next"; }));
  EXPECT_EQ(Record.NotesSoFar(), (std::vector<std::string>{"oldab@5", "@0"}));
}

TEST_F(NetworkCommTest, ANegativeLengthReadsUntilThePeerCloses) {
  Server.OnExecute = [this](const TServerCommConnection& AConnection) {
    TStream stream;
    AConnection->ReadStream(stream);
    Record.Note(TextOf(stream));
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  // A length of all 0xff bytes is -1 as a signed 32-bit number, which means read until the peer
  // closes.
  client.WriteData("\xff\xff\xff\xff" "abcdef");
  // Closing the connection is what ends the open-ended read.
  client.Disconnect();
  EXPECT_TRUE(WaitFor([&] { return !Record.NotesSoFar().empty(); }));
  EXPECT_EQ(Record.NotesSoFar(), std::vector<std::string>{"abcdef"});
}

// A peer decides the announced length: the read takes what arrives, up to
// the channel's limit, and never more than it was given.
TEST_F(NetworkCommTest, StreamsBeyondTheLimitOrCutShortFail) {
  struct TCase {
    const char* Name;
    std::string Bytes;
  };
  // The cases are a huge positive length, a length of 10 with only 3 bytes sent, a length cut to 2
  // bytes, and an open-ended length followed by 40 bytes, more than the limit of 16.
  const TCase cases[] = {
      {"a huge length with three bytes", std::string("\x7f\xff\xff\xff" "abc", 7)},
      {"a length within the limit cut short", std::string("\0\0\0\x0a" "abc", 7)},
      {"no length at all", std::string("\0\0", 2)},
      {"a negative length past the limit", std::string("\xff\xff\xff\xff") + std::string(40, 'z')},
  };
  Server.MaxStreamSize = 16;
  Server.OnExecute = [this](const TServerCommConnection& AConnection) {
    TStream stream;
    try {
      AConnection->ReadStream(stream);
      Record.Note("read " + std::to_string(stream.Size()));
    } catch (const std::exception&) {
      Record.Note("failed");
      // Rethrows so the server handles the failed connection as it would without the test.
      throw;
    }
  };
  Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case uses a fresh connection, and the test waits for that case's note before the next
    // one.
    TTetheringNetworkComm client;
    ASSERT_TRUE(client.Connect(TargetOf(Port)));
    client.WriteData(cases[i].Bytes);
    client.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return Record.NotesSoFar().size() == i + 1; })) << cases[i].Name;
    EXPECT_EQ(Record.NotesSoFar().back(), "failed") << cases[i].Name;
  }
}

TEST_F(NetworkCommTest, EachConnectionHasOneChannelForItsThreeEvents) {
  // All three handlers record the channel they were given.
  Server.OnConnect = [this](const TServerCommConnection& AConnection) {
    Record.Saw(AConnection);
    ++Record.Connects;
  };
  Server.OnExecute = [this](const TServerCommConnection& AConnection) {
    Record.Saw(AConnection);
    AConnection->ReadData();
  };
  Server.OnDisconnect = [this](const TServerCommConnection& AConnection) {
    Record.Saw(AConnection);
    ++Record.Disconnects;
  };
  Start();
  {
    TTetheringNetworkComm client;
    ASSERT_TRUE(client.Connect(TargetOf(Port)));
    ASSERT_TRUE(WaitFor([&] { return Record.Connects == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return Record.Disconnects == 1; }));
  const auto channels = Record.ChannelsSoFar();
  // OnExecute may run more than once, so at least three records are expected.
  ASSERT_GE(channels.size(), 3u);
  for (const auto* channel : channels) EXPECT_EQ(channel, channels.front());
}

TEST_F(NetworkCommTest, AnAcceptedChannelClosesItsConnectionAndIsReleasedAfterIt) {
  Server.OnConnect = [this](const TServerCommConnection& AConnection) {
    Record.Saw(AConnection);
    Record.ConnectedAtFirst = AConnection->Connected();
    // The server closes the accepted connection from inside its own connect handler.
    AConnection->Disconnect();
    ++Record.Connects;
  };
  Start();
  TTetheringNetworkComm client;
  ASSERT_TRUE(client.Connect(TargetOf(Port)));
  EXPECT_TRUE(WaitFor([&] { return Record.Disconnects == 1; }));
  EXPECT_TRUE(Record.ConnectedAtFirst);
  // The closed link gives the client an empty read.
  EXPECT_EQ(client.ReadData(), "");
  // The server lets go of the channel after the disconnect, which expires the weak reference.
  EXPECT_TRUE(WaitFor([&] { return Record.AcceptedReleased(); }));
}

TEST_F(NetworkCommTest, APortThatIsTakenCannotBeListenedOn) {
  Start();
  TTetheringNetworkServerComm other;
  other.SetTarget(std::to_string(Port));
  // The port is held by the first server, so binding fails and the second server stays inactive.
  EXPECT_FALSE(other.StartServer());
  EXPECT_FALSE(other.Active());
  // Starting a server that is already active still reports success.
  EXPECT_TRUE(Server.StartServer());
  EXPECT_TRUE(Server.Active());
}

TEST_F(NetworkCommTest, AStoppedServerCanListenAgain) {
  Start();
  Server.StopServer();
  EXPECT_FALSE(Server.Active());
  // The target survives StopServer, so the restart listens on the same port.
  EXPECT_TRUE(Server.StartServer());
  TTetheringNetworkComm client;
  EXPECT_TRUE(client.Connect(TargetOf(Port)));
  EXPECT_TRUE(WaitFor([&] { return Record.Connects == 1; }));
}

}  // namespace
}  // namespace tether
