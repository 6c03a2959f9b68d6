#pragma once
// Byte channels between two profiles: a connected channel that one side
// opens to "host$port", and a listening channel that hands every accepted
// connection to the protocol as a channel of its own. Data travels without
// framing (the protocol above strictly alternates); streams carry a 4-byte
// big-endian length.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tether {

class TStream;

// A stream length comes from the peer: a read never accepts more than this
// many bytes, whatever the peer announces.
inline constexpr std::size_t DefaultMaxStreamSize = 64 * 1024 * 1024;
// Each accepted connection costs a thread and a descriptor, so a listening
// channel serves at most this many at once and closes any further one as
// soon as it is accepted.
inline constexpr std::size_t DefaultMaxConnections = 64;

// What a peer can make one program hold. Every channel takes the limits in
// force when it is made, so a program sets them once, before its profiles
// start listening (pointhop-receiverd does so from its options).
struct TTetheringCommLimits {
  std::size_t MaxStreamSize = DefaultMaxStreamSize;
  std::size_t MaxConnections = DefaultMaxConnections;
};

TTetheringCommLimits CommLimits();
// Throws ETetheringCommException for a zero limit, which would refuse every
// stream or every connection.
void SetCommLimits(const TTetheringCommLimits& ALimits);

class TTetheringCustomComm {
 public:
  virtual ~TTetheringCustomComm() = default;

  bool Secured = false;
  // The largest stream ReadStream takes; a longer one fails the read.
  std::size_t MaxStreamSize = CommLimits().MaxStreamSize;
  // The manager identifier that the greeting of an accepted connection
  // proved; empty when the greeting asked for no proof.
  std::string ProvenManagerIdentifier;

  bool Connect(const std::string& Target) { return DoConnect(Target); }
  void Disconnect() { DoDisconnect(); }
  bool Connected() const { return GetConnected(); }
  // Everything that arrived within the read window; empty when nothing did.
  std::string ReadData() { return DoReadData(); }
  void WriteData(const std::string& AData) { DoWriteData(AData); }
  // Reads a length-prefixed stream into AStream from its position.
  void ReadStream(TStream& AStream) { DoReadStream(AStream); }
  // Writes the whole of AStream, length first.
  void WriteStream(TStream& AStream) { DoWriteStream(AStream); }

 protected:
  virtual bool DoConnect(const std::string& Target) = 0;
  virtual void DoDisconnect() = 0;
  virtual bool GetConnected() const = 0;
  virtual std::string DoReadData() = 0;
  virtual void DoWriteData(const std::string& AData) = 0;
  virtual void DoReadStream(TStream& AStream) = 0;
  virtual void DoWriteStream(TStream& AStream) = 0;
};

// The channel of an accepted connection is shared: its connection thread
// holds it while an event runs, so whoever files it elsewhere keeps only a
// weak reference and never outlives it by accident.
using TServerCommConnection = std::shared_ptr<TTetheringCustomComm>;
using TServerCommExecuteEvent = std::function<void(const TServerCommConnection& AConnection)>;
using TServerCommConnectEvent = std::function<void(const TServerCommConnection& AConnection)>;
using TServerCommDisconnectEvent = std::function<void(const TServerCommConnection& AConnection)>;

class TTetheringCustomServerComm {
 public:
  virtual ~TTetheringCustomServerComm() = default;

  bool Secured = false;
  // Given to the channel of every connection accepted from now on.
  std::size_t MaxStreamSize = CommLimits().MaxStreamSize;
  // Connections served at once; read when the server starts.
  std::size_t MaxConnections = CommLimits().MaxConnections;
  // Set while the channel is inactive; each accepted connection's thread
  // calls them.
  TServerCommExecuteEvent OnExecute;
  TServerCommConnectEvent OnConnect;
  TServerCommDisconnectEvent OnDisconnect;

  const std::string& Target() const { return FTarget; }
  void SetTarget(const std::string& Value) { DoSetTarget(Value); }
  bool Active() const { return FActive; }
  bool StartServer();
  void StopServer();

 protected:
  virtual bool DoStartServer() = 0;
  virtual void DoStopServer() = 0;
  virtual void DoSetTarget(const std::string& Value) { FTarget = Value; }
  virtual void DoOnExecute(const TServerCommConnection& AConnection) { if (OnExecute) OnExecute(AConnection); }
  virtual void DoOnConnect(const TServerCommConnection& AConnection) { if (OnConnect) OnConnect(AConnection); }
  virtual void DoOnDisconnect(const TServerCommConnection& AConnection) {
    if (OnDisconnect) OnDisconnect(AConnection);
  }

  std::string FTarget;
  bool FActive = false;
};

}  // namespace tether
