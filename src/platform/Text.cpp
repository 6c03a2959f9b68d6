/*
 * Supplies the byte-level text helpers declared in the header: case folding that touches only
 * ASCII letters, a UTF-8 check that decodes each sequence to test its value, and decimal parsing
 * that vets every character before handing the text to std::from_chars.
 */
#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace platform {
namespace {

// Only A to Z change; bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are never
// altered by lowering or comparison.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower_ascii);
  return lowered;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes are told apart by their top bits; a stray continuation byte (0x80 to 0xBF) or a
    // byte of 0xF8 and above falls to the else branch and fails.
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Decoding the value catches what the lead byte alone cannot: C0 80 gives 0, below 0x80, so it
    // is overlong; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, above the
    // limit.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<long long> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A bare sign leaves no digits, so "+" and "-" give nullopt here.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // from_chars takes a leading minus but not a plus; parsing the minus with
  // the digits keeps the most negative value in range.
  const std::string_view number = text.front() == '+' ? digits : text;
  long long value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow shows as result_out_of_range: "9223372036854775808" fails while
  // "-9223372036854775808" parses.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<int> parse_int32(std::string_view text) {
  const std::optional<long long> value = parse_decimal(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace platform
