#include "StatusWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>

#include "KRUiStyle.h"

namespace {
const char* const RightEdgeProperty = "KavrelRightEdge";
}

TStatusWindow::TStatusWindow(const QString& Name, const QString& Section, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      FFormPlace(this) {
  setObjectName(Name);
  TFormPlace& Place = FFormPlace.Store();
  Place.SetIdentifier(Name);
  Place.SetRoot(QStringLiteral("Vendril\\Kavrel 64bit\\"));
  Place.SetSection(Section);
  Place.SetUseRegistry(true);
  StartTimer.setInterval(StartDelayMs);
  StartTimer.setSingleShot(true);
}

// --- start-up and close ----------------------------------------------------------------

void TStatusWindow::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (!FInitialized)
    // After the window has drawn itself: opening the sound system may take a moment.
    QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TStatusWindow::closeEvent(QCloseEvent* Event) {
  if (!FClosed) {
    FClosed = true;
    FormClose();
    TrayIcon.hide();
    FFormPlace.Write();
    if (OnClosed)
      OnClosed();
  }
  Event->accept();
}

bool TStatusWindow::ShowDeviceReport(const TReport& Report) {
  const bool Device = Report.Source == TProgramCore::CaptureSource ||
                      Report.Source == TProgramCore::PlaybackSource;
  if (!Device || Report.Severity != TSeverity::Error)
    return false;
  auto* Box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), Report.Text,
                              QMessageBox::Ok, this);
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->open();
  return true;
}

void TStatusWindow::WarnSettingsNotStored(const QString& Error) {
  QMessageBox::warning(this, windowTitle(),
                       QStringLiteral("The settings could not be stored:\n%1").arg(Error));
}

// --- tray and window state -------------------------------------------------------------

void TStatusWindow::CreateTray(const QString& ToolTip, const QList<QAction*>& MenuActions,
                               const QIcon& Icon) {
  FTrayMenu.addActions(MenuActions);
  TrayIcon.setContextMenu(&FTrayMenu);
  TrayIcon.setToolTip(ToolTip);
  TrayIcon.setIcon(Icon);
  QObject::connect(
      &TrayIcon, &QSystemTrayIcon::activated, this,
      [this](QSystemTrayIcon::ActivationReason Reason) {
        if (Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick)
          TrayIconClick();
      });
}

void TStatusWindow::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() == QEvent::WindowStateChange && isMinimized() && HidesInTray() &&
      QSystemTrayIcon::isSystemTrayAvailable())
    // Not from within the state change itself: the window system is still minimizing.
    QTimer::singleShot(0, this, [this] { MinimizeToTray(); });
}

void TStatusWindow::MinimizeToTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray to come back from, a hidden window would be lost: minimize as usual.
    showMinimized();
    return;
  }
  TrayIcon.show();
  hide();
  // Hidden in the tray, the window itself stays in its normal state for the next start.
  setWindowState(windowState() & ~Qt::WindowMinimized);
}

void TStatusWindow::TrayIconClick() {
  TrayIcon.hide();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TStatusWindow::SetIcons(const QIcon& AppIcon, const QIcon& TrayIconImage) {
  setWindowIcon(AppIcon);
  QApplication::setWindowIcon(AppIcon);
  TrayIcon.setIcon(TrayIconImage);
}

// --- panel -----------------------------------------------------------------------------

QFrame* TStatusWindow::MakePanel(int Width, int Height) {
  auto* Panel = new QFrame(this);
  Panel->setObjectName(QStringLiteral("TopPanel"));
  Panel->setGeometry(0, 0, Width, Height);
  Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  KRUi::SetBackgroundColor(Panel, Qt::black);
  return Panel;
}

QAction* TStatusWindow::MakeAction(const QString& Caption, const QKeySequence& Shortcut,
                                   std::function<void()> Handler, bool Checkable) {
  auto* A = new QAction(Caption, this);
  A->setShortcut(Shortcut);
  A->setShortcutContext(Qt::WindowShortcut);
  A->setCheckable(Checkable);
  QObject::connect(A, &QAction::triggered, this, [Handler = std::move(Handler)] { Handler(); });
  addAction(A);
  return A;
}

QLabel* TStatusWindow::MakeLabel(QWidget* Panel, const QString& Text, int Left, int Top,
                                 const QString& Hint) {
  auto* L = new QLabel(Text, Panel);
  L->move(Left, Top);
  L->adjustSize();
  L->setToolTip(Hint);
  return L;
}

QLabel* TStatusWindow::MakeRightLabel(QWidget* Panel, const QString& Text, int Right, int Top,
                                      const QString& Hint) {
  QLabel* L = MakeLabel(Panel, QString(), 0, Top, Hint);
  L->setProperty(RightEdgeProperty, Right);
  L->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SetText(L, Text);
  return L;
}

QToolButton* TStatusWindow::MakeButton(QWidget* Panel, QAction* Action, const QRect& Geometry,
                                       int IconSize) {
  auto* B = new QToolButton(Panel);
  B->setDefaultAction(Action);
  B->setToolButtonStyle(Qt::ToolButtonIconOnly);
  B->setAutoRaise(true);
  B->setGeometry(Geometry);
  B->setIconSize(QSize(IconSize, IconSize));
  B->setFocusPolicy(Qt::NoFocus);
  return B;
}

void TStatusWindow::SetText(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  Label->adjustSize();
  const QVariant Right = Label->property(RightEdgeProperty);
  if (Right.isValid())
    Label->move(Right.toInt() - Label->width(), Label->y());
}
