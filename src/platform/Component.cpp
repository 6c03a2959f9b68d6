/*
 * Manages ownership and free notification between components. Each component keeps the components
 * it owns and the components linked to it by free notification, and keeps both sides of each link
 * in step. On destruction a component first tells every linked component, then deletes its owned
 * components newest first, then leaves its owner.
 */
#include "platform/Component.h"

#include <algorithm>

namespace platform {

namespace {
void erase_one(std::vector<TComponent*>& list, TComponent* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}
}  // namespace

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  BeginDestroy();
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::BeginDestroy() {
  // The flag turns a second call, from the base destructor after a derived one, into a no-op, and
  // it suppresses owner notifications while the children go.
  if (FDestroying) return;
  FDestroying = true;
  // Everyone who refers to this component lets go of it now.
  while (!FFreeNotifies.empty()) {
    // Popping before the call lets the loop end even if the other's Notification reaches back into
    // this component.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->RemoveNotifier(this);
    other->Notification(this, TOperation::opRemove);
  }
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    // The child is detached first, so its own destructor finds no owner to call back.
    RemoveComponent(child);
    delete child;
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  // The link is recorded on both sides, so whichever of the two is destroyed first tells the
  // other; null and self are ignored.
  if (!AComponent || AComponent == this) return;
  AComponent->AddNotifier(this);
  AddNotifier(AComponent);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  AComponent->RemoveNotifier(this);
  RemoveNotifier(AComponent);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove) RemoveNotifier(AComponent);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  erase_one(FComponents, AComponent);
  AComponent->FOwner = nullptr;
  if (!FDestroying) Notification(AComponent, TOperation::opRemove);
}

void TComponent::AddNotifier(TComponent* AComponent) {
  // Duplicates are kept out, so one RemoveNotifier fully undoes any number of FreeNotification
  // calls.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
}

void TComponent::RemoveNotifier(TComponent* AComponent) { erase_one(FFreeNotifies, AComponent); }

}  // namespace platform
