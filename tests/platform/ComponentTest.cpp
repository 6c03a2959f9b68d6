/*
 * Tests the component ownership and notification rules, and the action list, through their
 * observable effects. Probe records its own destruction in a shared log, and it clears and logs
 * its `watched` pointer when told that component is being removed. The tests check three things
 * from that log and from the owner's list: the order in which an owner frees what it owns, that a
 * freed child leaves its owner's list, and that free notifications are sent once or not at all.
 * The action tests check handler chaining, lookup by name or index, and when Execute refuses to
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/Action.h"
#include "platform/Component.h"

namespace platform {
namespace {

// Every Probe writes to the caller's log, so that log must outlive every Probe that uses it.
struct Probe : TComponent {
  Probe(TComponent* owner, std::vector<std::string>* log, std::string tag)
      : TComponent(owner), log(log), tag(std::move(tag)) {}
  ~Probe() override { log->push_back("free " + tag); }
  TComponent* watched = nullptr;
  std::vector<std::string>* log;
  std::string tag;

 protected:
  void Notification(TComponent* c, TOperation op) override {
    // Passes the notification to the base class first, so the override only adds to it.
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove && c == watched) {
      watched = nullptr;
      log->push_back(tag + " let go");
    }
  }
};

TEST(Component, OwnerFreesWhatItOwnsLastFirst) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TComponent>();
  new Probe(owner.get(), &log, "a");
  new Probe(owner.get(), &log, "b");
  EXPECT_EQ(owner->Components().size(), 2u);
  // Destroying the owner frees both probes; the expected log shows b, created last, freed before
  // a.
  owner.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"free b", "free a"}));
}

TEST(Component, FreeingAChildRemovesItFromItsOwner) {
  std::vector<std::string> log;
  TComponent owner;
  auto* child = new Probe(&owner, &log, "a");
  // The child is deleted directly rather than through its owner, and the owner's list must then
  // lose it.
  delete child;
  EXPECT_TRUE(owner.Components().empty());
}

TEST(Component, FreeNotificationTellsTheReferrer) {
  std::vector<std::string> log;
  Probe referrer(nullptr, &log, "r");
  auto target = std::make_unique<Probe>(nullptr, &log, "t");
  referrer.watched = target.get();
  // Registers the referrer to receive an opRemove notification when the target is destroyed.
  referrer.FreeNotification(target.get());
  target.reset();
  EXPECT_EQ(referrer.watched, nullptr);
  // Exactly one "let go" entry means the notification arrived once and was not repeated.
  EXPECT_EQ(std::count(log.begin(), log.end(), "r let go"), 1);
}

TEST(Component, RemovedFreeNotificationIsNotSent) {
  std::vector<std::string> log;
  Probe referrer(nullptr, &log, "r");
  auto target = std::make_unique<Probe>(nullptr, &log, "t");
  referrer.watched = target.get();
  referrer.FreeNotification(target.get());
  // Cancelling the registration means the referrer's pointer is left as it was; it is only
  // compared below, never dereferenced.
  referrer.RemoveFreeNotification(target.get());
  target.reset();
  EXPECT_NE(referrer.watched, nullptr);
}

TEST(Action, HandlersCanBeSavedReplacedAndRestored) {
  TActionList list;
  TContainedAction* action = list.Add("actNext");
  int own = 0, linked = 0;
  action->SetOnExecute([&](TObject*) { ++own; });
  // Keeps a copy of the current handler, so that the next handler can call it and it can be put
  // back later.
  TNotifyEvent saved = action->OnExecute();
  action->SetOnExecute([&, saved](TObject* sender) {
    ++linked;
    saved(sender);
  });
  // The chained handler runs: linked becomes 1 and own becomes 1.
  EXPECT_TRUE(action->Execute());
  action->SetOnExecute(saved);
  // Only the restored handler runs, which brings own to 2 while linked stays at 1.
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(own, 2);
  EXPECT_EQ(linked, 1);
  EXPECT_EQ(list.Find("actNext"), action);
  EXPECT_EQ(list.Action(0), action);
}

TEST(Action, DisabledOrUnhandledActionDoesNotExecute) {
  TContainedAction action;
  // An action with no handler reports false without running anything.
  EXPECT_FALSE(action.Execute());
  int runs = 0;
  action.SetOnExecute([&](TObject* sender) {
    // The handler receives the action itself as its sender.
    EXPECT_EQ(sender, &action);
    ++runs;
  });
  action.SetEnabled(false);
  EXPECT_FALSE(action.Execute());
  action.SetEnabled(true);
  EXPECT_TRUE(action.Execute());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace platform
