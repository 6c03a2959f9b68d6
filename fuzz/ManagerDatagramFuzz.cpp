// A received manager datagram through the communication thread's whole
// handling: decoding, internal requests, discovery answers, the command
// frame and the pairing state tables, with the manager socket's sends
// recorded instead of sent.
//
// Input: one selector byte, then datagrams separated by 0xFF, all from one
// sender. The selector picks the prelude that puts the sender's connection
// into a pairing state first (bits 0-2), whether the sender is on the
// loopback interface (bit 3), whether this manager already knows its own
// address (bit 4) and whether a log handler listens (bit 5).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Dispatcher.h"
#include "platform/Event.h"
#include "platform/Text.h"
#include "platform/UdpSocket.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/ManagerCommands.h"
#include "tether/NetworkCommThread.h"

namespace {

using namespace tether;

constexpr const char* PhoneId = "{6F1A2B3C-4D5E-4F60-8A9B-0C1D2E3F4A5B}";
constexpr const char* Password = "secret";
constexpr const char* OwnConnection = "192.168.1.5$2020";

struct TSent {
  std::string Host;
  std::uint16_t Port;
  std::string Text;
};

class TRecordingCommThread : public TTetheringNetworkManagerCommunicationThread {
 public:
  using TTetheringNetworkManagerCommunicationThread::TTetheringNetworkManagerCommunicationThread;
  using TTetheringNetworkManagerCommunicationThread::UDPRead;

  std::vector<TSent> Sent;

 protected:
  void Send(const std::string& AHost, std::uint16_t APort, const std::string& AText) override {
    Sent.push_back({AHost, APort, AText});
  }
};

enum class TPrelude { Waiting, WaitingWithPassword, WaitingKnown, WaitingPairResponse, Paired, WaitingPassword };

// The receiver as the phone meets it: a manager with one application
// profile of the group "Quorvik", and its communication thread.
class TReceiverSide {
 public:
  explicit TReceiverSide(bool APassword) : FManager(std::make_unique<TTetheringManager>()) {
    FManager->SetName("thrngmngr1");
    FManager->SetText("MyPresentation");
    FManager->SetEnabled(false);
    if (APassword) FManager->SetPassword(Password);
    FManager->OnRequestManagerPassword = [](platform::TObject*, const std::string&, std::string& APassword) {
      APassword = Password;
    };
    auto adapter = std::make_unique<fuzz::TMemoryAdapter>();
    FAdapter = adapter.get();
    FManager->AddAdapter(std::move(adapter));
    FProfile = std::make_unique<TTetheringAppProfile>(nullptr);
    FProfile->SetText("MyPresentation");
    FProfile->SetGroup("Quorvik");
    FProfile->SetManager(FManager.get());
    FThread = std::make_shared<TRecordingCommThread>(FAdapter, &FReady);
    FThread->SetNotifyEndProfileDiscovery([adapter = FAdapter] { adapter->EndProfilesDiscovery(); });
  }

  ~TReceiverSide() {
    FThread.reset();
    FProfile.reset();
    FManager.reset();
  }

  TTetheringManager& Manager() { return *FManager; }
  TTetheringAdapter& Adapter() { return *FAdapter; }
  TRecordingCommThread& Thread() { return *FThread; }

 private:
  platform::ManualResetEvent FReady;
  std::unique_ptr<TTetheringManager> FManager;
  fuzz::TMemoryAdapter* FAdapter = nullptr;
  std::unique_ptr<TTetheringAppProfile> FProfile;
  std::shared_ptr<TRecordingCommThread> FThread;
};

void Prepare(TReceiverSide& AReceiver, TPrelude APrelude, const platform::Endpoint& APeer) {
  const std::string peer = ConnectionText(APeer.address, APeer.port);
  const std::string own = AReceiver.Manager().Identifier();
  switch (APrelude) {
    case TPrelude::Waiting:
    case TPrelude::WaitingWithPassword:
      return;
    case TPrelude::WaitingKnown:
      AReceiver.Manager().AddKnownManager(PhoneId, "K3YSEED0AB");
      return;
    case TPrelude::WaitingPairResponse:
      // This manager asks the peer to pair, through its own loopback request.
      AReceiver.Thread().UDPRead(StartRequestPairCommand(peer, own, "thrngmngr1", "MyPresentation", peer),
                                 {"127.0.0.1", 2033});
      return;
    case TPrelude::Paired:
    case TPrelude::WaitingPassword:
      AReceiver.Thread().UDPRead(RequestPairCommand(PhoneId, "Phone", "Pointhop RC", OwnConnection), APeer);
      return;
  }
}

bool SecretFree(const std::vector<TSent>& ASent) {
  for (const TSent& sent : ASent)
    if (sent.Text.starts_with(ManagerCommand::PairAccepted)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  fuzz::RegisterMemoryTransport();
  fuzz::TInput input(Data, Size);
  const std::uint8_t selector = input.Byte();
  const auto prelude = static_cast<TPrelude>((selector & 7) % 6);
  const bool loopbackSender = (selector & 8) != 0;
  const bool knowsOwnAddress = (selector & 16) != 0;
  const bool logging = (selector & 32) != 0;
  const bool password = prelude == TPrelude::WaitingWithPassword || prelude == TPrelude::WaitingKnown ||
                        prelude == TPrelude::WaitingPassword;

  if (logging) TTetheringLog::RegisterLog([](const std::string&) {});
  {
    TReceiverSide receiver(password);
    if (knowsOwnAddress) receiver.Adapter().SetAdapterConnectionString(OwnConnection);
    const platform::Endpoint peer =
        loopbackSender ? platform::Endpoint{"127.0.0.1", 2021} : platform::Endpoint{"192.168.1.40", 2020};
    Prepare(receiver, prelude, peer);
    // The prelude's own answer is not the peer's doing.
    const std::size_t preludeSends = receiver.Thread().Sent.size();

    for (const std::string& datagram : input.Pieces()) {
      // The manager socket never reads more than one buffer of a datagram.
      if (datagram.size() > platform::UdpSocket::max_datagram_size) continue;
      receiver.Thread().UDPRead(datagram, peer);
    }

    const std::vector<TSent>& sent = receiver.Thread().Sent;
    for (std::size_t i = preludeSends; i < sent.size(); ++i) {
      // Only the own adapter, over loopback, may make the socket speak to a
      // third party; everyone else gets answers only.
      if (!loopbackSender && sent[i].Host != peer.address)
        fuzz::Fail("a datagram from " + peer.address + " made the manager send to " + sent[i].Host);
      if (!platform::is_valid_utf8(sent[i].Text)) fuzz::Fail("a sent command is not UTF-8");
    }
    // Nobody here can know the password or a pairing key, so with a
    // password a stranger pairs with nothing. (The own adapter may ask a
    // peer to pair, whose acceptance then pairs rightly.)
    if (password && !loopbackSender) {
      if (!SecretFree(sent)) fuzz::Fail("pairing accepted without a proof");
      if (!receiver.Manager().PairedManagers().empty()) fuzz::Fail("a manager paired without a proof");
    }
  }
  if (logging) TTetheringLog::RegisterLog(nullptr);
  // Log lines and hand-offs posted meanwhile are delivered now, not later.
  while (platform::check_synchronize()) {
  }
  return 0;
}
