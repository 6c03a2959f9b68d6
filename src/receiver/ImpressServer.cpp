// The Impress server module: answers the presentation program's operations
// with a running LibreOffice, reached over its UNO remote bridge through a
// named pipe. Built as pointhop-impress.so and loaded by the receiver on
// first use (see ImpressModule.h).
//
// What the office does, measured with LibreOffice 7.4 over a pipe:
// - XPresentation::start() returns before the show exists; the controller
//   appears 30 to 500 ms later, so "Run" waits for it (bounded).
// - gotoNextSlide / gotoPreviousSlide / gotoFirstSlide / gotoLastSlide take
//   effect before they return (1.5 to 8 ms a move, the first one after the
//   start up to 80 ms), so the index read next is already the new one; a move
//   made the moment the show appears can still be dropped, so a move that
//   left the index unchanged is repeated for a short while.
// - gotoNextEffect / gotoPreviousEffect step through a slide's animations
//   when the show's own animation loop runs (a visible show on a real
//   display); where it does not (a virtual display without the loop running)
//   they are ignored. They are used only on slides that have animations, and
//   when the show reports no change within EffectBound the move falls back to
//   the slide, so the show never gets stuck.
// - the show reports every change of slide to an XSlideShowListener
//   (slideTransitionStarted), also those made with the keyboard or the mouse
//   in the office: that is how the phone follows the room.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <com/sun/star/animations/XAnimationNode.hpp>
#include <com/sun/star/animations/XAnimationNodeSupplier.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/drawing/XDrawPage.hpp>
#include <com/sun/star/drawing/XDrawPages.hpp>
#include <com/sun/star/drawing/XDrawPagesSupplier.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <com/sun/star/presentation/XSlideShowListener.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/ref.hxx>
#include <rtl/ustring.hxx>

#include "receiver/ImpressModule.h"

namespace {

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* PresentationService = "com.sun.star.presentation.PresentationDocument";
// How long the show may take to appear after start(), and to go after end().
constexpr auto ShowBound = 10s;
// How long an animation step may take to show up as an event of the show.
constexpr auto EffectBound = 250ms;
// How long a dropped move is repeated.
constexpr auto MoveBound = 500ms;
constexpr auto PollStep = 5ms;

// A failure reported to the receiver as the presentation program's own
// description.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string ToUtf8(const rtl::OUString& AText) {
  const rtl::OString text = rtl::OUStringToOString(AText, RTL_TEXTENCODING_UTF8);
  return std::string(text.getStr(), static_cast<std::size_t>(text.getLength()));
}

rtl::OUString FromUtf8(const std::string& AText) {
  return rtl::OUString(AText.data(), static_cast<sal_Int32>(AText.size()), RTL_TEXTENCODING_UTF8);
}

// Tells the moved callback of the module whenever the show changes slide, and
// lets a waiting move learn that the show reacted.
class ShowListener : public cppu::WeakImplHelper1<css::presentation::XSlideShowListener> {
 public:
  explicit ShowListener(std::function<void()> AMoved) : FMoved(std::move(AMoved)) {}

  // The number of changes seen so far, and a wait for the next one.
  unsigned long Changes() const {
    std::lock_guard lock(FLock);
    return FChanges;
  }
  bool WaitForChangeAfter(unsigned long ASeen, Clock::duration ABound) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, ABound, [&] { return FChanges != ASeen; });
  }

  void SAL_CALL slideTransitionStarted() override {
    Changed();
    FMoved();
  }
  // An animation step: the show reacted, without a change of slide.
  void SAL_CALL beginEvent(const Reference<css::animations::XAnimationNode>&) override { Changed(); }
  void SAL_CALL paused() override {}
  void SAL_CALL resumed() override {}
  void SAL_CALL slideTransitionEnded() override {}
  void SAL_CALL slideAnimationsEnded() override {}
  void SAL_CALL slideEnded(sal_Bool) override {}
  void SAL_CALL hyperLinkClicked(const rtl::OUString&) override {}
  void SAL_CALL endEvent(const Reference<css::animations::XAnimationNode>&) override {}
  void SAL_CALL repeat(const Reference<css::animations::XAnimationNode>&, sal_Int32) override {}
  void SAL_CALL disposing(const css::lang::EventObject&) override {}

 private:
  void Changed() {
    {
      std::lock_guard lock(FLock);
      ++FChanges;
    }
    FChanged.notify_all();
  }

  const std::function<void()> FMoved;
  mutable std::mutex FLock;  // guards FChanges
  std::condition_variable FChanged;
  unsigned long FChanges = 0;
};

class Server {
 public:
  static Server& Instance() {
    // Never destroyed: the office's threads may still report a move while
    // the process exits.
    static Server* server = new Server;
    return *server;
  }

  void Configure(const PointhopImpressSettings& ASettings) {
    FPipeName = ASettings.pipe_name ? ASettings.pipe_name : "";
    FOfficeProgram = ASettings.office_program ? ASettings.office_program : "soffice";
    FOfficeArguments.clear();
    for (auto argument = ASettings.office_arguments; argument && *argument; ++argument)
      FOfficeArguments.emplace_back(*argument);
    FStartTimeout = std::chrono::milliseconds(std::max(ASettings.start_timeout_ms, 0));
  }

  std::int32_t Invoke(int AOperation) {
    ReapStartedOffices();
    try {
      return Perform(AOperation);
    } catch (const css::uno::RuntimeException&) {
      // When the office went away since the last call, the connection is
      // stale (the bridge reports it disposed, or fails otherwise while it
      // notices) and the call is made again on a new connection.
      if (!FContext.is() || Alive()) throw;
      Disconnect();
      return Perform(AOperation);
    }
  }

  void SetMoved(PointhopImpressMoved AMoved, void* AContext) {
    std::lock_guard delivering(FDeliveryLock);
    FMovedCallback = AMoved;
    FMovedContext = AContext;
  }

  void Disconnect() {
    FShowPresentation.clear();
    FShowDocument.clear();
    FListener.clear();
    FListenedController.clear();
    FDesktop.clear();
    FContext.clear();
  }

 private:
  Server() = default;

  std::int32_t Perform(int AOperation) {
    switch (AOperation) {
      case pointhop_impress_application:
        // One round trip proves the office still there, so that an office
        // that went away and cannot be started again fails here, where the
        // receiver reports it, and not at the first member.
        Desktop();
        FContext->getServiceManager();
        return 0;
      case pointhop_impress_active_presentation:
        Presentation();
        return 0;
      case pointhop_impress_slide_count: {
        const auto document = Presentation();
        if (const auto controller = Controller(document); controller.is()) return controller->getSlideCount();
        return Reference<css::drawing::XDrawPagesSupplier>(document, UNO_QUERY_THROW)->getDrawPages()->getCount();
      }
      case pointhop_impress_run:
        Run(Presentation());
        return 0;
      case pointhop_impress_show_window:
        RunningController();
        return 0;
      case pointhop_impress_next:
        Step(true);
        return 0;
      case pointhop_impress_previous:
        Step(false);
        return 0;
      case pointhop_impress_first:
        Jump(false);
        return 0;
      case pointhop_impress_last:
        Jump(true);
        return 0;
      case pointhop_impress_exit:
        Exit();
        return 0;
      case pointhop_impress_slide_index: {
        const auto index = RunningController()->getCurrentSlideIndex();
        if (index < 0) throw Failure("The slide show shows no slide");
        return index + 1;
      }
      default:
        throw Failure("Unknown operation " + std::to_string(AOperation));
    }
  }

  // --- the connection -------------------------------------------------------

  bool Alive() {
    try {
      FContext->getServiceManager();
      return true;
    } catch (const css::uno::RuntimeException&) {
      return false;
    }
  }

  Reference<css::frame::XDesktop2> Desktop() {
    if (!FDesktop.is()) Connect();
    return FDesktop;
  }

  void Connect() {
    if (FPipeName.empty()) throw Failure("No office connection pipe is configured");
    // The bridge writes to a socket: once the office has died, a write would
    // raise SIGPIPE, which by default ends the whole receiver. Ignored, the
    // write fails, the bridge is disposed and the next command reconnects.
    struct sigaction pipe_action {};
    if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
    if (!FLocal.is()) {
      // The office's API types come from the office itself; without them the
      // first call on the remote desktop cannot be described to the bridge.
      // Set as a bootstrap variable of this process, not in its environment,
      // which the office started from here would inherit.
      rtl::Bootstrap::set(rtl::OUString::createFromAscii("URE_BOOTSTRAP"),
                          rtl::OUString::createFromAscii("vnd.sun.star.pathname:" LIBREOFFICE_PROGRAM_DIR "/fundamentalrc"));
      FLocal = cppu::defaultBootstrap_InitialComponentContext();
    }
    const auto resolver = css::bridge::UnoUrlResolver::create(FLocal);
    const rtl::OUString url = FromUtf8("uno:pipe,name=" + FPipeName + ";urp;StarOffice.ComponentContext");
    Reference<css::uno::XComponentContext> remote = TryResolve(resolver, url);
    if (!remote.is()) {
      StartOffice();
      const auto deadline = Clock::now() + FStartTimeout;
      while (!remote.is() && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        ReapStartedOffices();
        remote = TryResolve(resolver, url);
      }
    }
    if (!remote.is())
      throw Failure("LibreOffice does not accept connections on pipe \"" + FPipeName + "\" (started " +
                    FOfficeProgram + ", waited " + std::to_string(FStartTimeout.count()) + " ms)");
    FContext = remote;
    FDesktop = css::frame::Desktop::create(remote);
  }

  static Reference<css::uno::XComponentContext> TryResolve(const Reference<css::bridge::XUnoUrlResolver>& AResolver,
                                                           const rtl::OUString& AUrl) {
    try {
      return Reference<css::uno::XComponentContext>(AResolver->resolve(AUrl), UNO_QUERY);
    } catch (const css::connection::NoConnectException&) {
      return {};
    }
  }

  // Asks the office to accept connections: a running office takes the
  // request from the starter, which then exits; otherwise the starter
  // becomes the office. The office gets a session of its own, so that it
  // outlives the receiver and a Ctrl-C meant for the receiver.
  void StartOffice() {
    std::vector<std::string> words{FOfficeProgram, "--accept=pipe,name=" + FPipeName + ";urp;", "--norestore"};
    words.insert(words.end(), FOfficeArguments.begin(), FOfficeArguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // The office keeps none of the receiver's descriptors: neither its
    // sockets, whose ports must be free when the receiver ends, nor its
    // output, which whoever reads it expects to end with the receiver.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, FOfficeProgram.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw Failure("Cannot start " + FOfficeProgram + ": " + std::strerror(error));
    FStarted.push_back(pid);
  }

  void ReapStartedOffices() {
    std::erase_if(FStarted, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

  // --- the presentation and its show ----------------------------------------

  static bool IsPresentation(const Reference<css::uno::XInterface>& AComponent) {
    const Reference<css::lang::XServiceInfo> info(AComponent, UNO_QUERY);
    return info.is() && info->supportsService(rtl::OUString::createFromAscii(PresentationService));
  }

  static Reference<css::presentation::XPresentation2> Show(const Reference<css::uno::XInterface>& ADocument) {
    const Reference<css::presentation::XPresentationSupplier> supplier(ADocument, UNO_QUERY_THROW);
    return Reference<css::presentation::XPresentation2>(supplier->getPresentation(), UNO_QUERY_THROW);
  }

  // The presentation the presenter works on: one whose show runs, else the
  // office's current document or the model of its active frame, else the
  // first presentation open.
  Reference<css::uno::XInterface> Presentation() {
    const auto desktop = Desktop();
    // The show seen last spares walking the office's documents: one call
    // instead of several per document, for every member of a command.
    if (FShowPresentation.is()) {
      try {
        if (FShowPresentation->isRunning()) return FShowDocument;
      } catch (const css::lang::DisposedException&) {
        // Its document was closed; the office is still there.
      }
      FShowPresentation.clear();
      FShowDocument.clear();
    }
    std::vector<Reference<css::uno::XInterface>> open;
    const auto components = desktop->getComponents()->createEnumeration();
    while (components->hasMoreElements()) {
      Reference<css::uno::XInterface> component(components->nextElement(), UNO_QUERY);
      if (!IsPresentation(component)) continue;
      if (Show(component)->isRunning()) return component;
      open.push_back(component);
    }
    Reference<css::uno::XInterface> current(desktop->getCurrentComponent(), UNO_QUERY);
    if (IsPresentation(current)) return current;
    if (const auto frame = desktop->getActiveFrame(); frame.is())
      if (const auto controller = frame->getController(); controller.is()) {
        Reference<css::uno::XInterface> model(controller->getModel(), UNO_QUERY);
        if (IsPresentation(model)) return model;
      }
    if (!open.empty()) return open.front();
    throw Failure("No presentation is open in LibreOffice Impress");
  }

  // The controller of the document's running show, or null.
  Reference<css::presentation::XSlideShowController> Controller(const Reference<css::uno::XInterface>& ADocument) {
    const auto show = Show(ADocument);
    const auto controller = show->getController();
    if (!controller.is() || !controller->isRunning()) return {};
    Listen(controller);
    FShowDocument = ADocument;
    FShowPresentation = show;
    return controller;
  }

  Reference<css::presentation::XSlideShowController> RunningController() {
    const auto controller = Controller(Presentation());
    if (!controller.is()) throw Failure("No slide show is running");
    return controller;
  }

  void Listen(const Reference<css::presentation::XSlideShowController>& AController) {
    if (FListenedController == AController) return;
    FListener = new ShowListener([this] { Moved(); });
    AController->addSlideShowListener(Reference<css::presentation::XSlideShowListener>(FListener.get()));
    FListenedController = AController;
  }

  void Moved() {
    std::lock_guard delivering(FDeliveryLock);
    if (FMovedCallback) FMovedCallback(FMovedContext);
  }

  void Run(const Reference<css::uno::XInterface>& ADocument) {
    if (const auto running = Controller(ADocument); running.is()) {
      // Running the show again starts it again from the beginning.
      running->gotoFirstSlide();
      return;
    }
    Show(ADocument)->start();
    const auto deadline = Clock::now() + ShowBound;
    for (;;) {
      if (const auto controller = Controller(ADocument); controller.is() && controller->getCurrentSlideIndex() >= 0)
        return;
      if (Clock::now() >= deadline) throw Failure("The slide show did not start");
      std::this_thread::sleep_for(PollStep);
    }
  }

  static bool HasAnimations(const Reference<css::presentation::XSlideShowController>& AController) {
    const Reference<css::animations::XAnimationNodeSupplier> supplier(AController->getCurrentSlide(), UNO_QUERY);
    if (!supplier.is()) return false;
    const Reference<css::container::XEnumerationAccess> root(supplier->getAnimationNode(), UNO_QUERY);
    if (!root.is()) return false;
    // The slide's timing tree holds its sequences; an animation is a node
    // inside one of them.
    const auto sequences = root->createEnumeration();
    while (sequences->hasMoreElements()) {
      const Reference<css::container::XEnumerationAccess> sequence(sequences->nextElement(), UNO_QUERY);
      if (sequence.is() && sequence->hasElements()) return true;
    }
    return false;
  }

  void Step(bool AForward) {
    const auto controller = RunningController();
    const auto before = controller->getCurrentSlideIndex();
    if (HasAnimations(controller)) {
      const auto seen = FListener->Changes();
      if (AForward)
        controller->gotoNextEffect();
      else
        controller->gotoPreviousEffect();
      if (FListener->WaitForChangeAfter(seen, EffectBound)) return;
    }
    // At either end the show stays where it is, as it does for the
    // presentation program's view.
    if (AForward ? before + 1 >= controller->getSlideCount() : before <= 0) return;
    Settle(controller, before, [&] {
      if (AForward)
        controller->gotoNextSlide();
      else
        controller->gotoPreviousSlide();
    });
  }

  void Jump(bool ALast) {
    const auto controller = RunningController();
    const auto target = ALast ? controller->getSlideCount() - 1 : 0;
    const auto before = controller->getCurrentSlideIndex();
    if (before == target) return;
    Settle(controller, before, [&] {
      if (ALast)
        controller->gotoLastSlide();
      else
        controller->gotoFirstSlide();
    });
  }

  // Makes the move, and makes it again while the show has not taken it.
  template <class Move>
  static void Settle(const Reference<css::presentation::XSlideShowController>& AController, sal_Int32 ABefore,
                     Move AMove) {
    const auto deadline = Clock::now() + MoveBound;
    do {
      AMove();
      if (AController->getCurrentSlideIndex() != ABefore) return;
      std::this_thread::sleep_for(PollStep);
    } while (Clock::now() < deadline);
  }

  void Exit() {
    const auto document = Presentation();
    if (!Controller(document).is()) throw Failure("No slide show is running");
    const auto show = Show(document);
    show->end();
    const auto deadline = Clock::now() + ShowBound;
    while (show->isRunning()) {
      if (Clock::now() >= deadline) throw Failure("The slide show did not end");
      std::this_thread::sleep_for(PollStep);
    }
    FListener.clear();
    FListenedController.clear();
  }

  std::string FPipeName;
  std::string FOfficeProgram = "soffice";
  std::vector<std::string> FOfficeArguments;
  std::chrono::milliseconds FStartTimeout{20000};

  Reference<css::uno::XComponentContext> FLocal;
  Reference<css::uno::XComponentContext> FContext;
  Reference<css::frame::XDesktop2> FDesktop;
  Reference<css::presentation::XSlideShowController> FListenedController;
  rtl::Reference<ShowListener> FListener;
  // The presentation whose show ran at the last look, and its document.
  Reference<css::presentation::XPresentation2> FShowPresentation;
  Reference<css::uno::XInterface> FShowDocument;
  std::vector<pid_t> FStarted;

  // Held while the moved callback runs, so that replacing it waits for
  // calls in flight; the callback never calls back into the module.
  std::mutex FDeliveryLock;
  PointhopImpressMoved FMovedCallback = nullptr;
  void* FMovedContext = nullptr;
};

void WriteError(const std::string& AText, char* AError, std::size_t ASize) {
  if (!AError || ASize == 0) return;
  const auto length = std::min(AText.size(), ASize - 1);
  std::memcpy(AError, AText.data(), length);
  AError[length] = '\0';
}

void ConfigureServer(const PointhopImpressSettings* ASettings) {
  if (ASettings) Server::Instance().Configure(*ASettings);
}

int InvokeServer(int AOperation, std::int32_t* AResult, char* AError, std::size_t AErrorSize) {
  try {
    const auto result = Server::Instance().Invoke(AOperation);
    if (AResult) *AResult = result;
    return 0;
  } catch (const css::uno::Exception& error) {
    const auto message = ToUtf8(error.Message);
    WriteError(message.empty() ? "LibreOffice refused the call" : message, AError, AErrorSize);
  } catch (const std::exception& error) {
    WriteError(error.what(), AError, AErrorSize);
  } catch (...) {
    WriteError("LibreOffice failed", AError, AErrorSize);
  }
  return -1;
}

void SetMoved(PointhopImpressMoved AMoved, void* AContext) { Server::Instance().SetMoved(AMoved, AContext); }

void DisconnectServer() { Server::Instance().Disconnect(); }

const PointhopImpressServer Entry{POINTHOP_IMPRESS_INTERFACE, ConfigureServer, InvokeServer, SetMoved,
                                  DisconnectServer};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PointhopImpressServer* pointhop_impress_server() {
  return &Entry;
}
