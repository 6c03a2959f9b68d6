/*
 * Checks two error helpers. FormatMessage puts its argument into the first "%s" of a pattern and
 * leaves any later "%s" as it is, so an argument that itself holds "%s" is not filled again.
 * ETetheringCommException is not caught by a handler for ETetheringException.
 */
#include <gtest/gtest.h>

#include <string>

#include "tether/Exceptions.h"

namespace tether {
namespace {

TEST(Exceptions, FormatMessageFillsTheFirstPlaceholderOnly) {
  struct Case {
    std::string pattern;
    std::string arg;
    std::string message;
  };
  const Case cases[] = {
      {"Can't find profile %s", "{GUID}", "Can't find profile {GUID}"},
      {"Profile \"%s\" is not registered", "APPLICATION", "Profile \"APPLICATION\" is not registered"},
      {"%s and %s", "x", "x and %s"},
      {"no placeholder", "x", "no placeholder"},
      // An argument holding "%s" is not filled again.
      {"[%s]", "%s", "[%s]"},
      {"Manager %s is disabled", "", "Manager  is disabled"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMessage(c.pattern, c.arg), c.message);
}

TEST(Exceptions, TheTwoExceptionTypesAreDistinct) {
  // The ETetheringException handler is listed first, so if the comm type derived from it, that
  // branch would take the throw and the test would FAIL.
  try {
    throw ETetheringCommException("Invalid Network Target");
  } catch (const ETetheringException&) {
    FAIL() << "a channel error must not be caught as a tethering error";
  } catch (const ETetheringCommException& e) {
    EXPECT_STREQ(e.what(), "Invalid Network Target");
  }
}

}  // namespace
}  // namespace tether
