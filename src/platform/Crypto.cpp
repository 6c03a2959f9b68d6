#include "platform/Crypto.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// From the kernel's random source: a handful of bytes per pairing or start
// does not justify a cryptography library resident in every process.
void fill_random(unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
}

// SHA-1 (FIPS 180-4) of one whole message.
class Sha1 {
 public:
  static std::array<unsigned char, 20> digest(std::string_view message) {
    Sha1 sha;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t left = message.size();
    for (; left >= 64; left -= 64, bytes += 64) sha.block(bytes);
    // The tail, the 0x80 marker, zeros and the length in bits fill one
    // block, or two when fewer than 9 bytes of the first remain.
    std::array<unsigned char, 128> tail{};
    std::memcpy(tail.data(), bytes, left);
    tail[left] = 0x80;
    const std::size_t blocks = left < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t i = 0; i < blocks; ++i) sha.block(tail.data() + 64 * i);
    std::array<unsigned char, 20> out{};
    for (std::size_t i = 0; i < 20; ++i) out[i] = static_cast<unsigned char>(sha.h_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
  }

 private:
  static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void block(const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t next = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = next;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

void append_hex(std::string& out, unsigned char byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0F];
}

}  // namespace

std::string sha1_hex(std::string_view utf8) {
  std::string text;
  text.reserve(40);
  for (unsigned char byte : Sha1::digest(utf8)) append_hex(text, byte);
  return text;
}

std::string random_token(std::size_t count) {
  // A byte is used only below the largest multiple of the alphabet size, so
  // every character is equally likely; the others are drawn again.
  constexpr unsigned alphabet = token_characters.size();
  constexpr unsigned limit = 256 / alphabet * alphabet;
  std::string token;
  token.reserve(count);
  std::array<unsigned char, 64> pool{};
  while (token.size() < count) {
    fill_random(pool.data(), pool.size());
    for (unsigned char byte : pool) {
      if (byte >= limit) continue;
      token += token_characters[byte % alphabet];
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
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    append_hex(text, bytes[i]);
  }
  text += '}';
  return text;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference; volatile keeps
  // the compiler from ending the loop early.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto bits = static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    difference = static_cast<unsigned char>(difference | bits);
  }
  return difference == 0;
}

}  // namespace platform
