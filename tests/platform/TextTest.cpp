/*
 * Checks the text helpers from platform/Text.h against tables of inputs and expected results.
 * same_text and ascii_lower fold only the ASCII letters. is_valid_utf8 accepts only strictly
 * well-formed sequences. parse_decimal and parse_int32 accept only a bare decimal with an optional
 * sign that fits the target type. After a failing expectation, each loop streams the input or a
 * label so the failing row can be found.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Text.h"

namespace platform {
namespace {

TEST(Text, SameTextIgnoresAsciiCaseOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // The '@'/'`' and '['/'{' pairs differ by the same 0x20 as an upper-case letter and its
  // lower-case form, so folding applied outside A-Z would wrongly call them equal. SCount against
  // SCounts shows that a matching prefix is not enough.
  const Case cases[] = {
      {"", "", true},
      {"actNextS", "ACTNEXTS", true},
      {"Quorvik", "quorvik", true},
      {"SCount", "SCounts", false},
      {"SCount", "SNumber", false},
      // Non-ASCII letters are compared exactly: É and é differ.
      {"\xC3\x89", "\xC3\xA9", false},
      // '@' and '`' sit next to the letter ranges and must not fold.
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_text(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  // Letters become lower case while digits, '-' and '_' pass through, and the multi-byte input
  // comes back byte for byte.
  EXPECT_EQ(ascii_lower("ActNextS-09_Z"), "actnexts-09_z");
  EXPECT_EQ(ascii_lower("\xC3\x89"), "\xC3\x89");
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Text, Utf8ValidationIsStrict) {
  struct Case {
    std::string text;
    bool valid;
    const char* what;
  };
  // The NUL row is built with an explicit length because the const char* constructor of
  // std::string stops at the first NUL, which would leave a one-byte string.
  const Case cases[] = {
      {"", true, "empty"},
      {"RUN_ACTION$actNextS", true, "ASCII"},
      {"\xC3\xA9", true, "two bytes"},
      {"\xE6\x9D\xB1", true, "three bytes"},
      {"\xF0\x9F\x98\x80", true, "four bytes"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"\x80", false, "lone continuation"},
      {"\xC3", false, "truncated two bytes"},
      {"\xE6\x9D", false, "truncated three bytes"},
      {"\xC3\x41", false, "bad continuation"},
      {"\xC0\xAF", false, "overlong two bytes"},
      {"\xC1\xBF", false, "overlong two bytes, top"},
      {"\xE0\x80\xAF", false, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
      {"\xED\xA0\x80", false, "high surrogate"},
      {"\xED\xBF\xBF", false, "low surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF8\x88\x80\x80\x80", false, "five-byte form"},
      {"\xFF", false, "byte FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
}

TEST(Text, ParseDecimalAcceptsOnlyASignedDecimalInRange) {
  struct Case {
    std::string text;
    std::optional<long long> value;
  };
  // The smallest long long is written as -9223372036854775807LL - 1 because 9223372036854775808
  // does not fit in long long before the minus is applied. The rows one past either end must come
  // back empty rather than wrapped.
  const Case cases[] = {
      {"0", 0},
      {"2035", 2035},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  // The input is quoted in the message so that the empty and whitespace rows are visible when they
  // fail.
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Text, ParseInt32RejectsValuesOutsideInt) {
  struct Case {
    std::string text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int32(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace platform
