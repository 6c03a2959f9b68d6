// A phone's profile requests through the TCP protocol's greeting and
// request decoding, the receiver profile's HandleCommand and the protocol's
// carrying out of its answers, with the six slide-show commands running on
// the simulated presentation.
//
// Input: one selector byte, then what the phone sends on its connection,
// one read per piece (pieces are separated by 0xFF). Selector bits: 0 the
// phone's manager is paired; 1 the receiver has a password; 2 the phone's
// profile is known, so that "CON_PROFIL" connects back; 3-5 the number of
// slides of the open presentation, 7 meaning no presentation is open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "platform/Dispatcher.h"
#include "receiver/LinkControl.h"
#include "receiver/SimulatedPresentation.h"
#include "tether/Manager.h"

namespace {

using namespace tether;

constexpr const char* PhoneManagerId = "{6F1A2B3C-4D5E-4F60-8A9B-0C1D2E3F4A5B}";
constexpr const char* PhoneProfileId = "{0B8E5C2A-7D41-4C3E-9F6A-1E2D3C4B5A69}";

// The phone's profile server, as the receiver's connect-back meets it.
std::unique_ptr<TTetheringCustomComm> PhoneServer() {
  auto channel = std::make_unique<fuzz::TMemoryChannel>(false);
  channel->Responder = [](const std::string& AWritten, fuzz::TMemoryChannel& AChannel) {
    const std::string word = AWritten.substr(0, AWritten.find('$'));
    if (word == "CON_PROFIL")
      AChannel.Incoming.push_back("RES_OKCON$");
    else if (word == "GET_ACTION")
      AChannel.Incoming.push_back("RES_GETACT$actPhone*_*0*_*#*#");
    else if (word == "GET_RESRCS")
      AChannel.Incoming.push_back("RES_GETRES${\"Battery\":[\"\",0]}");
    else if (word == "SUB_RESOUR")
      AChannel.Incoming.push_back("RES_SUBSCR$");
    else
      AChannel.Incoming.push_back("RES_BADCOM$");
  };
  channel->Greeting = "Ok";
  return channel;
}

void PrepareOnce() {
  static const bool prepared = [] {
    fuzz::RegisterMemoryTransport();
    fuzz::TMemoryAdapter::ClientFactory() = &PhoneServer;
    // Served for the life of the process, as a running presentation program is.
    static platform::AutomationRegistration registration = receiver::TSimulatedPresentation::Instance().Serve();
    return true;
  }();
  (void)prepared;
}

bool Answered(const fuzz::TMemoryChannel& AConnection, const std::string& AAnswer) {
  for (const std::string& written : AConnection.Written)
    if (written == AAnswer) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  PrepareOnce();
  fuzz::TInput input(Data, Size);
  const std::uint8_t selector = input.Byte();
  const bool paired = (selector & 1) != 0;
  const bool password = (selector & 2) != 0;
  const bool phoneProfileKnown = (selector & 4) != 0;
  const int slides = (selector >> 3) & 7;

  receiver::TSimulatedPresentation& presentation = receiver::TSimulatedPresentation::Instance();
  if (slides == 7)
    presentation.Close();
  else
    presentation.Open(slides);

  {
    receiver::TLinkControl link([](const std::string&) {});
    TTetheringManager& manager = *link.thrngmngr1;
    if (password) manager.SetPassword("secret");
    TTetheringAdapter* adapter = manager.Adapters().at(0);
    if (paired) manager.DoPairedFromLocal({PhoneManagerId, "Phone", "Pointhop RC", "192.168.1.40$2020", adapter});
    if (phoneProfileKnown) {
      const TTetheringProfileInfoList phone{
          {PhoneManagerId, PhoneProfileId, "Pointhop RC", "Quorvik", "APPLICATION", {{"TCP", "Network", "192.168.1.40$2035"}}}};
      manager.MergeRemoteProfiles(&phone);
    }

    fuzz::TMemoryServerComm* server = fuzz::TMemoryAdapter::LastServer();
    if (!server) fuzz::Fail("the receiver profile has no server");
    auto connection = std::make_shared<fuzz::TMemoryChannel>();
    for (std::string& piece : input.Pieces()) connection->Incoming.push_back(std::move(piece));
    server->Serve(connection);

    // Acceptance depends on pairing alone, and a password admits nobody
    // who cannot prove the pairing key.
    if ((!paired || password) && Answered(*connection, "RES_OKCON$"))
      fuzz::Fail("an unproven phone got its profile connected");
    if (presentation.SlideIndex() < 0 || presentation.SlideIndex() > presentation.SlideCount())
      fuzz::Fail("the show stands outside its slides");
  }
  // Stopping reactions posted by the release are dropped with the link.
  while (platform::check_synchronize()) {
  }
  return 0;
}
