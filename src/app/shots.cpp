// Takes pictures of the receiver window in its three states (stopped,
// listening, paired) for the documentation. A phone played by the library's
// requesting side, in this process, pairs to turn the light green. Run it
// inside scripts/netns-run: it starts the link.

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/Dispatch.h"
#include "app/Style.h"
#include "app/frmMain.h"
#include "platform/Dispatcher.h"
#include "receiver/SimulatedPresentation.h"
#include "tether/AppProfile.h"
#include "tether/Startup.h"

using namespace std::chrono_literals;

namespace {

// Pending events are processed first, so the latest caption and light are painted before the grab.
// On success the path is printed, so the output lists each picture written.
bool Save(QWidget& AWindow, const QString& AFolder, const QString& AName) {
  QApplication::processEvents();
  const QString path = QDir(AFolder).filePath(AName + ".png");
  if (!AWindow.grab().save(path)) {
    std::fprintf(stderr, "shots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  tether::TTetheringRegistrations registrations;
  QApplication application(argc, argv);
  app::InstallDispatcher();
  app::ApplyStyle("Charcoal Dark Slate");
  QApplication::setApplicationDisplayName("Pointhop PowerPoint Receiver");
  // The output folder is the first argument, or "docs"; mkpath creates it with any missing
  // parents.
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("docs");
  QDir().mkpath(folder);

  receiver::TSimulatedPresentation::Instance().Open(10);
  // served is held until main returns, so the presentation stays served throughout.
  auto served = receiver::TSimulatedPresentation::Instance().Serve();

  int result = 1;
  {
    app::TForm1 form;
    form.show();
    bool ok = Save(form, folder, "window-stopped");
    // The name field still holds its default text, so the click starts the link instead of warning
    // about a missing name.
    form.btn1Click();
    ok = ok && Save(form, folder, "window-listening");

    // A second tethering manager in this process plays the phone. It discovers managers, waits up
    // to 10 s to find one, pairs with the first found, and then waits up to 10 s for the paired
    // light.
    tether::TTetheringManager phone;
    phone.SetName("Phone");
    auto* profile = new tether::TTetheringAppProfile(&phone);
    profile->SetGroup("Quorvik");
    profile->SetManager(&phone);
    phone.SetEnabled(true);
    phone.DiscoverManagers(400);
    // Once a step fails, ok stays false, every later wait and save is skipped, and the result is
    // 1.
    ok = ok && platform::wait_until([&] { return !phone.RemoteManagers().empty(); }, 10s);
    if (ok) phone.PairManager(phone.RemoteManagers().front());
    ok = ok && platform::wait_until([&] { return form.ShownLight() == receiver::LightPaired; }, 10s);
    ok = ok && Save(form, folder, "window-paired");
    if (!ok) std::fprintf(stderr, "shots: the window did not reach every state\n");
    // The phone is declared after the form, so it is destroyed first, already disabled.
    phone.SetEnabled(false);
    result = ok ? 0 : 1;
  }
  app::RemoveDispatcher();
  return result;
}
