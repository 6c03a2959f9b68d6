#pragma once
// The JSON text of shared resource values. Peers compare and parse these
// texts, so they are written exactly: no whitespace, members in a fixed
// order, numbers in the general decimal form and strings in plain ASCII.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "tether/ResourceValue.h"

namespace tether {

// A JSON string literal, quotes included. Every character outside printable
// ASCII is escaped as \uXXXX (UTF-16 code units, upper-case hex); a byte
// that is not part of valid UTF-8 is written as \uFFFD.
std::string JsonString(std::string_view AUtf8);

// The general decimal form: at most 15 significant digits, no trailing
// zeros, "E" exponent when the magnitude is at least 1E15 or below 1E-5.
// NaN and infinities have no JSON form: ETetheringException.
std::string JsonDouble(double AValue);

// {"ResourceType":r,"DataType":d,"Value":v}. Throws ETetheringException
// "No resource value" when the value cannot be rendered (a data type outside
// the six, or a floating value that is not finite).
std::string ResourceToJson(TRemoteResourceType AResType, const TResourceValue& AValue);

// Takes ADataType as the value's data type, then converts AJSONValue into
// the member of that type. A JSON value of the wrong kind or a number that
// does not fit throws ETetheringException; the data type has been taken by
// then and the previous member stays. A data type outside the six changes
// nothing more. The text of a String value is kept for every other type.
void UpdateValueFromJson(TResourceValue& AValue, int ADataType, const nlohmann::json& AJSONValue);

}  // namespace tether
