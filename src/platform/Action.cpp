/*
 * Runs an action's handlers through local copies, so a handler that replaces itself while running
 * does not destroy the function being called. Action lists own their actions as components and
 * find them by position or name.
 */
#include "platform/Action.h"

namespace platform {

bool TContainedAction::Execute() {
  if (!FEnabled || !FOnExecute) return false;
  // Copied first: the handler may replace itself while it runs.
  TNotifyEvent handler = FOnExecute;
  handler(this);
  return true;
}

// Unlike Execute, Update runs whatever the enabled state.
bool TContainedAction::Update() {
  if (!FOnUpdate) return false;
  TNotifyEvent handler = FOnUpdate;
  handler(this);
  return true;
}

TContainedAction* TActionList::Add(const std::string& Name) {
  auto* action = new TContainedAction(this);
  action->SetName(Name);
  return action;
}

TContainedAction* TActionList::Action(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  // The cast holds only when every owned component is a TContainedAction, as those made by Add
  // are.
  return static_cast<TContainedAction*>(Components()[static_cast<std::size_t>(Index)]);
}

// Returns the first match in the order added, so with duplicate names the earliest wins.
TContainedAction* TActionList::Find(const std::string& Name) const {
  for (TComponent* c : Components())
    if (c->Name() == Name) return static_cast<TContainedAction*>(c);
  return nullptr;
}

}  // namespace platform
