// The terminal remote's keys: the bytes terminals send, and the receiver's
// action behind each key.

#include <gtest/gtest.h>

#include <string>

#include "tether/Format.h"
#include "tether/Keys.h"

namespace tethertool {
namespace {

// Each sequence must decode to its key and be consumed whole; xterm's "\x1b[" and "\x1bO" forms
// and the console's "\x1b[[E" for F5 all count, and keys without an action, such as Up, F6 and x,
// decode as Other.
TEST(TetherKeysTest, KeysOfXtermAndTheConsole) {
  struct Case {
    std::string bytes;
    RemoteKey key;
  };
  const Case cases[] = {
      {"\x1b[C", RemoteKey::Next},     {" ", RemoteKey::Next},          {"\x1b[6~", RemoteKey::Next},
      {"\x1bOC", RemoteKey::Next},     {"\x1b[D", RemoteKey::Previous}, {"\x1b[5~", RemoteKey::Previous},
      {"\x1b[H", RemoteKey::First},    {"\x1b[1~", RemoteKey::First},   {"\x1bOH", RemoteKey::First},
      {"\x1b[F", RemoteKey::Last},     {"\x1b[4~", RemoteKey::Last},    {"\x1bOF", RemoteKey::Last},
      {"s", RemoteKey::Start},         {"S", RemoteKey::Start},         {"\x1b[15~", RemoteKey::Start},
      {"\x1b[[E", RemoteKey::Start},   {"q", RemoteKey::End},           {"\x03", RemoteKey::Leave},
      {"\x04", RemoteKey::Leave},      {"x", RemoteKey::Other},         {"\x1b[A", RemoteKey::Other},
      {"\x1b[17~", RemoteKey::Other},
  };
  for (const Case& c : cases) {
    // The true second argument says more bytes may still follow; every sequence here is complete,
    // so none of them waits for more.
    const DecodedKey decoded = decode_key(c.bytes, true);
    EXPECT_EQ(decoded.Key, c.key) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.Length, c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(TetherKeysTest, EscapeAloneIsTheEscKeyOnlyWhenNothingFollows) {
  // While more bytes may follow, a lone Esc or a partial sequence decodes with Length 0: nothing
  // is consumed and the caller waits for the rest.
  EXPECT_EQ(decode_key("\x1b", true).Length, 0u);
  EXPECT_EQ(decode_key("\x1b[", true).Length, 0u);
  EXPECT_EQ(decode_key("\x1b[1", true).Length, 0u);

  // With nothing more to come, the lone Esc is the Esc key itself and decodes as End, the same key
  // q gives.
  const DecodedKey alone = decode_key("\x1b", false);
  EXPECT_EQ(alone.Key, RemoteKey::End);
  EXPECT_EQ(alone.Length, 1u);
  // A sequence cut short stands for nothing and is dropped whole.
  const DecodedKey cut = decode_key("\x1b[1", false);
  EXPECT_EQ(cut.Key, RemoteKey::Other);
  EXPECT_EQ(cut.Length, 3u);
  // Esc pressed, then a letter.
  const DecodedKey then = decode_key("\x1bs", true);
  EXPECT_EQ(then.Key, RemoteKey::End);
  EXPECT_EQ(then.Length, 1u);
}

TEST(TetherKeysTest, SeveralKeysInOneReadAreTakenOneByOne) {
  std::string input = "\x1b[C \x1b[Dq";
  std::vector<RemoteKey> keys;
  // Each call takes one key and the loop drops that key's bytes; the ASSERT stops an endless loop
  // if a call consumes nothing.
  while (!input.empty()) {
    const DecodedKey decoded = decode_key(input, false);
    ASSERT_GT(decoded.Length, 0u);
    keys.push_back(decoded.Key);
    input.erase(0, decoded.Length);
  }
  EXPECT_EQ(keys, (std::vector<RemoteKey>{RemoteKey::Next, RemoteKey::Next, RemoteKey::Previous, RemoteKey::End}));
}

TEST(TetherKeysTest, EachKeyRunsItsAction) {
  struct Case {
    RemoteKey key;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {RemoteKey::Next, "actNextS"},   {RemoteKey::Previous, "actPrevS"}, {RemoteKey::First, "actFirstS"},
      {RemoteKey::Last, "actLastS"},   {RemoteKey::Start, "actStartP"},   {RemoteKey::End, "actExitP"},
      {RemoteKey::Leave, std::nullopt}, {RemoteKey::Other, std::nullopt},
  };
  // The key is printed as its number to name a failing case.
  for (const Case& c : cases) EXPECT_EQ(action_for_key(c.key), c.action) << static_cast<int>(c.key);
}

TEST(TetherKeysTest, SlideLine) {
  EXPECT_EQ(slide_status(3, 12), "Slide 3 / 12");
  // Slide 0 prints as "-", and an unknown index or count prints as "?".
  EXPECT_EQ(slide_status(0, 12), "Slide - / 12");
  EXPECT_EQ(slide_status(std::nullopt, std::nullopt), "Slide ? / ?");
}

}  // namespace
}  // namespace tethertool
