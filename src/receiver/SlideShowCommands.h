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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Automation.h"
#include "platform/Component.h"

namespace receiver {

inline constexpr std::string_view PresentationProgId = "PowerPoint.Application";
inline constexpr std::string_view ErrorReport = "Error...";

// Hands a value to the shared resource of that name ("SCount", "SNumber").
using TPublishValue = std::function<void(const std::string& AResourceName, std::int32_t AValue)>;
// Shows the user a report; for the commands, always "Error...".
using TShowReport = std::function<void(const std::string& AText)>;

class TSlideShowCommands {
 public:
  TSlideShowCommands(TPublishValue APublishValue, TShowReport AShowReport);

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

  TPublishValue FPublishValue;
  TShowReport FShowReport;
};

}  // namespace receiver
