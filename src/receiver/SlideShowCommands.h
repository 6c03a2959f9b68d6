#pragma once
// The six slide-show commands the phone runs by name. Each drives the
// presentation program through late-bound automation, starting every chain of
// calls afresh at the application object and keeping nothing between calls,
// and publishes what the show reports (the slide count, the slide shown) as
// soon as it has it, so subscribed phones follow the show itself.
//
// Commands run on the main thread. Only a missing application object is
// handled here (the "Error..." report); any later failure leaves the command
// as a platform::AutomationError, with the steps already done left done.
//
// The phone also follows the room: when the show moves without a command (the
// presenter's keyboard, clicker or mouse), the presentation program raises
// ShowMovedEvent with the show's window, and the new slide index is published
// as a move would publish it, once per change.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Automation.h"
#include "platform/Component.h"

namespace receiver {

inline constexpr std::string_view PresentationProgId = "PowerPoint.Application";
inline constexpr std::string_view ErrorReport = "Error...";
// The presentation program's event for a show that went to another slide;
// its argument is the show's window ("SlideShowWindow").
inline constexpr std::string_view ShowMovedEvent = "SlideShowNextSlide";

// Hands a value to the shared resource of that name ("SCount", "SNumber").
using TPublishValue = std::function<void(const std::string& AResourceName, std::int32_t AValue)>;
// Shows the user a report; for the commands, always "Error...".
using TShowReport = std::function<void(const std::string& AText)>;

class TSlideShowCommands {
 public:
  // Follows the show from now on (main thread only).
  TSlideShowCommands(TPublishValue APublishValue, TShowReport AShowReport);
  TSlideShowCommands(const TSlideShowCommands&) = delete;
  TSlideShowCommands& operator=(const TSlideShowCommands&) = delete;

  // Execute handlers of the actions of the same name; the sender is unused.
  void actStartPExecute(platform::TObject* Sender);
  void actNextSExecute(platform::TObject* Sender);
  void actPrevSExecute(platform::TObject* Sender);
  void actFirstSExecute(platform::TObject* Sender);
  void actLastSExecute(platform::TObject* Sender);
  void actExitPExecute(platform::TObject* Sender);

 private:
  // The application object, or null once "Error..." has been shown.
  platform::AutomationObjectPtr Application();
  void Move(std::string_view ACommand);
  void PublishSlideIndex(platform::AutomationObject& AApplication);
  void PublishSlideIndex(std::int32_t AIndex);
  void ShowMoved(const platform::Variant& AShowWindow);

  TPublishValue FPublishValue;
  TShowReport FShowReport;
  // The index published last, so that the show's own report of a move that
  // a command has published already sends nothing more.
  std::optional<std::int32_t> FPublishedIndex;
  platform::AutomationEventConnection FShowEvents;
};

}  // namespace receiver
