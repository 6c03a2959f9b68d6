#pragma once
// The text rules of the protocols: names compared ignoring ASCII letter case,
// strict UTF-8 checks on what peers send, and number parsing that accepts
// exactly a decimal integer and nothing around it.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Equal ignoring the case of ASCII letters; other bytes compare exactly.
bool same_text(std::string_view a, std::string_view b);

std::string ascii_lower(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// An optional + or -, then one or more ASCII digits, within long long;
// anything else (spaces, a fraction, an overflow) gives nullopt.
std::optional<long long> parse_decimal(std::string_view text);

// The same, within the range of a 32-bit int.
std::optional<int> parse_int32(std::string_view text);

}  // namespace platform
