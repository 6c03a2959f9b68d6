/*
 * Wraps libcrypto for SHA-1 digests, unbiased random tokens, random GUIDs and comparison whose
 * timing does not depend on content. All randomness comes from fill_random, and each libcrypto
 * failure goes through throw_openssl.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <stdexcept>

namespace platform {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

[[noreturn]] void throw_openssl(const char* operation) {
  // ERR_get_error takes the earliest queued error; with none queued, the message is just the
  // operation followed by "failed".
  const unsigned long code = ERR_get_error();
  std::array<char, 256> reason{};
  if (code != 0) ERR_error_string_n(code, reason.data(), reason.size());
  throw std::runtime_error(std::string(operation) + " failed" +
                           (code != 0 ? std::string(": ") + reason.data() : std::string()));
}

void fill_random(unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    // RAND_bytes takes an int length, so larger requests are split into chunks of at most INT_MAX
    // bytes.
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(buffer, chunk) != 1) throw_openssl("RAND_bytes");
    buffer += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

void append_hex(std::string& out, unsigned char byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0F];
}

}  // namespace

std::string sha1_hex(std::string_view utf8) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(utf8.data(), utf8.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1)
    throw_openssl("SHA-1 digest");
  std::string text;
  // For SHA-1, EVP_Digest reports 20 bytes, giving 40 hexadecimal digits.
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) append_hex(text, digest[i]);
  return text;
}

std::string random_token(std::size_t count) {
  // A byte is used only below the largest multiple of the alphabet size, so
  // every character is equally likely; the others are drawn again.
  constexpr unsigned alphabet = token_characters.size();
  // With the 67 token characters, limit is 256 / 67 * 67 = 201: bytes 0 to 200 map three each onto
  // the alphabet, and 201 to 255 are skipped.
  constexpr unsigned limit = 256 / alphabet * alphabet;
  std::string token;
  token.reserve(count);
  std::array<unsigned char, 64> pool{};
  while (token.size() < count) {
    fill_random(pool.data(), pool.size());
    for (unsigned char byte : pool) {
      if (byte >= limit) continue;
      token += token_characters[byte % alphabet];
      // Bytes left in the pool once the token is full are discarded; a count of 0 returns an empty
      // string without drawing.
      if (token.size() == count) break;
    }
  }
  return token;
}

std::string new_guid() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    append_hex(text, bytes[i]);
  }
  text += '}';
  return text;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts compare equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
