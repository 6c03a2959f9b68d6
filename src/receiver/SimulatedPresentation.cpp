/*
 * Answers late-bound automation calls for the presentation program with a tree of dispatch
 * objects, from the application down to one slide, all backed by the single state held in this
 * class. Each object keeps only a reference to the owner and the numbers of the presentation and,
 * where it has one, the show it was made for. Every member call goes to an owner operation that
 * takes FLock, checks those numbers against the current ones and throws AutomationError when they
 * differ. Open and Run hand out fresh numbers, so objects from an earlier presentation or show
 * fail instead of acting on the new one.
 */
#include "receiver/SimulatedPresentation.h"

#include <algorithm>
#include <memory>

#include "receiver/SlideShowCommands.h"

namespace receiver {

using platform::AutomationError;
using platform::DispatchObject;
using platform::Variant;

// The object model, from the application down to one slide. Each object is
// a handle on the one presentation, as the presentation program's are.

class TSimulatedPresentation::TSlide : public DispatchObject {
 public:
  // The index is read once, when the Slide property builds this object, so a slide object keeps
  // reporting that number after later moves.
  explicit TSlide(int AIndex) {
    // A slide keeps its place in the presentation when the show moves on.
    add_property("SlideIndex", [AIndex] { return Variant(AIndex); });
  }
};

class TSimulatedPresentation::TView : public DispatchObject {
 public:
  TView(TSimulatedPresentation& AOwner, unsigned APresentation, unsigned AShow) {
    auto& o = AOwner;
    const auto p = APresentation;
    const auto s = AShow;
    add_method("Next", [&o, p, s] {
      // Next stops at the last slide: at slide 3 of 3, min(4, 3) keeps 3.
      o.Move(p, s, [](int i, int n) { return std::min(i + 1, n); });
      return Variant();
    });
    add_method("Previous", [&o, p, s] {
      // Previous stops at the first slide: at slide 1, max(0, 1) keeps 1.
      o.Move(p, s, [](int i, int) { return std::max(i - 1, 1); });
      return Variant();
    });
    add_method("First", [&o, p, s] {
      o.Move(p, s, [](int, int) { return 1; });
      return Variant();
    });
    add_method("Last", [&o, p, s] {
      o.Move(p, s, [](int, int n) { return n; });
      return Variant();
    });
    add_method("Exit", [&o, p, s] {
      o.Exit(p, s);
      return Variant();
    });
    // Index checks the show first, so asking for the slide of an ended show throws instead of
    // returning 0.
    add_property("Slide", [&o, p, s] { return Variant(std::make_shared<TSlide>(o.Index(p, s))); });
  }
};

class TSimulatedPresentation::TShowWindow : public DispatchObject {
 public:
  TShowWindow(TSimulatedPresentation& AOwner, unsigned APresentation, unsigned AShow) {
    auto& o = AOwner;
    const auto p = APresentation;
    const auto s = AShow;
    add_property("View", [&o, p, s] {
      // The check makes the window of an ended show fail as soon as its View is asked for, not
      // only later on a view member.
      o.CheckShow(p, s);
      return Variant(std::make_shared<TView>(o, p, s));
    });
  }
};

class TSimulatedPresentation::TSettings : public DispatchObject {
 public:
  TSettings(TSimulatedPresentation& AOwner, unsigned APresentation) {
    auto& o = AOwner;
    const auto p = APresentation;
    add_method("Run", [&o, p] {
      const unsigned show = o.Run(p);
      // A presentation without slides gives show 0, which comes back as an empty Variant instead
      // of a window.
      if (show == 0) return Variant();
      return Variant(std::make_shared<TShowWindow>(o, p, show));
    });
  }
};

class TSimulatedPresentation::TSlides : public DispatchObject {
 public:
  TSlides(TSimulatedPresentation& AOwner, unsigned APresentation) {
    auto& o = AOwner;
    const auto p = APresentation;
    add_property("Count", [&o, p] { return Variant(o.Count(p)); });
  }
};

class TSimulatedPresentation::TPresentation : public DispatchObject {
 public:
  TPresentation(TSimulatedPresentation& AOwner, unsigned APresentation) {
    auto& o = AOwner;
    const auto p = APresentation;
    add_property("SlideShowSettings", [&o, p] {
      o.CheckPresentation(p);
      return Variant(std::make_shared<TSettings>(o, p));
    });
    add_property("Slides", [&o, p] {
      o.CheckPresentation(p);
      return Variant(std::make_shared<TSlides>(o, p));
    });
    // RunningShow throws when no show runs, so this property fails rather than handing out a
    // window for show 0.
    add_property("SlideShowWindow",
                 [&o, p] { return Variant(std::make_shared<TShowWindow>(o, p, o.RunningShow(p))); });
  }
};

class TSimulatedPresentation::TApplication : public DispatchObject {
 public:
  explicit TApplication(TSimulatedPresentation& AOwner) {
    auto& o = AOwner;
    add_property("ActivePresentation",
                 [&o] { return Variant(std::make_shared<TPresentation>(o, o.ActivePresentation())); });
  }
};

// ---------------------------------------------------------------------------

TSimulatedPresentation& TSimulatedPresentation::Instance() {
  // A function-local static, built once on first use; every caller and every served application
  // object share it.
  static TSimulatedPresentation presentation;
  return presentation;
}

void TSimulatedPresentation::Open(int ASlideCount) {
  std::lock_guard lock(FLock);
  // Each Open takes the next number from FOpened: the first Open gives 1 and the next gives 2, so
  // an object still holding 1 now throws "The presentation has been closed".
  FPresentation = ++FOpened;
  FSlideCount = std::max(ASlideCount, 0);
  FShow = 0;
  FSlideIndex = 0;
}

void TSimulatedPresentation::Close() {
  std::lock_guard lock(FLock);
  // FOpened is kept, so the next Open still gets a number that no earlier object holds.
  FPresentation = 0;
  FShow = 0;
  FSlideIndex = 0;
}

bool TSimulatedPresentation::IsOpen() const {
  std::lock_guard lock(FLock);
  return FPresentation != 0;
}

int TSimulatedPresentation::SlideCount() const {
  std::lock_guard lock(FLock);
  // The slide count of a closed presentation stays stored but reads as 0.
  return FPresentation != 0 ? FSlideCount : 0;
}

bool TSimulatedPresentation::ShowRunning() const {
  std::lock_guard lock(FLock);
  return FShow != 0;
}

int TSimulatedPresentation::SlideIndex() const {
  std::lock_guard lock(FLock);
  return FSlideIndex;
}

void TSimulatedPresentation::MoveBySelf(int AIndex) {
  unsigned presentation = 0;
  unsigned show = 0;
  {
    std::lock_guard lock(FLock);
    if (FShow == 0) return;
    // A running show implies at least one slide, since Run only sets a show number when
    // FSlideCount is above 0, so the clamp range is never empty: with 5 slides, 7 gives 5 and 0
    // gives 1.
    FSlideIndex = std::clamp(AIndex, 1, FSlideCount);
    presentation = FPresentation;
    show = FShow;
  }
  // Raised after the lock is released, because a handler that reads the slide back through these
  // objects calls operations that take FLock again.
  platform::raise_automation_event(PresentationProgId, std::string(ShowMovedEvent),
                                   Variant(std::make_shared<TShowWindow>(*this, presentation, show)));
}

platform::AutomationRegistration TSimulatedPresentation::Serve() {
  // Each request for the identifier gets a new application object bound to this instance.
  return platform::AutomationRegistration(std::string(PresentationProgId),
                                          [this] { return std::make_shared<TApplication>(*this); });
}

unsigned TSimulatedPresentation::ActivePresentation() const {
  std::lock_guard lock(FLock);
  // Thrown when no presentation is open, so every chain that starts at ActivePresentation fails
  // here.
  if (FPresentation == 0) throw AutomationError("No presentation is open");
  return FPresentation;
}

void TSimulatedPresentation::CheckPresentation(unsigned APresentation) const {
  std::lock_guard lock(FLock);
  CheckPresentationLocked(APresentation);
}

int TSimulatedPresentation::Count(unsigned APresentation) const {
  std::lock_guard lock(FLock);
  CheckPresentationLocked(APresentation);
  return FSlideCount;
}

unsigned TSimulatedPresentation::Run(unsigned APresentation) {
  std::lock_guard lock(FLock);
  CheckPresentationLocked(APresentation);
  if (FSlideCount == 0) {
    FShow = 0;
    FSlideIndex = 0;
    return 0;
  }
  // Running again gives a new show number and restarts at slide 1; views of the earlier run then
  // throw "The slide show has ended".
  FShow = ++FShowsRun;
  FSlideIndex = 1;
  return FShow;
}

unsigned TSimulatedPresentation::RunningShow(unsigned APresentation) const {
  std::lock_guard lock(FLock);
  CheckPresentationLocked(APresentation);
  if (FShow == 0) throw AutomationError("No slide show is running");
  return FShow;
}

void TSimulatedPresentation::CheckShow(unsigned APresentation, unsigned AShow) const {
  std::lock_guard lock(FLock);
  CheckShowLocked(APresentation, AShow);
}

void TSimulatedPresentation::Move(unsigned APresentation, unsigned AShow, int (*AStep)(int AIndex, int ACount)) {
  std::lock_guard lock(FLock);
  CheckShowLocked(APresentation, AShow);
  // The step gets the current index and the slide count, and its result becomes the new index as
  // it is.
  FSlideIndex = AStep(FSlideIndex, FSlideCount);
}

void TSimulatedPresentation::Exit(unsigned APresentation, unsigned AShow) {
  std::lock_guard lock(FLock);
  CheckShowLocked(APresentation, AShow);
  FShow = 0;
  FSlideIndex = 0;
}

int TSimulatedPresentation::Index(unsigned APresentation, unsigned AShow) const {
  std::lock_guard lock(FLock);
  CheckShowLocked(APresentation, AShow);
  return FSlideIndex;
}

void TSimulatedPresentation::CheckPresentationLocked(unsigned APresentation) const {
  // Comparing numbers rejects both a closed presentation (FPresentation is 0) and one replaced by
  // a later Open.
  if (APresentation != FPresentation) throw AutomationError("The presentation has been closed");
}

void TSimulatedPresentation::CheckShowLocked(unsigned APresentation, unsigned AShow) const {
  CheckPresentationLocked(APresentation);
  if (AShow != FShow) throw AutomationError("The slide show has ended");
}

}  // namespace receiver
