#pragma once
// The component model: a component may own others and frees them with
// itself; a component that refers to another without owning it asks to be
// told when the other goes (free notification) and lets go then.
// Components are used from the main thread.

#include <string>
#include <vector>

namespace platform {

// Root of objects that can be an event's sender.
class TObject {
 public:
  virtual ~TObject() = default;
};

enum class TOperation { opInsert, opRemove };

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& NewName) { SetNameImpl(NewName); }
  const std::vector<TComponent*>& Components() const { return FComponents; }
  bool Destroying() const { return FDestroying; }

  // AComponent will call this component's Notification when it is destroyed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Frees every owned component, the last first.
  void DestroyComponents();

 protected:
  // Told of components that are inserted into or removed from the owner, and
  // of components this one asked to be told about.
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  virtual void SetNameImpl(const std::string& NewName) { FName = NewName; }
  // Derived destructors that must be told of their own children's removal
  // call this first, while their part of the object still exists.
  void BeginDestroy();

 private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  void AddNotifier(TComponent* AComponent);
  void RemoveNotifier(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FDestroying = false;
};

}  // namespace platform
