#include "tether/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tether/Exceptions.h"

namespace tether {

namespace {

void AppendUnit(std::string& AOut, unsigned AUnit) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  AOut += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) AOut += Hex[(AUnit >> shift) & 0xF];
}

// The length of the well-formed UTF-8 sequence that starts at AIndex, with
// its code point in ACodePoint; 0 when that byte starts none (a stray
// continuation byte, a truncated or overlong sequence, a surrogate).
std::size_t DecodeUtf8(std::string_view AText, std::size_t AIndex, char32_t& ACodePoint) {
  // AIndex must be below AText.size(): the lead byte is read before any length check.
  const auto lead = static_cast<unsigned char>(AText[AIndex]);
  std::size_t length = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ACodePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte's high bits give the length and its low bits start the code point: 0xC3
    // matches 110xxxxx, so length 2 and a start of 0x03.
    length = 2;
    ACodePoint = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    ACodePoint = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    ACodePoint = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  // A sequence that would run past the end of the text is rejected, not read beyond it.
  if (AText.size() - AIndex < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(AText[AIndex + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    ACodePoint = (ACodePoint << 6) | (next & 0x3F);
  }
  // The smallest value rejects overlong forms (C0 80 decodes to 0, below 0x80), and the other
  // tests reject code points above U+10FFFF and the surrogates (ED A0 80 decodes to 0xD800).
  if (ACodePoint < smallest || ACodePoint > 0x10FFFF || (ACodePoint >= 0xD800 && ACodePoint <= 0xDFFF)) return 0;
  return length;
}

[[noreturn]] void InvalidValue(TResourceType AType, const nlohmann::json& AJSONValue) {
  constexpr std::size_t Shown = 40;
  // The replace handler lets a string holding bad UTF-8 still be shown instead of dump throwing.
  std::string text = AJSONValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > Shown) text = text.substr(0, Shown) + "...";
  throw ETetheringException("Invalid JSON value for data type " + ResourceTypeName(AType) + ": " + text);
}

// Whole numbers only, as a fraction or an exponent has no integer text.
template <typename T>
T ToInteger(TResourceType AType, const nlohmann::json& AJSONValue) {
  // A non-negative integer is checked against the maximum only, a negative one against both
  // bounds. For int32, 2147483648 fails the first test and -5 passes the second.
  if (AJSONValue.is_number_unsigned()) {
    const auto value = AJSONValue.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(value);
  } else if (AJSONValue.is_number_integer()) {
    const auto value = AJSONValue.get<std::int64_t>();
    if (value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max())
      return static_cast<T>(value);
  }
  // Reached for a float such as 5.0, a non-number, or an integer out of range.
  InvalidValue(AType, AJSONValue);
}

double ToDouble(TResourceType AType, const nlohmann::json& AJSONValue) {
  if (!AJSONValue.is_number()) InvalidValue(AType, AJSONValue);
  const auto value = AJSONValue.get<double>();
  // A json value can hold NaN or an infinity, which no resource value may take.
  if (!std::isfinite(value)) InvalidValue(AType, AJSONValue);
  return value;
}

// The text of a number as our own writer puts it, which is what a peer of
// ours sent for values of up to 15 significant digits.
std::string NumberText(const nlohmann::json& AJSONValue) {
  // Integers come out exactly; a float is written by JsonDouble, so 1.50 becomes "1.5". The String
  // type only names the type in an error.
  if (AJSONValue.is_number_unsigned()) return std::to_string(AJSONValue.get<std::uint64_t>());
  if (AJSONValue.is_number_integer()) return std::to_string(AJSONValue.get<std::int64_t>());
  return JsonDouble(ToDouble(TResourceType::String, AJSONValue));
}

}  // namespace

std::string JsonString(std::string_view AUtf8) {
  std::string out;
  // Two more for the quotes; escapes grow the string past this.
  out.reserve(AUtf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < AUtf8.size()) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(AUtf8, i, cp);
    if (length == 0) {
      AppendUnit(out, 0xFFFD);
      ++i;
      continue;
    }
    i += length;
    // These come before the range test because quote, backslash and slash lie inside 32 to 127.
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'/': out += "\\/"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (cp >= 32 && cp <= 127) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      AppendUnit(out, static_cast<unsigned>(cp));
    } else {
      const auto offset = static_cast<unsigned>(cp - 0x10000);
      AppendUnit(out, 0xD800 + (offset >> 10));
      AppendUnit(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string JsonDouble(double AValue) {
  if (!std::isfinite(AValue)) throw ETetheringException("A number that is not finite has no JSON form");
  // Negative zero compares equal to 0, so it also comes out as "0".
  if (AValue == 0) return "0";
  // Rounded to 15 significant digits first: the rounded exponent decides the
  // form, so 999999999999999.9 becomes 1E15 and not 1000000000000000.
  char buffer[32];
  // Precision 14 after the point is 15 significant digits: 123.456 gives "1.23456000000000e+02".
  // The longest result fits the buffer easily.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::scientific, 14);
  if (error != std::errc()) throw ETetheringException("Cannot write the number as JSON");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  // The leading digit and the fraction digits, without the point at text[1]; trailing zeros then
  // go, leaving "123456".
  std::string digits(1, text[0]);
  digits.append(text.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string_view exponentText = text.substr(e + 1);
  // std::from_chars takes a leading '-' but not a '+', so "+02" is cut to "02" and reads as 2.
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string out = negative ? "-" : "";
  // For example, 1.5E20 keeps digits "15" and gives "1.5E20"; 1E-6 gives "1E-6".
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    // Exponents -1 to -5: 0.00123 has exponent -3, so "0." plus two zeros plus "123".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The digits that stand before the point: 123.456 has exponent 2, so 3 of them, giving
    // "123.456"; 1500 keeps "15" and is padded to "1500".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
  return out;
}

std::string ResourceToJson(TRemoteResourceType AResType, const TResourceValue& AValue) {
  const TSimpleValue& slot = AValue.FSimpleValue;
  std::string value;
  switch (AValue.FDataType) {
    case TResourceType::Integer: value = std::to_string(slot.Integer()); break;
    case TResourceType::Single:
      if (!std::isfinite(slot.Single())) throw ETetheringException("No resource value");
      // The float is widened and written with 15 digits, so 0.1f comes out as 0.100000001490116.
      value = JsonDouble(static_cast<double>(slot.Single()));
      break;
    case TResourceType::Double:
      if (!std::isfinite(slot.Double())) throw ETetheringException("No resource value");
      value = JsonDouble(slot.Double());
      break;
    case TResourceType::Int64: value = std::to_string(slot.Int64()); break;
    // Written as the digits 1 and 0, which UpdateValueFromJson reads back through its integer
    // path.
    case TResourceType::Boolean: value = slot.Boolean() ? "1" : "0"; break;
    case TResourceType::String: value = JsonString(AValue.FString); break;
    default: throw ETetheringException("No resource value");
  }
  // Both enums are written as their int32 values, in a fixed order with no whitespace.
  return "{\"ResourceType\":" + std::to_string(static_cast<std::int32_t>(AResType)) +
         ",\"DataType\":" + std::to_string(static_cast<std::int32_t>(AValue.FDataType)) + ",\"Value\":" + value + "}";
}

void UpdateValueFromJson(TResourceValue& AValue, int ADataType, const nlohmann::json& AJSONValue) {
  AValue.FDataType = static_cast<TResourceType>(ADataType);
  TSimpleValue& slot = AValue.FSimpleValue;
  switch (AValue.FDataType) {
    case TResourceType::Integer:
      slot.SetInteger(ToInteger<std::int32_t>(AValue.FDataType, AJSONValue));
      break;
    case TResourceType::Single: {
      const double value = ToDouble(AValue.FDataType, AJSONValue);
      // Narrowing rounds to the nearest float, so a value up to half a unit
      // beyond the largest float (as the largest float written with 15
      // digits reads) still gives it; from there on the result is undefined.
      const double beyond = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
      if (std::fabs(value) >= beyond) InvalidValue(AValue.FDataType, AJSONValue);
      slot.SetSingle(static_cast<float>(value));
      break;
    }
    case TResourceType::Double: slot.SetDouble(ToDouble(AValue.FDataType, AJSONValue)); break;
    case TResourceType::Int64: slot.SetInt64(ToInteger<std::int64_t>(AValue.FDataType, AJSONValue)); break;
    case TResourceType::Boolean: {
      // The low 8 bits of the integer decide, as a peer's one-byte Boolean would.
      const auto value = ToInteger<std::int32_t>(AValue.FDataType, AJSONValue);
      // So 256 gives false, 257 gives true, and -1 (low byte 0xFF) gives true.
      slot.SetBoolean((static_cast<std::uint32_t>(value) & 0xFFu) != 0);
      break;
    }
    case TResourceType::String:
      // A JSON string is taken as it is; a number becomes its text, so 42 gives "42".
      if (AJSONValue.is_string())
        AValue.FString = AJSONValue.get_ref<const std::string&>();
      else if (AJSONValue.is_number())
        AValue.FString = NumberText(AJSONValue);
      else
        InvalidValue(AValue.FDataType, AJSONValue);
      break;
    default: break;
  }
}

}  // namespace tether
