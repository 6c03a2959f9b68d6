// Resource JSON through UpdateValue, and the three notifications a profile
// receives ("NOT_UPDRES", "NOT_SNDRES", "NOT_UPDPRO") on a phone's profile
// that is connected to the receiver and subscribed to its items.
//
// Input: one mode byte. Mode 0: a data type byte, then a JSON text for
// UpdateValue. Modes 1 to 3: pieces separated by 0xFF; the first is the
// notification's data ("NOT_UPDRES", "NOT_SNDRES", "NOT_UPDPRO" in turn),
// and each further piece is the receiver's answer to the next request that
// the notification makes the phone send (the usual answer once they run out).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Dispatcher.h"
#include "tether/AppProfile.h"
#include "tether/Exceptions.h"
#include "tether/Json.h"
#include "tether/Manager.h"
#include "tether/RemoteItems.h"

namespace {

using namespace tether;

constexpr const char* ReceiverManagerId = "{2C4E6A8B-1D3F-4A5B-8C7D-9E0F1A2B3C4D}";
constexpr const char* ReceiverProfileId = "{7A9C1E3B-5D7F-4B2A-9C8E-0F1D2E3C4B5A}";

const char* const Notifications[] = {"NOT_UPDRES", "NOT_SNDRES", "NOT_UPDPRO"};

// The receiver's side of the phone's connection: the usual answer to every
// request, unless the input supplies the next one.
struct TReceiverScript {
  std::deque<std::string> Answers;

  static std::string UsualAnswer(const std::string& ARequest) {
    const std::string word = ARequest.substr(0, ARequest.find('$'));
    const std::string parameters = ARequest.size() > 11 ? ARequest.substr(11) : std::string();
    if (word == "CON_PROFIL") return "RES_OKCON$";
    if (word == "GET_ACTION") return "RES_GETACT$actStartP*_*0*_*#*#actNextS*_*0*_*#*#";
    if (word == "GET_RESRCS") return "RES_GETRES${\"SCount\":[\"\",0],\"SNumber\":[\"\",0],\"Slides\":[\"\",1]}";
    if (word == "SUB_RESOUR") return "RES_SUBSCR$";
    if (word == "UNS_RESOUR") return "RES_UNSUBS$";
    if (word == "RUN_ACTION") return "RES_RUNOKI$";
    if (word == "GET_RESVAL" && parameters == "Slides") return std::string("\0\0\0\3abc", 7);
    if (word == "GET_RESVAL") return "RES_GETVAL${\"ResourceType\":0,\"DataType\":0,\"Value\":7}";
    return "RES_BADCOM$";
  }

  void Answer(const std::string& ARequest, fuzz::TMemoryChannel& AChannel) {
    if (Answers.empty()) {
      AChannel.Incoming.push_back(UsualAnswer(ARequest));
      return;
    }
    AChannel.Incoming.push_back(std::move(Answers.front()));
    Answers.pop_front();
  }
};

TReceiverScript& Script() {
  static TReceiverScript script;
  return script;
}

std::unique_ptr<TTetheringCustomComm> ReceiverConnection() {
  auto channel = std::make_unique<fuzz::TMemoryChannel>(false);
  channel->Greeting = "Ok";
  channel->Responder = [](const std::string& AWritten, fuzz::TMemoryChannel& AChannel) {
    Script().Answer(AWritten, AChannel);
  };
  return channel;
}

// Whatever a handler does with a value a peer sent: render it.
void Render(const TRemoteResource* AResource) {
  if (!AResource) return;
  try {
    (void)AResource->ToJsonString();
  } catch (const ETetheringException&) {
    // A value of a data type outside the six has no text.
  }
}

// The phone: a manager paired with the receiver, and its application
// profile connected to the receiver's, subscribed to a mirror resource, a
// data resource, a stream resource and an action.
class TPhoneSide {
 public:
  TPhoneSide() : FManager(std::make_unique<TTetheringManager>()), FProfile(std::make_unique<TTetheringAppProfile>(nullptr)) {
    FManager->SetText("Pointhop RC");
    FManager->SetEnabled(false);
    FManager->SetAllowedAdapters("Network");
    FProfile->SetText("Pointhop RC");
    FProfile->SetGroup("Quorvik");
    FProfile->CreateResource("SNumber", TRemoteResourceType::Data, TResourceValue())
        ->SetKind(TTetheringRemoteKind::Mirror);
    FProfile->OnResourceUpdated = [](platform::TObject*, TRemoteResource* AResource) { Render(AResource); };
    FProfile->OnResourceReceived = [](platform::TObject*, TRemoteResource* AResource) { Render(AResource); };
    FProfile->OnActionUpdated = [](platform::TObject*, TRemoteAction* AnAction) { (void)AnAction->Enabled(); };
    FProfile->OnAcceptResource = [](platform::TObject*, const std::string&, TCustomRemoteItem*, bool& AAccept) {
      AAccept = true;
    };
    FProfile->SetManager(FManager.get());

    TTetheringAdapter* adapter = FManager->Adapters().at(0);
    FManager->DoPairedToRemote({ReceiverManagerId, "thrngmngr1", "MyPresentation", "192.168.1.5$2020", adapter});
    const TTetheringProfileInfoList receiver{{ReceiverManagerId, ReceiverProfileId, "MyPresentation", "Quorvik",
                                              "APPLICATION", {{"TCP", "Network", "192.168.1.5$2035"}}}};
    FManager->MergeRemoteProfiles(&receiver);
    FReceiver = receiver.front();

    if (!FProfile->Connect(FReceiver)) fuzz::Fail("the phone could not connect to the scripted receiver");
    for (const char* item : {"SCount", "Slides", "actNextS"})
      if (!FProfile->SubscribeToRemoteItem(FReceiver, item)) fuzz::Fail(std::string("could not subscribe to ") + item);
  }

  ~TPhoneSide() {
    FProfile.reset();
    FManager.reset();
  }

  TTetheringAppProfile& Profile() { return *FProfile; }

 private:
  std::unique_ptr<TTetheringManager> FManager;
  std::unique_ptr<TTetheringAppProfile> FProfile;
  TTetheringProfileInfo FReceiver;
};

void PrepareOnce() {
  static const bool prepared = [] {
    fuzz::RegisterMemoryTransport();
    fuzz::TMemoryAdapter::ClientFactory() = &ReceiverConnection;
    return true;
  }();
  (void)prepared;
}

// A value read from JSON renders to a text that reads back to the same text.
void UpdateValueOnce(int ADataType, std::string_view AText) {
  const nlohmann::json parsed = nlohmann::json::parse(AText.begin(), AText.end(), nullptr, false);
  if (parsed.is_discarded()) return;
  TRemoteResource resource;
  try {
    resource.UpdateValue(ADataType, parsed);
  } catch (const ETetheringException&) {
    return;
  }
  if (static_cast<int>(resource.Value().FDataType) != ADataType) fuzz::Fail("UpdateValue did not take the data type");
  std::string first;
  try {
    first = resource.ToJsonString();
  } catch (const ETetheringException&) {
    if (ADataType >= 0 && ADataType <= 5 && ADataType != 1 && ADataType != 2)
      fuzz::Fail("a value read as data type " + std::to_string(ADataType) + " does not render");
    return;
  }
  const nlohmann::json again = nlohmann::json::parse(first, nullptr, false);
  if (!again.is_object() || !again.contains("Value") || !again.contains("DataType") ||
      again.at("DataType") != ADataType)
    fuzz::Fail("a rendered value is not the JSON form: " + first);
  TRemoteResource copy;
  try {
    copy.UpdateValue(ADataType, again.at("Value"));
    // A double at the edge of its range is written rounded to 15 digits,
    // which may read back beyond the range; every other value that renders
    // reads back and renders the same.
    const std::string second = copy.ToJsonString();
    if (second != first) fuzz::Fail("a rendered value reads back differently: " + first + " then " + second);
  } catch (const ETetheringException&) {
    if (ADataType != 2) fuzz::Fail("a rendered value does not read back: " + first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  PrepareOnce();
  fuzz::TInput input(Data, Size);
  const std::uint8_t mode = input.Byte() % 4;
  if (mode == 0) {
    const auto dataType = static_cast<std::int8_t>(input.Byte());
    UpdateValueOnce(dataType, input.Rest());
    return 0;
  }

  std::vector<std::string> pieces = input.Pieces();
  const std::string data = pieces.empty() ? std::string() : pieces.front();
  {
    Script().Answers.clear();
    TPhoneSide phone;
    for (std::size_t i = 1; i < pieces.size(); ++i) Script().Answers.push_back(std::move(pieces[i]));
    phone.Profile().Notify(Notifications[mode - 1], data);
    Script().Answers.clear();
  }
  while (platform::check_synchronize()) {
  }
  return 0;
}
