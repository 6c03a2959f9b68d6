#include "app/Style.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyleFactory>

// The styles are compiled into this static library; their resources must be
// registered explicitly, as the linker keeps no unreferenced initialiser.
static void InitStyleResources() { Q_INIT_RESOURCE(app); }

namespace app {
namespace {

// The palette the style sheet assumes: a charcoal base with slate accents.
QPalette CharcoalPalette() {
  const QColor window(0x2b, 0x2f, 0x33);
  const QColor base(0x1f, 0x23, 0x26);
  const QColor text(0xe6, 0xe8, 0xea);
  const QColor button(0x3a, 0x40, 0x46);
  const QColor highlight(0x5a, 0x7d, 0x9a);
  const QColor disabledText(0x7d, 0x84, 0x8b);
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, disabledText);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  return p;
}

}  // namespace

bool ApplyStyle(const QString& AName) {
  // A style travels as a resource named after it without spaces.
  InitStyleResources();
  QString resource = AName;
  resource.remove(' ');
  QFile sheet(":/styles/" + resource + ".qss");
  if (!sheet.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QStyle* fusion = QStyleFactory::create("Fusion");
  if (!fusion) return false;
  QApplication::setStyle(fusion);
  QApplication::setPalette(CharcoalPalette());
  qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
  return true;
}

}  // namespace app
