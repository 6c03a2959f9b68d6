/*
 * Tests the tethering items. TRemoteResource turns a JSON value of a given data type into a
 * resource value, rejects values that don't fit and renders the result back as JSON. Collections
 * name, find, order and own local items. A local item announces a change to its profile only when
 * a peer can see it. A local action linked to a UI action watches it through the profile,
 * broadcasts its enabled changes and, as a mirror, runs matching peer actions before the UI
 * action's own handler. The recording FakeProfile takes every call the items make, and each test
 * reads its counters and logs afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Action.h"
#include "platform/Dispatcher.h"
#include "tether/Exceptions.h"
#include "tether/ItemProfile.h"
#include "tether/LocalItems.h"
#include "tether/RemoteItems.h"

namespace tether {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Records what the items ask of their profile.
class FakeProfile : public TItemProfile {
 public:
  // Each broadcast is kept with its item, in order, so a test can index the updates.
  void NotifyUpdate(TCustomLocalItem* ALocalItem, const std::string& Data) override {
    updates.push_back({ALocalItem, Data});
  }
  void NotifyProfileUpdate() override { ++profileUpdates; }
  bool NotifyProfileUpdates() const override { return notifyProfileUpdates; }
  // The call is logged before the failure check, so a failing peer still appears in the log.
  bool RunRemoteAction(const TTetheringProfileInfo& AProfile, const std::string& AnActionName) override {
    log.push_back(AProfile.ProfileIdentifier + ":" + AnActionName);
    if (AProfile.ProfileIdentifier == failingPeer) throw ETetheringException("peer " + failingPeer + " failed");
    return true;
  }
  bool RunRemoteAction(TRemoteAction* AnAction) override {
    log.push_back("proxy:" + AnAction->Name());
    return true;
  }
  std::string Group() const override { return group; }
  std::vector<TTetheringProfileInfo> GetConnectedProfiles() const override { return connected; }
  // nullopt when the peer has no entry. The mirror tests use this for a connected peer whose items
  // are not known yet.
  std::optional<std::vector<TRemoteItemSummary>> RemoteItemsOf(const TTetheringProfileInfo& AProfile) const override {
    const auto it = remoteItems.find(AProfile.ProfileIdentifier);
    if (it == remoteItems.end()) return std::nullopt;
    return it->second;
  }
  // Keeps a count per action: +1 on watch, -1 on unwatch. 1 means linked once and 0 means every
  // watch was undone. operator[] starts a missing entry at 0.
  void WatchAction(platform::TContainedAction* AnAction) override { ++watches[AnAction]; }
  void UnwatchAction(platform::TContainedAction* AnAction) override { --watches[AnAction]; }

  void AddPeer(const std::string& id, const std::string& peerGroup) {
    TTetheringProfileInfo info;
    info.ProfileIdentifier = id;
    info.ProfileGroup = peerGroup;
    connected.push_back(info);
  }

  struct Update {
    TCustomLocalItem* item;
    std::string data;
  };
  std::vector<Update> updates;
  int profileUpdates = 0;
  bool notifyProfileUpdates = true;
  std::string group;
  std::vector<TTetheringProfileInfo> connected;
  std::map<std::string, std::vector<TRemoteItemSummary>> remoteItems;
  std::string failingPeer;
  std::vector<std::string> log;
  std::map<platform::TContainedAction*, int> watches;
};

// --- values read from peers --------------------------------------------------

struct ReadCase {
  // dataType is given as a plain int, and rendered is the exact ToJsonString output expected.
  const char* label;
  int dataType;
  const char* json;
  const char* rendered;
};

class UpdateValue : public testing::TestWithParam<ReadCase> {};

// Compares the rendered JSON, not the raw value, so narrowing, byte truncation and escaping all
// show in the text.
TEST_P(UpdateValue, TakesTheTypeAndConvertsTheValue) {
  const ReadCase& c = GetParam();
  TRemoteResource resource;
  resource.UpdateValue(c.dataType, nlohmann::json::parse(c.json));
  EXPECT_EQ(static_cast<int>(resource.Value().FDataType), c.dataType);
  EXPECT_EQ(resource.ToJsonString(), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateValue,
    testing::Values(
        ReadCase{"Integer", 0, "42", R"({"ResourceType":0,"DataType":0,"Value":42})"},
        ReadCase{"IntegerMin", 0, "-2147483648", R"({"ResourceType":0,"DataType":0,"Value":-2147483648})"},
        ReadCase{"SingleNarrowed", 1, "0.1", R"({"ResourceType":0,"DataType":1,"Value":0.100000001490116})"},
        ReadCase{"SingleFromInteger", 1, "3", R"({"ResourceType":0,"DataType":1,"Value":3})"},
        ReadCase{"Double", 2, "1.5E-7", R"({"ResourceType":0,"DataType":2,"Value":1.5E-7})"},
        ReadCase{"Int64", 3, "9007199254740993", R"({"ResourceType":0,"DataType":3,"Value":9007199254740993})"},
        ReadCase{"BooleanTrue", 4, "1", R"({"ResourceType":0,"DataType":4,"Value":1})"},
        ReadCase{"BooleanLowByteZero", 4, "256", R"({"ResourceType":0,"DataType":4,"Value":0})"},
        ReadCase{"BooleanLowByteSet", 4, "-255", R"({"ResourceType":0,"DataType":4,"Value":1})"},
        ReadCase{"String", 5, R"("a\/b \u00E9")", "{\"ResourceType\":0,\"DataType\":5,\"Value\":\"a\\/b \\u00E9\"}"},
        ReadCase{"StringFromInteger", 5, "12", R"({"ResourceType":0,"DataType":5,"Value":"12"})"},
        ReadCase{"StringFromFraction", 5, "1.5", R"({"ResourceType":0,"DataType":5,"Value":"1.5"})"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

// Data type 6 matches no case: UpdateValue stores the type but keeps the old integer 5, and
// rendering then throws "No resource value".
TEST(UpdateValue, UnknownDataTypeIsKeptAndCannotBeRendered) {
  TRemoteResource resource;
  resource.SetValue(TResourceValue(std::int32_t{5}));
  resource.UpdateValue(6, nlohmann::json::parse("99"));
  const TResourceValue value = resource.Value();
  EXPECT_EQ(static_cast<int>(value.FDataType), 6);
  EXPECT_EQ(value.FSimpleValue.Integer(), 5);
  try {
    resource.ToJsonString();
    ADD_FAILURE() << "a value of data type 6 was rendered";
  } catch (const ETetheringException& e) {
    EXPECT_STREQ(e.what(), "No resource value");
  }
}

struct BadReadCase {
  const char* label;
  TResourceType dataType;
  const char* json;
};

class UpdateValueFailure : public testing::TestWithParam<BadReadCase> {};

// Each bad value throws after FDataType has already changed, while the 64-bit member and FString
// keep their old contents. 0x0102030405060708 has a different value in every byte, so a partial
// overwrite would show.
TEST_P(UpdateValueFailure, ThrowsAfterTakingTheTypeAndKeepsTheOldMember) {
  const BadReadCase& c = GetParam();
  TRemoteResource resource;
  TResourceValue old(std::int64_t{0x0102030405060708});
  old.FString = "kept";
  resource.SetValue(old);
  try {
    resource.UpdateValue(static_cast<int>(c.dataType), nlohmann::json::parse(c.json));
    ADD_FAILURE() << c.json << " was accepted";
  } catch (const ETetheringException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Invalid JSON value for data type " + ResourceTypeName(c.dataType)));
  }
  const TResourceValue value = resource.Value();
  EXPECT_EQ(value.FDataType, c.dataType);
  EXPECT_EQ(value.FSimpleValue.Int64(), 0x0102030405060708);
  EXPECT_EQ(value.FString, "kept");
}

// Integers must be whole numbers without an exponent and within 32 bits: 2147483648 is 2^31, and
// -2147483649 is one below the minimum. Int64 rejects 2^63. A single rejects 1e300. Booleans take
// numbers only, never JSON true, and nothing beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateValueFailure,
    testing::Values(BadReadCase{"IntegerFromString", TResourceType::Integer, R"("7")"},
                    BadReadCase{"IntegerFromFraction", TResourceType::Integer, "7.5"},
                    BadReadCase{"IntegerFromExponent", TResourceType::Integer, "1e2"},
                    BadReadCase{"IntegerTooLarge", TResourceType::Integer, "2147483648"},
                    BadReadCase{"IntegerTooSmall", TResourceType::Integer, "-2147483649"},
                    BadReadCase{"IntegerFromNull", TResourceType::Integer, "null"},
                    BadReadCase{"SingleFromString", TResourceType::Single, R"("0.1")"},
                    BadReadCase{"SingleOutOfRange", TResourceType::Single, "1e300"},
                    BadReadCase{"DoubleFromArray", TResourceType::Double, "[1]"},
                    BadReadCase{"DoubleFromObject", TResourceType::Double, R"({"a":1})"},
                    BadReadCase{"Int64TooLarge", TResourceType::Int64, "9223372036854775808"},
                    BadReadCase{"Int64FromFraction", TResourceType::Int64, "0.5"},
                    BadReadCase{"BooleanFromTrue", TResourceType::Boolean, "true"},
                    BadReadCase{"BooleanFromFraction", TResourceType::Boolean, "1.5"},
                    BadReadCase{"BooleanBeyond32Bits", TResourceType::Boolean, "4294967296"},
                    BadReadCase{"StringFromBoolean", TResourceType::String, "false"},
                    BadReadCase{"StringFromArray", TResourceType::String, R"(["x"])"}),
    [](const testing::TestParamInfo<BadReadCase>& info) { return std::string(info.param.label); });

// --- collections ---------------------------------------------------------------

TEST(ResourceCollection, FindByNameIgnoresCaseAndTakesTheFirst) {
  // Names match regardless of case and the first match wins, so "scount" finds SCount, not the
  // later "scount". An empty name finds the one unnamed item.
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* count = resources.Add();
  count->SetName("SCount");
  TLocalResource* number = resources.Add();
  number->SetName("SNumber");
  resources.Add()->SetName("scount");
  TLocalResource* unnamed = resources.Add();

  EXPECT_EQ(resources.FindByName("scount"), count);
  EXPECT_EQ(resources.FindByName("SNUMBER"), number);
  EXPECT_EQ(resources.FindByName(""), unnamed);
  EXPECT_EQ(resources.FindByName("SIndex"), nullptr);
}

// Display names follow the current index, so after Insert(0) the older item shows "Resource 1".
// Items(1) and Insert(3) throw with one item left. Adding, inserting and deleting announce
// nothing, and an item outside any collection shows index -1.
TEST(ResourceCollection, ItemsBelongToTheOwnerAndKnowTheirPlace) {
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* first = resources.Add();
  TLocalResource* inserted = resources.Insert(0);
  EXPECT_EQ(first->Profile(), &profile);
  EXPECT_TRUE(first->IsPublic());
  EXPECT_EQ(first->ResType(), TRemoteResourceType::Data);
  EXPECT_EQ(inserted->DisplayName(), "Resource 0");
  EXPECT_EQ(first->DisplayName(), "Resource 1");
  resources.Delete(0);
  EXPECT_EQ(resources.Count(), 1);
  EXPECT_EQ(resources.Items(0), first);
  EXPECT_THROW(resources.Items(1), std::out_of_range);
  EXPECT_THROW(resources.Insert(3), std::out_of_range);
  EXPECT_EQ(profile.profileUpdates, 0);

  TActionCollection actions(&profile);
  actions.Add();
  EXPECT_EQ(actions.Add()->DisplayName(), "Action 1");
  EXPECT_EQ(TCustomLocalItem().DisplayName(), "Custom Local Item -1");
}

// --- announcing ------------------------------------------------------------------

TEST(LocalItem, AnnouncesOnlyWhatPeersCanSee) {
  // Only a named, public item announces, and only on a real change. Setting the same kind or type
  // again counts 0, a hint never counts, and going private is silent. Going public again counts
  // once, even after a rename and a kind change while hidden. With announcing off nothing counts.
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* item = resources.Add();
  struct Step {
    const char* what;
    std::function<void()> change;
    int announced;
  };
  const Step steps[] = {
      {"kind of an unnamed item", [&] { item->SetKind(TTetheringRemoteKind::Mirror); }, 0},
      {"unnamed item made private", [&] { item->SetIsPublic(false); }, 0},
      {"unnamed item made public", [&] { item->SetIsPublic(true); }, 0},
      {"naming", [&] { item->SetName("SNumber"); }, 1},
      {"same kind", [&] { item->SetKind(TTetheringRemoteKind::Mirror); }, 0},
      {"kind change", [&] { item->SetKind(TTetheringRemoteKind::Shared); }, 1},
      {"resource type change", [&] { item->SetResType(TRemoteResourceType::Stream); }, 1},
      {"same resource type", [&] { item->SetResType(TRemoteResourceType::Stream); }, 0},
      {"hint", [&] { item->SetHint("slide"); }, 0},
      {"made private", [&] { item->SetIsPublic(false); }, 0},
      {"renamed while private", [&] { item->SetName("SIndex"); }, 0},
      {"kind change while private", [&] { item->SetKind(TTetheringRemoteKind::Mirror); }, 0},
      {"made public again", [&] { item->SetIsPublic(true); }, 1},
      {"renamed with announcing off", [&] { profile.notifyProfileUpdates = false; item->SetName("SNumber"); }, 0},
  };
  // Each step is counted as a difference, so every row is checked on its own.
  for (const Step& step : steps) {
    const int before = profile.profileUpdates;
    step.change();
    EXPECT_EQ(profile.profileUpdates - before, step.announced) << step.what;
  }
}

// The one announcement on first comes from the naming. Moving announces once on the new profile
// only, setting the same profile again adds nothing, and with no profile a rename reaches neither.
TEST(LocalItem, MovingToAnotherProfileAnnouncesThere) {
  FakeProfile first, second;
  TResourceCollection resources(&first);
  TLocalResource* item = resources.Add();
  item->SetName("SCount");
  item->SetProfile(&second);
  item->SetProfile(&second);
  EXPECT_EQ(first.profileUpdates, 1);
  EXPECT_EQ(second.profileUpdates, 1);
  item->SetProfile(nullptr);
  item->SetName("SNumber");
  EXPECT_EQ(second.profileUpdates, 1);
}

// --- resource values -------------------------------------------------------------

TEST(LocalResource, SettingTheValueBroadcastsItsJsonWhateverNotifyUpdatesSays) {
  // Each SetValue sends the value as JSON although NotifyUpdates is false. Only the naming counts
  // as a profile announcement.
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* count = resources.Add();
  count->SetName("SCount");
  ASSERT_FALSE(count->NotifyUpdates());
  count->SetValue(12);
  count->SetValue("a/b");
  ASSERT_EQ(profile.updates.size(), 2u);
  EXPECT_EQ(profile.updates[0].item, count);
  EXPECT_EQ(profile.updates[0].data, R"({"ResourceType":0,"DataType":0,"Value":12})");
  EXPECT_EQ(profile.updates[1].data, R"({"ResourceType":0,"DataType":5,"Value":"a\/b"})");
  EXPECT_EQ(profile.profileUpdates, 1);
}

// SetValue keeps the value of type 6, then throws while rendering, before any update is sent.
TEST(LocalResource, AnUnrenderableValueIsStoredButNotSent) {
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* item = resources.Add();
  TResourceValue bad = 3;
  bad.FDataType = static_cast<TResourceType>(6);
  EXPECT_THROW(item->SetValue(bad), ETetheringException);
  EXPECT_THAT(profile.updates, IsEmpty());
  EXPECT_EQ(static_cast<int>(item->Value().FDataType), 6);
}

// Assign takes the profile, name, hint, type and value, but neither announces nor sends anything.
TEST(LocalResource, AssignCopiesWithoutTellingAnyone) {
  FakeProfile profile;
  TResourceCollection resources(&profile);
  TLocalResource* source = resources.Add();
  source->SetName("SCount");
  source->SetHint("slides");
  source->SetResType(TRemoteResourceType::Stream);
  source->StoreValue(9);
  TLocalResource copy;
  const int announced = profile.profileUpdates;
  copy.Assign(*source);
  EXPECT_EQ(copy.Profile(), &profile);
  EXPECT_EQ(copy.Name(), "SCount");
  EXPECT_EQ(copy.Hint(), "slides");
  EXPECT_EQ(copy.ResType(), TRemoteResourceType::Stream);
  EXPECT_EQ(copy.Value().FSimpleValue.Integer(), 9);
  EXPECT_EQ(profile.profileUpdates, announced);
  EXPECT_THAT(profile.updates, IsEmpty());
}

// DoResourceReceived is called on a worker thread. The test expects the handler to have run on the
// main thread, with the local resource as sender, by the time join returns.
TEST(LocalResource, ReceivedResourceIsHandedToTheMainThread) {
  TLocalResource local;
  TRemoteResource remote;
  std::atomic<bool> onMain{false};
  platform::TObject* sender = nullptr;
  TRemoteResource* received = nullptr;
  local.OnResourceReceived = [&](platform::TObject* Sender, TRemoteResource* AResource) {
    onMain = platform::is_main_thread();
    sender = Sender;
    received = AResource;
  };
  platform::Worker worker([&] { local.DoResourceReceived(&remote); });
  worker.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(sender, &local);
  EXPECT_EQ(received, &remote);
}

// A writer switches 2000 times between two values whose JSON differs in type and length while this
// thread reads. Any read matching neither string counts as torn, so every read must see one whole
// value.
TEST(LocalResource, ReaderSeesEitherTheOldOrTheNewValueWhole) {
  TLocalResource item;
  const std::string number = R"({"ResourceType":0,"DataType":0,"Value":123456789})";
  const std::string text = R"({"ResourceType":0,"DataType":5,"Value":"a longer text value"})";
  item.StoreValue(123456789);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) item.StoreValue(i % 2 ? TResourceValue("a longer text value") : 123456789);
    done = true;
  });
  int torn = 0;
  while (!done) {
    const std::string seen = item.GetNotificationData();
    if (seen != number && seen != text) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// --- linking UI actions ------------------------------------------------------------

class LinkedAction : public testing::Test {
 protected:
  // Both UI actions get their own handlers, which log "own execute" and "own update" with the
  // action's name. Tests can then see whether a linked item runs before them or replaces them.
  LinkedAction() : actions(&profile) {
    for (auto* ui : {&first, &second}) {
      ui->SetOnExecute([this, ui](platform::TObject* Sender) {
        profile.log.push_back("own execute " + ui->Name());
        EXPECT_EQ(Sender, ui);
      });
      ui->SetOnUpdate([this, ui](platform::TObject*) { profile.log.push_back("own update " + ui->Name()); });
    }
    first.SetName("actNextS");
    second.SetName("actPrevS");
  }

  // Runs both handlers of the UI action and returns what they did.
  std::vector<std::string> Run(platform::TContainedAction& ui) {
    // The log is cleared first, so only this execute and update pair is returned.
    profile.log.clear();
    ui.Execute();
    ui.Update();
    return profile.log;
  }

  // The enabled state changes between two idle-time updates.
  void Toggle(platform::TContainedAction& ui) {
    // A flip of Enabled followed by Update is the change that a linked item with NotifyUpdates
    // broadcasts.
    ui.SetEnabled(!ui.Enabled());
    ui.Update();
  }

  FakeProfile profile;
  platform::TContainedAction first, second;
  // Declared last, so it is destroyed first, while the profile and both UI actions its items link
  // to still exist.
  TActionCollection actions;
};

// Linking watches the UI action once and leaves its own handlers running. Only an enabled change
// is sent, with empty data. After unlinking, the watch is gone and toggles send nothing.
TEST_F(LinkedAction, LinkingPutsTheItemInFrontAndUnlinkingRestores) {
  TLocalAction* item = actions.Add();
  item->SetAction(&first);
  EXPECT_EQ(profile.watches[&first], 1);
  item->SetNotifyUpdates(true);
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
  EXPECT_THAT(profile.updates, IsEmpty());
  Toggle(first);
  ASSERT_EQ(profile.updates.size(), 1u);
  EXPECT_EQ(profile.updates[0].item, item);
  EXPECT_EQ(profile.updates[0].data, "");

  item->SetAction(nullptr);
  EXPECT_EQ(profile.watches[&first], 0);
  Toggle(first);
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
  EXPECT_EQ(profile.updates.size(), 1u);
}

// Linking the same action twice keeps one watch. Moving the link to second unwatches first, so
// toggling first no longer sends and toggling second does.
TEST_F(LinkedAction, RelinkingAndSettingTheSameActionKeepOneLink) {
  TLocalAction* item = actions.Add();
  item->SetNotifyUpdates(true);
  item->SetAction(&first);
  item->SetAction(&first);
  EXPECT_EQ(profile.watches[&first], 1);
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
  Toggle(first);
  EXPECT_EQ(profile.updates.size(), 1u);

  item->SetAction(&second);
  EXPECT_EQ(profile.watches[&first], 0);
  EXPECT_EQ(profile.watches[&second], 1);
  Toggle(first);
  EXPECT_EQ(profile.updates.size(), 1u);
  EXPECT_THAT(Run(second), ElementsAre("own execute actPrevS", "own update actPrevS"));
  Toggle(second);
  EXPECT_EQ(profile.updates.size(), 2u);
}

// Deleting a collection item and destroying a standalone item both undo their links: the watch
// count returns to 0 and each UI action runs only its own handlers.
TEST_F(LinkedAction, DestroyingTheItemRestoresTheHandlers) {
  actions.Add()->SetAction(&first);
  auto standalone = std::make_unique<TLocalAction>();
  standalone->SetAction(&second);
  actions.Delete(0);
  standalone.reset();
  EXPECT_EQ(profile.watches[&first], 0);
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
  EXPECT_THAT(Run(second), ElementsAre("own execute actPrevS", "own update actPrevS"));
}

// NotifyUpdates is left false, so the enabled change is never broadcast.
TEST_F(LinkedAction, AnActionWithoutUpdatesNeverBroadcasts) {
  TLocalAction* item = actions.Add();
  item->SetAction(&first);
  Toggle(first);
  EXPECT_THAT(profile.updates, IsEmpty());
}

// An unnamed item takes the UI action's name without announcing. A named item keeps its name, and
// the link counts as one announcement.
TEST_F(LinkedAction, UnnamedItemTakesTheActionsNameSilently) {
  TLocalAction* unnamed = actions.Add();
  unnamed->SetAction(&first);
  EXPECT_EQ(unnamed->Name(), "actNextS");
  EXPECT_EQ(profile.profileUpdates, 0);

  TLocalAction* named = actions.Add();
  named->SetName("Back");
  const int announced = profile.profileUpdates;
  named->SetAction(&second);
  EXPECT_EQ(named->Name(), "Back");
  EXPECT_EQ(profile.profileUpdates - announced, 1);
}

// The watch follows the item: the old profile's count returns to 0 and the new one's becomes 1,
// then 0 after unlinking.
TEST_F(LinkedAction, LinkFollowsTheItemToAnotherProfile) {
  FakeProfile other;
  TLocalAction* item = actions.Add();
  item->SetAction(&first);
  item->SetProfile(&other);
  EXPECT_EQ(profile.watches[&first], 0);
  EXPECT_EQ(other.watches[&first], 1);
  item->SetAction(nullptr);
  EXPECT_EQ(other.watches[&first], 0);
}

// --- mirror actions ----------------------------------------------------------------

class MirrorAction : public LinkedAction {
 protected:
  // The group is compared without regard to case, so "quorvik" and "QUORVIK" join "Quorvik". P2 is
  // in another group, P3 has no item list, and P4 differs from the item only in the case of the
  // action's name.
  MirrorAction() {
    item = actions.Add();
    item->SetName("actNextS");
    item->SetKind(TTetheringRemoteKind::Mirror);
    item->SetAction(&first);
    profile.group = "Quorvik";
    profile.AddPeer("P1", "quorvik");
    profile.AddPeer("P2", "Other");
    profile.AddPeer("P3", "QUORVIK");
    profile.AddPeer("P4", "Quorvik");
    const auto A = TTetheringRemoteItemType::Action;
    const auto R = TTetheringRemoteItemType::Resource;
    const auto S = TTetheringRemoteKind::Shared;
    const auto M = TTetheringRemoteKind::Mirror;
    profile.remoteItems["P1"] = {{A, S, "actNextS"}, {A, M, "actNextS"}, {R, S, "actNextS"},
                                 {A, S, "actPrevS"}, {A, S, "ACTNEXTS"}};
    profile.remoteItems["P2"] = {{A, S, "actNextS"}};
    // P3 is connected but its items are not known yet.
    profile.remoteItems["P4"] = {{A, S, "actnexts"}};
  }

  TLocalAction* item = nullptr;
};

// P1 is asked twice and P4 once, each under the local name, in peer order. P2 and P3 are skipped,
// and the UI action's own handler runs last.
TEST_F(MirrorAction, RunsEveryMatchingPeerActionOfTheGroupThenItsOwn) {
  profile.log.clear();
  first.Execute();
  EXPECT_THAT(profile.log, ElementsAre("P1:actNextS", "P1:actNextS", "P4:actNextS", "own execute actNextS"));
}

// With an empty group or the Shared kind, no peer is asked.
TEST_F(MirrorAction, WithoutAGroupOrAsSharedRunsOnlyItsOwn) {
  profile.group = "";
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
  profile.group = "Quorvik";
  item->SetKind(TTetheringRemoteKind::Shared);
  EXPECT_THAT(Run(first), ElementsAre("own execute actNextS", "own update actNextS"));
}

// The exception from P1 ends Execute, so neither P4 nor the UI action's own handler is reached.
TEST_F(MirrorAction, AFailingPeerStopsBeforeItsOwnHandler) {
  profile.failingPeer = "P1";
  profile.log.clear();
  EXPECT_THROW(first.Execute(), ETetheringException);
  EXPECT_THAT(profile.log, ElementsAre("P1:actNextS"));
}

// --- remote proxies -------------------------------------------------------------------

TEST(RemoteItems, ProxiesStartAsThePeerDescribedThem) {
  // An action proxy starts enabled and not sending updates. A resource proxy starts sending
  // updates, public, Shared and of type Data.
  TRemoteAction action;
  TRemoteResource resource;
  EXPECT_EQ(action.ItemType(), TTetheringRemoteItemType::Action);
  EXPECT_TRUE(action.Enabled());
  EXPECT_FALSE(action.NotifyUpdates());
  EXPECT_EQ(resource.ItemType(), TTetheringRemoteItemType::Resource);
  EXPECT_TRUE(resource.NotifyUpdates());
  EXPECT_EQ(resource.ResType(), TRemoteResourceType::Data);
  EXPECT_TRUE(resource.IsPublic());
  EXPECT_EQ(resource.Kind(), TTetheringRemoteKind::Shared);
}

// Without a profile, Execute throws with the action's name in the message. With one, the call goes
// to RunRemoteAction(TRemoteAction*).
TEST(RemoteItems, ExecutingAProxyAsksItsProfile) {
  FakeProfile profile;
  TRemoteAction action;
  action.SetName("actNextS");
  try {
    action.Execute();
    ADD_FAILURE() << "a proxy without a profile ran";
  } catch (const ETetheringException& e) {
    EXPECT_STREQ(e.what(), "Can't find profile for action actNextS");
  }
  action.SetProfile(&profile);
  EXPECT_TRUE(action.Execute());
  EXPECT_THAT(profile.log, ElementsAre("proxy:actNextS"));
}

// The value points at the very stream moved in. ToBytes of a stream resource gives JSON with
// ResourceType 1 and value 0, not the stream's three bytes.
TEST(RemoteItems, AResourceOwnsTheStreamItWasGiven) {
  TRemoteResource resource;
  resource.SetResType(TRemoteResourceType::Stream);
  auto stream = std::make_unique<TStream>(std::vector<std::uint8_t>{1, 2, 3});
  TStream* given = stream.get();
  resource.SetStream(std::move(stream));
  EXPECT_EQ(resource.Value().FStream, given);
  EXPECT_EQ(resource.Value().FStream->Size(), 3u);
  const std::vector<std::uint8_t> bytes = resource.ToBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"ResourceType":1,"DataType":0,"Value":0})");
}

}  // namespace
}  // namespace tether
