// The receiver's desktop program.

#include <QApplication>
#include <QErrorMessage>

#include "app/Dispatch.h"
#include "app/Style.h"
#include "app/frmMain.h"
#include "receiver/ImpressPresentation.h"
#include "tether/Startup.h"

int main(int argc, char* argv[]) {
  // The tethering types are registered before anything uses them.
  tether::TTetheringRegistrations registrations;

  QApplication application(argc, argv);
  app::InstallDispatcher();
  if (!app::ApplyStyle("Charcoal Dark Slate"))
    QErrorMessage::qtHandler()->showMessage("The visual style \"Charcoal Dark Slate\" cannot be applied.");
  QApplication::setApplicationDisplayName("Pointhop PowerPoint Receiver");

  // The presentation the presenter has open in LibreOffice Impress; nothing
  // of the office is loaded until a phone runs a command.
  auto served = receiver::TImpressPresentation::Instance().Serve();

  int result = 0;
  {
    app::TForm1 form;
    form.show();
    result = QApplication::exec();
  }
  app::RemoveDispatcher();
  return result;
}
