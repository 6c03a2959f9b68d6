#include "tether/NetworkComm.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Tcp.h"
#include "platform/Text.h"
#include "tether/Exceptions.h"
#include "tether/Stream.h"

namespace tether {

namespace {

// ReadData waits this long for a first byte; the wait ends as soon as one
// arrives, so a quiet peer costs one blocked thread and no CPU.
constexpr std::chrono::milliseconds ReadWindow{2000};

std::uint16_t ParsePort(const std::string& APort, const std::string& AContext) {
  const auto value = platform::parse_decimal(APort);
  if (!value || *value < 0 || *value > 65535)
    throw ETetheringCommException(FormatMessage("Invalid port in network target \"%s\"", AContext));
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// --- connected channel -------------------------------------------------------

TTetheringNetworkComm::TTetheringNetworkComm() = default;

TTetheringNetworkComm::TTetheringNetworkComm(std::shared_ptr<platform::TcpConnection> AIOHandler)
    : FIOHandler(std::move(AIOHandler)) {}

TTetheringNetworkComm::~TTetheringNetworkComm() {
  try {
    if (FTCPClient && FTCPClient->connected()) FTCPClient->disconnect();
  } catch (const std::exception&) {
    // The link is going away with the channel; nothing is left to tell.
  }
}

bool TTetheringNetworkComm::DoConnect(const std::string& Target) {
  if (!FTCPClient && FIOHandler)
    throw ETetheringCommException(
        FormatMessage("The channel of an accepted connection cannot connect to \"%s\"", Target));
  if (!FTCPClient) FTCPClient = std::make_unique<platform::TcpClient>();

  const auto separator = Target.find('$');
  if (separator == std::string::npos)
    throw ETetheringCommException(FormatMessage("Invalid Network Target format \"%s\", expected IP$Port", Target));
  const std::string host = Target.substr(0, separator);
  const std::uint16_t port = ParsePort(Target.substr(separator + 1), Target);

  // Keep a live link to the same peer: only a new address or a dropped link
  // makes a new connection.
  if (FTCPClient->host() != host || FTCPClient->port() != port) {
    if (FTCPClient->connected()) FTCPClient->disconnect();
    FTCPClient->connect(host, port);
  } else if (!FTCPClient->connected()) {
    FTCPClient->connect(host, port);
  }
  FIOHandler = FTCPClient->connection();
  return FTCPClient->connected();
}

void TTetheringNetworkComm::DoDisconnect() {
  if (FTCPClient)
    FTCPClient->disconnect();
  else if (FIOHandler)
    FIOHandler->close();
}

bool TTetheringNetworkComm::GetConnected() const {
  if (FTCPClient) return FTCPClient->connected();
  return FIOHandler && FIOHandler->connected();
}

std::string TTetheringNetworkComm::DoReadData() {
  if (!FIOHandler) return {};
  FIOHandler->wait_for_data(ReadWindow);
  return FIOHandler->take_all();
}

void TTetheringNetworkComm::DoWriteData(const std::string& AData) {
  if (FIOHandler) FIOHandler->write(AData);
}

void TTetheringNetworkComm::DoReadStream(TStream& AStream) {
  if (!FIOHandler) return;
  const std::string content = FIOHandler->read_stream(MaxStreamSize);
  AStream.Write(content.data(), content.size());
  AStream.SetSize(AStream.Position());
}

void TTetheringNetworkComm::DoWriteStream(TStream& AStream) {
  if (!FIOHandler) return;
  const auto& bytes = AStream.Bytes();
  const std::string content(bytes.begin(), bytes.end());
  AStream.SetPosition(AStream.Size());
  FIOHandler->write_stream(content);
}

// --- listening channel -------------------------------------------------------

struct TTetheringNetworkServerComm::TContexts {
  explicit TContexts(TTetheringNetworkServerComm* AOwner) : Owner(AOwner) {}

  // The channel of a connection, made at its first event, and the listening
  // channel to report to; no owner once the listening channel is gone.
  std::pair<TTetheringNetworkServerComm*, TServerCommConnection> Find(
      const std::shared_ptr<platform::TcpConnection>& AConnection) {
    std::lock_guard lock(Lock);
    if (!Owner) return {};
    auto& channel = Channels[AConnection.get()];
    if (!channel) {
      channel = std::make_shared<TTetheringNetworkComm>(AConnection);
      channel->MaxStreamSize = Owner->MaxStreamSize;
    }
    return {Owner, channel};
  }

  void Forget(const platform::TcpConnection* AConnection) {
    TServerCommConnection released;
    std::lock_guard lock(Lock);
    const auto it = Channels.find(AConnection);
    if (it == Channels.end()) return;
    released = std::move(it->second);
    Channels.erase(it);
  }

  std::map<const platform::TcpConnection*, TServerCommConnection> TakeAll() {
    std::lock_guard lock(Lock);
    return std::exchange(Channels, {});
  }

  std::mutex Lock;  // guards Owner and Channels
  TTetheringNetworkServerComm* Owner;
  std::map<const platform::TcpConnection*, TServerCommConnection> Channels;
};

TTetheringNetworkServerComm::TTetheringNetworkServerComm()
    : FTCPServer(std::make_unique<platform::TcpServer>()), FContexts(std::make_shared<TContexts>(this)) {}

TTetheringNetworkServerComm::~TTetheringNetworkServerComm() {
  try {
    FTCPServer->stop();
  } catch (const std::exception&) {
    // Stopping closes sockets only; the server goes with this object anyway.
  }
  {
    std::lock_guard lock(FContexts->Lock);
    FContexts->Owner = nullptr;
  }
  FContexts->TakeAll();
}

bool TTetheringNetworkServerComm::DoStartServer() {
  // The handlers run on the connection threads and hold the contexts, not
  // this object, so a thread that ends after this object has gone finds no
  // owner and reports nothing.
  const auto contexts = FContexts;
  FTCPServer->on_connect = [contexts](const std::shared_ptr<platform::TcpConnection>& AConnection) {
    const auto [owner, channel] = contexts->Find(AConnection);
    if (owner) owner->DoOnConnect(channel);
  };
  // Without an execute event a connection thread just waits for its end.
  FTCPServer->on_execute = nullptr;
  if (OnExecute)
    FTCPServer->on_execute = [contexts](const std::shared_ptr<platform::TcpConnection>& AConnection) {
      const auto [owner, channel] = contexts->Find(AConnection);
      if (owner)
        owner->DoOnExecute(channel);
      else
        AConnection->close();
    };
  FTCPServer->on_disconnect = [contexts](const std::shared_ptr<platform::TcpConnection>& AConnection) {
    // The channel object goes with its connection, so that nothing of an
    // ended connection stays behind while the server runs on.
    struct TForget {
      TContexts& Contexts;
      const platform::TcpConnection* Connection;
      ~TForget() { Contexts.Forget(Connection); }
    } forget{*contexts, AConnection.get()};
    const auto [owner, channel] = contexts->Find(AConnection);
    if (owner) owner->DoOnDisconnect(channel);
  };
  FTCPServer->max_connections = MaxConnections;
  try {
    return FTCPServer->listen(FPort);
  } catch (const std::exception&) {
    return false;
  }
}

void TTetheringNetworkServerComm::DoStopServer() {
  FTCPServer->stop();
  // Every connection thread has ended, or holds its own channel until it
  // does.
  FContexts->TakeAll();
}

void TTetheringNetworkServerComm::DoSetTarget(const std::string& Value) {
  FTarget = Value;
  FPort = ParsePort(Value, Value);
}

}  // namespace tether
