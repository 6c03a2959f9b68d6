#pragma once
// User-interface actions: a named command with a caption and an enabled
// state whose execute and update handlers can be read, saved and replaced
// (a shared action links itself in front of them).

#include <functional>
#include <string>

#include "platform/Component.h"

namespace platform {

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TContainedAction : public TComponent {
 public:
  explicit TContainedAction(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Whoever linked itself to this action is told while the handlers it
  // saved and installed still exist, so that it can give them back.
  ~TContainedAction() override { BeginDestroy(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& Value) { FCaption = Value; }
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& Value) { FHint = Value; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }

  const TNotifyEvent& OnExecute() const { return FOnExecute; }
  void SetOnExecute(TNotifyEvent Handler) { FOnExecute = std::move(Handler); }
  const TNotifyEvent& OnUpdate() const { return FOnUpdate; }
  void SetOnUpdate(TNotifyEvent Handler) { FOnUpdate = std::move(Handler); }

  // Runs the execute handler with this action as sender; false when there is
  // none or the action is disabled. Exceptions of the handler propagate.
  bool Execute();
  // Runs the update handler; false when there is none.
  bool Update();

 private:
  std::string FCaption;
  std::string FHint;
  bool FEnabled = true;
  TNotifyEvent FOnExecute;
  TNotifyEvent FOnUpdate;
};

// Owns its actions, in the order they were added.
class TActionList : public TComponent {
 public:
  explicit TActionList(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  TContainedAction* Add(const std::string& Name);
  int Count() const { return static_cast<int>(Components().size()); }
  TContainedAction* Action(int Index) const;
  TContainedAction* Find(const std::string& Name) const;
};

}  // namespace platform
