#include "tether/NetworkCommThread.h"

#include "platform/Text.h"
#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Manager.h"
#include "tether/ManagerCommands.h"

namespace tether {

namespace {

constexpr std::string_view ErrorOpeningUDPServer = "Error Opening UDP Server";

void LogLine(const std::string& ALine) {
  if (TTetheringLog::Enabled()) TTetheringLog::Log(ALine);
}

}  // namespace

TTetheringNetworkManagerCommunicationThread::TTetheringNetworkManagerCommunicationThread(
    TTetheringAdapter* AnAdapter, platform::ManualResetEvent* AEvent)
    : TTetheringManagerCommunicationThread(AnAdapter, AEvent), FUDPServer(std::make_unique<platform::UdpSocket>()) {}

TTetheringNetworkManagerCommunicationThread::~TTetheringNetworkManagerCommunicationThread() { Shutdown(); }

void TTetheringNetworkManagerCommunicationThread::Shutdown() {
  terminate();
  // Called from inside a hand-off that the receive thread waits for, the
  // socket leaves the join of that thread to the main thread.
  FUDPServer->close();
  FEvent.set();
  TTetheringManagerCommunicationThread::Shutdown();
}

bool TTetheringNetworkManagerCommunicationThread::Listening() const { return FUDPServer->is_open(); }

std::exception_ptr TTetheringNetworkManagerCommunicationThread::TerminalError() const {
  std::lock_guard lock(FErrorLock);
  return FTerminalError;
}

std::string TTetheringNetworkManagerCommunicationThread::GetConnectionToken(const std::string& AConnection) const {
  return AConnection;
}

void TTetheringNetworkManagerCommunicationThread::on_terminate() { FEvent.set(); }

void TTetheringNetworkManagerCommunicationThread::DoSendCommand(const std::string&, const std::string&) {}

// --- set-up -------------------------------------------------------------------

void TTetheringNetworkManagerCommunicationThread::execute() {
  bool opened = false;
  for (std::uint16_t port = FirstManagerPort; port <= LastManagerPort && !terminated(); ++port) {
    FUDPPort = port;
    try {
      FUDPServer->bind(port);
      opened = true;
      break;
    } catch (const platform::BindError&) {
      // Another manager (or program) holds this port; the next may be free.
    } catch (const std::exception&) {
      break;
    }
  }
  if (opened) {
    FollowManagerPort();
    // The handler holds the thread object only while a datagram is handled,
    // so the socket never keeps its owner alive.
    std::weak_ptr<TTetheringManagerCommunicationThread> weak = weak_from_this();
    try {
      FUDPServer->start_receiving([weak](std::string_view AData, const platform::Endpoint& AFrom) {
        if (auto self = weak.lock())
          static_cast<TTetheringNetworkManagerCommunicationThread&>(*self).UDPRead(AData, AFrom);
      });
    } catch (const std::exception&) {
      FUDPServer->close();
      opened = false;
    }
  }
  if (!opened) {
    // Kept before the adapter goes on, so that it is there to be asked.
    std::lock_guard lock(FErrorLock);
    FTerminalError = std::make_exception_ptr(ETetheringException(std::string(ErrorOpeningUDPServer)));
  }
  // The adapter's StartListening waits for this whatever the outcome.
  SignalAdapterReady();
  if (!opened) {
    LogLine(std::string(ErrorOpeningUDPServer));
    return;
  }
  FEvent.wait();
}

// The own connection was learnt while an earlier start listened, and that
// start may have had another manager port: kept as it was, it would name
// whoever holds the old port now, and every datagram of that peer would be
// dropped as this manager's own echo. The address the peers see stays.
void TTetheringNetworkManagerCommunicationThread::FollowManagerPort() {
  const std::string own = FAdapter->AdapterConnectionString();
  const auto dollar = own.rfind('$');
  if (dollar == std::string::npos) return;
  FAdapter->SetAdapterConnectionString(ConnectionText(own.substr(0, dollar), FUDPPort));
}

// --- the receive path -----------------------------------------------------------

void TTetheringNetworkManagerCommunicationThread::UDPRead(std::string_view AData, const platform::Endpoint& AFrom) {
  if (terminated()) return;
  const std::string connection = ConnectionText(AFrom.address, AFrom.port);
  // Whatever one datagram does wrong ends with that datagram.
  try {
    if (AData.empty() || !platform::is_valid_utf8(AData)) return;
    const std::string text(AData);

    const TRecognisedRequest request = RecogniseInternalRequest(text);
    if (request.Kind != TInternalRequest::None) {
      // Only this manager's own adapter may make its socket speak for it.
      if (IsLoopbackAddress(AFrom.address)) ProcessInternalRequest(request);
      return;
    }
    if (text.starts_with(ManagerCommand::DiscoverManagers)) {
      AnswerDiscovery(text, AFrom);
      return;
    }
    // Once this manager knows its own address, what its own socket sent
    // (its answer to its own discovery) is not a peer talking.
    if (connection == FAdapter->AdapterConnectionString()) return;

    std::string response;
    ProcessCommand(text, connection, response);
    if (!response.empty() && !terminated()) Send(AFrom.address, AFrom.port, response);
  } catch (const std::exception& e) {
    LogLine("Dropped datagram from " + connection + ": " + e.what());
  }
}

// The own adapter asks the manager socket to send a command from there, so
// that the answer comes back to the manager socket.
void TTetheringNetworkManagerCommunicationThread::ProcessInternalRequest(const TRecognisedRequest& ARequest) {
  const std::vector<std::string>& args = ARequest.Args;
  const auto count_is = [&](std::size_t ACount) { return args.size() == ACount; };
  if (args.empty()) return;
  const std::optional<TManagerConnection> target = ParseConnection(args[0]);
  if (!target) return;
  const std::string& C = args[0];

  switch (ARequest.Kind) {
    case TInternalRequest::StartRequestPair:
      if (!count_is(ManagerCommand::StartRequestPairArgs)) return;
      SetPairingState(C, TPairingState::WaitingPairResponse);
      Send(target->Address, target->Port, RequestPairCommand(args[1], args[2], args[3], args[4]));
      return;
    case TInternalRequest::StartRequestUnPair:
      if (!count_is(ManagerCommand::StartRequestUnPairArgs)) return;
      SetPairingState(C, TPairingState::Waiting);
      Send(target->Address, target->Port, RequestUnPairCommand(args[1], args[2], args[3], args[4]));
      return;
    case TInternalRequest::StartDiscoverProfiles: {
      if (!count_is(ManagerCommand::StartDiscoverProfilesArgs)) return;
      const std::optional<std::uint32_t> timeout = ParseTimeout(args[1]);
      if (!timeout) return;
      StartProfilesTimer(C, *timeout);
      Send(target->Address, target->Port, DiscoverProfilesCommand());
      return;
    }
    case TInternalRequest::StartNotification:
      if (!count_is(ManagerCommand::StartNotificationArgs)) return;
      Send(target->Address, target->Port, NotificationCommand(args[1], args[2], args[3]));
      return;
    case TInternalRequest::None:
      return;
  }
}

// Every listening manager answers, in any pairing state and to any sender,
// itself included: its own answer tells it its address.
void TTetheringNetworkManagerCommunicationThread::AnswerDiscovery(const std::string& AText,
                                                                 const platform::Endpoint& AFrom) {
  const std::vector<std::string> fields = SplitCommand(AText);
  if (fields.size() != ManagerCommand::DiscoverManagersFields || fields[0] != ManagerCommand::DiscoverManagers) return;
  const std::optional<std::uint16_t> port = ParsePort(fields[1]);
  if (!port) return;
  const TOwnIdentity own = OwnIdentity();
  LogLine("In(" + AFrom.address + "): " + own.Text + ": " + AText);
  const std::string answer =
      ServerDiscoveredCommand(own.Identifier, own.Name, own.Text, AFrom.address + "$" + fields[1]);
  LogLine("Out(" + AFrom.address + "): Resp: " + answer);
  Send(AFrom.address, *port, answer);
}

// --- the command handler ---------------------------------------------------------

void TTetheringNetworkManagerCommunicationThread::ProcessCommand(const std::string& ACommand,
                                                                const std::string& AConnection,
                                                                std::string& AResponse) {
  AResponse.clear();
  // After a stop, the adapter may be gone: touch nothing of it.
  if (terminated()) return;
  const TReceived command{ACommand, AConnection, ConnectionAddress(AConnection), SplitCommand(ACommand)};
  if (command.Fields.empty()) return;
  const TPairingState state = GetPairingState(AConnection);
  if (TTetheringLog::Enabled())
    LogLine("In(" + AConnection + "): " + Manager().Text() + ": " + PairingStateName(state) + " -> " +
            MaskSecrets(ACommand));

  switch (state) {
    case TPairingState::Waiting:
      HandleWaiting(command, AResponse);
      break;
    case TPairingState::WaitingPairResponse:
      HandleWaitingPairResponse(command, AResponse);
      break;
    case TPairingState::Paired:
      HandlePaired(command, AResponse);
      break;
    case TPairingState::WaitingPassword:
      HandleWaitingPassword(command, AResponse);
      break;
  }

  if (TTetheringLog::Enabled())
    LogLine("Out(" + AConnection + "): state: " + PairingStateName(GetPairingState(AConnection)) +
            "; Resp: " + MaskSecrets(AResponse));
}

// Nobody asked anything of C yet, or C's last exchange is over.
void TTetheringNetworkManagerCommunicationThread::HandleWaiting(const TReceived& ACommand, std::string& AResponse) {
  namespace M = ManagerCommand;
  const TReceived& T = ACommand;
  const TOwnIdentity own = OwnIdentity();

  if (T.Is(M::NewManager, M::NewManagerFields)) {
    // Announcements leave from the sending socket: the manager port is in F4.
    if (T.F(1) != own.Identifier)
      FAdapter->NewManagerAnnounced(FillManagerInfo(T.F(1), T.F(2), T.F(3), T.Address + "$" + T.F(4)));
    return;
  }
  if (T.Is(M::Shutdown, M::ShutdownFields)) {
    if (T.F(1) != own.Identifier) HandleShutdownAnnouncement(T);
    return;
  }
  if (T.Is(M::ServerDiscovered, M::ServerDiscoveredFields)) {
    FAdapter->SetAdapterConnectionString(T.F(4));
    if (T.F(1) != own.Identifier) FAdapter->AddRemoteManager(T.F(1), T.F(2), T.F(3), T.Connection);
    return;
  }
  if (T.Is(M::RequestPair, M::RequestPairFields)) {
    if (Manager().Password().empty()) {
      // No password: anyone who asks is paired at once, with no key to keep.
      AResponse = PairAcceptedCommand(own.Identifier, own.Name, own.Text, EMPTYTOKEN, T.Connection);
      SetPairingState(T.Connection, TPairingState::Paired);
      SetManagerId(T.Connection, T.F(1));
      FAdapter->SetAdapterConnectionString(T.F(4));
      FAdapter->PairedFromLocal(T.F(1), T.F(2), T.F(3), T.Connection);
    } else if (Manager().IsKnownManager(T.F(1))) {
      // We share a key with the requester: it proves that instead of the password.
      AResponse = PairingTokenCommand(own.Identifier, NewRandomString(T.Connection));
      SetPairingState(T.Connection, TPairingState::WaitingPassword);
    } else {
      FAdapter->SetAdapterConnectionString(T.F(4));
      AResponse = RequestPasswordCommand(own.Identifier, NewRandomString(T.Connection));
      SetPairingState(T.Connection, TPairingState::WaitingPassword);
    }
    return;
  }
}

// We asked C to pair; C answers with a challenge, an acceptance or a refusal.
void TTetheringNetworkManagerCommunicationThread::HandleWaitingPairResponse(const TReceived& ACommand,
                                                                           std::string& AResponse) {
  namespace M = ManagerCommand;
  const TReceived& T = ACommand;
  const TOwnIdentity own = OwnIdentity();

  if (T.Is(M::PairingToken, M::PairingTokenFields)) {
    // C knows us: prove the key we share; without one, fall back to the password.
    const std::string proof = Manager().GetGeneratedToken(T.F(1), T.F(2));
    if (!proof.empty()) {
      AResponse = GeneratedTokenCommand(own.Identifier, own.Name, own.Text, proof);
    } else {
      const std::string password = FAdapter->RequestManagerPassword(T.F(1));
      AResponse = PasswordCommand(TTetheringManager::Sha1Hex(password + T.F(2)), own.Identifier, own.Name, own.Text);
    }
    return;
  }
  if (T.Is(M::RequestPassword, M::RequestPasswordFields)) {
    const std::string password = FAdapter->RequestManagerPassword(T.F(1));
    AResponse = PasswordCommand(TTetheringManager::Sha1Hex(password + T.F(2)), own.Identifier, own.Name, own.Text);
    return;
  }
  if (T.Is(M::PairDenied, M::PairDeniedFields)) {
    FAdapter->AuthErrorFromRemote(T.F(1));
    SetPairingState(T.Connection, TPairingState::Waiting);
    return;
  }
  if (T.Is(M::PairAccepted, M::PairAcceptedFields)) {
    FAdapter->SetAdapterConnectionString(T.F(5));
    SetPairingState(T.Connection, TPairingState::Paired);
    SetManagerId(T.Connection, T.F(1));
    // A fresh key seed turns the password the user typed into the key we
    // keep for C; after "EMPTYTOKEN" nothing was typed and nothing changes.
    Manager().AddKnownManagerFromTempPassword(T.F(1), T.F(4));
    FAdapter->PairedToRemote(T.F(1), T.F(2), T.F(3), T.Connection);
    return;
  }
  SetPairingState(T.Connection, TPairingState::Waiting);
}

// C and this manager are paired: profiles, notifications, unpairing, shutdown.
void TTetheringNetworkManagerCommunicationThread::HandlePaired(const TReceived& ACommand, std::string& AResponse) {
  namespace M = ManagerCommand;
  const TReceived& T = ACommand;

  if (T.IsWord(M::DiscoverProfiles)) {
    AResponse = ProfileListCommand(FAdapter->GetLocalProfiles());
    return;
  }
  if (T.Is(M::Notification, M::NotificationFields)) {
    FAdapter->ProfileNotification(T.F(1), T.F(2), T.F(3));
    return;
  }
  if (IsProfileList(T.Fields)) {
    CancelProfilesTimer(T.Connection);
    ProcessProfiles(T.Connection, ProfileListBody(T.Text));
    return;
  }
  if (T.Is(M::RequestUnPair, M::RequestUnPairFields)) {
    const TTetheringManagerInfo remote = FillManagerInfo(T.F(1), T.F(2), T.F(3), T.Address + "$" + T.F(4));
    SetPairingState(T.Connection, TPairingState::Waiting);
    FAdapter->RemoteUnPair(remote);
    return;
  }
  if (T.Is(M::Shutdown, M::ShutdownFields)) {
    HandleShutdownAnnouncement(T);
    return;
  }
  if (T.Is(M::RequestPair, M::RequestPairFields)) {
    HandleSecondPairRequest(T, AResponse);
    return;
  }
  if (T.Is(M::ServerDiscovered, M::ServerDiscoveredFields)) {
    // A paired connection never teaches us our own address.
    if (T.F(1) != OwnIdentity().Identifier) FAdapter->AddRemoteManager(T.F(1), T.F(2), T.F(3), T.Connection);
    return;
  }
  // Anything else ends the pairing and is read again as from a stranger.
  SetPairingState(T.Connection, TPairingState::Waiting);
  Rehandle(T, AResponse);
  LogLine("Unpairing unexcepted command: " + T.F(0));
}

// A paired manager asks to pair again.
void TTetheringNetworkManagerCommunicationThread::HandleSecondPairRequest(const TReceived& ACommand,
                                                                         std::string& AResponse) {
  const TReceived& T = ACommand;
  const std::optional<std::string> known = FindNetworkInfo(T.F(1));
  if (!known) {
    SetPairingState(T.Connection, TPairingState::Waiting);
    Rehandle(T, AResponse);
    return;
  }
  // Already paired with that manager on this very connection: a repeat.
  if (GetManagerId(T.Connection) == T.F(1)) return;
  // The requester is paired under another connection: that pairing ends first.
  FAdapter->RemoteUnPair(Manager().FindPairedManager(T.F(1)));
  SetPairingState(*known, TPairingState::Waiting);
  SetPairingState(T.Connection, TPairingState::Waiting);
  Rehandle(T, AResponse);
}

// We sent C a challenge; C must prove the password or the key we share.
void TTetheringNetworkManagerCommunicationThread::HandleWaitingPassword(const TReceived& ACommand,
                                                                       std::string& AResponse) {
  namespace M = ManagerCommand;
  const TReceived& T = ACommand;
  const TOwnIdentity own = OwnIdentity();

  if (T.Is(M::GeneratedToken, M::GeneratedTokenFields)) {
    // A wrong key proof is not answered: C may still prove the password.
    if (Manager().CheckGeneratedToken(T.F(1), GetRandomString(T.Connection), T.F(4))) {
      AResponse = PairAcceptedCommand(own.Identifier, own.Name, own.Text, EMPTYTOKEN, T.Connection);
      SetPairingState(T.Connection, TPairingState::Paired);
      SetManagerId(T.Connection, T.F(1));
      FAdapter->PairedFromLocal(T.F(1), T.F(2), T.F(3), T.Connection);
    }
    return;
  }
  if (T.Is(M::Password, M::PasswordFields)) {
    // F1 is the proof here; F2 to F4 are the requester's identity.
    if (Manager().CheckPassword(T.F(1), GetRandomString(T.Connection))) {
      // The new seed becomes the key both sides keep for the next pairing.
      const std::string seed = NewRandomString(T.Connection);
      AResponse = PairAcceptedCommand(own.Identifier, own.Name, own.Text, seed, T.Connection);
      Manager().AddKnownManager(T.F(2), seed);
      SetPairingState(T.Connection, TPairingState::Paired);
      SetManagerId(T.Connection, T.F(2));
      FAdapter->PairedFromLocal(T.F(2), T.F(3), T.F(4), T.Connection);
    } else {
      AResponse = PairDeniedCommand(own.Identifier);
      SetPairingState(T.Connection, TPairingState::Waiting);
      SetManagerId(T.Connection, T.F(2));
      FAdapter->AuthErrorFromLocal(T.F(2));
    }
    return;
  }
  SetPairingState(T.Connection, TPairingState::Waiting);
}

// A shutdown counts only from the address of the connection that the named
// manager was recorded for; anyone else could name any manager.
void TTetheringNetworkManagerCommunicationThread::HandleShutdownAnnouncement(const TReceived& ACommand) {
  const std::optional<std::string> known = FindNetworkInfo(ACommand.F(1));
  if (!known || ConnectionAddress(*known) != ACommand.Address) return;
  SetPairingState(*known, TPairingState::Waiting);
  FAdapter->RemoteShutdown(ACommand.F(1));
}

// At most once per datagram: the rules of Waiting never re-handle.
void TTetheringNetworkManagerCommunicationThread::Rehandle(const TReceived& ACommand, std::string& AResponse) {
  ProcessCommand(ACommand.Text, ACommand.Connection, AResponse);
}

// --- helpers ---------------------------------------------------------------------

TTetheringManager& TTetheringNetworkManagerCommunicationThread::Manager() const {
  TTetheringManager* manager = FAdapter ? FAdapter->Manager() : nullptr;
  if (!manager) throw ETetheringException("The network communication thread's adapter has no manager");
  return *manager;
}

TTetheringNetworkManagerCommunicationThread::TOwnIdentity TTetheringNetworkManagerCommunicationThread::OwnIdentity()
    const {
  const TTetheringManager& manager = Manager();
  return {manager.Identifier(), manager.ManagerName(), manager.Text()};
}

void TTetheringNetworkManagerCommunicationThread::Send(const std::string& AHost, std::uint16_t APort,
                                                        const std::string& AText) {
  FUDPServer->send_to(AHost, APort, AText);
}

}  // namespace tether
