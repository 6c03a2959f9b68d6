/*
 * Carries profile commands over the adapter's TCP peers. On the accepting side, a server greets
 * each connection and, when the manager has a password, checks the peer's proof. It then decodes
 * each request, passes it to OnCommand and carries out the response entries, filing connections by
 * key so that a received stream can be traced to its sender. On the connecting side, a client made
 * on first need connects, answers the greeting, sends commands and reads answers and streams.
 * FLock guards FConnections and FActiveTarget, which server threads and the program both reach.
 */
#include "tether/TCPProtocol.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/Split.h"
#include "tether/Stream.h"

namespace tether {

namespace {

constexpr std::string_view ProtocolTypeName = "TCP";
constexpr std::string_view ParameterSeparator = "#**#";
constexpr std::size_t CommandWordLength = 10;
constexpr std::size_t TokenLength = 10;
constexpr std::string_view GreetingOk = "Ok";
constexpr std::string_view GreetingError = "Error";
constexpr std::string_view StreamReceived = "RES_STRCNT$";
constexpr std::string_view StreamNotReceived = "RES_ERRSCN$";

// The separator goes only between parameters: ["a","b"] gives "a#**#b", one parameter gives
// itself, and none gives an empty text.
std::string JoinParameters(const std::vector<std::string>& AParameters) {
  std::string text;
  for (std::size_t i = 0; i < AParameters.size(); ++i) {
    if (i > 0) text += ParameterSeparator;
    text += AParameters[i];
  }
  return text;
}

// An answer: its word, "$", and its parameters; with none it ends at "$".
std::string AnswerText(const TTetheringCommand& AEntry) {
  return AEntry.Command + "$" + JoinParameters(AEntry.Parameters);
}

// A request is read by byte positions: the word is bytes 0 to 9, byte 10 is
// the "$" whatever it holds, and the parameters run from byte 11.
TTetheringCommand DecodeRequest(const std::string& AData) {
  // The word and the separator byte must both be present; with exactly 11 bytes the parameters are
  // empty and SplitBy gives none.
  if (AData.size() <= CommandWordLength)
    throw ETetheringException(
        FormatMessage("Malformed profile request: %s bytes, too short for a command", std::to_string(AData.size())));
  std::string word = AData.substr(0, CommandWordLength);
  const std::string parameters = AData.substr(CommandWordLength + 1);
  // Both parts are checked before use; a multi-byte character cut by the fixed 10-byte word length
  // fails here.
  if (!platform::is_valid_utf8(word) || !platform::is_valid_utf8(parameters))
    throw ETetheringException("Malformed profile request: not UTF-8 text");
  return TTetheringCommand(std::move(word), SplitBy(parameters, ParameterSeparator));
}

TTetheringManager& ManagerOf(const TTetheringAdapter* AnAdapter) {
  TTetheringManager* manager = AnAdapter ? AnAdapter->Manager() : nullptr;
  if (!manager) throw ETetheringException("The TCP protocol's adapter has no manager");
  return *manager;
}

TTetheringAdapter& AdapterOf(TTetheringAdapter* AnAdapter) {
  if (!AnAdapter) throw ETetheringException("The TCP protocol has no adapter");
  return *AnAdapter;
}

// Copies the whole stream under its lock, so that its owner may use it again
// while the copy travels, then writes the copy length first.
bool SendStreamCopy(TTetheringCustomComm& AChannel, TStream& AStream) noexcept {
  try {
    std::vector<std::uint8_t> content;
    {
      std::lock_guard lock(AStream.Lock());
      content = AStream.Bytes();
    }
    TStream copy(std::move(content));
    AChannel.WriteStream(copy);
    return true;
  } catch (...) {
    // Any failure, in the copy or in the write, becomes false for the caller to report.
    return false;
  }
}

}  // namespace

TTetheringTCPProtocol::TTetheringTCPProtocol(TTetheringAdapter* AnAdapter, bool AsClient)
    : TTetheringProtocol(AnAdapter, AsClient) {}

TTetheringTCPProtocol::~TTetheringTCPProtocol() {
  try {
    StopCommunication();
  } catch (const std::exception&) {
    // Closing sockets of a protocol that goes away: nobody is left to tell.
  }
  FTCPClient.reset();
}

std::unique_ptr<TTetheringProtocol> TTetheringTCPProtocol::CreateInstance(TTetheringAdapter* AnAdapter,
                                                                          bool AsClient) {
  return std::make_unique<TTetheringTCPProtocol>(AnAdapter, AsClient);
}

std::string TTetheringTCPProtocol::GetProtocolType() const { return std::string(ProtocolTypeName); }

bool TTetheringTCPProtocol::GetIsConnected() const { return FTCPClient && FTCPClient->Connected(); }

// --- starting and stopping ---------------------------------------------------

void TTetheringTCPProtocol::StartCommunication() {
  // The client peer is made on first need and kept; a server-side protocol makes one too, then
  // listens.
  if (!FTCPClient) FTCPClient = AdapterOf(FAdapter).GetClientPeer(std::string(ProtocolTypeName));
  if (FAsClient) return;
  if (!FTCPServer || !FTCPServer->Active()) OpenServer();
}

void TTetheringTCPProtocol::OpenServer() {
  TTetheringAdapter& adapter = AdapterOf(FAdapter);
  if (!FTCPServer) {
    FTCPServer = adapter.GetServerPeer(std::string(ProtocolTypeName));
    FTCPServer->OnConnect = [this](const TServerCommConnection& AConnection) { ServerGreeting(AConnection); };
    FTCPServer->OnExecute = [this](const TServerCommConnection& AConnection) { ServeRequest(AConnection); };
    FTCPServer->OnDisconnect = [this](const TServerCommConnection& AConnection) { ForgetConnection(AConnection); };
  }
  // A server that was listening is stopped first, so each start tries the targets from index 0
  // again.
  FTCPServer->StopServer();
  const int tries = adapter.MaxConnections();
  // At most MaxConnections targets are tried, from index 0 upward, stopping at the first start
  // that makes the server active. FActiveTarget then holds the listening target that
  // GetConnectionString reports.
  for (int i = 0; i < tries && !FTCPServer->Active(); ++i) {
    const std::string target = adapter.GetTargetConnection(i, 0);
    FTCPServer->SetTarget(target);
    {
      std::lock_guard lock(FLock);
      FActiveTarget = target;
    }
    FTCPServer->StartServer();
  }
  if (!FTCPServer->Active()) throw ETetheringException(FormatMessage("Error Opening %s Server", ProtocolTypeName));
}

void TTetheringTCPProtocol::StopCommunication() {
  if (FTCPClient && FTCPClient->Connected()) FTCPClient->Disconnect();
  if (FAsClient) return;
  // Stopping ends every accepted connection; a later start listens anew.
  if (auto server = std::move(FTCPServer)) server->StopServer();
  // The map is swapped out under the lock. Its weak references are dropped after the lock is
  // released, because the guard is declared later and so is destroyed first.
  std::map<std::string, std::weak_ptr<TTetheringCustomComm>> forgotten;
  std::lock_guard lock(FLock);
  forgotten.swap(FConnections);
}

std::string TTetheringTCPProtocol::GetConnectionString(const std::string& ManagerConnectionString) const {
  // Keeps the manager's host, which is the text before the first "$", and puts this protocol's
  // listening target after it: "H$M" with target "T" gives "H$T", and text with no "$" gives "$T".
  const auto separator = ManagerConnectionString.find('$');
  const std::string host =
      separator == std::string::npos ? std::string() : ManagerConnectionString.substr(0, separator);
  std::lock_guard lock(FLock);
  return host + "$" + FActiveTarget;
}

// --- the accepting side, on each connection's thread --------------------------

void TTetheringTCPProtocol::ServerGreeting(const TServerCommConnection& AConnection) {
  TTetheringManager& manager = ManagerOf(FAdapter);
  // Without a password, any peer gets "Ok" at once and no proven identifier is set on its
  // connection.
  if (manager.Password().empty()) {
    AConnection->WriteData(std::string(GreetingOk));
    return;
  }
  // Only a manager that holds our pairing key may connect a profile: it
  // proves that with a digest of the key and a token it has never seen.
  const std::string token = TTetheringManager::RandomToken(TokenLength);
  // The order here must mirror Connect: token out, client identifier in, our identifier out, proof
  // in, verdict out.
  AConnection->WriteData(token);
  const std::string clientIdentifier = AConnection->ReadData();
  const std::string expected = manager.GetGeneratedToken(clientIdentifier, token);
  AConnection->WriteData(manager.Identifier());
  const std::string proof = AConnection->ReadData();
  // An empty proof is refused before any comparison; the constant-time compare keeps the reply
  // time from depending on how much of the proof matched.
  if (proof.empty() || !platform::constant_time_equals(proof, expected)) {
    AConnection->WriteData(std::string(GreetingError));
    AConnection->Disconnect();
    return;
  }
  // Requests on this connection may speak for this manager only.
  AConnection->ProvenManagerIdentifier = clientIdentifier;
  AConnection->WriteData(std::string(GreetingOk));
}

void TTetheringTCPProtocol::ServeRequest(const TServerCommConnection& AConnection) {
  const std::string data = AConnection->ReadData();
  // An empty read gets no answer and no OnCommand call.
  if (data.empty()) return;
  TTetheringCommand request = DecodeRequest(data);
  // The handler sees which manager this connection proved to be, so it can refuse requests made
  // for another.
  request.ProvenManagerIdentifier = AConnection->ProvenManagerIdentifier;
  std::vector<TTetheringCommand> response;
  if (OnCommand) OnCommand(this, request, response);
  // Entries are carried out in order on this connection; an entry that throws stops the rest.
  for (const TTetheringCommand& entry : response) CarryOut(AConnection, entry);
}

void TTetheringTCPProtocol::CarryOut(const TServerCommConnection& AConnection, const TTetheringCommand& AEntry) {
  switch (AEntry.CommandType) {
    case TTetheringCommandType::CloseConnection:
      AConnection->Disconnect();
      break;
    case TTetheringCommandType::CreateConnection:
      FileConnection(AEntry.Command, AConnection);
      break;
    case TTetheringCommandType::SendStream:
      // A SendStream entry without data sends nothing; a failed send throws, with the first
      // parameter as the resource name.
      if (AEntry.Data && !SendStreamCopy(*AConnection, *AEntry.Data))
        throw ETetheringException(FormatMessage(
            "Can't send resource %s", AEntry.Parameters.empty() ? std::string() : AEntry.Parameters.front()));
      break;
    case TTetheringCommandType::ReadStream:
      ReceiveStream(AConnection, AEntry);
      break;
    case TTetheringCommandType::Command:
    case TTetheringCommandType::SendResponse:
    case TTetheringCommandType::None:
      AConnection->WriteData(AnswerText(AEntry));
      break;
  }
}

void TTetheringTCPProtocol::FileConnection(const std::string& AKey, const TServerCommConnection& AConnection) {
  TServerCommConnection older;
  {
    std::lock_guard lock(FLock);
    // A key that is filed again replaces its entry; the older connection is set aside so that it
    // can be closed.
    if (const auto it = FConnections.find(AKey); it != FConnections.end()) {
      older = it->second.lock();
      FConnections.erase(it);
    }
    FConnections.emplace(AKey, AConnection);
  }
  // The remote profile has connected again: its older connection is stale.
  if (older && older != AConnection && older->Connected()) older->Disconnect();
}

void TTetheringTCPProtocol::ReceiveStream(const TServerCommConnection& AConnection, const TTetheringCommand& AEntry) {
  const std::string description = AEntry.Parameters.empty() ? std::string() : AEntry.Parameters.front();
  // The entry's answer is written before the stream is read, and the outcome word after the read.
  AConnection->WriteData(AnswerText(AEntry));
  auto stream = std::make_unique<TStream>();
  try {
    AConnection->ReadStream(*stream);
  } catch (const std::exception&) {
    stream.reset();
  }
  if (!stream) {
    // Whatever the peer still sends of that stream would be read as
    // requests: after the answer the connection ends.
    AConnection->WriteData(std::string(StreamNotReceived));
    AConnection->Disconnect();
    return;
  }
  stream->Seek(0);
  AConnection->WriteData(std::string(StreamReceived));
  // The key is empty when no CreateConnection entry filed this connection; the handler takes
  // ownership of the stream.
  if (OnStreamReceived) OnStreamReceived(this, KeyOf(*AConnection), std::move(stream), description);
}

std::string TTetheringTCPProtocol::KeyOf(const TTetheringCustomComm& AConnection) const {
  std::lock_guard lock(FLock);
  for (const auto& [key, channel] : FConnections)
    if (channel.lock().get() == &AConnection) return key;
  return {};
}

void TTetheringTCPProtocol::ForgetConnection(const TServerCommConnection& AConnection) {
  std::lock_guard lock(FLock);
  for (auto it = FConnections.begin(); it != FConnections.end(); ++it) {
    if (it->second.lock() == AConnection) {
      FConnections.erase(it);
      return;
    }
  }
}

// --- the connecting side -----------------------------------------------------

TTetheringCustomComm& TTetheringTCPProtocol::ClientChannel() {
  if (!FTCPClient) FTCPClient = AdapterOf(FAdapter).GetClientPeer(std::string(ProtocolTypeName));
  return *FTCPClient;
}

bool TTetheringTCPProtocol::Connect(const TTetheringConnection& AProfile) {
  const std::string& target = AProfile.ConnectionString;
  const auto separator = target.find('$');
  // A target needs a host before its "$": "$T", or text without any "$", fails without touching
  // the channel.
  if (separator == std::string::npos || separator == 0) return false;
  TTetheringCustomComm& channel = ClientChannel();
  if (!channel.Connect(target)) return false;

  const std::string greeting = ReadStringData();
  // Any greeting other than "Ok" is taken to be the server's token.
  if (greeting == GreetingOk) return true;
  // The server has a password and greeted us with a token: prove that our
  // manager holds the pairing key it gave us, without sending the key.
  TTetheringManager& manager = ManagerOf(FAdapter);
  // Mirrors ServerGreeting: our identifier goes out and the server's comes in, then the proof made
  // from the server's identifier and the token goes out.
  SendData(manager.Identifier());
  const std::string serverIdentifier = ReadStringData();
  SendData(manager.GetGeneratedToken(serverIdentifier, greeting));
  if (ReadStringData() == GreetingOk) return true;
  // A refused proof, such as an "Error" verdict, closes the channel before false is returned.
  channel.Disconnect();
  return false;
}

void TTetheringTCPProtocol::Disconnect() {
  if (FTCPClient) FTCPClient->Disconnect();
}

void TTetheringTCPProtocol::SendCommand(const TTetheringCommand& ACommand) {
  // With no parameters a separator is still sent: a ten-byte word W gives W + "$#**#", which
  // DecodeRequest splits into one empty parameter, while SendCommand(W) sends none.
  SendData(ACommand.Command + "$" +
           (ACommand.Parameters.empty() ? std::string(ParameterSeparator) : JoinParameters(ACommand.Parameters)));
}

void TTetheringTCPProtocol::SendCommand(const std::string& ACommand) { SendData(ACommand + "$"); }

void TTetheringTCPProtocol::SendCommand(const std::string& ACommand, const std::string& APar) {
  SendData(ACommand + "$" + APar);
}

void TTetheringTCPProtocol::SendCommand(const std::string& ACommand, const std::vector<std::string>& Parameters) {
  SendData(ACommand + "$" + JoinParameters(Parameters));
}

void TTetheringTCPProtocol::SendData(const std::string& AData) { ClientChannel().WriteData(AData); }

std::string TTetheringTCPProtocol::ReadData() { return ClientChannel().ReadData(); }

std::string TTetheringTCPProtocol::ReadStringData() { return ReadData(); }

TTetheringCommand TTetheringTCPProtocol::ReadCommand() {
  const std::string text = ReadStringData();
  TTetheringCommand command;
  // The command is the text before the first "$", or the whole text when there is none; parameters
  // are not read.
  if (!text.empty()) command.Command = text.substr(0, text.find('$'));
  return command;
}

bool TTetheringTCPProtocol::ReadStream(TStream& AStream) {
  // Without a client peer there is nothing to read from; unlike SendData, this does not create
  // one.
  if (!FTCPClient) return false;
  try {
    FTCPClient->ReadStream(AStream);
    // Rewound so that the caller reads the received stream from its start.
    AStream.Seek(0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TTetheringTCPProtocol::TransferStream(TStream& AStream) {
  if (!FTCPClient) return false;
  return SendStreamCopy(*FTCPClient, AStream);
}

}  // namespace tether
