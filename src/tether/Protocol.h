#pragma once
// A profile protocol carries the commands of two profiles over one
// connection. A client instance connects to one remote profile and sends it
// requests; a server instance listens, greets every peer and hands the
// peer's requests to its profile.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Component.h"

namespace tether {

class TTetheringAdapter;
class TStream;

enum class TTetheringCommandType { Command, SendResponse, CloseConnection, CreateConnection, SendStream, ReadStream, None };

struct TTetheringCommand {
  TTetheringCommandType CommandType = TTetheringCommandType::Command;
  std::string Command;
  std::vector<std::string> Parameters;
  TStream* Data = nullptr;  // not owned
  // On a request that a server received: the manager identifier that the
  // connection's greeting proved, empty when the server asked for no proof.
  std::string ProvenManagerIdentifier;

  TTetheringCommand() = default;
  explicit TTetheringCommand(std::string ACommand) : Command(std::move(ACommand)) {}
  TTetheringCommand(TTetheringCommandType AType, std::string ACommand)
      : CommandType(AType), Command(std::move(ACommand)) {}
  TTetheringCommand(std::string ACommand, std::vector<std::string> AParameters)
      : Command(std::move(ACommand)), Parameters(std::move(AParameters)) {}
};

using TProtocolCommandEvent = std::function<void(platform::TObject* Sender, const TTetheringCommand& ACommand,
                                                 std::vector<TTetheringCommand>& Response)>;
// The handler takes ownership of the stream.
using TStreamReceivedEvent = std::function<void(platform::TObject* Sender, const std::string& AProfileId,
                                                std::unique_ptr<TStream> AStream, const std::string& ADescription)>;

class TTetheringConnection;

class TTetheringProtocol : public platform::TObject {
 public:
  TTetheringProtocol(TTetheringAdapter* AnAdapter, bool AsClient) : FAdapter(AnAdapter), FAsClient(AsClient) {}
  ~TTetheringProtocol() override = default;

  TProtocolCommandEvent OnCommand;
  TStreamReceivedEvent OnStreamReceived;

  TTetheringAdapter* Adapter() const { return FAdapter; }
  std::string ProtocolType() const { return GetProtocolType(); }
  bool IsConnected() const { return GetIsConnected(); }

  virtual std::string GetProtocolType() const = 0;
  virtual bool GetIsConnected() const = 0;
  virtual void StopCommunication() = 0;
  virtual void StartCommunication() = 0;
  virtual bool Connect(const TTetheringConnection& AProfile) = 0;
  virtual void Disconnect() = 0;
  virtual void SendCommand(const TTetheringCommand& ACommand) = 0;
  virtual void SendCommand(const std::string& ACommand) = 0;
  virtual void SendCommand(const std::string& ACommand, const std::string& APar) = 0;
  virtual void SendCommand(const std::string& ACommand, const std::vector<std::string>& Parameters) = 0;
  virtual void SendData(const std::string& AData) = 0;
  virtual std::string ReadStringData() = 0;
  virtual std::string ReadData() = 0;
  virtual TTetheringCommand ReadCommand() = 0;
  virtual bool ReadStream(TStream& AStream) = 0;
  virtual bool TransferStream(TStream& AStream) = 0;
  // Where this server listens, as peers reach it: the host of the adapter's
  // own connection text, "$", and the active port.
  virtual std::string GetConnectionString(const std::string& ManagerConnectionString) const = 0;

 protected:
  TTetheringAdapter* const FAdapter;
  const bool FAsClient;
};

// The way to one remote profile; owns the client protocol that serves it.
class TTetheringConnection {
 public:
  std::string ConnectionString;
  std::string ProtocolType;
  std::unique_ptr<TTetheringProtocol> Protocol;
  // Data has no framing, so a request and the reading of its answer are
  // done under this lock: exchanges on one connection never interleave.
  std::mutex ExchangeLock;

  std::unique_ptr<TTetheringConnection> Clone() const {
    auto copy = std::make_unique<TTetheringConnection>();
    copy->ConnectionString = ConnectionString;
    copy->ProtocolType = ProtocolType;
    return copy;
  }
};

}  // namespace tether
