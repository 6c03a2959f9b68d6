#pragma once
// A presentation program built into the receiver, for demonstrations and
// tests: it serves the presentation program's automation identifier with a
// presentation of N slides and the members the slide-show commands call.
// Like a running presentation program, there is one presentation per
// process: every application object handed out reaches the same presentation
// and the same show.

#include <mutex>

#include "platform/Automation.h"

namespace receiver {

class TSimulatedPresentation {
 public:
  // The presentation of this process; nothing is open until Open.
  static TSimulatedPresentation& Instance();

  // Opens a presentation of ASlideCount slides (at least 0) in place of the
  // one open before; no show runs. A presentation without slides has nothing
  // to show: its show ends as soon as it is run.
  void Open(int ASlideCount);
  // Closes the presentation: "ActivePresentation" fails from now on.
  void Close();

  bool IsOpen() const;
  int SlideCount() const;
  bool ShowRunning() const;
  // The slide the running show is at, counted from 1; 0 when no show runs.
  int SlideIndex() const;
  // The presenter moves the running show from the program itself (a key
  // press): the show goes to slide AIndex (kept within the presentation) and
  // the program raises its slide-change event, from the calling thread.
  // Does nothing when no show runs.
  void MoveBySelf(int AIndex);

  // Serves the presentation program's identifier with this presentation
  // until the registration is dropped.
  platform::AutomationRegistration Serve();

  TSimulatedPresentation(const TSimulatedPresentation&) = delete;
  TSimulatedPresentation& operator=(const TSimulatedPresentation&) = delete;

 private:
  TSimulatedPresentation() = default;

  class TApplication;
  class TPresentation;
  class TSettings;
  class TSlides;
  class TShowWindow;
  class TView;
  class TSlide;

  // The operations behind the members. Objects remember the presentation
  // and the show they belong to: once that presentation is closed or that
  // show has ended, they fail as stale objects of a presentation program do.
  unsigned ActivePresentation() const;
  void CheckPresentation(unsigned APresentation) const;
  int Count(unsigned APresentation) const;
  unsigned Run(unsigned APresentation);
  unsigned RunningShow(unsigned APresentation) const;
  void CheckShow(unsigned APresentation, unsigned AShow) const;
  void Move(unsigned APresentation, unsigned AShow, int (*AStep)(int AIndex, int ACount));
  void Exit(unsigned APresentation, unsigned AShow);
  int Index(unsigned APresentation, unsigned AShow) const;
  void CheckPresentationLocked(unsigned APresentation) const;
  void CheckShowLocked(unsigned APresentation, unsigned AShow) const;

  // Guards everything below: automation objects may outlive a test or a
  // command, and a front end may read the state from another thread.
  mutable std::mutex FLock;
  unsigned FPresentation = 0;  // the open presentation's number; 0: none
  unsigned FOpened = 0;
  unsigned FShow = 0;  // the running show's number; 0: none
  unsigned FShowsRun = 0;
  int FSlideCount = 0;
  int FSlideIndex = 0;
};

}  // namespace receiver
