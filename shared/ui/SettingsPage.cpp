/*
 * Builds a fixed-size page with a centred, raised title bar across its top. It also gives pages
 * helpers that place labels and wrapped texts at given coordinates, either on the page or on a
 * child passed as Parent.
 */
#include "SettingsPage.h"

#include <algorithm>

#include "KRUiStyle.h"

TSettingsPage::TSettingsPage(const QString& Title, QWidget* Parent) : QWidget(Parent) {
  setFixedSize(PageWidth, PageHeight);
  setFont(KRUi::DialogFont());
  TitlePanel = new QLabel(Title, this);
  TitlePanel->setObjectName(QStringLiteral("TitlePanel"));
  TitlePanel->setGeometry(0, 0, PageWidth, TitleHeight);
  TitlePanel->setFont(KRUi::TitleFont());
  TitlePanel->setAlignment(Qt::AlignCenter);
  TitlePanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
}

QLabel* TSettingsPage::AddLabel(const QString& Text, int Left, int Top, QWidget* Buddy,
                                QWidget* Parent) {
  auto* Label = new QLabel(Text, Parent ? Parent : this);
  Label->move(Left, Top);
  // Sized to its own text, since only the position is given.
  Label->adjustSize();
  if (Buddy)
    Label->setBuddy(Buddy);
  return Label;
}

QLabel* TSettingsPage::AddText(const QString& Text, int Left, int Top, int Width, int Height,
                               QWidget* Parent) {
  auto* Label = new QLabel(Text, Parent ? Parent : this);
  Label->setWordWrap(true);
  // Taller than planned where the face in use needs it, rather than cut off.
  Label->setGeometry(Left, Top, Width, std::max(Height, Label->heightForWidth(Width)));
  Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return Label;
}
