/*
 * Builds the receiver window in code with fixed pixel geometry, then connects its buttons, tray
 * menu and tray icon to handlers. The constructor runs BuildControls and then FormCreate, which
 * creates the link control. The link control sends text to ShowReport and view changes through
 * OnChange to Render, which sets the button caption, the status light and whether the two edits
 * are enabled. Every message box goes through FMessageBox, so it can be replaced. FormDestroy can
 * be reached from both closeEvent and the destructor, and FDestroyed makes the second call return
 * at once.
 */
#include "app/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>

namespace app {
namespace {

// Pixel sizes of the fixed layout: the client area together with the status bar, the spacing at
// the edges, and each of the four large buttons.
constexpr int ClientWidth = 486;
constexpr int ClientHeight = 251;
constexpr int Margin = 4;
constexpr int ButtonWidth = 98;
constexpr int ButtonHeight = 76;

// Draws one 32 x 32 light as a disc inset by 2 pixels. The gradient's centre at (12, 11) lies up
// and left of the disc's centre (16, 16), so the disc looks lit from above left, and the outline
// is a darker shade of the same colour.
QPixmap Ball(const QColor& AColor) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QRadialGradient gradient(QPointF(12, 11), 18);
  gradient.setColorAt(0, AColor.lighter(170));
  gradient.setColorAt(0.6, AColor);
  gradient.setColorAt(1, AColor.darker(160));
  painter.setBrush(gradient);
  painter.setPen(QPen(AColor.darker(220), 1));
  painter.drawEllipse(QRectF(2, 2, 28, 28));
  return pixmap;
}

// Uses Tahoma when it is installed and otherwise the application font's family; a pixel size keeps
// the text height the same at any screen resolution.
QFont WindowFont() {
  QFont font(QFontDatabase::families().contains("Tahoma") ? QString("Tahoma") : QApplication::font().family());
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(14);
  return font;
}

}  // namespace

// ShowLight indexes this vector directly with the light number, so the order here decides which
// picture each light number shows.
std::vector<QPixmap> MakeLights() {
  return {Ball(QColor(0x2e, 0xb8, 0x4b)), Ball(QColor(0xd9, 0x3a, 0x35)), Ball(QColor(0xf2, 0xc2, 0x2e))};
}

QString AboutText(const QString& AWebAddress) {
  const QString separator = QStringLiteral("\n\r");
  return QStringList{"Pointhop PowerPoint Receiver v1.0",
                     "Remote control PowerPoint presentations from Android mobiles device", "", AWebAddress}
      .join(separator);
}

// The default message box is modal and parented to this window. It is set before FormCreate, so it
// exists before the link control that reports through it.
TForm1::TForm1(QWidget* AParent) : QMainWindow(AParent) {
  FMessageBox = [this](QMessageBox::Icon AIcon, const QString& AText) {
    QMessageBox box(AIcon, QApplication::applicationDisplayName(), AText, QMessageBox::Ok, this);
    box.exec();
  };
  BuildControls();
  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

// The client area is finally 251 - 22 = 229 high, and the 22-pixel status bar below it brings the
// total back to ClientHeight.
void TForm1::BuildControls() {
  setWindowTitle("Pointhop PowerPoint Receiver 1.0");
  setFont(WindowFont());
  // Without a maximise button, and with setFixedSize at the end, the window cannot be resized.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  auto* client = new QWidget(this);
  client->setFixedSize(ClientWidth, ClientHeight - 0);
  setCentralWidget(client);

  stat1 = new QStatusBar(this);
  stat1->setObjectName("stat1");
  stat1->setSizeGripEnabled(false);
  setStatusBar(stat1);
  const int statusHeight = 22;
  stat1->setFixedHeight(statusHeight);

  // The top panel is 137 high and holds two label and edit pairs at y 4, 32, 68 and 96. Each row
  // is 486 - 2 * 4 = 478 wide.
  pnl1 = new QFrame(client);
  pnl1->setObjectName("pnl1");
  pnl1->setGeometry(0, 0, ClientWidth, 137);
  const int rowWidth = ClientWidth - 2 * Margin;
  lbl1 = new QLabel("Peer profile name:", pnl1);
  lbl1->setObjectName("lbl1");
  lbl1->setGeometry(Margin, Margin, rowWidth, 24);
  edt1 = new QLineEdit("MyPresentation", pnl1);
  edt1->setObjectName("edt1");
  edt1->setGeometry(Margin, 32, rowWidth, 28);
  edt1->setToolTip("Enter a peer name, same name must be used with the Pointhop RC");
  lbl2 = new QLabel("Peer password (optional):", pnl1);
  lbl2->setObjectName("lbl2");
  lbl2->setGeometry(Margin, 68, rowWidth, 24);
  edt2 = new QLineEdit(pnl1);
  edt2->setObjectName("edt2");
  edt2->setGeometry(Margin, 96, rowWidth, 28);
  edt2->setEchoMode(QLineEdit::Password);
  // The characters show as "*" whatever the style's own mask character is.
  edt2->setStyleSheet("lineedit-password-character: 42;");
  edt2->setToolTip("Enter a password, same password must be used with the Pointhop RC");

  // The client area holds both panels; the status bar sits below them.
  client->setFixedSize(ClientWidth, ClientHeight - statusHeight);
  pnl2 = new QFrame(client);
  pnl2->setObjectName("pnl2");
  // The bottom panel ends at the client area's bottom: 251 - 22 - 86 = 143. Buttons are centred in
  // it at (86 - 76) / 2 = 5.
  pnl2->setGeometry(0, ClientHeight - statusHeight - 86, ClientWidth, 86);
  const int buttonTop = (86 - ButtonHeight) / 2;
  btn1 = new QPushButton("Start RC", pnl2);
  btn1->setObjectName("btn1");
  btn1->setGeometry(Margin, buttonTop, ButtonWidth, ButtonHeight);
  btn1->setToolTip("Start / Stop the receiver");
  img1 = new QLabel(pnl2);
  img1->setObjectName("img1");
  img1->setGeometry(116, 24, 42, 41);
  img1->setAlignment(Qt::AlignCenter);
  btn4 = new QPushButton("Exit", pnl2);
  btn4->setObjectName("btn4");
  // Exit is right-aligned at 486 - 4 - 98 = 384. About and Tray each sit 4 pixels left of the
  // previous button, at 282 and 180, and the light at 116 lies between Start RC (4 to 102) and
  // Tray.
  btn4->setGeometry(ClientWidth - Margin - ButtonWidth, buttonTop, ButtonWidth, ButtonHeight);
  btn4->setToolTip("Exit the receiver");
  btn3 = new QPushButton("About...", pnl2);
  btn3->setObjectName("btn3");
  btn3->setGeometry(btn4->x() - Margin - ButtonWidth, buttonTop, ButtonWidth, ButtonHeight);
  btn3->setToolTip("About Pointhop Receiver");
  btn2 = new QPushButton("Tray", pnl2);
  btn2->setObjectName("btn2");
  btn2->setGeometry(btn3->x() - Margin - ButtonWidth, buttonTop, ButtonWidth, ButtonHeight);
  btn2->setToolTip("Minimize to system tray");

  // Must be filled before the tray icon is created, because the icon reads il1.
  il1 = MakeLights();

  pm1 = new QMenu(this);
  pm1->setObjectName("pm1");
  QAction* open = pm1->addAction("Open Pointhop Receiver");
  open->setObjectName("OpenPointhopReceiver1");
  pm1->addSeparator();
  QAction* exit = pm1->addAction("Exit");
  exit->setObjectName("Exit1");
  // The tray icon stays hidden here; btn2Click shows it.
  trycn1 = new QSystemTrayIcon(QIcon(il1[receiver::LightStarted]), this);
  trycn1->setObjectName("trycn1");
  trycn1->setToolTip("Pointhop Receiver - Click to open");
  trycn1->setContextMenu(pm1);

  connect(btn1, &QPushButton::clicked, this, &TForm1::btn1Click);
  connect(btn2, &QPushButton::clicked, this, &TForm1::btn2Click);
  connect(btn3, &QPushButton::clicked, this, &TForm1::btn3Click);
  connect(btn4, &QPushButton::clicked, this, &TForm1::btn4Click);
  connect(open, &QAction::triggered, this, &TForm1::OpenPointhopReceiver1Click);
  connect(exit, &QAction::triggered, this, &TForm1::Exit1Click);
  // Only a plain click restores the window; any other activation reason is ignored here.
  connect(trycn1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason AReason) {
    if (AReason == QSystemTrayIcon::Trigger) trycn1Click();
  });

  // The window locks to the size computed from the client area and the status bar.
  adjustSize();
  setFixedSize(sizeHint());
  // Centres the window on the primary screen's available area; without a primary screen the
  // position stays as it is.
  if (QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

// Both callbacks capture this. OnChange is cleared in FormDestroy before the link is released. The
// stopped light is shown before any change arrives.
void TForm1::FormCreate() {
  FLink = std::make_unique<receiver::TLinkControl>([this](const std::string& AText) { ShowReport(AText); });
  FLink->OnChange = [this](const receiver::TLinkView& AView) { Render(AView); };
  ShowLight(receiver::LightStopped);
}

// OnChange is cleared first, so nothing reaches Render while ReleaseLink runs. Only then is the
// control freed.
void TForm1::FormDestroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  if (FLink) {
    FLink->OnChange = nullptr;
    FLink->ReleaseLink();
    FLink.reset();
  }
}

// The link control decides what the click does with the name and password. The window itself
// handles only the missing-name result: it warns and puts focus on the name field.
void TForm1::btn1Click() {
  const auto result = FLink->Click(edt1->text().toStdString(), edt2->text().toStdString());
  if (result == receiver::TLinkControl::TClickResult::NameMissing) {
    FMessageBox(QMessageBox::Warning, "Peer profile name is missing! Enter a name and click Start RC again");
    edt1->setFocus();
  }
}

bool TForm1::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TForm1::btn2Click() {
  // Without a system tray a hidden window could never come back: minimise.
  if (!TrayAvailable()) {
    showMinimized();
    return;
  }
  // The tray icon is visible only while the window is hidden; trycn1Click hides it again.
  hide();
  trycn1->show();
}

void TForm1::btn3Click() { FMessageBox(QMessageBox::Information, AboutText(FWebAddress)); }

// The link is stopped before close; close leads to closeEvent, which quits the application.
void TForm1::btn4Click() {
  FLink->StopLink();
  close();
}

void TForm1::Exit1Click() { btn4Click(); }

// showNormal also undoes the minimise that btn2Click uses when there is no tray.
void TForm1::trycn1Click() {
  showNormal();
  activateWindow();
  trycn1->hide();
}

void TForm1::OpenPointhopReceiver1Click() { trycn1Click(); }

// The tray icon is hidden, and the link released, here rather than waiting for the window object
// to be destroyed.
void TForm1::closeEvent(QCloseEvent* AEvent) {
  trycn1->hide();
  FormDestroy();
  AEvent->accept();
  // Closing the main window ends the program, also while it is in the tray.
  QCoreApplication::quit();
}

// AIndex must be 0, 1 or 2, because il1 is indexed without a bound check. The 32 x 32 picture is
// scaled to fit the 42 x 41 label keeping its aspect, which gives 41 x 41.
void TForm1::ShowLight(int AIndex) {
  FShownLight = AIndex;
  img1->setPixmap(il1[static_cast<std::size_t>(AIndex)].scaled(img1->size(), Qt::KeepAspectRatio,
                                                               Qt::SmoothTransformation));
}

// The whole view is applied on every change, so the window never keeps stale state from an earlier
// view.
void TForm1::Render(const receiver::TLinkView& AView) {
  btn1->setText(QString::fromStdString(AView.Caption));
  ShowLight(AView.Light);
  edt1->setEnabled(AView.NameAndPasswordEnabled);
  edt2->setEnabled(AView.NameAndPasswordEnabled);
}

// Reports are shown with no icon, through the same replaceable box as the warnings.
void TForm1::ShowReport(const std::string& AText) { FMessageBox(QMessageBox::NoIcon, QString::fromStdString(AText)); }

}  // namespace app
