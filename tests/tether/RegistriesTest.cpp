/*
 * Tests the three global registries that map type names to factories for adapters, protocols and
 * profiles, plus each profile type's list of protocol-adapter pairs. The fixture registers
 * factories under names beginning with "Test" or "TEST" and records each name. TearDown then
 * removes them all, because the registries are global and outlive a test. Adapter and profile
 * factories only log their tag (and owner) and return null, so a test sees which factory a lookup
 * reached. Protocol factories build FakeProtocol, so that adapter, role and start state can be
 * read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tether/Adapter.h"
#include "tether/Exceptions.h"
#include "tether/Protocol.h"
#include "tether/Registries.h"

namespace tether {
namespace {

// A protocol that only remembers how it was made and whether it was started.
class FakeProtocol : public TTetheringProtocol {
 public:
  // Hands the adapter and role to the base and keeps the tag, which GetProtocolType reports so a
  // test can tell which registered factory made the instance.
  FakeProtocol(TTetheringAdapter* AnAdapter, bool AsClient, std::string AClassTag)
      : TTetheringProtocol(AnAdapter, AsClient), ClassTag(std::move(AClassTag)) {}

  const std::string ClassTag;
  bool Started = false;
  // Exposes the base class's role flag for assertions.
  bool MadeAsClient() const { return FAsClient; }

  std::string GetProtocolType() const override { return ClassTag; }
  bool GetIsConnected() const override { return false; }
  void StopCommunication() override { Started = false; }
  // This override is the only thing that sets Started, so a start requested by the registry shows
  // as Started being true.
  void StartCommunication() override { Started = true; }
  bool Connect(const TTetheringConnection&) override { return false; }
  void Disconnect() override {}
  void SendCommand(const TTetheringCommand&) override {}
  void SendCommand(const std::string&) override {}
  void SendCommand(const std::string&, const std::string&) override {}
  void SendCommand(const std::string&, const std::vector<std::string>&) override {}
  void SendData(const std::string&) override {}
  std::string ReadStringData() override { return {}; }
  std::string ReadData() override { return {}; }
  TTetheringCommand ReadCommand() override { return {}; }
  bool ReadStream(TStream&) override { return false; }
  bool TransferStream(TStream&) override { return false; }
  std::string GetConnectionString(const std::string&) const override { return {}; }
};

// The message of the ETetheringException that AAction raises, or "no error".
template <typename Action>
std::string ErrorOf(Action AAction) {
  // Only ETetheringException is caught; any other exception leaves the test.
  try {
    AAction();
  } catch (const ETetheringException& e) {
    return e.what();
  }
  return "no error";
}

// Type names of their own keep these tests clear of the program's real
// registrations. Adapter and profile classes here make no instance: they
// record which class was asked (and with which owner) and return null.
class Registries : public ::testing::Test {
 protected:
  // Removes pairs first, then profile, protocol and adapter types, each by the names recorded at
  // registration. Removing a type or pair that is already gone is accepted, as tests below show.
  void TearDown() override {
    for (const auto& [profile, protocol, adapter] : FPairs)
      TTetheringProfiles::UnRegisterProfileProtocolAdapter(profile, protocol, adapter);
    for (const std::string& type : FProfiles) TTetheringProfiles::UnRegisterProfile(type);
    for (const std::string& type : FProtocols) TTetheringProtocols::UnRegisterProtocol(type);
    for (const std::string& type : FAdapters) TTetheringAdapters::UnRegisterAdapter(type);
  }

  void RegisterAdapter(const std::string& AClassTag, const std::string& AType) {
    // Recorded before the call, so TearDown also removes a type whose registration threw or was
    // ignored.
    FAdapters.push_back(AType);
    TTetheringAdapters::RegisterAdapter(
        [this, AClassTag]() -> std::unique_ptr<TTetheringAdapter> {
          Made.push_back(AClassTag);
          return nullptr;
        },
        AType);
  }

  void RegisterProtocol(const std::string& AClassTag, const std::string& AType) {
    RegisterProtocolClass(
        [AClassTag](TTetheringAdapter* AnAdapter, bool AsClient) -> std::unique_ptr<TTetheringProtocol> {
          return std::make_unique<FakeProtocol>(AnAdapter, AsClient, AClassTag);
        },
        AType);
  }

  // Accepts any factory, including one that returns null, for tests needing a protocol class other
  // than FakeProtocol.
  void RegisterProtocolClass(TTetheringProtocolClass AClass, const std::string& AType) {
    FProtocols.push_back(AType);
    TTetheringProtocols::RegisterProtocol(std::move(AClass), AType);
  }

  void RegisterProfile(const std::string& AClassTag, const std::string& AType) {
    FProfiles.push_back(AType);
    TTetheringProfiles::RegisterProfile(
        [this, AClassTag](TTetheringManager* AOwner) -> TTetheringProfile* {
          Made.push_back(AClassTag);
          Owners.push_back(AOwner);
          return nullptr;
        },
        AType);
  }

  void RegisterPair(const std::string& AProfile, const std::string& AProtocol, const std::string& AnAdapter) {
    // Recorded first so that TearDown undoes even a pair whose registration threw.
    FPairs.emplace_back(AProfile, AProtocol, AnAdapter);
    TTetheringProfiles::RegisterProfileProtocolAdapter(AProfile, AProtocol, AnAdapter);
  }

  // The registered adapter types that these tests made, in registry order.
  std::vector<std::string> TestAdapterTypes() const {
    std::vector<std::string> types = TTetheringAdapters::GetAdapterTypes();
    // Drops types registered elsewhere, matched by a case-sensitive prefix, and keeps registry
    // order.
    std::erase_if(types, [](const std::string& AType) { return !AType.starts_with("Test"); });
    return types;
  }

  // Filled by the adapter and profile factories in call order; protocol factories do not write
  // here.
  std::vector<std::string> Made;
  std::vector<TTetheringManager*> Owners;

 private:
  std::vector<std::string> FAdapters;
  std::vector<std::string> FProtocols;
  std::vector<std::string> FProfiles;
  // Each tuple holds the profile, protocol and adapter names of one registered pair.
  std::vector<std::tuple<std::string, std::string, std::string>> FPairs;
};

TEST_F(Registries, ASecondAdapterClassForATypeIsIgnored) {
  RegisterAdapter("first", "TestNetwork");
  // A second adapter factory for a type is dropped without an error: the first one still answers,
  // and the type is listed once.
  EXPECT_NO_THROW(RegisterAdapter("second", "TestNetwork"));
  EXPECT_EQ(TTetheringAdapters::GetAdapterInstance("TestNetwork"), nullptr);
  EXPECT_EQ(Made, std::vector<std::string>{"first"});
  EXPECT_EQ(TestAdapterTypes(), std::vector<std::string>{"TestNetwork"});
}

TEST_F(Registries, AdapterTypesListInRegistrationOrderUntilUnregistered) {
  RegisterAdapter("network", "TestNetwork");
  RegisterAdapter("bluetooth", "TestBluetooth");
  EXPECT_EQ(TestAdapterTypes(), (std::vector<std::string>{"TestNetwork", "TestBluetooth"}));

  TTetheringAdapters::UnRegisterAdapter("TestNetwork");
  // Unregistering a type that is no longer present does not throw.
  EXPECT_NO_THROW(TTetheringAdapters::UnRegisterAdapter("TestNetwork"));
  EXPECT_EQ(TestAdapterTypes(), std::vector<std::string>{"TestBluetooth"});
  // Only the Bluetooth factory is reached, because the removed Network type yields nothing.
  TTetheringAdapters::GetAdapterInstance("TestNetwork");
  TTetheringAdapters::GetAdapterInstance("TestBluetooth");
  EXPECT_EQ(Made, std::vector<std::string>{"bluetooth"});
}

TEST_F(Registries, UnknownTypesGiveNullWithoutErrorAndCaseMatters) {
  RegisterAdapter("network", "TestNetwork");
  RegisterProtocol("tcp", "TestTCP");
  RegisterProfile("app", "TESTAPP");
  // Lookups match names exactly. Another case, a trailing space or an empty name gives null, and
  // no factory runs.
  for (const char* type : {"testnetwork", "TESTNETWORK", "TestNetwork ", ""})
    EXPECT_EQ(TTetheringAdapters::GetAdapterInstance(type), nullptr) << type;
  for (const char* type : {"TestTcp", "TestUDP", ""})
    EXPECT_EQ(TTetheringProtocols::GetProtocolInstance(type, nullptr, false, true), nullptr) << type;
  for (const char* type : {"TestApp", "testapp", ""})
    EXPECT_EQ(TTetheringProfiles::GetProfileInstance(type, nullptr), nullptr) << type;
  EXPECT_TRUE(Made.empty());
}

TEST_F(Registries, ASecondProtocolClassForATypeFails) {
  RegisterProtocol("first", "TestTCP");
  // Unlike adapters, a duplicate protocol type throws, and the first factory stays in place.
  EXPECT_EQ(ErrorOf([&] { RegisterProtocol("second", "TestTCP"); }), "Duplicates not allowed");
  const auto protocol = TTetheringProtocols::GetProtocolInstance("TestTCP", nullptr, false, false);
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->GetProtocolType(), "first");
  // Another case is another type.
  EXPECT_NO_THROW(RegisterProtocol("lower", "Testtcp"));
}

TEST_F(Registries, ProtocolInstancesGetAdapterAndRoleAndStartOnlyWhenAsked) {
  RegisterProtocol("tcp", "TestTCP");
  // The adapter is only handed on, never used, so any address serves.
  int adapterStandIn = 0;
  auto* adapter = reinterpret_cast<TTetheringAdapter*>(&adapterStandIn);
  // Covers all four combinations of role and start request. Adapter and role reach the
  // constructor, and StartCommunication runs only when the last argument is true.
  for (const bool asClient : {false, true}) {
    for (const bool started : {false, true}) {
      const auto protocol = TTetheringProtocols::GetProtocolInstance("TestTCP", adapter, asClient, started);
      const auto* fake = dynamic_cast<const FakeProtocol*>(protocol.get());
      ASSERT_NE(fake, nullptr);
      EXPECT_EQ(fake->Adapter(), adapter);
      EXPECT_EQ(fake->MadeAsClient(), asClient);
      EXPECT_EQ(fake->Started, started) << "asClient " << asClient;
    }
  }
}

TEST_F(Registries, ProtocolClassThatMakesNothingGivesNullEvenWhenStarted) {
  // A null result is passed back as is, with no start attempted on it even though starting was
  // asked.
  RegisterProtocolClass([](TTetheringAdapter*, bool) -> std::unique_ptr<TTetheringProtocol> { return nullptr; },
                        "TestNull");
  EXPECT_EQ(TTetheringProtocols::GetProtocolInstance("TestNull", nullptr, true, true), nullptr);
}

TEST_F(Registries, ASecondProfileClassForATypeFailsNamingIt) {
  RegisterProfile("first", "TESTAPP");
  // A duplicate profile type throws with the type in quotes and keeps the first factory, which
  // then receives the owner given to GetProfileInstance.
  EXPECT_EQ(ErrorOf([&] { RegisterProfile("second", "TESTAPP"); }), "Profile \"TESTAPP\" is already registered");
  int ownerStandIn = 0;
  auto* owner = reinterpret_cast<TTetheringManager*>(&ownerStandIn);
  EXPECT_EQ(TTetheringProfiles::GetProfileInstance("TESTAPP", owner), nullptr);
  EXPECT_EQ(Made, std::vector<std::string>{"first"});
  EXPECT_EQ(Owners, std::vector<TTetheringManager*>{owner});
}

TEST_F(Registries, PairsNeedARegisteredProfileClass) {
  // A pair for a profile type without a factory is refused, and looking up that type's pairs gives
  // the same error.
  EXPECT_EQ(ErrorOf([&] { RegisterPair("TESTAPP", "TestTCP", "TestNetwork"); }),
            "Profile \"TESTAPP\" is not registered");
  EXPECT_EQ(ErrorOf([] { TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"); }),
            "Profile \"TESTAPP\" is not registered");
  // Nothing was added by the failed registration.
  RegisterProfile("app", "TESTAPP");
  // Once the type exists but has no pairs, the error changes, which shows the failed pair was
  // never stored.
  EXPECT_EQ(ErrorOf([] { TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"); }),
            "Profile \"TESTAPP\" without registered protocol-adapters");
}

TEST_F(Registries, PairsKeepRegistrationOrderAndDuplicates) {
  RegisterProfile("app", "TESTAPP");
  RegisterPair("TESTAPP", "TestTCP", "TestNetwork");
  RegisterPair("TESTAPP", "TestTCP", "TestBluetooth");
  EXPECT_EQ(TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"),
            (std::vector<TProtocolAdapterPair>{{"TestTCP", "TestNetwork"}, {"TestTCP", "TestBluetooth"}}));

  // With the pair now listed twice, removal takes out the earliest copy, so the re-added one ends
  // up last.
  RegisterPair("TESTAPP", "TestTCP", "TestNetwork");
  TTetheringProfiles::UnRegisterProfileProtocolAdapter("TESTAPP", "TestTCP", "TestNetwork");
  EXPECT_EQ(TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"),
            (std::vector<TProtocolAdapterPair>{{"TestTCP", "TestBluetooth"}, {"TestTCP", "TestNetwork"}}));
}

TEST_F(Registries, RemovingTheLastPairDropsTheList) {
  RegisterProfile("app", "TESTAPP");
  RegisterPair("TESTAPP", "TestTCP", "TestNetwork");
  RegisterPair("TESTAPP", "TestTCP", "TestBluetooth");
  // Pairs that are not there, or of a type without a list, change nothing.
  TTetheringProfiles::UnRegisterProfileProtocolAdapter("TESTAPP", "TestTCP", "testnetwork");
  TTetheringProfiles::UnRegisterProfileProtocolAdapter("TESTOTHER", "TestTCP", "TestNetwork");
  EXPECT_EQ(TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP").size(), 2u);

  // Removing the last pair drops the list itself, so the lookup reports missing pairs rather than
  // returning an empty list.
  TTetheringProfiles::UnRegisterProfileProtocolAdapter("TESTAPP", "TestTCP", "TestNetwork");
  TTetheringProfiles::UnRegisterProfileProtocolAdapter("TESTAPP", "TestTCP", "TestBluetooth");
  EXPECT_EQ(ErrorOf([] { TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"); }),
            "Profile \"TESTAPP\" without registered protocol-adapters");
}

TEST_F(Registries, UnregisteringAProfileClassLeavesItsPairs) {
  RegisterProfile("app", "TESTAPP");
  RegisterPair("TESTAPP", "TestTCP", "TestNetwork");
  // Removing the profile class keeps its pairs. They stay behind the not-registered error until a
  // class is registered under that type again.
  TTetheringProfiles::UnRegisterProfile("TESTAPP");
  EXPECT_EQ(TTetheringProfiles::GetProfileInstance("TESTAPP", nullptr), nullptr);
  EXPECT_EQ(ErrorOf([] { TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"); }),
            "Profile \"TESTAPP\" is not registered");

  RegisterProfile("again", "TESTAPP");
  EXPECT_EQ(TTetheringProfiles::GetProfileProtocolAdapters("TESTAPP"),
            (std::vector<TProtocolAdapterPair>{{"TestTCP", "TestNetwork"}}));
  // No instance was requested, so no factory ran.
  EXPECT_TRUE(Made.empty());
}

TEST_F(Registries, AnEmptyClassIsRefusedAtRegistration) {
  // Each registry rejects a null factory with a message naming the kind and the type, and stores
  // nothing under that name.
  EXPECT_EQ(ErrorOf([] { TTetheringAdapters::RegisterAdapter(nullptr, "TestEmpty"); }),
            "Adapter \"TestEmpty\" registered without a class");
  EXPECT_EQ(ErrorOf([] { TTetheringProtocols::RegisterProtocol(nullptr, "TestEmpty"); }),
            "Protocol \"TestEmpty\" registered without a class");
  EXPECT_EQ(ErrorOf([] { TTetheringProfiles::RegisterProfile(nullptr, "TestEmpty"); }),
            "Profile \"TestEmpty\" registered without a class");
  EXPECT_EQ(TTetheringAdapters::GetAdapterInstance("TestEmpty"), nullptr);
  EXPECT_EQ(TTetheringProtocols::GetProtocolInstance("TestEmpty", nullptr, false, false), nullptr);
  EXPECT_EQ(TTetheringProfiles::GetProfileInstance("TestEmpty", nullptr), nullptr);
}

}  // namespace
}  // namespace tether
