/*
 * Base for the status windows. It configures the window's placement record under a registry
 * section, runs FormActivate after a show until FInitialized is set, and runs FormClose once on
 * close. It keeps a tray icon the window can hide into when minimized, and has helpers that build
 * the black panel with its labels, buttons, meters and rows. ReserveWidth sets a label's minimum
 * width from the widest of given texts, and FitPanel fixes the window to at least its designed
 * size and the panel's minimum. After a font change, ReserveTextRoom runs again.
 */
#include "StatusWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>

#include "KRCodec.h"
#include "KRUiStyle.h"
#include "MeterBar.h"
#include "PlayoutText.h"

TStatusWindow::TStatusWindow(const QString& Name, const QString& Section, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      FFormPlace(this) {
  setObjectName(Name);
  // Store() gives the placement record configured here; closeEvent writes it back with
  // FFormPlace.Write.
  TFormPlace& Place = FFormPlace.Store();
  Place.SetIdentifier(Name);
  Place.SetRoot(QStringLiteral("Vendril\\Kavrel 64bit\\"));
  Place.SetSection(Section);
  Place.SetUseRegistry(true);
  // Only configured here, as single-shot at StartDelayMs; it is not started.
  StartTimer.setInterval(StartDelayMs);
  StartTimer.setSingleShot(true);
}

// --- start-up and close ----------------------------------------------------------------

void TStatusWindow::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Each show while FInitialized is false queues FormActivate again.
  if (!FInitialized)
    // After the window has drawn itself: opening the sound system may take a moment.
    QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TStatusWindow::closeEvent(QCloseEvent* Event) {
  // FClosed makes the shutdown steps run once even if closeEvent comes again; the close itself is
  // always accepted.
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
  // Only error reports from the capture or playback source get a box; anything else returns false
  // for the caller to handle.
  const bool Device = Report.Source == TProgramCore::CaptureSource ||
                      Report.Source == TProgramCore::PlaybackSource;
  if (!Device || Report.Severity != TSeverity::Error)
    return false;
  auto* Box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"), Report.Text,
                              QMessageBox::Ok, this);
  // open returns at once, so the caller is not blocked. WA_DeleteOnClose frees the box when it is
  // dismissed, since no pointer to it is kept.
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
        // Single and double clicks both bring the window back; the context click is left to the
        // menu.
        if (Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick)
          TrayIconClick();
      });
}

void TStatusWindow::MinimizeToTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray to come back from, a hidden window would be lost: minimize as usual.
    showMinimized();
    return;
  }
  TrayIcon.show();
  hide();
  // Hidden in the tray, the window counts as in its normal state (so the placement stored at
  // close is the normal one). Only the widget's record changes: on X11, taking the minimized
  // state off the window itself maps it again, an empty frame beside the tray icon. The
  // window system hears the state when the window comes back (TrayIconClick).
  overrideWindowState(windowState() & ~Qt::WindowMinimized);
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
  // Also set for the application, so windows without their own icon use it.
  QApplication::setWindowIcon(AppIcon);
  TrayIcon.setIcon(TrayIconImage);
}

// --- panel -----------------------------------------------------------------------------

QFrame* TStatusWindow::MakePanel() {
  auto* Panel = new QFrame(this);
  Panel->setObjectName(QStringLiteral("TopPanel"));
  Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  KRUi::SetBackgroundColor(Panel, Qt::black);
  // A layout made with this window as parent is installed on it, and the panel fills it edge to
  // edge. A widget takes only one layout, so this runs once per window.
  auto* Fill = new QVBoxLayout(this);
  Fill->setContentsMargins(0, 0, 0, 0);
  Fill->addWidget(Panel);
  return Panel;
}

QAction* TStatusWindow::MakeAction(const QString& Caption, const QKeySequence& Shortcut,
                                   std::function<void()> Handler, bool Checkable) {
  auto* A = new QAction(Caption, this);
  A->setShortcut(Shortcut);
  // WindowShortcut together with addAction makes the key work anywhere in this window, even when
  // no visible menu or button shows the action.
  A->setShortcutContext(Qt::WindowShortcut);
  A->setCheckable(Checkable);
  // The handler is moved into the lambda, so the connection holds its own copy.
  QObject::connect(A, &QAction::triggered, this, [Handler = std::move(Handler)] { Handler(); });
  addAction(A);
  return A;
}

QLabel* TStatusWindow::MakeLabel(QWidget* Panel, const QString& Text, const QString& Hint) {
  auto* L = new QLabel(Text, Panel);
  L->setToolTip(Hint);
  // A fixed vertical policy keeps rows at text height when the panel grows.
  L->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return L;
}

QLabel* TStatusWindow::MakeRightLabel(QWidget* Panel, const QString& Text, const QString& Hint) {
  QLabel* L = MakeLabel(Panel, Text, Hint);
  L->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return L;
}

QToolButton* TStatusWindow::MakeButton(QWidget* Panel, QAction* Action, const QSize& Size,
                                       int IconSize) {
  auto* B = new QToolButton(Panel);
  B->setDefaultAction(Action);
  B->setToolButtonStyle(Qt::ToolButtonIconOnly);
  B->setAutoRaise(true);
  B->setFixedSize(Size);
  B->setIconSize(QSize(IconSize, IconSize));
  // NoFocus keeps clicks from taking keyboard focus from other controls.
  B->setFocusPolicy(Qt::NoFocus);
  return B;
}

QHBoxLayout* TStatusWindow::MakeRow(int Spacing) {
  auto* Row = new QHBoxLayout;
  Row->setContentsMargins(0, 0, 0, 0);
  Row->setSpacing(Spacing);
  return Row;
}

void TStatusWindow::KeepRoomWhenHidden(std::initializer_list<QWidget*> Widgets) {
  for (QWidget* W : Widgets) {
    QSizePolicy Policy = W->sizePolicy();
    // Hidden widgets keep their space in the row, so showing or hiding one does not shift its
    // neighbours.
    Policy.setRetainSizeWhenHidden(true);
    W->setSizePolicy(Policy);
  }
}

void TStatusWindow::SetText(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  // Geometry right away, not at the next turn of the event loop: the windows place other
  // texts by it.
  if (QWidget* Panel = Label->parentWidget(); Panel && Panel->layout())
    Panel->layout()->activate();
}

void TStatusWindow::ReserveWidth(QLabel* Label, const QStringList& Texts) {
  int Widest = 0;
  // Measured in the label's own font, with margin() added on both sides; for example, widest 80
  // with margin 2 gives a minimum of 84.
  for (const QString& Text : Texts)
    Widest = std::max(Widest, Label->fontMetrics().horizontalAdvance(Text));
  Label->setMinimumWidth(Widest + Label->margin() * 2);
}

void TStatusWindow::FitPanel(QWidget* Panel, const QSize& Designed) {
  // Activating a layout drops every row's cached sizes: the room just reserved counts.
  Panel->layout()->invalidate();
  Panel->layout()->activate();
  // Never smaller than designed: designed 300 x 60 with a panel needing 320 x 50 gives 320 x 60.
  setFixedSize(Designed.expandedTo(Panel->minimumSizeHint()));
  // Laid out now, shown or not: the windows place texts by their controls' geometry.
  layout()->activate();
  Panel->layout()->activate();
}

void TStatusWindow::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() == QEvent::FontChange)
    // Once every control has taken the new face in.
    QTimer::singleShot(0, this, [this] { ReserveTextRoom(); });
  // Only a minimize of a window that hides in the tray, where a tray exists, is sent there.
  if (Event->type() == QEvent::WindowStateChange && isMinimized() && HidesInTray() &&
      QSystemTrayIcon::isSystemTrayAvailable())
    // Not from within the state change itself: the window system is still minimizing.
    QTimer::singleShot(0, this, [this] { MinimizeToTray(); });
}

TStatusWindow::TLinkFigures TStatusWindow::MakeLinkFigures(
    QWidget* Panel, const std::function<QLabel*(const QString&)>& Label) {
  TLinkFigures link;
  // Each label comes from the caller's factory; the round-trip label starts with the unknown text.
  link.RoundTrip = Label(KRUi::RoundTripText(-1, -1));
  link.ReceiveLabel = Label(QStringLiteral("RX"));
  link.ReceiveMeter = new TMeterBar(Panel);
  link.TransmitLabel = Label(QStringLiteral("TX"));
  link.TransmitMeter = new TMeterBar(Panel);
  return link;
}

QHBoxLayout* TStatusWindow::MakeLinkRow(const TLinkFigures& Link, int TextGap) {
  QHBoxLayout* row = MakeRow(TextGap);
  row->addWidget(Link.RoundTrip);
  row->addSpacing(TextGap * 2);
  row->addWidget(Link.ReceiveLabel);
  row->addWidget(Link.ReceiveMeter, 0, Qt::AlignVCenter);
  row->addSpacing(TextGap * 2);
  row->addWidget(Link.TransmitLabel);
  row->addWidget(Link.TransmitMeter, 0, Qt::AlignVCenter);
  // The trailing stretch keeps the figures packed to the left.
  row->addStretch(1);
  return row;
}

void TStatusWindow::ShowLevels(const TLinkFigures& Link, const TLevel& Received,
                               const QString& ReceivedHint, const TLevel& Sent,
                               const QString& SentHint) {
  // Peak goes to the meter as a fraction of full scale, with clipping as the alarm.
  Link.ReceiveMeter->SetValue(Received.Peak, Received.Clipped);
  Link.ReceiveMeter->setToolTip(ReceivedHint + QStringLiteral(", peak ") +
                                KRUi::LevelText(Received));
  Link.TransmitMeter->SetValue(Sent.Peak, Sent.Clipped);
  Link.TransmitMeter->setToolTip(SentHint + QStringLiteral(", peak ") + KRUi::LevelText(Sent));
}

void TStatusWindow::ShowQueue(TMeterBar* Queue, const TPlayoutStats& Stats) {
  // Without a limit the bar is empty and unmarked, so nothing is divided by zero. For example,
  // delay 62, limit 300 and target 60 fill 0.21 with the mark at 0.2; the alarm shows once the
  // delay reaches the limit.
  const bool limited = Stats.LimitMs > 0;
  Queue->SetValue(limited ? Stats.DelayMs / Stats.LimitMs : 0,
                  limited && Stats.DelayMs >= Stats.LimitMs);
  Queue->SetMark(limited ? Stats.TargetMs / Stats.LimitMs : -1);
  Queue->setToolTip(KRUi::QueueHint(Stats));
}

void TStatusWindow::ReserveTrafficRoom(QLabel* Codec, QLabel* RX, QLabel* TX, const QString& Rate,
                                       const TLinkFigures& Link) {
  QStringList codecs;
  TKRCodec widest;
  // Each codec's text is measured as configured with two channels and 16 bits per sample, and the
  // label is reserved for the widest.
  widest.SetChannels(2);
  widest.SetBitsPerSample(16);
  for (int c = 0; c < CodecCount; ++c) {
    widest.SetCodec(static_cast<TCodec>(c));
    codecs << widest.GetCodecText();
  }
  ReserveWidth(Codec, codecs);
  ReserveWidth(RX, {QStringLiteral("RX: ") + Rate});
  ReserveWidth(TX, {QStringLiteral("TX: ") + Rate});
  // Reserved for a four-digit figure, "RTT 9999 ms".
  ReserveWidth(Link.RoundTrip, {KRUi::RoundTripText(9999, -1)});
}
