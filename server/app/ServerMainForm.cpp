/*
 * The server's main window: it builds a status panel with labels, buttons and a tray icon, then
 * starts the core on its first activation and turns the engine's callbacks into label, colour and
 * icon changes. The constructor only builds widgets; FormActivate runs the start-up once, and
 * three timers follow it. StartTimer fires once for the tray and auto-start, LinkTimer refreshes
 * the meters and round trips, and MessageTimer takes a shown message away again. FUsersText,
 * FServerActive, FPlayoutShown and MessageTimer together decide what ShowUsersLine puts on the
 * users' row. FormClose stops the timers and the core, and UnwireEvents clears every callback so
 * nothing reaches a window that is gone.
 */
#include "ServerMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScopeGuard>
#include <QTime>
#include <QVBoxLayout>
#include <algorithm>

#include "About.h"
#include "ButtonGlyphs.h"
#include "CheckInstallation.h"
#include "DataModuleServer.h"
#include "KRSettings.h"
#include "KRUiStyle.h"
#include "KavrelIcons.h"
#include "PlayoutText.h"
#include "ServerCore.h"
#include "ServerSettingsDlg.h"

namespace {

// The program's icons, by the server's state.
enum { IconNotActive, IconActive, IconUsers };
// Side of the square panel buttons, in pixels.
constexpr int ButtonSize = 25;
// Spacing between the labels of a text row.
constexpr int TextGap = 8;

}  // namespace

// FCore is the core inside FHeldCore, and FDM is that core's data module, so both stay valid only
// as long as FHeldCore does.
TServerMainForm::TServerMainForm(THeld<TServerCore> Core, QWidget* Parent)
    : TStatusWindow(QStringLiteral("ServerMainForm"), QStringLiteral("Server"), Parent),
      FHeldCore(std::move(Core)),
      FCore(FHeldCore.Get()),
      FDM(FCore.DM()) {
  // Only builds the window; the engine is not started until the window is first activated.
  FormCreate();
}

TServerMainForm::~TServerMainForm() {
  // The data module and server may still raise notifications after this point; clearing the
  // callbacks keeps them from calling into a destroyed window.
  UnwireEvents();
}

// --- creation --------------------------------------------------------------------------

void TServerMainForm::FormCreate() {
  // An installation error is not shown yet: it is kept in FStartMessage and joined with the
  // settings warnings in FormActivate.
  QString Error;
  if (!CheckServerInstallation(&Error))
    FStartMessage = Error;
  FInitialized = false;

  setWindowTitle(QStringLiteral("Kavrel - Remote Audio Server"));
  setFont(KRUi::DialogFont());
  // One program icon and one tray icon per server state, indexed by the enum: red for not active,
  // green for active, lime when users are connected.
  for (int I : {IconNotActive, IconActive, IconUsers}) {
    const QColor Lamp = I == IconNotActive ? KRUi::Red : I == IconActive ? KRUi::Green : KRUi::Lime;
    FIcons[I] = KRUi::ProgramIcon(Lamp);
    FTrayIcons[I] = KRUi::TrayLampIcon(Lamp);
  }
  KRUi::LoadStyleFile(StyleFileName);
  CreateActions();
  CreatePanel();
  CreateTray();
  // The PTT lamp and its label stay hidden until DoPTTStatus reports a status other than pttNone.
  PTTLabel->hide();
  PTTShape->hide();

  // Widths are reserved for the widest texts before the stored placement is read, so the panel's
  // size is fixed first.
  ReserveTextRoom();
  ReadPlacement();
  MessageLabel->clear();

  // No interval is set, so the timer's default of 0 applies: it fires on the first pass of the
  // event loop after FormActivate starts it, and StartTimerTimer stops it after that one run.
  QObject::connect(&StartTimer, &QTimer::timeout, this, [this] { StartTimerTimer(); });
  // ShowLink runs on every tick for the level meters, but it asks for the round trips only on one
  // tick in each second.
  LinkTimer.setInterval(LinkIntervalMs);
  QObject::connect(&LinkTimer, &QTimer::timeout, this, [this] { ShowLink(); });
  MessageTimer.setInterval(MessageShowMs);
  MessageTimer.setSingleShot(true);
  QObject::connect(&MessageTimer, &QTimer::timeout, this, [this] { MessageTimerTimer(); });
}

void TServerMainForm::CreateActions() {
  // Wraps a member-function pointer in a lambda so every action handler is built the same way
  // through MakeAction.
  const auto Make = [this](const QString& Caption, const QKeySequence& Shortcut,
                           void (TServerMainForm::*Handler)()) {
    return MakeAction(Caption, Shortcut, [this, Handler] { (this->*Handler)(); });
  };
  AboutAction = Make(QStringLiteral("About"), {}, &TServerMainForm::AboutActionExecute);
  AboutAction->setIcon(KRUi::AboutGlyph());
  ServerAction =
      Make(QStringLiteral("Start Server"), Qt::Key_S, &TServerMainForm::ServerActionExecute);
  ServerAction->setToolTip(QStringLiteral("Start Server"));
  ServerAction->setCheckable(true);
  ServerAction->setIcon(KRUi::ConnectGlyph());
  SettingsAction = Make(QStringLiteral("Settings"), QKeySequence(Qt::ALT | Qt::Key_S),
                        &TServerMainForm::SettingsActionExecute);
  SettingsAction->setIcon(KRUi::SettingsGlyph());
  TransmitAction =
      Make(QStringLiteral("Transmit"), Qt::Key_T, &TServerMainForm::TransmitActionExecute);
  TransmitAction->setToolTip(QStringLiteral("Transmit"));
  TransmitAction->setCheckable(true);
  // Transmit stays disabled until the PTT status is off or on.
  TransmitAction->setEnabled(false);
  TransmitAction->setIcon(KRUi::TransmitGlyph());
  ExitAction = new QAction(QStringLiteral("E&xit"), this);
  QObject::connect(ExitAction, &QAction::triggered, this, [this] { close(); });
  BringToFrontAction = new QAction(QStringLiteral("Bring to front"), this);
  QObject::connect(BringToFrontAction, &QAction::triggered, this, [this] { TrayIconClick(); });
}

void TServerMainForm::CreatePanel() {
  TopPanel = MakePanel();
  // The panel's texts are green until the server runs.
  const auto Label = [this](const QString& Text, const QString& Hint = {}) {
    QLabel* L = MakeLabel(TopPanel, Text, Hint);
    KRUi::SetTextColor(L, KRUi::Green);
    return L;
  };
  const auto RightLabel = [this](const QString& Text, const QString& Hint = {}) {
    QLabel* L = MakeRightLabel(TopPanel, Text, Hint);
    KRUi::SetTextColor(L, KRUi::Green);
    return L;
  };
  const auto Button = [this](QAction* Action) {
    return MakeButton(TopPanel, Action, QSize(ButtonSize, ButtonSize), KRUi::GlyphSize);
  };

  ActiveLabel = Label(QStringLiteral("Server not active"));
  // A placeholder that ShowPortAndBuffer replaces with the real port at activation.
  PortLabel = RightLabel(QStringLiteral("Port 4000"));
  TrafficRXLabel =
      Label(QStringLiteral("RX: 0.0 kB/s"), QStringLiteral("Average received audio transfer rate"));
  TrafficTXLabel = Label(QStringLiteral("TX: 0.0 kB/s"),
                         QStringLiteral("Average transmitted audio transfer rate"));
  CodecLabel = RightLabel(QString(), QStringLiteral("Current codec settings"));
  ConnectButton = Button(ServerAction);
  TransmitButton = Button(TransmitAction);
  PTTLabel = Label(QStringLiteral("PTT"));
  PTTShape = new TLampShape(TopPanel);
  PTTShape->setFixedSize(17, 9);
  PTTShape->setToolTip(QStringLiteral("PTT n/a"));
  RigLabel = Label(QString(), QStringLiteral("The radio's frequency and mode"));
  RigLabel->hide();
  BufferLengthLabel = RightLabel(QStringLiteral("10 ms"), QStringLiteral("Buffer length"));
  SettingsButton = Button(SettingsAction);
  AboutButton = Button(AboutAction);
  // FUsersText holds the full users' text; the label may show a shortened copy of it (see
  // ShowUsersLine).
  UsersLabel = Label(FUsersText);
  // Shortened to the room the figures leave (the whole list in the tooltip).
  UsersLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  PlayoutLabel = RightLabel(QString());
  PlayoutLabel->hide();
  QueueBar = new TMeterBar(TopPanel);
  QueueBar->hide();
  // The lambda is only used during this call to make the link row's labels, so capturing by
  // reference is enough.
  Link = MakeLinkFigures(TopPanel, [&](const QString& Text) { return Label(Text); });

  auto* Rows = new QVBoxLayout(TopPanel);
  Rows->setContentsMargins(8, 6, 8, 4);
  Rows->setSpacing(3);
  QHBoxLayout* State = MakeRow(TextGap);
  State->addWidget(ActiveLabel);
  State->addStretch(1);
  State->addWidget(PortLabel);
  QHBoxLayout* Traffic = MakeRow(TextGap);
  Traffic->addWidget(TrafficRXLabel);
  Traffic->addWidget(TrafficTXLabel);
  Traffic->addStretch(1);
  Traffic->addWidget(CodecLabel);
  QHBoxLayout* Buttons = MakeRow(5);
  Buttons->addWidget(ConnectButton);
  Buttons->addWidget(TransmitButton);
  Buttons->addSpacing(4);
  Buttons->addWidget(PTTLabel);
  Buttons->addWidget(PTTShape);
  Buttons->addSpacing(4);
  Buttons->addWidget(RigLabel);
  Buttons->addStretch(1);
  Buttons->addWidget(BufferLengthLabel);
  Buttons->addSpacing(3);
  Buttons->addWidget(SettingsButton);
  Buttons->addWidget(AboutButton);
  FUsersRow = MakeRow(TextGap);
  FUsersRow->addWidget(UsersLabel, 1);
  FUsersRow->addWidget(QueueBar, 0, Qt::AlignVCenter);
  FUsersRow->addWidget(PlayoutLabel);
  for (QHBoxLayout* Row : {State, Traffic, Buttons, FUsersRow, MakeLinkRow(Link, TextGap)})
    Rows->addLayout(Row);

  // Over the users' line and the link's while it shows: two lines of room.
  MessageLabel = new QLabel(TopPanel);
  MessageLabel->setWordWrap(true);
  MessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  MessageLabel->setAutoFillBackground(true);
  KRUi::SetBackgroundColor(MessageLabel, Qt::black);
  MessageLabel->hide();
  // The users' line keeps its height under a message; the buffer's figures leave their room
  // to the users when nothing plays.
  KeepRoomWhenHidden({UsersLabel, PTTLabel, PTTShape, TransmitButton});
}

void TServerMainForm::ReserveTextRoom() {
  // Does nothing when the panel has not been built yet.
  if (!TopPanel)
    return;
  // The traffic labels get room for the widest expected rate, 999 kB/s.
  ReserveTrafficRoom(CodecLabel, TrafficRXLabel, TrafficTXLabel, TKRServer::FormatRate(999 * 1024),
                     Link);
  ReserveWidth(ActiveLabel, {QStringLiteral("Server not active")});
  ReserveWidth(PortLabel, {QStringLiteral("Port 65535")});
  ReserveWidth(BufferLengthLabel, {QStringLiteral("1000 ms")});
  ReserveWidth(UsersLabel, {QStringLiteral("no users connected")});
  FitPanel(TopPanel, QSize(FormWidth, FormHeight));
  // Placed after FitPanel, because the message's rectangle depends on the panel's final layout.
  PlaceMessage();
}

void TServerMainForm::PlaceMessage() {
  // The users' row down to the panel's inner bottom edge.
  TopPanel->layout()->activate();
  const QRect Users = FUsersRow->geometry();
  const QRect Inside = TopPanel->contentsRect();
  // QRect::bottom is inclusive, hence the +1: with the users' row top at 60 and the inner bottom
  // at 99 the message is 40 pixels high.
  MessageLabel->setGeometry(Users.left(), Users.top(), Users.width(),
                            Inside.bottom() - Users.top() + 1);
}

void TServerMainForm::CreateTray() {
  // The tray starts with the not-active lamp.
  TStatusWindow::CreateTray(QStringLiteral("Kavrel Server"), {BringToFrontAction, ExitAction},
                            FTrayIcons[IconNotActive]);
}

// --- start-up --------------------------------------------------------------------------

void TServerMainForm::FormActivate() {
  // The window can be activated many times; only the first activation starts the program.
  if (FInitialized)
    return;
  FInitialized = true;
  SetIcon(IconNotActive);
  // These handlers are set before the core starts, so the notifications raised during Start and
  // OpenPorts already reach the window.
  FDM.OnPTTStatus = [this](TPTTStatus Status) { DoPTTStatus(Status); };
  FDM.OnRigState = [this](const TRigState& State) { DoRigState(State); };
  FCore.Start();
  FCore.OpenPorts();
  // The server's events and the core's report stream are wired only after the settings have been
  // read and the PTT port opened.
  WireEngineEvents();
  for (QLabel* L : {ActiveLabel, PortLabel, CodecLabel, TrafficTXLabel, TrafficRXLabel, UsersLabel})
    KRUi::SetTextColor(L, KRUi::Green);
  // Shows the port and buffer length from the settings just read.
  ShowPortAndBuffer();
  // A settings warning comes after an installation error rather than in its place.
  QStringList Warnings = FDM.GetSettingsNotes();
  // The settings-store warning goes ahead of the settings notes, and all of them come after any
  // installation error, one per line.
  if (const QString Warning = TSettingsStore::LoadWarning(); !Warning.isEmpty())
    Warnings.prepend(Warning);
  for (const QString& Warning : Warnings)
    FStartMessage += (FStartMessage.isEmpty() ? QString() : QStringLiteral("\n")) + Warning;
  // The joined text is shown once, in the message area.
  if (!FStartMessage.isEmpty())
    DoKRServerException(FStartMessage);
  StartTimer.start();
  LinkTimer.start();
}

void TServerMainForm::WireEngineEvents() {
  TKRServer& Server = FDM.KRServer;
  Server.OnAudioActive = [this](bool Active) { DoKRServerAudioActive(Active); };
  Server.OnCodecChange = [this](void*) { DoKRServerCodecChange(); };
  Server.OnConnectedUsers = [this](int Count, const QString& Text) {
    DoKRServerConnectedUsers(Count, Text);
  };
  FCore.OnReport = [this](const TReport& Report) { DoReport(Report); };
  Server.OnNetworkTraffic = [this](const QString& Received, const QString& Transmitted) {
    DoKRServerNetworkTraffic(Received, Transmitted);
  };
  Server.OnServerActive = [this](bool Active) { DoKRServerServerActive(Active); };
}

void TServerMainForm::UnwireEvents() {
  TKRServer& Server = FDM.KRServer;
  Server.OnAudioActive = Server.OnServerActive = nullptr;
  Server.OnCodecChange = nullptr;
  Server.OnConnectedUsers = nullptr;
  Server.OnNetworkTraffic = nullptr;
  FDM.OnPTTStatus = nullptr;
  FDM.OnRigState = nullptr;
  FCore.OnReport = nullptr;
}

// From here on, minimizing hides the window in the tray (see HidesInTray).
void TServerMainForm::StartTimerTimer() {
  FMinimizeToTray = true;
  if (FDM.GetSystemTray() && FDM.GetStartMinimized())
    MinimizeToTray();
  ShowCodec();
  // ServerActionExecute toggles the server, so it starts it here, where nothing has started it
  // yet; a port of 0 keeps it stopped.
  if (FDM.GetAutoStart() && FDM.KRServer.AudioPort != 0)
    ServerActionExecute();
  StartTimer.stop();
}

// --- actions ---------------------------------------------------------------------------

void TServerMainForm::ServerActionExecute() {
  TKRServer& Server = FDM.KRServer;
  // The toggle follows the server's own active flag, not the socket's, so a start whose port could
  // not be bound still counts as started and the next press stops it.
  const bool Start = !Server.GetActive();
  FCore.SetServerActive(Start);
  ServerAction->setToolTip(Start ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
  // Down while the server is meant to listen, also when the port could not be bound.
  ServerAction->setChecked(Server.GetActive());
  // A stop after a start that could not listen changes nothing in the transport: the window
  // drops the reason it showed itself.
  if (!Server.GetServerSocket().GetActive())
    DoKRServerServerActive(false);
  ShowPortAndBuffer();
}

void TServerMainForm::SettingsActionExecute() {
  TServerSettingsDlg Dlg(FDM, this);
  Dlg.SetLastSetting(FDM.GetLastSetting());
  // Reopens the dialog on the page the user last left.
  Dlg.FindLastSetting();
  if (Dlg.exec() != QDialog::Accepted)
    return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The wait cursor is restored on every path out of this method, including the early return
  // below.
  const auto RestoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
  FDM.SetLastSetting(Dlg.GetLastSetting());
  // Restarts a running capture when the buffer length changed, and reopens the PTT port with its
  // new settings.
  FCore.SettingsApplied(Dlg.GetBufferLengthChanged());
  ShowPortAndBuffer();
  ShowCodec();
  if (!Dlg.GetStoreErrorText().isEmpty())
    DoKRServerException(QStringLiteral("Settings not stored: ") + Dlg.GetStoreErrorText());
}

void TServerMainForm::TransmitActionExecute() {
  // Asks for the opposite of the current PTT request; the checked state then follows the line's
  // actual status.
  FDM.SetPTT(!FDM.GetPTT());
  // The button shows the line, which a lead or tail delay may switch later.
  TransmitAction->setChecked(FDM.GetPTTStatus() == TPTTStatus::pttOn);
}

void TServerMainForm::AboutActionExecute() {
  TAboutForm About(this);
  About.exec();
}

// --- engine events ---------------------------------------------------------------------

void TServerMainForm::DoKRServerServerActive(bool Active) {
  if (Active) {
    SetText(ActiveLabel, QStringLiteral("Server active"));
    KRUi::SetTextColor(ActiveLabel, KRUi::Lime);
    KRUi::SetTextColor(PortLabel, KRUi::Lime);
    SetIcon(IconActive);
  } else {
    SetText(ActiveLabel, QStringLiteral("Server not active"));
    KRUi::SetTextColor(ActiveLabel, KRUi::Green);
    KRUi::SetTextColor(PortLabel, KRUi::Green);
    SetIcon(IconNotActive);
  }
  // A start that could not listen says why where the users would be, until the next start
  // or stop: "Server not active" alone leaves the user guessing.
  const QString Reason = FDM.KRServer.GetServerSocket().GetListenError();
  FUsersText = Active || Reason.isEmpty() ? QStringLiteral("no users connected")
                                          : Reason.left(1).toUpper() + Reason.mid(1);
  KRUi::SetTextColor(UsersLabel, Reason.isEmpty() || Active ? KRUi::Green : KRUi::Red);
  ActiveLabel->setToolTip(Active ? QString() : Reason);
  FServerActive = Active;
  // A server that starts now has left the trouble before behind.
  if (Active && MessageTimer.isActive())
    MessageTimerTimer();
  ShowPortAndBuffer();
  // Nothing plays once the server stops, whatever a closing device still reports.
  if (!Active)
    FPlayoutShown = false;
  ShowUsersLine();
}

void TServerMainForm::DoKRServerAudioActive(bool Active) {
  KRUi::SetTextColor(CodecLabel, Active ? KRUi::Lime : KRUi::Green);
}

void TServerMainForm::DoKRServerCodecChange() {
  ShowCodec();
}

void TServerMainForm::DoKRServerConnectedUsers(int Count, const QString& Text) {
  FUsersText = Text;
  ShowUsersLine();
  // Any connected user turns the traffic, users, playout, PTT and link texts lime and selects the
  // users' icon; none brings back green and the active icon.
  const QColor Color = Count != 0 ? KRUi::Lime : KRUi::Green;
  for (QLabel* L : {TrafficTXLabel, TrafficRXLabel, UsersLabel, PlayoutLabel, PTTLabel,
                    Link.RoundTrip, Link.ReceiveLabel, Link.TransmitLabel})
    KRUi::SetTextColor(L, Color);
  SetIcon(Count != 0 ? IconUsers : IconActive);
}

void TServerMainForm::DoKRServerException(const QString& Msg, TSeverity Severity) {
  // Info messages are lime, every other severity red; the message hides the users' line, the
  // playout figures and the queue bar.
  KRUi::SetTextColor(MessageLabel, Severity == TSeverity::Info ? KRUi::Lime : KRUi::Red);
  UsersLabel->hide();
  PlayoutLabel->hide();
  QueueBar->hide();
  MessageLabel->setText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + u' ' + Msg);
  PlaceMessage();
  MessageLabel->show();
  MessageLabel->raise();
  // A newer message replaces the text but keeps the first one's 10 seconds.
  if (!MessageTimer.isActive())
    MessageTimer.start();
}

void TServerMainForm::DoReport(const TReport& Report) {
  // Only reports that ShowDeviceReport does not take are shown in the message area.
  if (!ShowDeviceReport(Report))
    DoKRServerException(Report.Text, Report.Severity);
}

void TServerMainForm::DoKRServerNetworkTraffic(const QString& Received,
                                               const QString& Transmitted) {
  SetText(TrafficTXLabel, QStringLiteral("TX: ") + Transmitted);
  SetText(TrafficRXLabel, QStringLiteral("RX: ") + Received);
  // The traffic comes once a second while the server is active, and once more as it stops.
  // The playback device stays open after a transmission: its figures count while audio comes.
  const bool Receiving = Received != TKRServer::FormatRate(0);
  // Default stats are passed when the server is stopped or nothing arrives, so the window reads no
  // playout figures then.
  ShowPlayout(FServerActive && Receiving ? FDM.KRAudioOut.GetPlayoutStats() : TPlayoutStats{});
}

void TServerMainForm::ShowPlayout(const TPlayoutStats& Stats) {
  // FPlayoutShown decides visibility in ShowUsersLine; the label's text and the queue bar are
  // updated only while playback is active.
  FPlayoutShown = Stats.Active;
  if (Stats.Active) {
    SetText(PlayoutLabel, KRUi::PlayoutText(Stats));
    PlayoutLabel->setToolTip(KRUi::PlayoutHint(Stats));
    ShowQueue(QueueBar, Stats);
  }
  ShowUsersLine();
}

void TServerMainForm::DoPTTStatus(TPTTStatus Status) {
  // Every status other than pttNone shows the PTT controls, but the button works only in off and
  // on; a waiting line shows its lamp with a disabled button.
  const bool Configured = Status != TPTTStatus::pttNone;
  PTTLabel->setVisible(Configured);
  PTTShape->setVisible(Configured);
  TransmitAction->setVisible(Configured);
  TransmitButton->setVisible(Configured);
  TransmitAction->setEnabled(Status == TPTTStatus::pttOff || Status == TPTTStatus::pttOn);
  TransmitAction->setChecked(Status == TPTTStatus::pttOn);
  PTTShape->ShowPTTStatus(Status);
  // Why it waits (a port unplugged, a radio that does not answer), where the lamp is.
  if (Status == TPTTStatus::pttWaiting && !FDM.GetPTTErrorText().isEmpty())
    PTTShape->setToolTip(
        QStringLiteral("%1 (%2)").arg(PTTStatusText(Status), FDM.GetPTTErrorText()));
}

void TServerMainForm::DoRigState(const TRigState& State) {
  RigLabel->setVisible(State.Frequency > 0);
  if (State.Frequency <= 0)
    return;
  // Kilohertz fit the panel; the hint has the full reading.
  QString Text = QString::number(State.Frequency / 1e6, 'f', 3);
  if (!State.Mode.isEmpty())
    Text += u' ' + State.Mode;
  SetText(RigLabel, Text);
  RigLabel->setToolTip(RigStateText(State));
}

void TServerMainForm::MessageTimerTimer() {
  // Stopping the timer also covers calls made before it ran out, from DoKRServerServerActive.
  MessageTimer.stop();
  MessageLabel->clear();
  MessageLabel->hide();
  UsersLabel->show();
  ShowUsersLine();
}

// --- tray and window state -------------------------------------------------------------

bool TServerMainForm::HidesInTray() const {
  // False until StartTimerTimer has run, so a minimize during start-up never hides the window in
  // the tray.
  return FMinimizeToTray && FDM.GetSystemTray();
}

void TServerMainForm::SetIcon(int Index) {
  SetIcons(FIcons[Index], FTrayIcons[Index]);
}

// --- close -----------------------------------------------------------------------------

void TServerMainForm::FormClose() {
  // The timers stop first so that no tick runs against a core that is stopping.
  StartTimer.stop();
  LinkTimer.stop();
  // The core is stopped only if FormActivate started it; the callbacks are cleared after Stop, so
  // anything raised during the stop still reaches the window.
  if (FInitialized) {
    if (!FCore.Stop())
      WarnSettingsNotStored(FDM.GetSettingsErrorText());
  }
  UnwireEvents();
}

// --- labels ----------------------------------------------------------------------------

void TServerMainForm::ShowPortAndBuffer() {
  // The port the socket listens on; a port changed since applies at the next start. The TLS
  // port, when there is one, is named in the hint with the certificate's fingerprint.
  const TKRServerNetwork& Net = FDM.KRServer.GetServerSocket();
  // A bound port of 0 means the socket is not listening on that port.
  const int Bound = Net.GetBoundPort();
  const int TlsBound = Net.GetBoundTlsPort();
  const int Next = FDM.KRServer.AudioPort;
  const QString Tls = TlsBound == 0 ? QString()
                                    : QStringLiteral("TLS on port %1, certificate %2")
                                          .arg(TlsBound)
                                          .arg(FDM.GetTlsFingerprint());
  // Plain port off and TLS listening: the label names the TLS port.
  if (Bound == 0 && TlsBound != 0) {
    SetText(PortLabel, QStringLiteral("TLS %1").arg(TlsBound));
    PortLabel->setToolTip(Tls + QStringLiteral("; the plain port is off"));
  } else {
    // Listening on 4000 with 4010 now in the settings shows "Port 4000" with the hint "Listening
    // on port 4000; port 4010 applies at the next start"; while not listening the settings' port
    // is shown.
    SetText(PortLabel, QStringLiteral("Port %1").arg(Bound != 0 ? Bound : Next));
    if (Bound == 0)
      PortLabel->setToolTip(QStringLiteral("The port the server listens on once started"));
    else if (Bound != Next)
      PortLabel->setToolTip(
          QStringLiteral("Listening on port %1; port %2 applies at the next start")
              .arg(Bound)
              .arg(Next));
    else
      PortLabel->setToolTip(QStringLiteral("Listening on port %1").arg(Bound));
    if (!Tls.isEmpty())
      PortLabel->setToolTip(PortLabel->toolTip() + QStringLiteral("; ") + Tls);
  }
  SetText(BufferLengthLabel,
          QStringLiteral("%1 ms").arg(FDM.KRAudioIn.GetCodec().GetBufferLength()));
}

void TServerMainForm::ShowUsersLine() {
  // A message covers the whole line until its time is up.
  const bool Message = MessageTimer.isActive();
  // A message covers the whole row, so the playout figures stay hidden while its timer runs.
  PlayoutLabel->setVisible(FPlayoutShown && !Message);
  QueueBar->setVisible(FPlayoutShown && !Message);
  // The layout is brought up to date first, so the label's width reflects the visibility just
  // changed before the text is shortened.
  TopPanel->layout()->activate();
  // The users give way to the buffer's figures; the whole list stays in the tooltip.
  const QString Shown =
      UsersLabel->fontMetrics().elidedText(FUsersText, Qt::ElideRight, UsersLabel->width());
  SetText(UsersLabel, Shown);
  // The tooltip carries the whole list only when the shown text had to be shortened.
  UsersLabel->setToolTip(Shown == FUsersText ? QString() : FUsersText);
}

void TServerMainForm::ShowLink() {
  const TLevel Received = FDM.KRServer.ReceiveLevel.Take();
  const TLevel Sent = FDM.KRServer.TransmitLevel.Take();
  ShowLevels(Link, Received, QStringLiteral("Audio from the clients"), Sent,
             QStringLiteral("Audio from the radio"));
  // The kernel is asked once a second: the estimates move slowly, the meters do not.
  if (FLinkTicks++ % (1000 / LinkIntervalMs) != 0)
    return;
  // -1 stands for no round trip known; a connection's negative value is shown as "-".
  int Longest = -1;
  QStringList Lines;
  if (FServerActive) {
    const auto Paths = FDM.KRServer.GetServerSocket().VoicePaths();
    const auto Trips = FDM.KRServer.GetServerSocket().RoundTrips();
    for (size_t I = 0; I < Trips.size(); ++I) {
      const auto& [User, Ms] = Trips[I];
      Longest = std::max(Longest, Ms);
      // Both lists walk the same connections in the same order.
      const auto Path = I < Paths.size() ? Paths[I].second : std::nullopt;
      Lines << QStringLiteral("%1: %2, %3")
                   .arg(User, Ms < 0 ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(Ms),
                        KRUi::VoicePathText(Path.has_value(), Path && Path->Udp,
                                            Path ? Path->LossPercent : 0,
                                            Path ? Path->JitterMs : 0));
    }
  }
  // The label names the slowest connection; the tooltip lists each one.
  SetText(Link.RoundTrip, KRUi::RoundTripText(Longest, -1));
  Link.RoundTrip->setToolTip(
      Lines.isEmpty() ? QStringLiteral("Round trip of the slowest connection (none now)")
                      : QStringLiteral("Round trip of each connection (the system's estimate "
                                       "from the stream itself):\n") +
                            Lines.join(u'\n'));
}

void TServerMainForm::ShowCodec() {
  SetText(CodecLabel, FDM.KRAudioIn.GetCodec().GetCodecText());
}
