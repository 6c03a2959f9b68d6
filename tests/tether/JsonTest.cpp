/*
 * Checks how resource values are rendered as JSON text and how strings and doubles are written, by
 * comparing exact output and by parsing it back with nlohmann::json. Parameterised suites feed
 * RenderCase and StringCase rows into ResourceToJson and JsonString, and each row names its own
 * test through its label. Separate tests cover rejection: values that cannot be rendered raise
 * ETetheringException with the text "No resource value", and JsonDouble throws for NaN and
 * infinities.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tether/Exceptions.h"
#include "tether/Json.h"
#include "tether/ResourceValue.h"

namespace tether {
namespace {

// One row of the render table. The label becomes the generated test name, so each label must be
// unique and use only the letters, digits or underscores that gtest accepts.
struct RenderCase {
  const char* label;
  TRemoteResourceType resType;
  TResourceValue value;
  std::string expected;
};

class ResourceJson : public testing::TestWithParam<RenderCase> {};

TEST_P(ResourceJson, RendersTheExactText) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(ResourceToJson(c.resType, c.value), c.expected);
}

// Builds the expected text for a Data resource, whose ResourceType renders as 0. For example,
// Data(0, "-12") gives {"ResourceType":0,"DataType":0,"Value":-12}.
std::string Data(int dataType, const std::string& value) {
  return "{\"ResourceType\":0,\"DataType\":" + std::to_string(dataType) + ",\"Value\":" + value + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Values, ResourceJson,
    testing::Values(
        RenderCase{"Integer", TRemoteResourceType::Data, 7, R"({"ResourceType":0,"DataType":0,"Value":7})"},
        RenderCase{"NegativeInteger", TRemoteResourceType::Data, -12, Data(0, "-12")},
        RenderCase{"IntegerMin", TRemoteResourceType::Data, std::numeric_limits<std::int32_t>::min(),
                   Data(0, "-2147483648")},
        RenderCase{"True", TRemoteResourceType::Data, true, Data(4, "1")},
        RenderCase{"False", TRemoteResourceType::Data, false, Data(4, "0")},
        RenderCase{"SingleWidenedExactly", TRemoteResourceType::Data, 0.1f, Data(1, "0.100000001490116")},
        RenderCase{"Double", TRemoteResourceType::Data, 123.456, Data(2, "123.456")},
        RenderCase{"NegativeDouble", TRemoteResourceType::Data, -0.5, Data(2, "-0.5")},
        RenderCase{"FifteenDigits", TRemoteResourceType::Data, 1.0 / 3.0, Data(2, "0.333333333333333")},
        RenderCase{"RoundingNoise", TRemoteResourceType::Data, 0.1 + 0.2, Data(2, "0.3")},
        RenderCase{"Zero", TRemoteResourceType::Data, 0.0, Data(2, "0")},
        RenderCase{"NegativeZero", TRemoteResourceType::Data, -0.0, Data(2, "0")},
        RenderCase{"WholeDouble", TRemoteResourceType::Data, 2500.0, Data(2, "2500")},
        RenderCase{"LargeExponent", TRemoteResourceType::Data, 1E20, Data(2, "1E20")},
        RenderCase{"SmallExponent", TRemoteResourceType::Data, 1.5E-7, Data(2, "1.5E-7")},
        RenderCase{"NegativeSmallExponent", TRemoteResourceType::Data, -2.5E-10, Data(2, "-2.5E-10")},
        RenderCase{"JustBelow1E15", TRemoteResourceType::Data, 999999999999999.0, Data(2, "999999999999999")},
        RenderCase{"At1E15", TRemoteResourceType::Data, 1E15, Data(2, "1E15")},
        RenderCase{"RoundsUpTo1E15", TRemoteResourceType::Data, 999999999999999.9, Data(2, "1E15")},
        RenderCase{"At1EMinus5", TRemoteResourceType::Data, 0.00001, Data(2, "0.00001")},
        RenderCase{"Below1EMinus5", TRemoteResourceType::Data, 0.0000099, Data(2, "9.9E-6")},
        RenderCase{"Int64", TRemoteResourceType::Data, std::int64_t{9007199254740993}, Data(3, "9007199254740993")},
        RenderCase{"Int64Min", TRemoteResourceType::Data, std::numeric_limits<std::int64_t>::min(),
                   Data(3, "-9223372036854775808")},
        RenderCase{"Slash", TRemoteResourceType::Data, "a/b", Data(5, R"("a\/b")")},
        RenderCase{"EmptyString", TRemoteResourceType::Data, "", Data(5, R"("")")},
        RenderCase{"StreamKind", TRemoteResourceType::Stream, 0, R"({"ResourceType":1,"DataType":0,"Value":0})"}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.label); });

// Braces, keys of 14, 10 and 7 characters, three colons, two commas and the digits 0, 0 and 7 add
// up to 41.
TEST(ResourceJson, IntegerSevenIsFortyOneCharacters) {
  EXPECT_EQ(ResourceToJson(TRemoteResourceType::Data, 7).size(), 41u);
}

// ADD_FAILURE rather than FAIL keeps the loop going past a value that renders. An exception of any
// other type escapes and fails the test.
TEST(ResourceJson, UnrenderableValuesFailWithNoResourceValue) {
  TResourceValue outOfRange = 1;
  // Starts as an integer, then has its type tag overwritten with 6, one past the largest DataType
  // the render table uses.
  outOfRange.FDataType = static_cast<TResourceType>(6);
  const TResourceValue unrenderable[] = {outOfRange, std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<float>::infinity()};
  for (const TResourceValue& value : unrenderable) {
    try {
      ResourceToJson(TRemoteResourceType::Data, value);
      ADD_FAILURE() << "rendered data type " << static_cast<int>(value.FDataType);
    } catch (const ETetheringException& e) {
      EXPECT_STREQ(e.what(), "No resource value");
    }
  }
}

struct StringCase {
  const char* label;
  std::string utf8;
  std::string expected;
};

class JsonStringEscapes : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringEscapes, WritesPlainAscii) {
  const StringCase& c = GetParam();
  EXPECT_EQ(JsonString(c.utf8), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringEscapes,
    testing::Values(StringCase{"Plain", "SNumber", R"("SNumber")"},
                    StringCase{"Quote", "say \"hi\"", R"("say \"hi\"")"},
                    StringCase{"Backslash", "a\\b", R"("a\\b")"},
                    StringCase{"Slash", "a/b", R"("a\/b")"},
                    StringCase{"NamedControls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    StringCase{"OtherControls", std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
                    StringCase{"DeleteIsPlain", "\x7F", "\"\x7F\""},
                    StringCase{"Latin", "caf\xC3\xA9", R"("caf\u00E9")"},
                    StringCase{"ThreeBytes", "\xE2\x82\xAC", R"("\u20AC")"},
                    StringCase{"OutsideBasicPlane", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
                    StringCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
                    StringCase{"TruncatedSequence", "a\xC3", R"("a\uFFFD")"},
                    StringCase{"StrayContinuation", "\x80z", R"("\uFFFDz")"},
                    StringCase{"InvalidLead", "\xFF", R"("\uFFFD")"},
                    StringCase{"Overlong", "\xC0\xAF", R"("\uFFFD\uFFFD")"},
                    StringCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
                    StringCase{"BeyondUnicode", "\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.label); });

TEST(JsonStringEscapes, ReadsBackAsTheSameText) {
  // The output must be pure ASCII yet parse back to the identical UTF-8, including the empty
  // string and a four-byte character carried as a surrogate pair.
  for (const std::string text : {"", "a/b \"q\" \\", "\t\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "x\x7Fy"}) {
    const std::string json = JsonString(text);
    for (const char ch : json) EXPECT_LT(static_cast<unsigned char>(ch), 128u) << json;
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
  }
}

TEST(JsonNumbers, ReadBackAsTheSameNumberToFifteenDigits) {
  // The tolerance is relative. Fifteen significant digits leave an error of at most about 5E-15 of
  // the value, which is under the 1E-14 allowed.
  for (const double value : {123.456, -2.5E-10, 1E20, 6.02214076E23, 0.00001, 1.0 / 7.0, 4.9E-324, 1.5E300}) {
    const double back = nlohmann::json::parse(JsonDouble(value)).get<double>();
    EXPECT_NEAR(back, value, std::fabs(value) * 1E-14) << JsonDouble(value);
  }
}

// JSON has no text for NaN or infinity, so JsonDouble throws rather than writing one.
TEST(JsonNumbers, NonFiniteNumbersHaveNoForm) {
  EXPECT_THROW(JsonDouble(std::numeric_limits<double>::quiet_NaN()), ETetheringException);
  EXPECT_THROW(JsonDouble(-std::numeric_limits<double>::infinity()), ETetheringException);
}

}  // namespace
}  // namespace tether
