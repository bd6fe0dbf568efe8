/*
 * A fixed-size base dialog that subclasses fill in. The constructor makes the page tree and the
 * page stack; subclasses add pages with AddPage or AddAudioPages, then call AddButtons, which also
 * connects tree selection to the stack and OK to the subclass's OKButtonClick. Tree items and
 * stacked pages are appended in the same order, so an item's row is its page's index in the stack.
 */
#include "SettingsDialog.h"

#include "KRUiStyle.h"
#include "SettingsPage.h"
#include "WidgetPlace.h"

namespace {
constexpr int ClientWidth = 611;
constexpr int ClientHeight = 357;
}  // namespace

TSettingsDialog::TSettingsDialog(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle(QStringLiteral("Settings"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientWidth, ClientHeight);
  setFont(KRUi::DialogFont());

  TreeView1 = new QTreeWidget(this);
  TreeView1->setGeometry(8, 8, 137, 305);
  TreeView1->setHeaderHidden(true);
  TreeView1->setRootIsDecorated(false);
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Pages = new QStackedWidget(this);
  Pages->setGeometry(160, 8, TSettingsPage::PageWidth, TSettingsPage::PageHeight);
}

void TSettingsDialog::showEvent(QShowEvent* Event) {
  // Before the window system maps it: no jump from one place to the other.
  CentreOnOwnersScreen(*this);
  QDialog::showEvent(Event);
}

void TSettingsDialog::AddPageWidget(const QString& Caption, QWidget* Frame) {
  // The item and the page are added together; nothing else keeps the two lists aligned.
  new QTreeWidgetItem(TreeView1, {Caption});
  Pages->addWidget(Frame);
}

void TSettingsDialog::AddAudioPages() {
  FrameAudioDevices = AddPage(QStringLiteral("Audio Devices"), new TAudioDevicesFrame);
  FrameAudioCodecs = AddPage(QStringLiteral("Audio Codecs"), new TAudioCodecsFrame);
  FrameAudioBuffers = AddPage(QStringLiteral("Audio Buffers"), new TAudioBuffersFrame);
}

void TSettingsDialog::AddButtons() {
  ErrorLabel = new QLabel(this);
  ErrorLabel->setGeometry(160, 318, 280, 34);
  ErrorLabel->setWordWrap(true);
  KRUi::SetTextColor(ErrorLabel, KRUi::Red);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setGeometry(445, 324, 75, 25);
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setGeometry(526, 324, 75, 25);

  QObject::connect(TreeView1, &QTreeWidget::currentItemChanged, this,
                   [this] { TreeView1Change(); });
  QObject::connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TSettingsDialog::TreeView1Change() {
  QTreeWidgetItem* Item = TreeView1->currentItem();
  if (!Item)
    return;
  Pages->setCurrentIndex(TreeView1->indexOfTopLevelItem(Item));
  // Remembered by caption, so FindLastSetting can match it back by text.
  FLastSetting = Item->text(0);
}

void TSettingsDialog::FindLastSetting() {
  // Nothing is selected when no caption was remembered or none matches; the stack then stays on
  // its current page.
  if (FLastSetting.isEmpty())
    return;
  for (int I = 0; I < TreeView1->topLevelItemCount(); ++I) {
    if (TreeView1->topLevelItem(I)->text(0) == FLastSetting) {
      TreeView1->setCurrentItem(TreeView1->topLevelItem(I));
      return;
    }
  }
}

void TSettingsDialog::StoreAndAccept(bool Stored, const QString& ErrorText) {
  // A successful store clears any earlier error text, so GetStoreErrorText reflects only this OK.
  FStoreErrorText = Stored ? QString() : ErrorText;
  accept();
}

void TSettingsDialog::ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text) {
  ErrorLabel->setText(Text);
  // Selecting the page's tree item switches the stack through TreeView1Change before focus moves
  // to the control.
  TreeView1->setCurrentItem(TreeView1->topLevelItem(Pages->indexOf(Page)));
  Control->setFocus();
}
