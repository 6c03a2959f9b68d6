/*
 * Tests the automation layer: DispatchObject members registered by name and resolved without
 * regard to letter case, Variant conversions to a 32-bit integer and to an object, and the
 * registry that maps an identifier to a server factory. Every failure is expected as an
 * AutomationError whose description and called member are compared exactly. Registrations live in
 * local scopes, so each one ends with its test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Automation.h"

namespace platform {
namespace {

// A server object that records how each member was invoked.
class Recorder : public DispatchObject {
 public:
  // The ids checked below, 0 for Next and 1 for Count, match the order of these calls.
  Recorder() {
    add_method("Next", [this] {
      calls.push_back("Next");
      return Variant();
    });
    add_property("Count", [] { return Variant(7); });
    // Each read makes a new Recorder, giving a nested object to call through.
    add_property("Child", [] { return Variant(std::make_shared<Recorder>()); });
    // Fail throws an AutomationError and Crash a plain std::runtime_error; the tests below expect
    // both to arrive as an AutomationError that keeps the message and names the member.
    add_method("Fail", []() -> Variant { throw AutomationError("no show"); });
    add_method("Crash", []() -> Variant { throw std::runtime_error("internal fault"); });
  }
  std::vector<std::string> calls;
};

TEST(Automation, NamesResolveIgnoringLetterCase) {
  Recorder object;
  for (const char* name : {"Next", "next", "NEXT", "nExT"}) EXPECT_EQ(object.get_id_of_name(name), 0) << name;
  EXPECT_EQ(object.get_id_of_name("count"), 1);
  // Names must match whole: a prefix or a trailing space finds no member.
  EXPECT_FALSE(object.get_id_of_name("Nex"));
  EXPECT_FALSE(object.get_id_of_name("Next "));
}

TEST(Automation, LateBoundCallsReachTheMember) {
  Recorder object;
  // Reading a method by name with get also invokes it, so Next is recorded twice.
  object.call("next");
  object.get("NEXT");
  EXPECT_EQ(object.calls, (std::vector<std::string>{"Next", "Next"}));
  EXPECT_EQ(object.get("count"), Variant(7));
  auto child = object.get("Child").to_object();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->get("Count"), Variant(7));
}

TEST(Automation, APropertyIsNotACommand) {
  Recorder object;
  try {
    // call on a property name fails with "Member not found" rather than reading it.
    object.call("Count");
    FAIL() << "reading a property as a command succeeded";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.description(), "Member not found");
    EXPECT_EQ(error.called(), "Count");
  }
}

TEST(Automation, UnknownNameNamesTheMember) {
  Recorder object;
  try {
    object.get("Previous");
    FAIL() << "an unknown member answered";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.description(), "Unknown name");
    EXPECT_EQ(error.called(), "Previous");
    // The member's name also appears in what(), not only in called().
    EXPECT_NE(std::string(error.what()).find("Previous"), std::string::npos);
  }
}

TEST(Automation, ServerFailuresCarryTheirDescriptionAndTheMember) {
  Recorder object;
  struct Case {
    const char* member;
    const char* description;
  };
  for (const Case& c : {Case{"Fail", "no show"}, Case{"Crash", "internal fault"}}) {
    try {
      object.call(c.member);
      FAIL() << c.member << " did not fail";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.description(), c.description);
      EXPECT_EQ(error.called(), c.member);
    }
  }
}

TEST(Automation, ConversionToInteger) {
  struct Case {
    Variant value;
    std::int32_t expected;
  };
  // Doubles round half to even: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. true converts to -1, and
  // strings are trimmed and parsed as numbers, so "2.6" rounds to 3.
  const Case cases[] = {
      {Variant(5), 5},
      {Variant(std::int64_t{-2147483648LL}), std::numeric_limits<std::int32_t>::min()},
      {Variant(2.5), 2},  // half to even
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(2.4), 2},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant("42"), 42},
      {Variant(" 7 "), 7},
      {Variant("-3"), -3},
      {Variant("2.6"), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_int32(), c.expected);
}

TEST(Automation, ConversionFailures) {
  struct Case {
    Variant value;
    const char* description;
  };
  // Values that are not numbers give "Type mismatch"; numbers outside the 32-bit range give
  // "Overflow", including 2147483647.5, which rounds half to even to 2147483648, and NaN.
  const Case cases[] = {
      {Variant(), "Type mismatch"},
      {Variant("seven"), "Type mismatch"},
      {Variant(""), "Type mismatch"},
      {Variant("12abc"), "Type mismatch"},
      {Variant(std::make_shared<Recorder>()), "Type mismatch"},
      {Variant(std::int64_t{2147483648LL}), "Overflow"},
      {Variant(2147483647.5), "Overflow"},
      {Variant(std::numeric_limits<double>::quiet_NaN()), "Overflow"},
      {Variant("99999999999"), "Overflow"},
  };
  for (const Case& c : cases) {
    try {
      c.value.to_int32();
      ADD_FAILURE() << "converted, expected " << c.description;
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

TEST(Automation, OnlyObjectsAreObjects) {
  // A Variant holding a null object pointer is rejected like values that are not objects at all.
  for (const Variant& value : {Variant(), Variant(1), Variant("x"), Variant(AutomationObjectPtr())})
    EXPECT_THROW(value.to_object(), AutomationError);
}

AutomationObjectPtr Create(std::string_view prog_id) { return create_automation_object(prog_id); }

TEST(AutomationRegistry, UnregisteredIdentifierHasNoServer) {
  try {
    Create("Nothing.Registered");
    FAIL() << "an object came from nowhere";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.description(), "Invalid class string");
    // The identifier that was asked for is reported as the called member.
    EXPECT_EQ(error.called(), "Nothing.Registered");
  }
}

TEST(AutomationRegistry, IdentifierResolvesToItsServerIgnoringCase) {
  auto served = std::make_shared<Recorder>();
  AutomationRegistration registration("Test.Application", [served] { return served; });
  EXPECT_EQ(Create("Test.Application"), served);
  EXPECT_EQ(Create("test.APPLICATION"), served);
  // Once the registration is reset, the identifier has no server again.
  registration.reset();
  EXPECT_THROW(Create("Test.Application"), AutomationError);
}

TEST(AutomationRegistry, LatestRegistrationServesAndDroppingItRevealsTheEarlier) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  AutomationRegistration outer("Test.Stacked", [first] { return first; });
  {
    // The newer registration hides the older one only while it exists; moving a registration keeps
    // its server registered.
    AutomationRegistration inner("Test.Stacked", [second] { return second; });
    EXPECT_EQ(Create("Test.Stacked"), second);
  }
  EXPECT_EQ(Create("Test.Stacked"), first);
  AutomationRegistration moved = std::move(outer);
  EXPECT_EQ(Create("Test.Stacked"), first);
}

TEST(AutomationRegistry, ServerRefusalIsAnAutomationError) {
  struct Case {
    AutomationServerFactory factory;
    const char* description;
  };
  // A factory's AutomationError keeps its description, any other exception gives its what() text,
  // and a null result gives "Server execution failed".
  const Case cases[] = {
      {[]() -> AutomationObjectPtr { throw AutomationError("Access is denied"); }, "Access is denied"},
      {[]() -> AutomationObjectPtr { throw std::runtime_error("server crashed"); }, "server crashed"},
      {[] { return AutomationObjectPtr(); }, "Server execution failed"},
  };
  for (const Case& c : cases) {
    // A new registration each iteration; it is destroyed before the next case registers the same
    // identifier.
    AutomationRegistration registration("Test.Refusing", c.factory);
    try {
      Create("Test.Refusing");
      ADD_FAILURE() << "refusal not reported: " << c.description;
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.description(), c.description);
      EXPECT_EQ(error.called(), "Test.Refusing");
    }
  }
}

}  // namespace
}  // namespace platform
