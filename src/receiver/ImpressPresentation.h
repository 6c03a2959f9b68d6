#pragma once
// LibreOffice Impress as the presentation program: serves the presentation
// program's automation identifier with the presentation that the presenter
// has open in a running LibreOffice, through the server module
// pointhop-impress.so. The module, and with it the office's libraries, is
// loaded only when a command first asks for the application object, so a
// receiver that never presents with LibreOffice never maps them. When the
// module, LibreOffice or a running office cannot be had, asking for the
// application object fails, which the commands report as "Error...".
//
// One office connection serves the whole process; it is made on first use,
// made again when the office went away, and when no office accepts
// connections the office is asked to (which starts one when none runs).
// The show's own moves are raised as the program's slide-change event.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Automation.h"

struct PointhopImpressServer;

namespace receiver {

struct TImpressOptions {
  // The office's connection pipe; empty: DefaultPipeName().
  std::string PipeName;
  // The office program run when no office accepts connections, and extra
  // arguments for it (a private user installation, "--invisible", ...).
  std::string OfficeProgram = "soffice";
  std::vector<std::string> OfficeArguments;
  // How long a started office may take before it accepts connections.
  std::chrono::milliseconds StartTimeout{20000};
  // The server module; empty: next to the program, in the installed library
  // folder, then in the build tree.
  std::string ModulePath;
};

class TImpressPresentation {
 public:
  // The one connection of this process.
  static TImpressPresentation& Instance();

  // Takes effect at the next connection. Called on the thread that runs the
  // commands, the main thread.
  void Configure(TImpressOptions AOptions);
  // Serves the presentation program's identifier with LibreOffice Impress
  // until the registration is dropped. Loads nothing yet.
  platform::AutomationRegistration Serve();
  // Drops the office connection; the next command connects again.
  void Disconnect();

  // "pointhop-impress-" and the user's number: one office per user.
  static std::string DefaultPipeName();
  // Where the server module is looked for when no path is configured.
  static std::vector<std::string> ModuleCandidates();

  TImpressPresentation(const TImpressPresentation&) = delete;
  TImpressPresentation& operator=(const TImpressPresentation&) = delete;

 private:
  TImpressPresentation() = default;

  class TApplication;
  class TPresentation;
  class TSettings;
  class TSlides;
  class TShowWindow;
  class TView;
  class TSlide;

  // The loaded module, configured; throws AutomationError when it cannot be
  // loaded.
  const PointhopImpressServer& Module();
  static void Apply(const PointhopImpressServer& AModule, const TImpressOptions& AOptions);
  static void ShowMoved(void* AModule);

  std::mutex FLock;  // guards the two fields below
  TImpressOptions FOptions;
  const PointhopImpressServer* FModule = nullptr;
};

}  // namespace receiver
