/*
 * Exposes LibreOffice Impress to automation clients as a small object model (application,
 * presentation, settings, show window, view, slides, slide) whose members each forward one
 * operation to a module loaded with dlopen. Module() loads that module lazily from a list of
 * candidate paths, applies the stored options and registers ShowMoved as its move callback. Apart
 * from a slide's index, the objects hold only a pointer to the module and keep no presentation
 * state. FLock guards FOptions and FModule, but loading and configuring run outside it.
 */
#include "receiver/ImpressPresentation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "receiver/ImpressModule.h"
#include "receiver/SlideShowCommands.h"

namespace receiver {

using platform::AutomationError;
using platform::DispatchObject;
using platform::Variant;

namespace {

// Runs one operation of the office; its failure becomes the member's
// automation error with the office's description.
std::int32_t Invoke(const PointhopImpressServer& AModule, PointhopImpressOperation AOperation) {
  // Left empty unless the module writes a description, so a failure without one still yields the
  // fixed message below.
  char error[1024] = "";
  std::int32_t result = 0;
  if (AModule.invoke(AOperation, &result, error, sizeof error) != 0)
    throw AutomationError(error[0] != '\0' ? error : "LibreOffice failed");
  return result;
}

}  // namespace

// The object model, from the application down to one slide. The objects are
// handles: every member asks the office about the presentation that the
// presenter works on at the time of the call.

class TImpressPresentation::TSlide : public DispatchObject {
 public:
  // The index is fixed when the object is made; reading SlideIndex later does not ask the office
  // again.
  explicit TSlide(int AIndex) {
    add_property("SlideIndex", [AIndex] { return Variant(AIndex); });
  }
};

class TImpressPresentation::TView : public DispatchObject {
 public:
  explicit TView(const PointhopImpressServer& AModule) {
    // A raw pointer is enough here: the module is never unloaded and the Instance() object is
    // never destroyed.
    const auto* m = &AModule;
    const auto command = [this, m](const char* AName, PointhopImpressOperation AOperation) {
      add_method(AName, [m, AOperation] {
        Invoke(*m, AOperation);
        return Variant();
      });
    };
    command("Next", pointhop_impress_next);
    command("Previous", pointhop_impress_previous);
    command("First", pointhop_impress_first);
    command("Last", pointhop_impress_last);
    command("Exit", pointhop_impress_exit);
    // Each read asks the office for the slide shown now and wraps it in a fresh TSlide.
    add_property("Slide",
                 [m] { return Variant(std::make_shared<TSlide>(Invoke(*m, pointhop_impress_slide_index))); });
  }
};

class TImpressPresentation::TShowWindow : public DispatchObject {
 public:
  explicit TShowWindow(const PointhopImpressServer& AModule) {
    const auto* m = &AModule;
    // Checks that a show still runs before handing out a view; the call throws when none does.
    add_property("View", [m] {
      Invoke(*m, pointhop_impress_show_window);
      return Variant(std::make_shared<TView>(*m));
    });
  }
};

class TImpressPresentation::TSettings : public DispatchObject {
 public:
  explicit TSettings(const PointhopImpressServer& AModule) {
    const auto* m = &AModule;
    // The module waits until the show runs, so the window returned can be used at once.
    add_method("Run", [m] {
      Invoke(*m, pointhop_impress_run);
      return Variant(std::make_shared<TShowWindow>(*m));
    });
  }
};

class TImpressPresentation::TSlides : public DispatchObject {
 public:
  explicit TSlides(const PointhopImpressServer& AModule) {
    const auto* m = &AModule;
    add_property("Count", [m] { return Variant(Invoke(*m, pointhop_impress_slide_count)); });
  }
};

class TImpressPresentation::TPresentation : public DispatchObject {
 public:
  explicit TPresentation(const PointhopImpressServer& AModule) {
    const auto* m = &AModule;
    add_property("SlideShowSettings", [m] { return Variant(std::make_shared<TSettings>(*m)); });
    add_property("Slides", [m] { return Variant(std::make_shared<TSlides>(*m)); });
    add_property("SlideShowWindow", [m] {
      Invoke(*m, pointhop_impress_show_window);
      return Variant(std::make_shared<TShowWindow>(*m));
    });
  }
};

class TImpressPresentation::TApplication : public DispatchObject {
 public:
  explicit TApplication(const PointhopImpressServer& AModule) {
    const auto* m = &AModule;
    add_property("ActivePresentation", [m] {
      Invoke(*m, pointhop_impress_active_presentation);
      return Variant(std::make_shared<TPresentation>(*m));
    });
  }
};

// ---------------------------------------------------------------------------

TImpressPresentation& TImpressPresentation::Instance() {
  // Never destroyed: the office's threads may report a move while the
  // process exits.
  static auto* presentation = new TImpressPresentation;
  return *presentation;
}

// Options are copied under the lock but applied outside it; before the module is loaded they only
// wait for Module() to apply them, and once loaded they take effect at the next connection.
void TImpressPresentation::Configure(TImpressOptions AOptions) {
  const PointhopImpressServer* module = nullptr;
  {
    std::lock_guard lock(FLock);
    FOptions = AOptions;
    module = FModule;
  }
  if (module) Apply(*module, AOptions);
}

platform::AutomationRegistration TImpressPresentation::Serve() {
  // The factory loads the module on first use, so a failure to load surfaces as an AutomationError
  // when the factory runs.
  return platform::AutomationRegistration(std::string(PresentationProgId), [this] {
    const auto& module = Module();
    // The application object stands for a running office: without one that
    // accepts the connection there is none to hand out.
    Invoke(module, pointhop_impress_application);
    return std::make_shared<TApplication>(module);
  });
}

void TImpressPresentation::Disconnect() {
  const PointhopImpressServer* module = nullptr;
  {
    std::lock_guard lock(FLock);
    module = FModule;
  }
  // Never loads the module: with none loaded there is no connection to drop.
  if (module) module->disconnect();
}

// The user's numeric ID in the name gives each user's receiver a pipe name of its own.
std::string TImpressPresentation::DefaultPipeName() { return "pointhop-impress-" + std::to_string(::getuid()); }

std::vector<std::string> TImpressPresentation::ModuleCandidates() {
  std::vector<std::string> candidates;
  std::error_code error;
  // When the executable's path cannot be read, the two paths relative to it are left out and the
  // search starts at the installed location.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto folder = program.parent_path();
    candidates.push_back((folder / POINTHOP_IMPRESS_MODULE_NAME).string());
    candidates.push_back((folder / POINTHOP_IMPRESS_FROM_BIN).lexically_normal().string());
  }
  candidates.emplace_back(POINTHOP_IMPRESS_INSTALLED);
#ifdef POINTHOP_IMPRESS_BUILT
  candidates.emplace_back(POINTHOP_IMPRESS_BUILT);
#endif
  return candidates;
}

const PointhopImpressServer& TImpressPresentation::Module() {
  TImpressOptions options;
  {
    std::lock_guard lock(FLock);
    if (FModule) return *FModule;
    options = FOptions;
  }
  // An explicit ModulePath replaces the whole search list.
  const auto candidates = options.ModulePath.empty() ? ModuleCandidates() : std::vector{options.ModulePath};
  std::string tried;
  for (const auto& candidate : candidates) {
    // A missing file is skipped silently; only candidates that exist but fail to load add to the
    // message.
    if (!std::filesystem::exists(candidate)) continue;
    // Never unloaded: the office's threads run the module's code until the
    // process ends.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      tried += std::string(tried.empty() ? "" : "; ") + ::dlerror();
      continue;
    }
    const auto entry = reinterpret_cast<PointhopImpressEntry>(::dlsym(handle, POINTHOP_IMPRESS_ENTRY));
    const PointhopImpressServer* module = entry ? entry() : nullptr;
    if (!module || module->interface_version != POINTHOP_IMPRESS_INTERFACE) {
      tried += std::string(tried.empty() ? "" : "; ") + candidate + " is not a compatible Impress server";
      continue;
    }
    Apply(*module, options);
    // The module pointer doubles as the callback context, which ShowMoved casts back.
    module->set_moved(&ShowMoved, const_cast<PointhopImpressServer*>(module));
    std::lock_guard lock(FLock);
    FModule = module;
    return *FModule;
  }
  // Reached with nothing tried only when no candidate existed.
  if (tried.empty()) tried = "no " POINTHOP_IMPRESS_MODULE_NAME " installed";
  throw AutomationError("LibreOffice Impress cannot be driven: " + tried);
}

void TImpressPresentation::Apply(const PointhopImpressServer& AModule, const TImpressOptions& AOptions) {
  const std::string pipe = AOptions.PipeName.empty() ? DefaultPipeName() : AOptions.PipeName;
  std::vector<const char*> arguments;
  for (const auto& argument : AOptions.OfficeArguments) arguments.push_back(argument.c_str());
  // The settings expect the argument list null-terminated; an empty OfficeArguments gives a list
  // of just the terminator.
  arguments.push_back(nullptr);
  // These pointers live only until Apply returns, which holds because configure copies the
  // strings.
  const PointhopImpressSettings settings{pipe.c_str(), AOptions.OfficeProgram.c_str(), arguments.data(),
                                         static_cast<int>(AOptions.StartTimeout.count())};
  AModule.configure(&settings);
}

void TImpressPresentation::ShowMoved(void* AModule) {
  // Called on an office thread; the window object only remembers the module
  // until the main thread asks it for the view.
  const auto& module = *static_cast<const PointhopImpressServer*>(AModule);
  // The event carries a new window object rather than a slide number, so a client reads the
  // current slide through View when it handles the event.
  platform::raise_automation_event(PresentationProgId, std::string(ShowMovedEvent),
                                   Variant(std::make_shared<TShowWindow>(module)));
}

}  // namespace receiver
