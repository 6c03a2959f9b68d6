/*
 * Builds resource values from plain C++ values: each constructor records the matching data type
 * and stores a number in the shared slot or text in the string. It also names data types for
 * messages.
 */
#include "tether/ResourceValue.h"

#include <utility>

namespace tether {

TResourceValue::TResourceValue(std::int32_t Value) : FDataType(TResourceType::Integer) {
  FSimpleValue.SetInteger(Value);
}

TResourceValue::TResourceValue(float Value) : FDataType(TResourceType::Single) { FSimpleValue.SetSingle(Value); }

TResourceValue::TResourceValue(double Value) : FDataType(TResourceType::Double) { FSimpleValue.SetDouble(Value); }

TResourceValue::TResourceValue(std::int64_t Value) : FDataType(TResourceType::Int64) {
  FSimpleValue.SetInt64(Value);
}

TResourceValue::TResourceValue(bool Value) : FDataType(TResourceType::Boolean) { FSimpleValue.SetBoolean(Value); }

TResourceValue::TResourceValue(std::string Value) : FDataType(TResourceType::String), FString(std::move(Value)) {}

// A null pointer becomes an empty String value.
TResourceValue::TResourceValue(const char* Value) : TResourceValue(std::string(Value ? Value : "")) {}

// The data type stays at its default, Integer; a stream value is read through FStream only.
TResourceValue::TResourceValue(TStream* Value) : FStream(Value) {}

std::string ResourceTypeName(TResourceType AType) {
  switch (AType) {
    case TResourceType::Integer: return "Integer";
    case TResourceType::Single: return "Single";
    case TResourceType::Double: return "Double";
    case TResourceType::Int64: return "Int64";
    case TResourceType::Boolean: return "Boolean";
    case TResourceType::String: return "String";
  }
  // A number outside the six, as a peer may send, comes back as its digits: 7 gives "7".
  return std::to_string(static_cast<std::int32_t>(AType));
}

}  // namespace tether
