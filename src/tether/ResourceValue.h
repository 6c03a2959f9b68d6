#pragma once
// The value of a shared resource and the enumerations that describe shared
// items. Each enumerator's number travels on the wire (item lists, the JSON
// form of a value), so the numbers are fixed here.

#include <cstdint>
#include <cstring>
#include <string>

namespace tether {

class TStream;

enum class TTetheringRemoteItemType : std::int32_t { Action = 0, Resource = 1 };
enum class TTetheringRemoteKind : std::int32_t { Shared = 0, Mirror = 1 };
// The data type of a value. A value read from a peer may carry a number
// outside these six; it is kept as it came and cannot be rendered.
enum class TResourceType : std::int32_t { Integer = 0, Single = 1, Double = 2, Int64 = 3, Boolean = 4, String = 5 };
// The kind of a resource.
enum class TRemoteResourceType : std::int32_t { Data = 0, Stream = 1 };

// One 8-byte slot read and written as exactly one of five members, all of
// which begin at the first byte: writing one and reading another reads the
// same bytes reinterpreted, as a peer's value with a mismatched data type does.
class TSimpleValue {
 public:
  std::int32_t Integer() const { return Get<std::int32_t>(); }
  void SetInteger(std::int32_t Value) { Set(Value); }
  float Single() const { return Get<float>(); }
  void SetSingle(float Value) { Set(Value); }
  double Double() const { return Get<double>(); }
  void SetDouble(double Value) { Set(Value); }
  std::int64_t Int64() const { return Get<std::int64_t>(); }
  void SetInt64(std::int64_t Value) { Set(Value); }
  // Only the first byte: non-zero is true.
  bool Boolean() const { return FSlot[0] != 0; }
  void SetBoolean(bool Value) { FSlot[0] = Value ? 1 : 0; }

 private:
  template <typename T>
  T Get() const {
    static_assert(sizeof(T) <= sizeof(FSlot));
    T result;
    std::memcpy(&result, FSlot, sizeof(T));
    return result;
  }
  template <typename T>
  void Set(T Value) {
    static_assert(sizeof(T) <= sizeof(FSlot));
    std::memcpy(FSlot, &Value, sizeof(T));
  }

  unsigned char FSlot[8] = {};
};

// A resource's value, held by value. Copying it copies the text and the
// stream reference, never the stream's content.
struct TResourceValue {
  TResourceType FDataType = TResourceType::Integer;
  std::string FString;
  TStream* FStream = nullptr;  // not owned; the data type plays no part in a stream value
  TSimpleValue FSimpleValue;

  TResourceValue() = default;
  TResourceValue(std::int32_t Value);
  TResourceValue(float Value);
  TResourceValue(double Value);
  TResourceValue(std::int64_t Value);
  TResourceValue(bool Value);
  TResourceValue(std::string Value);
  TResourceValue(const char* Value);
  TResourceValue(TStream* Value);
};

// The name of a data type for messages ("Integer"), or its number when it has none.
std::string ResourceTypeName(TResourceType AType);

}  // namespace tether
