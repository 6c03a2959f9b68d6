// Clicks through the receiver window on the offscreen platform. The tests
// that start the link open sockets and run inside scripts/netns-run.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QtTest>
#include <cstdlib>
#include <memory>

#include "app/Dispatch.h"
#include "app/frmMain.h"
#include "platform/Action.h"
#include "platform/Dispatcher.h"
#include "receiver/SimulatedPresentation.h"
#include "tether/AppProfile.h"
#include "tether/Manager.h"
#include "tether/Startup.h"

using namespace std::chrono_literals;

namespace {

// One message the form would have shown, recorded instead of displayed so each test can compare
// the icon and the exact text.
struct Shown {
  QMessageBox::Icon Icon;
  QString Text;
};

// A phone played by the library's requesting side, in the same process.
struct Phone {
  // Held by pointer so the destructor can delete the profile first and release the manager after
  // it.
  std::unique_ptr<tether::TTetheringManager> Manager = std::make_unique<tether::TTetheringManager>();
  tether::TTetheringAppProfile* Profile = nullptr;
  bool Paired = false;
  bool ProfilesArrived = false;

  Phone() {
    Manager->SetName("Phone");
    Manager->SetText("Phone");
    // These handlers only set flags; WaitFor polls the flags from the test's thread.
    Manager->OnPairedToRemote = [this](platform::TObject*, const tether::TTetheringManagerInfo&) { Paired = true; };
    Manager->OnEndProfilesDiscovery = [this](platform::TObject*, const tether::TTetheringProfileInfoList*) {
      ProfilesArrived = true;
    };
    // Created with no owner, so the destructor must delete it.
    Profile = new tether::TTetheringAppProfile(nullptr);
    Profile->SetGroup("Quorvik");
    Profile->SetManager(Manager.get());
  }
  ~Phone() {
    delete Profile;
    Manager.reset();
  }
};

// Returns false if ACondition is still false after ten seconds; each caller wraps it in QVERIFY so
// a timeout fails the test.
bool WaitFor(const std::function<bool()>& ACondition) { return platform::wait_until(ACondition, 10s); }

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<tether::TTetheringRegistrations> registrations;
  platform::AutomationRegistration presentation;
  std::unique_ptr<app::TForm1> form;
  std::vector<Shown> shown;

  // Marks the test failed unless POINTHOP_NETNS is exactly "1", which scripts/netns-run provides
  // for the tests that open sockets.
  void RequireNamespace() {
    const char* netns = std::getenv("POINTHOP_NETNS");
    if (!netns || std::string(netns) != "1") QFAIL("run inside scripts/netns-run");
  }

 private slots:
  // Runs once for the whole test case; the presentation registration is held in a member, so the
  // simulated presentation stays reachable until the test object is destroyed.
  void initTestCase() {
    registrations = std::make_unique<tether::TTetheringRegistrations>();
    app::InstallDispatcher();
    receiver::TSimulatedPresentation::Instance().Open(5);
    presentation = receiver::TSimulatedPresentation::Instance().Serve();
  }

  void init() {
    shown.clear();
    form = std::make_unique<app::TForm1>();
    // Replaces the form's message box with a recorder, so no test stops on a modal dialog.
    form->SetMessageBox([this](QMessageBox::Icon AIcon, const QString& AText) { shown.push_back({AIcon, AText}); });
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  // Each test starts from a new form made in init, so state left by one test cannot reach the
  // next.
  void cleanup() { form.reset(); }

  // Removes the dispatcher before the registrations, the reverse of the order in which
  // initTestCase set them up.
  void cleanupTestCase() {
    app::RemoveDispatcher();
    registrations.reset();
  }

  void windowMatchesItsDeclaration() {
    QCOMPARE(form->windowTitle(), QString("Pointhop PowerPoint Receiver 1.0"));
    QCOMPARE(form->size(), QSize(486, 251));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(form->edt1->text(), QString("MyPresentation"));
    QCOMPARE(form->edt2->echoMode(), QLineEdit::Password);
    QCOMPARE(form->btn1->text(), QString("Start RC"));
    QCOMPARE(form->btn2->text(), QString("Tray"));
    QCOMPARE(form->btn3->text(), QString("About..."));
    QCOMPARE(form->btn4->text(), QString("Exit"));
    QCOMPARE(form->btn1->toolTip(), QString("Start / Stop the receiver"));
    QCOMPARE(form->trycn1->toolTip(), QString("Pointhop Receiver - Click to open"));
    QCOMPARE(form->ShownLight(), receiver::LightStopped);
    QCOMPARE(form->il1.size(), std::size_t{3});
    // All three images in il1 must be 32 by 32.
    for (const QPixmap& light : form->il1) QCOMPARE(light.size(), QSize(32, 32));
    QCOMPARE(form->font().pixelSize(), 14);
  }

  void emptyNameWarnsAndFocusesTheName() {
    form->activateWindow();
    form->edt1->clear();
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].Icon, QMessageBox::Warning);
    QCOMPARE(shown[0].Text, QString("Peer profile name is missing! Enter a name and click Start RC again"));
    // Focus may move only after the warning, so this polls instead of checking once.
    QVERIFY(QTest::qWaitFor([&] { return form->edt1->hasFocus(); }));
    QCOMPARE(form->btn1->text(), QString("Start RC"));
    QVERIFY(!form->Link().thrngmngr1->Enabled());
  }

  void aboutTextIsExact() {
    // Fixes the last line of the about text so the whole message can be compared exactly.
    form->SetWebAddress("https://example.org");
    QTest::mouseClick(form->btn3, Qt::LeftButton);
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].Icon, QMessageBox::Information);
    // Lines of the message are separated by "\n\r", and a blank line comes before the web address.
    QCOMPARE(shown[0].Text, QString("Pointhop PowerPoint Receiver v1.0\n\r"
                                    "Remote control PowerPoint presentations from Android mobiles device\n\r"
                                    "\n\r"
                                    "https://example.org"));
  }

  void startWithEmptyPasswordThenStop() {
    RequireNamespace();
    form->edt1->setText("Talk");
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QCOMPARE(form->btn1->text(), QString("Stop RC"));
    QCOMPARE(form->ShownLight(), receiver::LightStarted);
    QVERIFY(!form->edt1->isEnabled());
    QVERIFY(!form->edt2->isEnabled());
    QVERIFY(form->Link().thrngmngr1->Enabled());
    // An empty password field still starts the receiver, with an empty manager password.
    QCOMPARE(form->Link().thrngmngr1->Password(), std::string());
    QCOMPARE(form->Link().thrngmngr1->Text(), std::string("MyPresentation"));
    QCOMPARE(form->Link().thrngprfl1->Text(), std::string("Talk"));

    // The same button toggles: a second click stops the manager and enables both fields again.
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QCOMPARE(form->btn1->text(), QString("Start RC"));
    QCOMPARE(form->ShownLight(), receiver::LightStopped);
    QVERIFY(form->edt1->isEnabled());
    QVERIFY(form->edt2->isEnabled());
    QVERIFY(!form->Link().thrngmngr1->Enabled());
  }

  void trayAndBack() {
    QTest::mouseClick(form->btn2, Qt::LeftButton);
    // The offscreen platform may offer no system tray, so both outcomes are accepted.
    if (form->TrayAvailable()) {
      QVERIFY(!form->isVisible());
      QVERIFY(form->trycn1->isVisible());
      form->trycn1Click();
      QVERIFY(form->isVisible());
      QVERIFY(!form->trycn1->isVisible());
      QTest::mouseClick(form->btn2, Qt::LeftButton);
      // Restores the window through the tray menu's open action, as opposed to clicking the tray
      // icon.
      form->OpenPointhopReceiver1Click();
      QVERIFY(form->isVisible());
    } else {
      // Without a tray the window only minimises, so it can always come back.
      QVERIFY(form->isVisible());
      QVERIFY(!form->trycn1->isVisible());
    }
  }

  void exitFromTheTrayMenuWhileHidden() {
    RequireNamespace();
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QVERIFY(form->Link().thrngmngr1->Enabled());
    form->hide();
    // Exiting while hidden must leave neither the window nor the tray icon visible.
    form->Exit1Click();
    QVERIFY(!form->isVisible());
    QVERIFY(!form->trycn1->isVisible());
  }

  // A phone pairs (green light), then shuts down: the receiver stops with
  // "Sart RC", and one click starts it again.
  void phonePairsThenShutsDown() {
    RequireNamespace();
    form->edt1->setText("Talk");
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QCOMPARE(form->ShownLight(), receiver::LightStarted);

    auto phone = std::make_unique<Phone>();
    phone->Manager->SetEnabled(true);
    // Discovery and pairing run asynchronously, so each step waits until the phone reports a
    // remote manager, then pairs with the first one found.
    phone->Manager->DiscoverManagers(400);
    QVERIFY(WaitFor([&] { return !phone->Manager->RemoteManagers().empty(); }));
    phone->Manager->PairManager(phone->Manager->RemoteManagers().front());
    QVERIFY(WaitFor([&] { return phone->Paired; }));
    // Pairing is seen on both sides: the phone's flag and then the receiver's light.
    QVERIFY(WaitFor([&] { return form->ShownLight() == receiver::LightPaired; }));
    QCOMPARE(form->btn1->text(), QString("Stop RC"));

    phone->Manager->SetEnabled(false);  // announces the phone's shutdown
    // The receiver reacts to the phone's shutdown on its own, so the test waits for the button's
    // text to change.
    QVERIFY(WaitFor([&] { return form->btn1->text() == "Sart RC"; }));
    QCOMPARE(form->ShownLight(), receiver::LightStopped);
    QVERIFY(form->edt1->isEnabled());
    QVERIFY(!form->Link().thrngmngr1->Enabled());
    phone.reset();

    // After the automatic stop, a single click starts the receiver again.
    QTest::mouseClick(form->btn1, Qt::LeftButton);
    QCOMPARE(form->btn1->text(), QString("Stop RC"));
    QCOMPARE(form->ShownLight(), receiver::LightStarted);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  FormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "FormTest.moc"
