#include "SettingsPage.h"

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
  Label->adjustSize();
  if (Buddy)
    Label->setBuddy(Buddy);
  return Label;
}

QLabel* TSettingsPage::AddText(const QString& Text, int Left, int Top, int Width, int Height,
                               QWidget* Parent) {
  auto* Label = new QLabel(Text, Parent ? Parent : this);
  Label->setGeometry(Left, Top, Width, Height);
  Label->setWordWrap(true);
  Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return Label;
}
