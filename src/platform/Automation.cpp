/*
 * Implements late-bound automation: it converts returned values to 32-bit integers and objects,
 * runs DispatchObject members by their position in a list, and keeps two process-wide registries,
 * each guarded by its own mutex. Servers are looked up newest first by program identifier, and
 * create_automation_object runs the chosen factory outside the lock. Event handlers are kept by
 * token. raise_automation_event takes a snapshot of the connected tokens and queues one
 * main-thread call per token, which looks its handler up again before running it. Failures surface
 * as AutomationError, carrying the bare description and the name that was called.
 */
#include "platform/Automation.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/Dispatcher.h"
#include "platform/Text.h"

namespace platform {
namespace {

// Builds the what() text. With no name called, the description stands alone; otherwise "Overflow"
// for "Next" reads: automation call "Next" failed: Overflow.
std::string describe(const std::string& description, const std::string& called) {
  if (called.empty()) return description;
  return "automation call \"" + called + "\" failed: " + description;
}

// The range check runs on the 64-bit value: 2147483648 throws Overflow, while -2147483648 passes.
std::int32_t checked_int32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw AutomationError("Overflow");
  return static_cast<std::int32_t>(value);
}

// NaN and infinities throw before rounding. The range check runs on the rounded value, so
// 2147483647.4 gives 2147483647, but 2147483647.5 rounds to 2147483648 and throws.
std::int32_t rounded_int32(double value) {
  if (!std::isfinite(value)) throw AutomationError("Overflow");
  // The default rounding mode rounds half to even, as automation does.
  const double rounded = std::nearbyint(value);
  if (rounded < std::numeric_limits<std::int32_t>::min() || rounded > std::numeric_limits<std::int32_t>::max())
    throw AutomationError("Overflow");
  return static_cast<std::int32_t>(rounded);
}

// Only spaces are trimmed from either end. Text that parse_decimal accepts is range-checked as an
// integer; other text must read entirely as a real, and a real read this way rounds half to even,
// so 2.5 gives 2 and 3.5 gives 4.
std::int32_t text_to_int32(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (auto integer = parse_decimal(text)) return checked_int32(*integer);
  double real = 0;
  const auto* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, real);
  // Empty text throws here, and the stop check rejects a partial read, so "1.5x" is a Type
  // mismatch rather than 2.
  if (text.empty() || error != std::errc() || stop != end) throw AutomationError("Type mismatch");
  return rounded_int32(real);
}

}  // namespace

AutomationError::AutomationError(std::string description, std::string called)
    : std::runtime_error(describe(description, called)),
      description_(std::move(description)),
      called_(std::move(called)) {}

// ---------------------------------------------------------------------------

std::int32_t Variant::to_int32() const {
  switch (type()) {
    case Type::integer:
      return checked_int32(std::get<std::int64_t>(value_));
    case Type::real:
      return rounded_int32(std::get<double>(value_));
    case Type::boolean:
      // True converts to -1, with all bits set, and false to 0.
      return std::get<bool>(value_) ? -1 : 0;
    case Type::text:
      return text_to_int32(std::get<std::string>(value_));
    // An empty value and an object, null or not, have no integer form and fall through to Type
    // mismatch.
    case Type::empty:
    case Type::object:
      break;
  }
  throw AutomationError("Type mismatch");
}

AutomationObjectPtr Variant::to_object() const {
  // A Variant holding a null object pointer is rejected like any other type, so the pointer
  // returned is never null.
  if (type() != Type::object || !std::get<AutomationObjectPtr>(value_)) throw AutomationError("Type mismatch");
  return std::get<AutomationObjectPtr>(value_);
}

// ---------------------------------------------------------------------------

Variant AutomationObject::call(std::string_view name) { return resolve_and_invoke(name, invoke_method); }

Variant AutomationObject::get(std::string_view name) {
  return resolve_and_invoke(name, invoke_method | invoke_property_get);
}

// An unknown name throws "Unknown name" with the name attached. call asks for a method only, while
// get also accepts a property getter.
Variant AutomationObject::resolve_and_invoke(std::string_view name, unsigned kinds) {
  const auto id = get_id_of_name(name);
  if (!id) throw AutomationError("Unknown name", std::string(name));
  return invoke(*id, kinds);
}

// ---------------------------------------------------------------------------

std::optional<DispatchId> DispatchObject::get_id_of_name(std::string_view name) const {
  // The identifier is the member's position in members_, so ids follow the order of the add_method
  // and add_property calls. The first matching name wins, so a later member with the same name,
  // ignoring case, is never found.
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (same_text(members_[i].name, name)) return static_cast<DispatchId>(i);
  return std::nullopt;
}

Variant DispatchObject::invoke(DispatchId id, unsigned kinds) {
  // The id is checked against the list, since invoke may be given any identifier, not only one
  // from get_id_of_name.
  if (id < 0 || static_cast<std::size_t>(id) >= members_.size()) throw AutomationError("Member not found");
  const Member& member = members_[static_cast<std::size_t>(id)];
  // Each member carries one kind, so call on a property fails here with "Member not found", while
  // get reaches both kinds.
  if ((member.kinds & kinds) == 0) throw AutomationError("Member not found", member.name);
  try {
    return member.body();
  } catch (const AutomationError& error) {
    // An error that already names a call, such as one from a nested automation call in the body,
    // passes through unchanged. Otherwise this member's name is attached, and any other exception
    // becomes AutomationError with its what() text.
    if (!error.called().empty()) throw;
    throw AutomationError(error.description(), member.name);
  } catch (const std::exception& error) {
    throw AutomationError(error.what(), member.name);
  }
}

void DispatchObject::add_method(std::string name, Body body) {
  members_.push_back({std::move(name), invoke_method, std::move(body)});
}

void DispatchObject::add_property(std::string name, Body getter) {
  members_.push_back({std::move(name), invoke_property_get, std::move(getter)});
}

// ---------------------------------------------------------------------------

namespace {

// One registry is shared by all registrations, and every method holds mutex_. Tokens start at 1
// and only grow, so 0 is free to mean "not registered".
class ServerRegistry {
 public:
  static ServerRegistry& instance() {
    static ServerRegistry registry;
    return registry;
  }

  std::uint64_t add(std::string prog_id, AutomationServerFactory factory) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(prog_id), std::move(factory), ++last_token_});
    return last_token_;
  }

  void remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.token == token; });
  }

  AutomationServerFactory find(std::string_view prog_id) {
    std::lock_guard lock(mutex_);
    // Scanning from the back makes the newest factory for an identifier win. A copy is returned so
    // the caller can run it after the lock is released; with no match the function is empty.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
      if (same_text(entry->prog_id, prog_id)) return entry->factory;
    return {};
  }

 private:
  struct Entry {
    std::string prog_id;
    AutomationServerFactory factory;
    std::uint64_t token;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t last_token_ = 0;
};

}  // namespace

AutomationRegistration::AutomationRegistration(std::string prog_id, AutomationServerFactory factory)
    : token_(ServerRegistry::instance().add(std::move(prog_id), std::move(factory))) {}

// The source is left with token 0, so its destructor removes nothing.
AutomationRegistration::AutomationRegistration(AutomationRegistration&& other) noexcept
    : token_(std::exchange(other.token_, 0)) {}

AutomationRegistration& AutomationRegistration::operator=(AutomationRegistration&& other) noexcept {
  if (this != &other) {
    // This object's own registration is dropped before it takes over the other's.
    reset();
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

AutomationRegistration::~AutomationRegistration() { reset(); }

void AutomationRegistration::reset() {
  // The token is zeroed before removal, so a second reset or the destructor does nothing.
  if (token_ != 0) ServerRegistry::instance().remove(std::exchange(token_, 0));
}

AutomationObjectPtr create_automation_object(std::string_view prog_id) {
  const std::string called(prog_id);
  // Called outside the registry's lock: a server may take its time to start.
  auto factory = ServerRegistry::instance().find(prog_id);
  if (!factory) throw AutomationError("Invalid class string", called);
  AutomationObjectPtr object;
  // Any factory failure is rewrapped under the program identifier, replacing whatever name it
  // carried; a null result below also counts as a refusal.
  try {
    object = factory();
  } catch (const AutomationError& error) {
    throw AutomationError(error.description(), called);
  } catch (const std::exception& error) {
    throw AutomationError(error.what(), called);
  }
  if (!object) throw AutomationError("Server execution failed", called);
  return object;
}

// ---------------------------------------------------------------------------

namespace {

// Handlers are held by shared_ptr, so find hands one out and it runs without the lock, staying
// alive even if it is disconnected during the call.
class EventRegistry {
 public:
  static EventRegistry& instance() {
    // Never destroyed: a server's own threads may raise an event while the
    // process exits.
    static EventRegistry* registry = new EventRegistry;
    return *registry;
  }

  std::uint64_t add(std::string prog_id, AutomationEventHandler handler) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(prog_id), std::make_shared<AutomationEventHandler>(std::move(handler)), ++last_token_});
    return last_token_;
  }

  void remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.token == token; });
  }

  // The tokens are copied under the lock, so a handler connected after this snapshot is not told
  // of the event being raised.
  std::vector<std::uint64_t> connected(std::string_view prog_id) {
    std::vector<std::uint64_t> tokens;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (same_text(entry.prog_id, prog_id)) tokens.push_back(entry.token);
    return tokens;
  }

  std::shared_ptr<AutomationEventHandler> find(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.token == token) return entry.handler;
    return nullptr;
  }

 private:
  struct Entry {
    std::string prog_id;
    std::shared_ptr<AutomationEventHandler> handler;
    std::uint64_t token;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t last_token_ = 0;
};

}  // namespace

AutomationEventConnection::AutomationEventConnection(std::string prog_id, AutomationEventHandler handler)
    : token_(EventRegistry::instance().add(std::move(prog_id), std::move(handler))) {}

AutomationEventConnection::AutomationEventConnection(AutomationEventConnection&& other) noexcept
    : token_(std::exchange(other.token_, 0)) {}

AutomationEventConnection& AutomationEventConnection::operator=(AutomationEventConnection&& other) noexcept {
  if (this != &other) {
    reset();
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

AutomationEventConnection::~AutomationEventConnection() { reset(); }

void AutomationEventConnection::reset() {
  if (token_ != 0) EventRegistry::instance().remove(std::exchange(token_, 0));
}

// Each connected handler gets its own queued call carrying copies of the event and argument, and
// the function returns without waiting for any of them.
void raise_automation_event(std::string_view prog_id, std::string event, Variant argument) {
  for (const auto token : EventRegistry::instance().connected(prog_id)) {
    // The handler is looked up again on the main thread: it may have been
    // disconnected meanwhile.
    queue([token, event, argument] {
      if (const auto handler = EventRegistry::instance().find(token)) (*handler)(event, argument);
    });
  }
}

}  // namespace platform
