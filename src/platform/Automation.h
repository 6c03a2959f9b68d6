#pragma once
// Late-bound automation: a program reaches another program's objects by
// member name at the time of the call, through a program identifier that a
// registry maps to whichever server provides it. Names are resolved ignoring
// letter case, as automation clients expect. Automation objects are used from
// the main thread only, like objects of a single-threaded apartment; the
// registry may be used from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class AutomationObject;
using AutomationObjectPtr = std::shared_ptr<AutomationObject>;

// A failed automation call: the server's own description of the failure,
// and the member or program identifier that was called.
class AutomationError : public std::runtime_error {
 public:
  explicit AutomationError(std::string description, std::string called = {});

  const std::string& description() const { return description_; }
  const std::string& called() const { return called_; }

 private:
  std::string description_;
  std::string called_;
};

// A value passed back by an automation call.
class Variant {
 public:
  enum class Type { empty, integer, real, text, boolean, object };

  Variant() = default;
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Variant(T value) : value_(static_cast<std::int64_t>(value)) {}
  Variant(double value) : value_(value) {}
  Variant(bool value) : value_(value) {}
  Variant(std::string value) : value_(std::move(value)) {}
  Variant(const char* value) : value_(std::string(value)) {}
  Variant(AutomationObjectPtr value) : value_(std::move(value)) {}

  Type type() const { return static_cast<Type>(value_.index()); }

  // Converts the way automation coerces a value to a 32-bit integer: a
  // number in range (a real one rounded half to even), a Boolean as -1 or 0,
  // a text holding such a number. Anything else, an empty value included,
  // throws AutomationError ("Type mismatch" or "Overflow").
  std::int32_t to_int32() const;
  // The object held; throws AutomationError when the value is not one.
  AutomationObjectPtr to_object() const;

  bool operator==(const Variant&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, bool, AutomationObjectPtr> value_;
};

using DispatchId = std::int32_t;

// How a member is invoked; a client that uses the result asks for both.
enum InvokeKind : unsigned {
  invoke_method = 1u << 0,
  invoke_property_get = 1u << 1,
};

class AutomationObject {
 public:
  virtual ~AutomationObject() = default;

  // The member's identifier, its name compared ignoring letter case;
  // nullopt when the object has no such member.
  virtual std::optional<DispatchId> get_id_of_name(std::string_view name) const = 0;
  // Invokes a member without arguments in one of the ways `kinds` allows.
  // Failures throw AutomationError.
  virtual Variant invoke(DispatchId id, unsigned kinds) = 0;

  // Late-bound calls: the name is resolved now, then invoked.
  // A command whose result the caller drops:
  Variant call(std::string_view name);
  // A member whose result the caller uses (method call or property read):
  Variant get(std::string_view name);

 private:
  Variant resolve_and_invoke(std::string_view name, unsigned kinds);
};

// A server object whose members are functions added by name at construction.
// A member's failure is reported with the member's name.
class DispatchObject : public AutomationObject {
 public:
  std::optional<DispatchId> get_id_of_name(std::string_view name) const override;
  Variant invoke(DispatchId id, unsigned kinds) override;

 protected:
  using Body = std::function<Variant()>;
  void add_method(std::string name, Body body);
  void add_property(std::string name, Body getter);

 private:
  struct Member {
    std::string name;
    unsigned kinds;
    Body body;
  };
  std::vector<Member> members_;
};

// Makes the object a server hands out for one request of its program
// identifier. Returning null or throwing refuses the request.
using AutomationServerFactory = std::function<AutomationObjectPtr()>;

// Keeps a server registered for a program identifier until it is destroyed.
// Identifiers compare ignoring letter case; when several servers are
// registered for one identifier, the latest one serves.
class AutomationRegistration {
 public:
  AutomationRegistration() = default;
  AutomationRegistration(std::string prog_id, AutomationServerFactory factory);
  AutomationRegistration(AutomationRegistration&& other) noexcept;
  AutomationRegistration& operator=(AutomationRegistration&& other) noexcept;
  AutomationRegistration(const AutomationRegistration&) = delete;
  AutomationRegistration& operator=(const AutomationRegistration&) = delete;
  ~AutomationRegistration();

  void reset();

 private:
  std::uint64_t token_ = 0;
};

// Asks the server registered for `prog_id` for its object. Throws
// AutomationError when no server is registered or the server refuses.
AutomationObjectPtr create_automation_object(std::string_view prog_id);

// Events: a server tells its clients of something its program did by itself
// (the presentation program's show moving at a key press), naming the event
// and passing one value with it, as an application object's outgoing
// interface does. Handlers run on the main thread, one hand-off each.
using AutomationEventHandler = std::function<void(const std::string& event, const Variant& argument)>;

// Keeps a handler connected to the events raised for a program identifier
// until it is destroyed. Made and destroyed on the main thread: an event
// still on its way to a handler that is gone is dropped.
class AutomationEventConnection {
 public:
  AutomationEventConnection() = default;
  AutomationEventConnection(std::string prog_id, AutomationEventHandler handler);
  AutomationEventConnection(AutomationEventConnection&& other) noexcept;
  AutomationEventConnection& operator=(AutomationEventConnection&& other) noexcept;
  AutomationEventConnection(const AutomationEventConnection&) = delete;
  AutomationEventConnection& operator=(const AutomationEventConnection&) = delete;
  ~AutomationEventConnection();

  void reset();

 private:
  std::uint64_t token_ = 0;
};

// From any thread: posts the event to every handler connected for `prog_id`
// (identifiers compare ignoring letter case) and returns at once.
void raise_automation_event(std::string_view prog_id, std::string event, Variant argument = {});

}  // namespace platform
