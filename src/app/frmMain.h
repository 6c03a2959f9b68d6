#pragma once
// The receiver's window: the peer profile name and password, the Start RC /
// Stop RC button with its status light, the tray icon, About and Exit. It
// renders the link control and adds nothing to it but the window's own
// handlers.

#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "receiver/LinkControl.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;

namespace app {

inline constexpr const char* DefaultWebAddress = "https://pointhop.example";

// The text of the About box: four lines joined by line feed then carriage return.
QString AboutText(const QString& AWebAddress);

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // How the window shows a message box: icon, text. Replaced by tests.
  using TMessageBox = std::function<void(QMessageBox::Icon AIcon, const QString& AText)>;

  explicit TForm1(QWidget* AParent = nullptr);
  ~TForm1() override;

  void SetMessageBox(TMessageBox AMessageBox) { FMessageBox = std::move(AMessageBox); }
  void SetWebAddress(const QString& AWebAddress) { FWebAddress = AWebAddress; }
  receiver::TLinkControl& Link() { return *FLink; }
  // The index of the status light shown now.
  int ShownLight() const { return FShownLight; }
  bool TrayAvailable() const;

  // The handlers, public so that a test can name them.
  void btn1Click();
  void btn2Click();
  void btn3Click();
  void btn4Click();
  void Exit1Click();
  void trycn1Click();
  void OpenPointhopReceiver1Click();

  QFrame* pnl1 = nullptr;
  QLabel* lbl1 = nullptr;
  QLineEdit* edt1 = nullptr;
  QLabel* lbl2 = nullptr;
  QLineEdit* edt2 = nullptr;
  QFrame* pnl2 = nullptr;
  QPushButton* btn1 = nullptr;
  QLabel* img1 = nullptr;
  QPushButton* btn2 = nullptr;
  QPushButton* btn3 = nullptr;
  QPushButton* btn4 = nullptr;
  QStatusBar* stat1 = nullptr;
  std::vector<QPixmap> il1;
  QSystemTrayIcon* trycn1 = nullptr;
  QMenu* pm1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  void FormCreate();
  void FormDestroy();
  void BuildControls();
  void ShowLight(int AIndex);
  void Render(const receiver::TLinkView& AView);
  void ShowReport(const std::string& AText);

  TMessageBox FMessageBox;
  QString FWebAddress = DefaultWebAddress;
  std::unique_ptr<receiver::TLinkControl> FLink;
  int FShownLight = -1;
  bool FDestroyed = false;
};

// The three status lights, 32 x 32: green, red, yellow.
std::vector<QPixmap> MakeLights();

}  // namespace app
