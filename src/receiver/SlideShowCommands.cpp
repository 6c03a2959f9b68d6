#include "receiver/SlideShowCommands.h"

#include <initializer_list>

namespace receiver {
namespace {

using platform::AutomationObject;
using platform::AutomationObjectPtr;

// Follows a chain of members whose results are objects, from AFrom on.
AutomationObjectPtr Walk(AutomationObject& AFrom, std::initializer_list<std::string_view> AMembers) {
  AutomationObjectPtr object;
  AutomationObject* current = &AFrom;
  for (auto member : AMembers) {
    object = current->get(member).to_object();
    current = object.get();
  }
  return object;
}

}  // namespace

TSlideShowCommands::TSlideShowCommands(TPublishValue APublishValue, TShowReport AShowReport)
    : FPublishValue(std::move(APublishValue)),
      FShowReport(std::move(AShowReport)),
      FShowEvents(std::string(PresentationProgId), [this](const std::string& AEvent, const platform::Variant& AArgument) {
        if (AEvent == ShowMovedEvent) ShowMoved(AArgument);
      }) {}

void TSlideShowCommands::actStartPExecute(platform::TObject*) {
  auto application = Application();
  if (!application) return;
  Walk(*application, {"ActivePresentation", "SlideShowSettings"})->call("Run");
  // The count goes out before the index, so a phone knows the range first.
  const auto count = Walk(*application, {"ActivePresentation", "Slides"})->get("Count").to_int32();
  FPublishValue("SCount", count);
  PublishSlideIndex(*application);
}

void TSlideShowCommands::actNextSExecute(platform::TObject*) { Move("Next"); }

void TSlideShowCommands::actPrevSExecute(platform::TObject*) { Move("Previous"); }

void TSlideShowCommands::actFirstSExecute(platform::TObject*) { Move("first"); }

void TSlideShowCommands::actLastSExecute(platform::TObject*) { Move("last"); }

void TSlideShowCommands::actExitPExecute(platform::TObject*) {
  auto application = Application();
  if (!application) return;
  Walk(*application, {"ActivePresentation", "SlideShowWindow", "View"})->call("exit");
}

platform::AutomationObjectPtr TSlideShowCommands::Application() {
  try {
    return platform::create_automation_object(PresentationProgId);
  } catch (...) {
    // Whatever kept the presentation program from answering, the user only
    // learns that the command could not reach it.
    FShowReport(std::string(ErrorReport));
    return nullptr;
  }
}

void TSlideShowCommands::Move(std::string_view ACommand) {
  auto application = Application();
  if (!application) return;
  Walk(*application, {"ActivePresentation", "SlideShowWindow", "View"})->call(ACommand);
  // Published even when the index did not change: the phone may have missed
  // the last value, and the show, not the request, says where it is.
  PublishSlideIndex(*application);
}

void TSlideShowCommands::PublishSlideIndex(platform::AutomationObject& AApplication) {
  PublishSlideIndex(
      Walk(AApplication, {"ActivePresentation", "SlideShowWindow", "View", "Slide"})->get("SlideIndex").to_int32());
}

void TSlideShowCommands::PublishSlideIndex(std::int32_t AIndex) {
  FPublishedIndex = AIndex;
  FPublishValue("SNumber", AIndex);
}

void TSlideShowCommands::ShowMoved(const platform::Variant& AShowWindow) {
  std::int32_t index = 0;
  try {
    index = Walk(*AShowWindow.to_object(), {"View", "Slide"})->get("SlideIndex").to_int32();
  } catch (const platform::AutomationError&) {
    // The show ended or the program went away before the event arrived:
    // there is no slide to follow.
    return;
  }
  if (index != FPublishedIndex) PublishSlideIndex(index);
}

}  // namespace receiver
