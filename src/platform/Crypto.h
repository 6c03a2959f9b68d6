#pragma once
// Digests, random tokens and identifiers for pairing and identity. All of it
// rests on OpenSSL's libcrypto; a failure there is thrown as
// std::runtime_error naming the operation, since nothing can proceed safely
// without a working digest or random source.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// SHA-1 of the bytes of a UTF-8 text, as 40 upper-case hexadecimal digits.
std::string sha1_hex(std::string_view utf8);

// The characters a token is drawn from: digits, A-Z, a-z, then + - / * _.
inline constexpr std::string_view token_characters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-/*_";

// count characters drawn independently and uniformly from token_characters.
std::string random_token(std::size_t count);

// A random (version 4) GUID in braced upper-case form, 38 characters:
// {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}.
std::string new_guid();

// Compares proofs without letting the time taken reveal where they differ.
// Texts of different lengths are unequal; only the lengths leak.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace platform
