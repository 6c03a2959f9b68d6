/*
 * Checks the crypto helpers against fixed expectations. sha1_hex is compared with known digests
 * written in upper-case hex. random_token is checked for length, for its alphabet, for drawing
 * every character of that alphabet, and for not repeating. new_guid is matched against a braced
 * version-4 pattern and checked for uniqueness. constant_time_equals is run over edge cases in
 * both argument orders.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/Crypto.h"

namespace platform {
namespace {

struct DigestCase {
  std::string text;
  std::string digest;
};

// FIPS 180-1 vectors; the UTF-8 ones were computed with sha1sum.
const DigestCase digest_cases[] = {
    {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    {"\xC3\xA9", "BF15BE717AC1B080B4F1C456692825891FF5073D"},
    {"caf\xC3\xA9 \xE6\x9D\xB1", "4C3A7748D4D4F1AC0E63256F2C7A6C4B19E19DCE"},
};

TEST(Crypto, Sha1HexMatchesStandardDigestsInUpperCase) {
  for (const DigestCase& c : digest_cases) {
    // The failure message gives the byte count instead of the text, since one input is a million
    // bytes long.
    EXPECT_EQ(sha1_hex(c.text), c.digest) << "text of " << c.text.size() << " bytes";
  }
}

TEST(Crypto, TokenCharacterSetIsDigitsLettersThenFiveSigns) {
  EXPECT_EQ(token_characters, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-/*_");
  // 67 = 10 digits + 26 upper-case letters + 26 lower-case letters + 5 signs.
  EXPECT_EQ(token_characters.size(), 67u);
}

TEST(Crypto, RandomTokenHasTheAskedLengthAndOnlyTokenCharacters) {
  // Zero checks that an empty token can be asked for; 257 checks a length beyond the alphabet
  // size.
  for (std::size_t count : {0u, 1u, 10u, 257u}) {
    const std::string token = random_token(count);
    EXPECT_EQ(token.size(), count);
    EXPECT_EQ(token.find_first_not_of(token_characters), std::string::npos) << token;
  }
}

TEST(Crypto, RandomTokensUseTheWholeSetAndDoNotRepeat) {
  // 200 draws per character: a character that never appears means it
  // cannot be drawn (the chance of missing one by luck is below 1e-80).
  const std::string many = random_token(token_characters.size() * 200);
  // 67 × 200 = 13,400 characters are drawn, and each character of the set must appear at least
  // once.
  for (char c : token_characters) EXPECT_NE(many.find(c), std::string::npos) << "never drawn: " << c;

  std::set<std::string> tokens;
  // 1,000 tokens of 10 characters drawn from 67 possible characters should practically never
  // collide, so any duplicate counts as a failure.
  for (int i = 0; i < 1000; ++i) tokens.insert(random_token(10));
  EXPECT_EQ(tokens.size(), 1000u);
}

TEST(Crypto, NewGuidIsBracedUpperCaseVersion4AndUnique) {
  // The third group must start with 4, the version, and the fourth group must start with 8, 9, A
  // or B, the variant.
  const std::regex form(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = new_guid();
    // 38 = 32 hex digits + 4 hyphens + 2 braces.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Covers a case-only difference, a shorter prefix, empty against non-empty, and an embedded NUL,
  // which is built with an explicit length so the bytes after it are kept.
  const Case cases[] = {
      {"", "", true},
      {"A9993E36", "A9993E36", true},
      {"A9993E36", "A9993E37", false},
      {"A9993E36", "a9993e36", false},
      {"A9993E36", "A9993E3", false},
      {"", "A", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the arguments checks that the result does not depend on their order.
    EXPECT_EQ(constant_time_equals(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace platform
