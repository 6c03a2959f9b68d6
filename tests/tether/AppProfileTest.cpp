/*
 * Unit tests of TTetheringAppProfile playing a receiver with no manager. SetUp builds six named
 * actions and two data resources on a form. Handle feeds one command word with its parameters to
 * HandleCommand and returns the response list, and Words flattens that list to text for
 * comparison. A parameterized suite maps request words to the expected answer word. The other
 * tests cover listing, letter case, privacy, temporary and stream resources, ignored
 * notifications, and the error messages of requests aimed at unknown peers. OnConnectionThread
 * runs a call on its own thread while the test thread serves the profile's main-thread hand-offs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Action.h"
#include "platform/Component.h"
#include "platform/Dispatcher.h"
#include "tether/AppProfile.h"
#include "tether/Exceptions.h"
#include "tether/Protocol.h"
#include "tether/Startup.h"
#include "tether/Stream.h"

namespace tether {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Type = TTetheringCommandType;

// GET_ACTION lists the actions in this registration order.
const std::vector<std::string> ReceiverActions = {"actStartP", "actNextS", "actPrevS",
                                                  "actLastS",  "actFirstS", "actExitP"};

// The receiver's profile without a manager: its command handler is driven
// directly, as its protocol would drive it on a connection thread.
class AppProfileTest : public ::testing::Test {
 protected:
  // Each action records its name and whether it ran on the main thread. It throws only when its
  // name equals failing, which is empty unless a test sets it.
  void SetUp() override {
    actions = new platform::TActionList(&form);
    for (const std::string& name : ReceiverActions) {
      platform::TContainedAction* action = actions->Add(name);
      action->SetOnExecute([this, name](platform::TObject*) {
        ran.push_back(name);
        ranOnMainThread = platform::is_main_thread();
        if (name == failing) throw std::runtime_error("slide show gone");
      });
    }
    profile = new TTetheringAppProfile(&form);
    profile->SetGroup("Quorvik");
    for (const std::string& name : ReceiverActions) profile->RegisterAction(actions->Find(name));
    profile->CreateResource("SCount", TRemoteResourceType::Data, TResourceValue());
    profile->CreateResource("SNumber", TRemoteResourceType::Data, TResourceValue());
  }

  // Passes no connection, as the tests here need none.
  std::vector<TTetheringCommand> Handle(const std::string& AWord, std::vector<std::string> AParameters = {}) {
    std::vector<TTetheringCommand> response;
    profile->HandleCommand(nullptr, TTetheringCommand(AWord, std::move(AParameters)), response);
    return response;
  }

  // Runs fn on a thread of its own, as a connection thread would, while the
  // main thread serves the hand-offs it makes.
  void OnConnectionThread(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread connection([&] {
      fn();
      done = true;
      platform::notify_waiters();
    });
    // Waiting in wait_until instead of join keeps the main-thread hand-offs served. Without that,
    // a call that hands work over would never finish.
    EXPECT_TRUE(platform::wait_until([&] { return done.load(); }, 10s));
    connection.join();
  }

  // The words and parameters of a response list, "WORD" or "WORD$p1#**#p2".
  std::vector<std::string> Words(const std::vector<TTetheringCommand>& AResponse) {
    std::vector<std::string> words;
    for (const TTetheringCommand& entry : AResponse) {
      std::string text = entry.Command;
      for (std::size_t i = 0; i < entry.Parameters.size(); ++i)
        text += (i == 0 ? "$" : "#**#") + entry.Parameters[i];
      words.push_back(text);
    }
    return words;
  }

  // Registrations first: the profile takes its protocol-adapter pairs from them.
  TTetheringRegistrations registrations;
  // Declared after the registrations, so it is destroyed before them, along with the actions and
  // profile created on it.
  platform::TComponent form;
  platform::TActionList* actions = nullptr;
  TTetheringAppProfile* profile = nullptr;
  std::vector<std::string> ran;
  bool ranOnMainThread = false;
  std::string failing;
};

struct AnswerCase {
  std::string word;
  std::vector<std::string> parameters;
  std::string answer;
};

// Names each case in gtest output by its word and parameters.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.word;
  for (const std::string& parameter : c.parameters) *os << " " << parameter;
}

class AppProfileAnswerTest : public AppProfileTest, public ::testing::WithParamInterface<AnswerCase> {};

// Each case must give exactly one entry, of type SendResponse.
TEST_P(AppProfileAnswerTest, AnswersWithTheSpecifiedWord) {
  const AnswerCase& c = GetParam();
  const auto response = Handle(c.word, c.parameters);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].CommandType, Type::SendResponse);
  EXPECT_EQ(Words(response)[0], c.answer);
}

// The cases show that words match in any letter case and GET_ACTION ignores extra parameters.
// GET_RESVAL needs a known resource. RUN_ACTION takes exactly one parameter, and an unknown action
// gives RES_RUNERR. Subscribing needs three parameters, and an unknown resource gives RES_UNKNOWN.
// Unsubscribing a profile that never subscribed still answers RES_UNSUBS.
INSTANTIATE_TEST_SUITE_P(
    Commands, AppProfileAnswerTest,
    ::testing::Values(
        AnswerCase{"GET_ACTION", {},
                   "RES_GETACT$actStartP*_*0*_*#*#actNextS*_*0*_*#*#actPrevS*_*0*_*#*#actLastS*_*0*_*#*#"
                   "actFirstS*_*0*_*#*#actExitP*_*0*_*#*#"},
        AnswerCase{"get_action", {"ignored"},
                   "RES_GETACT$actStartP*_*0*_*#*#actNextS*_*0*_*#*#actPrevS*_*0*_*#*#actLastS*_*0*_*#*#"
                   "actFirstS*_*0*_*#*#actExitP*_*0*_*#*#"},
        AnswerCase{"GET_RESRCS", {}, R"(RES_GETRES${"SCount":["",0],"SNumber":["",0]})"},
        AnswerCase{"GET_RESVAL", {"snumber"}, R"(RES_GETVAL${"ResourceType":0,"DataType":0,"Value":0})"},
        AnswerCase{"GET_RESVAL", {}, "RES_BADCOM"},
        AnswerCase{"GET_RESVAL", {"SIndex"}, "RES_BADCOM"},
        AnswerCase{"RUN_ACTION", {}, "RES_BADCOM"},
        AnswerCase{"RUN_ACTION", {"actNextS", "again"}, "RES_BADCOM"},
        AnswerCase{"RUN_ACTION", {"actBlank"}, "RES_RUNERR"},
        AnswerCase{"SUB_RESOUR", {"SNumber", "1"}, "RES_BADCOM"},
        AnswerCase{"SUB_RESOUR", {"SIndex", "1", "{PHONE}"}, "RES_UNKNOWN"},
        AnswerCase{"SUB_RESOUR", {"SNumber", "1", "{PHONE}"}, "RES_SUBSCR"},
        AnswerCase{"UNS_RESOUR", {"SNumber", "1", "{PHONE}", "x"}, "RES_BADCOM"},
        AnswerCase{"UNS_RESOUR", {"SIndex", "1", "{PHONE}"}, "RES_UNKNOWN"},
        AnswerCase{"UNS_RESOUR", {"SNumber", "1", "{NOBODY}"}, "RES_UNSUBS"},
        AnswerCase{"NOT_A_WORD", {}, "RES_BADCOM"}));

TEST_F(AppProfileTest, ListsEveryActionButOnlyPublicResourcesWithEscapedTexts) {
  profile->Actions().Items(1)->SetIsPublic(false);
  profile->Actions().Items(2)->SetHint("previous");
  profile->Actions().Items(2)->SetKind(TTetheringRemoteKind::Mirror);
  profile->Resources().Items(0)->SetIsPublic(false);
  TLocalResource* notes = profile->CreateResource("Notes", TRemoteResourceType::Stream, TResourceValue());
  notes->SetHint("a/b \"é\"");

  EXPECT_THAT(Words(Handle("GET_ACTION"))[0], HasSubstr("#*#actNextS*_*0*_*#*#actPrevS*_*1*_*previous#*#"));
  EXPECT_EQ(Words(Handle("GET_RESRCS"))[0],
            R"(RES_GETRES${"SNumber":["",0],"Notes":["a\/b \"\u00E9\"",1]})");
}

// An empty action list answers the bare word, while an empty resource list answers an empty
// object.
TEST_F(AppProfileTest, EmptyListsAnswerWithoutParameterOrWithAnEmptyObject) {
  profile->Actions().Clear();
  profile->Resources().Clear();
  EXPECT_THAT(Words(Handle("GET_ACTION")), ElementsAre("RES_GETACT"));
  EXPECT_THAT(Words(Handle("GET_RESRCS")), ElementsAre("RES_GETRES${}"));
}

TEST_F(AppProfileTest, RunsANamedActionInAnyLetterCase) {
  EXPECT_THAT(Words(Handle("run_action", {"ACTNEXTS"})), ElementsAre("RES_RUNOKI"));
  EXPECT_THAT(ran, ElementsAre("actNextS"));
}

// The private action answers RES_RUNERR and is never executed.
TEST_F(AppProfileTest, APrivateActionIsNotRun) {
  profile->Actions().Items(0)->SetIsPublic(false);
  EXPECT_THAT(Words(Handle("RUN_ACTION", {"actStartP"})), ElementsAre("RES_RUNERR"));
  EXPECT_THAT(ran, IsEmpty());
}

TEST_F(AppProfileTest, AConnectionThreadRunsTheActionOnTheMainThreadAndWaitsForIt) {
  std::vector<std::string> answer;
  std::vector<std::string> ranWhenAnswered;
  OnConnectionThread([&] {
    // ran is copied on the connection thread right after Handle returns. This shows the handler
    // waited for the main thread to run the action.
    answer = Words(Handle("RUN_ACTION", {"actLastS"}));
    ranWhenAnswered = ran;
  });
  EXPECT_THAT(answer, ElementsAre("RES_RUNOKI"));
  EXPECT_THAT(ranWhenAnswered, ElementsAre("actLastS"));
  EXPECT_TRUE(ranOnMainThread);
}

TEST_F(AppProfileTest, AFailingActionLeavesTheHandlerSoThatNothingIsAnswered) {
  failing = "actExitP";
  std::vector<TTetheringCommand> response;
  // The exception passes out of HandleCommand, so the caller gets no answer list to send.
  EXPECT_THROW(profile->HandleCommand(nullptr, TTetheringCommand("RUN_ACTION", {"actExitP"}), response),
               std::runtime_error);
  EXPECT_THAT(ran, ElementsAre("actExitP"));
}

TEST_F(AppProfileTest, AConnectionWithTooFewParametersGetsNoAnswer) {
  // CON_PROFIL needs two parameters. With one, nothing is answered.
  EXPECT_TRUE(Handle("CON_PROFIL", {"{MANAGER}"}).empty());
}

TEST_F(AppProfileTest, AnUnpairedManagersConnectionIsRefusedAndClosed) {
  // With no manager, the calling manager counts as unpaired. The answer is a refusal followed by a
  // CloseConnection entry.
  const auto response = Handle("CON_PROFIL", {"{MANAGER}", "{PHONE}"});
  ASSERT_EQ(response.size(), 2u);
  EXPECT_EQ(response[0].CommandType, Type::SendResponse);
  EXPECT_EQ(response[0].Command, "RES_ERCON");
  EXPECT_EQ(response[1].CommandType, Type::CloseConnection);
}

// Identifiers and resource names match in any letter case, so "{phone}" and "{Phone}" are the same
// subscriber. Each request is answered, even a repeated one.
TEST_F(AppProfileTest, SubscribingTwiceAndUnsubscribingAnswerEachTime) {
  EXPECT_THAT(Words(Handle("SUB_RESOUR", {"SNumber", "1", "{PHONE}"})), ElementsAre("RES_SUBSCR"));
  EXPECT_THAT(Words(Handle("SUB_RESOUR", {"snumber", "1", "{phone}"})), ElementsAre("RES_SUBSCR"));
  EXPECT_THAT(Words(Handle("UNS_RESOUR", {"SNumber", "1", "{Phone}"})), ElementsAre("RES_UNSUBS"));
  EXPECT_THAT(Words(Handle("UNS_RESOUR", {"SNumber", "1", "{PHONE}"})), ElementsAre("RES_UNSUBS"));
}

// A temporary resource is removed after its first read, so the second read answers RES_BADCOM.
TEST_F(AppProfileTest, ATemporaryResourceIsReadOnce) {
  TLocalResource* text = profile->CreateResource("{TEMP}", TRemoteResourceType::Data, TResourceValue("a/b"));
  text->SetIsPublic(false);
  text->SetIsTemp(true);
  EXPECT_THAT(Words(Handle("GET_RESVAL", {"{TEMP}"})),
              ElementsAre(R"(RES_GETVAL${"ResourceType":0,"DataType":5,"Value":"a\/b"})"));
  EXPECT_EQ(profile->Resources().FindByName("{TEMP}"), nullptr);
  EXPECT_THAT(Words(Handle("GET_RESVAL", {"{TEMP}"})), ElementsAre("RES_BADCOM"));
}

TEST_F(AppProfileTest, AStreamResourceIsSentAsItsBareStream) {
  TStream content(std::vector<std::uint8_t>{1, 2, 3});
  profile->CreateResource("Slide", TRemoteResourceType::Stream, TResourceValue(&content));
  const auto response = Handle("GET_RESVAL", {"Slide"});
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].CommandType, Type::SendStream);
  EXPECT_EQ(response[0].Command, "RES_GETVST");
  // The response points at the resource's own stream object instead of holding a copy of it.
  EXPECT_EQ(response[0].Data, &content);
  EXPECT_THAT(response[0].Parameters, ElementsAre("Slide"));
}

TEST_F(AppProfileTest, AStreamIsReadWithItsDescription) {
  // The description is echoed back as the parameter of the ReadStream answer. Without a
  // description, the answer is the bare word.
  const auto described = Handle("SND_STREAM", {"photo"});
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].CommandType, Type::ReadStream);
  EXPECT_THAT(Words(described), ElementsAre("SND_STROK$photo"));
  EXPECT_THAT(Words(Handle("SND_STREAM")), ElementsAre("SND_STROK"));
}

TEST_F(AppProfileTest, AReceivedStreamIsOfferedThenDeliveredOnTheMainThread) {
  struct Delivery {
    std::string hint, content;
    bool temp = false;
    TRemoteResourceType type = TRemoteResourceType::Data;
  };
  std::vector<Delivery> delivered;
  std::vector<std::string> offered;
  bool accept = true;
  profile->OnAcceptResource = [&](platform::TObject*, const std::string& id, TCustomRemoteItem*, bool& ok) {
    offered.push_back(id);
    ok = accept;
  };
  profile->OnResourceReceived = [&](platform::TObject*, TRemoteResource* resource) {
    const TStream* stream = resource->Value().FStream;
    delivered.push_back({resource->Hint(), std::string(stream->Bytes().begin(), stream->Bytes().end()),
                         resource->IsTemp(), resource->ResType()});
  };

  // The first delivery is refused and the second accepted. Both are offered, but only the accepted
  // one is delivered, as a temporary stream resource that keeps its hint.
  for (bool accepted : {false, true}) {
    accept = accepted;
    OnConnectionThread([&] {
      profile->HandleStreamReceived(nullptr, "{PHONE}", std::make_unique<TStream>(std::vector<std::uint8_t>{'h', 'i'}),
                                    "greeting");
    });
  }
  EXPECT_THAT(offered, ElementsAre("{PHONE}", "{PHONE}"));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].hint, "greeting");
  EXPECT_EQ(delivered[0].content, "hi");
  EXPECT_TRUE(delivered[0].temp);
  EXPECT_EQ(delivered[0].type, TRemoteResourceType::Stream);
}

TEST_F(AppProfileTest, NotificationsThatDoNotFitAreIgnored) {
  int events = 0;
  profile->OnResourceUpdated = [&](platform::TObject*, TRemoteResource*) { ++events; };
  profile->OnResourceReceived = [&](platform::TObject*, TRemoteResource*) { ++events; };
  profile->OnActionUpdated = [&](platform::TObject*, TRemoteAction*) { ++events; };
  profile->OnRemoteProfileUpdate = [&](platform::TObject*, const std::string&) { ++events; };
  profile->OnAcceptResource = [&](platform::TObject*, const std::string&, TCustomRemoteItem*, bool&) { ++events; };

  // Missing fields, broken JSON, empty data and an unknown word must each be dropped without an
  // event and without throwing.
  const std::vector<std::pair<std::string, std::string>> notifications = {
      {"NOT_UPDRES", "{PEER}"},
      {"NOT_UPDRES", "{PEER}#*#SNumber#*#{not json"},
      {"NOT_UPDRES", ""},
      {"NOT_UPDPRO", "{PEER}"},
      {"NOT_SNDRES", "{PEER}"},
      {"NOT_WHATEVER", "{PEER}#*#x"},
  };
  for (const auto& [word, data] : notifications) EXPECT_NO_THROW(profile->Notify(word, data)) << word << " " << data;
  EXPECT_EQ(events, 0);
}

TEST_F(AppProfileTest, AStringFromAnUnknownSenderIsOfferedButNotRead) {
  std::vector<std::string> offered;
  profile->OnAcceptResource = [&](platform::TObject*, const std::string& id, TCustomRemoteItem* item, bool&) {
    offered.push_back(id + " " + item->Name() + " " + item->Hint());
  };
  int received = 0;
  profile->OnResourceReceived = [&](platform::TObject*, TRemoteResource*) { ++received; };
  // The word is accepted in lower case, and fields are separated by "#*#". The offer reports the
  // resource name {RES} and the hint note. Nothing is received, because the sender is not
  // connected.
  profile->Notify("not_sndres", "{PEER}#*#{RES}#*#note#*#0#*#hello");
  EXPECT_THAT(offered, ElementsAre("{PEER} {RES} note"));
  EXPECT_EQ(received, 0);
}

TEST_F(AppProfileTest, AnActionIsSharedUnderItsOwnNameUnlessGivenOne) {
  platform::TContainedAction* extra = actions->Add("actBlank");
  // Registering one action twice adds two entries: 6 + 2 = 8. The first takes the action's own
  // name, and the second takes the name it was given.
  profile->RegisterAction(extra);
  profile->RegisterAction(extra, "Blank");
  ASSERT_EQ(profile->Actions().Count(), 8);
  EXPECT_EQ(profile->Actions().Items(6)->Name(), "actBlank");
  EXPECT_EQ(profile->Actions().Items(7)->Name(), "Blank");
  EXPECT_TRUE(profile->Actions().Items(7)->IsPublic());
  EXPECT_FALSE(profile->Actions().Items(7)->IsTemp());
}

TEST_F(AppProfileTest, RequestsAboutUnknownPeersFailWithTheirMessages) {
  TTetheringProfileInfo stranger;
  stranger.ManagerIdentifier = "{M}";
  stranger.ProfileIdentifier = "{STRANGER}";
  EXPECT_FALSE(profile->GetRemoteProfileActions(stranger).has_value());
  EXPECT_FALSE(profile->GetRemoteProfileResources(stranger).has_value());
  // Without a connection to the peer, the list requests give empty optionals and subscribing
  // returns false. The requests below throw instead.
  EXPECT_FALSE(profile->SubscribeToRemoteItem(stranger, "SNumber"));

  const auto message = [](const std::function<void()>& request) {
    try {
      request();
    } catch (const ETetheringException& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { profile->RunRemoteAction(stranger, "actNextS"); }), "Can't find profile for action actNextS");
  EXPECT_EQ(message([&] { profile->GetRemoteResourceValue(stranger, "SNumber"); }), "Remote resource not found");
  EXPECT_EQ(message([&] { profile->SendString(stranger, "d", "s"); }), "Can't find profile {STRANGER}");
  EXPECT_EQ(message([&] { profile->Connect(stranger); }), "No available connections to {STRANGER}");
  // One TCP connection over the Network adapter. Naming only the protocol asks for the adapter,
  // and naming an adapter that is not listed finds no connection.
  stranger.AllowedConnections.push_back({"TCP", "Network", "127.0.0.1$2035"});
  EXPECT_EQ(message([&] { profile->Connect(stranger, "TCP"); }),
            "You need to add a protocol and an adapter connecting to {STRANGER}");
  EXPECT_EQ(message([&] { profile->Connect(stranger, "TCP", "Serial"); }), "No available connections to {STRANGER}");
}

}  // namespace
}  // namespace tether
