#include "KRUiStyle.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QWidget>

namespace KRUi {

QFont DialogFont() {
  QFont Font(QStringLiteral("Tahoma"), 8);
  // The pages are laid out for a narrow face: where Tahoma is missing, a condensed one keeps
  // every text inside its place.
  Font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"),
                    QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Arial")});
  Font.setStyleHint(QFont::SansSerif);
  return Font;
}

QFont TitleFont() {
  QFont Font = DialogFont();
  Font.setBold(true);
  return Font;
}

void SetTextColor(QWidget* Widget, const QColor& Color) {
  QPalette P = Widget->palette();
  P.setColor(QPalette::WindowText, Color);
  P.setColor(QPalette::Text, Color);
  Widget->setPalette(P);
}

void SetBackgroundColor(QWidget* Widget, const QColor& Color) {
  QPalette P = Widget->palette();
  P.setColor(QPalette::Window, Color);
  Widget->setPalette(P);
  Widget->setAutoFillBackground(true);
}

void LoadStyleFile(const QString& FileName) {
  QFile Style(QCoreApplication::applicationDirPath() + u'/' + FileName);
  if (Style.open(QIODevice::ReadOnly | QIODevice::Text))
    qApp->setStyleSheet(QString::fromUtf8(Style.readAll()));
}

}  // namespace KRUi
