/*
 * Builds the client's main window, with its actions, status panel and tray, and ties them to the
 * client core and its data module. The constructor only builds widgets. The first activation
 * starts the core with the connection name, opens the ports, installs the engine callbacks and
 * starts the timers; FInitialized then prevents a second start. Engine callbacks and timers update
 * the labels, lamp, channel picture and link figures, while the actions call into the data module
 * and engine and then refresh the controls from their state. Closing stops the timers and the core
 * and clears the callbacks that point back at the window; the destructor clears them again.
 */
#include "ClientMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "About.h"
#include "ButtonGlyphs.h"
#include "ChannelPictures.h"
#include "CheckInstallation.h"
#include "ClientCore.h"
#include "ClientSettingsDlg.h"
#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRLog.h"
#include "KRSettings.h"
#include "KRUiStyle.h"
#include "KavrelIcons.h"
#include "PlayoutText.h"

namespace {

// Button sizes in pixels: the toggling buttons are 19 wide, the settings and about buttons 21, and
// all buttons 21 high with 16-pixel icons.
constexpr int ToggleWidth = 19;
constexpr int PlainWidth = 21;
constexpr int ButtonHeight = 21;
constexpr int IconSize = 16;
// The status and traffic rows use twice this gap, 8 pixels.
constexpr int TextGap = 4;
// The tray icons, by the connection's state.
enum { TrayNotConnected, TrayConnected };

const QString ConnectHint = QStringLiteral("Connect to Audio Server");
const QString DisconnectHint = QStringLiteral("Disconnect from Audio Server");
const QString NoHost = QStringLiteral("no host set");

// The engine's volume as a track bar position; halves go to the even step, as the stored
// volumes were always rounded.
int VolumePosition(float Volume) {
  // Example: a volume times VolumeSteps of 2.5 lands on position 2, 3.5 on 4 and 2.4 on 2.
  return static_cast<int>(std::nearbyint(double(Volume) * TClientMainForm::VolumeSteps));
}

}  // namespace

TClientMainForm::TClientMainForm(THeld<TClientCore> Core, QWidget* Parent)
    : TStatusWindow(QStringLiteral("ClientMainForm"), QStringLiteral("Client"), Parent),
      FHeldCore(std::move(Core)),
      FCore(FHeldCore.Get()),
      FDM(FCore.DM()),
      FConnectionGroup(this) {
  // Only builds the window; nothing is started or connected until FormActivate.
  FormCreate();
}

TClientMainForm::~TClientMainForm() {
  // Clears the callbacks that capture this window, so no engine event reaches it after
  // destruction.
  UnwireEvents();
}

void TClientMainForm::SetConnectionName(const QString& Value) {
  // Quotes are dropped and letters lowered, so "Studio A" written with quotes becomes studio a. It
  // must be set before the first activation, which hands it to FCore.Start.
  FConnectionName = QString(Value).remove(u'"').toLower();
}

// --- creation --------------------------------------------------------------------------

void TClientMainForm::FormCreate() {
  QString Error;
  // An installation error does not stop start-up; it is kept and shown in the message line at the
  // first activation.
  if (!CheckClientInstallation(&Error))
    FStartMessage = Error;
  KRUi::LoadStyleFile(StyleFileName);
  // Stays false until FormActivate finishes; until then the window does not hide in the tray and a
  // close does not stop the core.
  FInitialized = false;

  setWindowTitle(QStringLiteral("Kavrel - Remote Audio Client"));
  setFont(KRUi::DialogFont());
  FIconGreen = KRUi::ProgramIcon(KRUi::Green);
  FIconLime = KRUi::ProgramIcon(KRUi::Lime);
  FIconRed = KRUi::ProgramIcon(KRUi::Red);
  FTrayIcons[TrayNotConnected] = KRUi::TrayLampIcon(KRUi::Red);
  FTrayIcons[TrayConnected] = KRUi::TrayLampIcon(KRUi::Lime);
  setWindowIcon(FIconGreen);

  CreateActions();
  CreatePanel();
  CreateTray();
  CodecLabel->clear();
  MessageLabel->clear();
  PTTLabel->hide();
  PTTShape->hide();

  ReserveTextRoom();
  ReadPlacement();

  SetPanelFontColor(KRUi::Green);
  FChannelsPicture = ChannelPictures::Both;
  ChannelsImage->setPixmap(ChannelPictures::Picture(FChannelsPicture));

  // StartTimerTimer stops this timer first, so the auto-connect check runs once per start.
  QObject::connect(&StartTimer, &QTimer::timeout, this, [this] { StartTimerTimer(); });
  VolumeStoreTimer.setInterval(VolumeStoreDelayMs);
  // Single-shot and restarted on each slider move, so the volume is stored once,
  // VolumeStoreDelayMs after the last move.
  VolumeStoreTimer.setSingleShot(true);
  QObject::connect(&VolumeStoreTimer, &QTimer::timeout, this, [this] { StoreVolume(); });
  LinkTimer.setInterval(LinkIntervalMs);
  // Repeats every LinkIntervalMs for the level meters; ShowLink itself updates the round-trip
  // figures less often.
  QObject::connect(&LinkTimer, &QTimer::timeout, this, [this] { ShowLink(); });
  EchoTimer.setInterval(EchoWaitMs);
  EchoTimer.setSingleShot(true);
  // Fires only when no echo answer stopped it in time; clearing FEchoRunning makes
  // DoKRClientResponseTime ignore a late answer.
  QObject::connect(&EchoTimer, &QTimer::timeout, this, [this] {
    FEchoRunning = false;
    if (Connected())
      SetText(ConnectStatusLabel, QStringLiteral("no echo"));
  });
}

void TClientMainForm::CreateActions() {
  // Turns a member-function pointer into a trigger handler, so each action below names only its
  // method.
  const auto Make = [this](const QString& Caption, const QKeySequence& Shortcut,
                           void (TClientMainForm::*Handler)(), bool Checkable = false) {
    return MakeAction(
        Caption, Shortcut, [this, Handler] { (this->*Handler)(); }, Checkable);
  };
  using F = TClientMainForm;
  // Connection
  ConnectAction = Make(QStringLiteral("&Connect"), Qt::Key_C, &F::ConnectActionExecute, true);
  ConnectAction->setToolTip(ConnectHint);
  ConnectAction->setIcon(KRUi::ConnectGlyph());
  // Runs the same handler as Connect, which disconnects while connected and connects otherwise.
  DisconnectAction = Make(QStringLiteral("&Disconnect"), Qt::Key_D, &F::ConnectActionExecute);
  ReconnectAction =
      Make(QStringLiteral("Disconnect and Connect"), Qt::Key_X, &F::ReconnectActionExecute);
  EchoTestAction = Make(QStringLiteral("Echo Test"), Qt::Key_E, &F::EchoTestActionExecute);
  // Channels
  LeftChannelAction =
      Make(QStringLiteral("Left Channel"), Qt::Key_L, &F::LeftChannelActionExecute, true);
  LeftChannelAction->setIcon(KRUi::ChannelGlyph(u'L'));
  RightChannelAction =
      Make(QStringLiteral("Right Channel"), Qt::Key_R, &F::RightChannelActionExecute, true);
  RightChannelAction->setIcon(KRUi::ChannelGlyph(u'R'));
  BothChannelsAction =
      Make(QStringLiteral("Both Channels"), Qt::Key_B, &F::BothChannelsActionExecute);
  SwapChannelsAction =
      Make(QStringLiteral("Swap Channels"), Qt::Key_S, &F::SwapChannelsActionExecute);
  // Program
  SettingsAction = Make(QStringLiteral("Settings"), QKeySequence(Qt::ALT | Qt::Key_S),
                        &F::SettingsActionExecute);
  SettingsAction->setIcon(KRUi::SettingsGlyph());
  AboutAction =
      Make(QStringLiteral("About"), QKeySequence(Qt::ALT | Qt::Key_A), &F::AboutActionExecute);
  AboutAction->setIcon(KRUi::AboutGlyph());
  // Exit only asks the window to close.
  ExitAction = new QAction(QStringLiteral("E&xit"), this);
  QObject::connect(ExitAction, &QAction::triggered, this, [this] { close(); });
  // Audio
  TransmitAction = Make(QStringLiteral("Transmit"), Qt::Key_T, &F::TransmitActionExecute, true);
  TransmitAction->setIcon(KRUi::TransmitGlyph());
  TransmitAction->setEnabled(false);
  EscapeAction =
      Make(QStringLiteral("Abort transmission"), Qt::Key_Escape, &F::EscapeActionExecute);
  MuteAction = Make(QStringLiteral("Mute"), Qt::Key_M, &F::MuteActionExecute, true);
  MuteAction->setIcon(KRUi::MuteGlyph());

  BringToFrontAction = new QAction(QStringLiteral("&Bring to front"), this);
  // Also listed in the tray menu, where it brings the window back.
  QObject::connect(BringToFrontAction, &QAction::triggered, this, [this] { TrayIconClick(); });

  // Six checkable actions in an exclusive group mirror the data module's six connection actions,
  // index for index from 0 to 5.
  FConnectionGroup.setExclusive(true);
  for (int I = 0; I < 6; ++I) {
    QAction* A = new QAction(this);
    A->setCheckable(true);
    FConnectionGroup.addAction(A);
    FPopupMenu2.addAction(A);
    QObject::connect(A, &QAction::triggered, this, [this, I] {
      // The data module gets the Tag of its own action I; UpdateControls then copies captions,
      // visibility and checks back, so the group shows the data module's choice, not just the
      // click.
      FDM.ConnectionActionExecute(FDM.ConnectionAction(I).Tag);
      UpdateControls();
    });
    ConnectionActions[I] = A;
  }
}

void TClientMainForm::CreatePanel() {
  TopPanel = MakePanel();
  // Labels take the panel's text colour unless they are given their own.
  const auto Label = [this](const QString& Text, const QString& Hint = {}) {
    return MakeLabel(TopPanel, Text, Hint);
  };
  const auto RightLabel = [this](const QString& Text, const QString& Hint = {}) {
    return MakeRightLabel(TopPanel, Text, Hint);
  };
  const auto Button = [this](QAction* Action, int Width) {
    return MakeButton(TopPanel, Action, QSize(Width, ButtonHeight), IconSize);
  };

  HostLabel = Label(NoHost);
  ConnectStatusLabel = RightLabel(QStringLiteral("disconnected"));
  MessageLabel = new QLabel(TopPanel);
  MessageLabel->setTextFormat(Qt::PlainText);
  MessageLabel->setAttribute(Qt::WA_TranslucentBackground);
  // Takes the room the others leave; its text is shortened to it (the whole in its tooltip).
  MessageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  KRUi::SetTextColor(MessageLabel, KRUi::Red);
  RuntimeLabel = Label(QStringLiteral("00:00"));
  TrafficRXLabel = Label(QStringLiteral("RX: 0.0 kB/s"));
  TrafficTXLabel = Label(QStringLiteral("TX: 0.0 kB/s"));
  CodecLabel = RightLabel(QString());

  ConnectButton = Button(ConnectAction, ToggleWidth);
  TransmitButton = Button(TransmitAction, ToggleWidth);
  MuteButton = Button(MuteAction, ToggleWidth);
  LeftChannelButton = Button(LeftChannelAction, ToggleWidth);
  RightChannelButton = Button(RightChannelAction, ToggleWidth);
  SettingsButton = Button(SettingsAction, PlainWidth);
  AboutButton = Button(AboutAction, PlainWidth);
  // These buttons show their action text as tooltip.
  for (QAction* A :
       {LeftChannelAction, RightChannelAction, SettingsAction, TransmitAction, MuteAction})
    A->setToolTip(A->text());

  PTTLabel = Label(QStringLiteral("PTT"));
  KRUi::SetTextColor(PTTLabel, KRUi::Green);
  PTTShape = new TLampShape(TopPanel);
  // The PTT lamp is 17 by 9 pixels.
  PTTShape->setFixedSize(17, 9);
  PTTShape->setToolTip(QStringLiteral("PTT n/a"));

  ChannelsImage = new QLabel(TopPanel);
  ChannelsImage->setFixedSize(ChannelPictures::Width, ChannelPictures::Height);

  WaveOutTrackBar = new QSlider(Qt::Horizontal, TopPanel);
  WaveOutTrackBar->setFixedSize(88, 28);
  // Positions run from 0 to VolumeSteps; the engine volume is the position divided by VolumeSteps.
  WaveOutTrackBar->setRange(0, VolumeSteps);
  WaveOutTrackBar->setPageStep(3);
  WaveOutTrackBar->setTickPosition(QSlider::TicksAbove);
  WaveOutTrackBar->setTickInterval(6);
  WaveOutTrackBar->setToolTip(QStringLiteral("Volume Level"));
  // The one-key shortcuts must keep working after the volume was moved with the mouse.
  WaveOutTrackBar->setFocusPolicy(Qt::NoFocus);
  // User moves reach WaveOutTrackBarChange; ShowVolume blocks this signal when it only shows the
  // engine's value.
  QObject::connect(WaveOutTrackBar, &QSlider::valueChanged, this,
                   [this](int Position) { WaveOutTrackBarChange(Position); });

  BufferLabel = RightLabel(QStringLiteral("0"), QStringLiteral("Buffer Overrun"));
  KRUi::SetTextColor(BufferLabel, KRUi::Lime);
  PlayoutLabel = RightLabel(QString());
  PlayoutLabel->hide();
  QueueBar = new TMeterBar(TopPanel);
  QueueBar->hide();

  Link = MakeLinkFigures(TopPanel, [&](const QString& Text) { return Label(Text); });
  // -1 stands for no figure; ShowLink passes the same while disconnected.
  Link.RoundTrip->setToolTip(KRUi::RoundTripHint(-1, -1));

  // Rows as the panel shows them, top to bottom.
  auto* Rows = new QVBoxLayout(TopPanel);
  Rows->setContentsMargins(8, 6, 8, 4);
  Rows->setSpacing(3);
  // Status row: host, then the message line taking all remaining room with stretch 1, then the
  // connection status.
  QHBoxLayout* Status = MakeRow(TextGap * 2);
  Status->addWidget(HostLabel);
  Status->addWidget(MessageLabel, 1);
  Status->addWidget(ConnectStatusLabel);
  QHBoxLayout* Traffic = MakeRow(TextGap * 2);
  for (QWidget* W : {RuntimeLabel, TrafficRXLabel, TrafficTXLabel}) Traffic->addWidget(W);
  Traffic->addStretch(1);
  Traffic->addWidget(CodecLabel);
  // The stretch pushes the settings and about buttons to the right edge.
  QHBoxLayout* Buttons = MakeRow(11);
  for (QWidget* W : {ConnectButton, TransmitButton, MuteButton}) Buttons->addWidget(W);
  Buttons->addSpacing(4);
  Buttons->addWidget(LeftChannelButton);
  Buttons->addWidget(RightChannelButton);
  Buttons->addStretch(1);
  Buttons->setSpacing(9);
  Buttons->addWidget(SettingsButton);
  Buttons->addWidget(AboutButton);

  auto* Lamp = MakeRow(TextGap);
  Lamp->addWidget(PTTLabel);
  Lamp->addWidget(PTTShape);
  Lamp->addStretch(1);
  auto* Left = new QVBoxLayout;
  Left->setSpacing(0);
  Left->addLayout(Lamp);
  Left->addWidget(WaveOutTrackBar);
  auto* Playout = MakeRow(TextGap);
  Playout->addStretch(1);
  Playout->addWidget(QueueBar, 0, Qt::AlignVCenter);
  Playout->addWidget(PlayoutLabel);
  auto* Right = new QVBoxLayout;
  Right->setSpacing(0);
  Right->addStretch(1);
  Right->addLayout(Playout);
  Right->addWidget(BufferLabel);
  QHBoxLayout* Audio = MakeRow(TextGap);
  Audio->addLayout(Left);
  Audio->addWidget(ChannelsImage, 0, Qt::AlignBottom);
  // The right column takes the stretch, so the playout and buffer figures sit at the panel's
  // right.
  Audio->addLayout(Right, 1);

  Rows->addLayout(Status);
  Rows->addLayout(Traffic);
  Rows->addLayout(Buttons);
  Rows->addLayout(Audio);
  Rows->addLayout(MakeLinkRow(Link, TextGap));
  KeepRoomWhenHidden({PlayoutLabel, QueueBar, PTTLabel, PTTShape});
}

void TClientMainForm::ReserveTextRoom() {
  // Does nothing before CreatePanel has made the panel.
  if (!TopPanel)
    return;
  // The widest text each label shows while the program runs.
  ReserveTrafficRoom(CodecLabel, TrafficRXLabel, TrafficTXLabel, TKRClient::FormatRate(999 * 1024),
                     Link);
  // Besides the traffic labels sized for a 999 kB/s rate, "88:88" is the widest runtime.
  ReserveWidth(RuntimeLabel, {QStringLiteral("88:88")});
  // The widest address text sets HostLabel's room; UpdateControls elides host names to HostLabel's
  // minimum width.
  ReserveWidth(HostLabel, {NoHost, QStringLiteral("255.255.255.255")});
  // Every status text the label shows, so switching between them never moves the row.
  ReserveWidth(ConnectStatusLabel,
               {QStringLiteral("disconnected"), QStringLiteral("Connecting..."),
                QStringLiteral("echo test..."), QStringLiteral("echo 9999 ms")});
  ReserveWidth(BufferLabel, {QStringLiteral("9999")});
  // The panel is fitted to the client size after all text room is reserved.
  FitPanel(TopPanel, QSize(ClientWidth, ClientHeight));
}

void TClientMainForm::CreateTray() {
  TStatusWindow::CreateTray(QStringLiteral("Kavrel Client"),
                            {BringToFrontAction, ConnectAction, ExitAction},
                            FTrayIcons[TrayNotConnected]);
}

// --- start-up --------------------------------------------------------------------------

void TClientMainForm::FormActivate() {
  // Later calls return at once; the start below runs only once.
  if (FInitialized)
    return;
  SetIcon(FIconGreen, TrayNotConnected);
  // Set before the core starts, and cleared again in UnwireEvents.
  FDM.OnPTTStatus = [this](TPTTStatus Status) { DoDMClientPTTStatus(Status); };
  FCore.Start(FConnectionName);
  FCore.OpenPorts();
  // The engine callbacks are installed after the core has started and opened its ports.
  WireEngineEvents();

  // The codec label shows the playback component's codec as it stands after the start.
  SetText(CodecLabel, FDM.KRAudioOut.GetCodec().GetCodecText());
  UpdateControls();
  StartTimer.start();
  LinkTimer.start();
  // Sets the channel picture and buttons from the engine's current channels and codec.
  DoKRClientChannelChange();
  ShowVolume();
  // A settings warning comes after an installation error rather than in its place.
  if (const QString Warning = TSettingsStore::LoadWarning(); !Warning.isEmpty())
    FStartMessage += (FStartMessage.isEmpty() ? QString() : QStringLiteral("\n")) + Warning;
  // An installation error "A" and a warning "B" show as "A", a line break, then "B"; either alone
  // shows as it is.
  if (!FStartMessage.isEmpty())
    ShowMessage(FStartMessage);
  FInitialized = true;
}

void TClientMainForm::WireEngineEvents() {
  TKRClient& Client = FDM.KRClient;
  Client.OnConnectionStatus = [this](TConnectionStatus Value, const QString& Text) {
    DoKRClientConnectionStatus(Value, Text);
  };
  Client.OnCodecChange = [this](void*) { DoKRClientCodecChange(); };
  Client.OnChannelChange = [this](void*) { DoKRClientChannelChange(); };
  Client.OnNetworkTraffic = [this](const QString& Received, const QString& Transmitted) {
    DoKRClientNetworkTraffic(Received, Transmitted);
  };
  Client.OnBufferCount = [this](const QString& Text) { DoKRClientBufferCount(Text); };
  Client.OnTransmitting = [this](bool Active) { DoKRClientTransmitting(Active); };
  Client.OnDSPAudioData = nullptr;
  Client.OnResponseTime = [this](void*) { DoKRClientResponseTime(); };
  Client.KRClientNetwork.OnMessage = [this](const QString& Msg) { DoKRClientNetworkMessage(Msg); };
  Client.KRClientNetwork.OnTlsRefused = [this](const TTlsRefusal& R) { DoTlsRefused(R); };
  // Dropping earlier links from this timer to the window keeps DoRuntimeTimer from running twice
  // per tick if wiring is repeated.
  QObject::disconnect(&FDM.RuntimeTimer, nullptr, this, nullptr);
  QObject::connect(&FDM.RuntimeTimer, &QTimer::timeout, this, [this] { DoRuntimeTimer(); });
  FCore.OnReport = [this](const TReport& Report) { DoReport(Report); };
}

void TClientMainForm::UnwireEvents() {
  TKRClient& Client = FDM.KRClient;
  Client.OnConnectionStatus = nullptr;
  // Chained assignments clear several callbacks with one nullptr.
  Client.OnCodecChange = Client.OnChannelChange = Client.OnResponseTime = nullptr;
  Client.OnBufferCount = Client.KRClientNetwork.OnMessage = nullptr;
  Client.KRClientNetwork.OnTlsRefused = nullptr;
  Client.OnNetworkTraffic = nullptr;
  Client.OnTransmitting = nullptr;
  QObject::disconnect(&FDM.RuntimeTimer, nullptr, this, nullptr);
  FDM.OnPTTStatus = nullptr;
  FCore.OnReport = nullptr;
}

void TClientMainForm::StartTimerTimer() {
  StartTimer.stop();
  // Auto-connect needs the option and an enabled Connect action, which UpdateControls ties to a
  // valid connection while disconnected.
  if (FDM.GetAutoConnect() && ConnectAction->isEnabled())
    ConnectActionExecute();
}

void TClientMainForm::UpdateControls() {
  // While connected, the Connect action's enabled state and the host label keep what they had when
  // connecting.
  if (!Connected()) {
    ConnectAction->setEnabled(FDM.GetValidConnection());
    // Without a valid connection the action is disabled and the label reads "no host set".
    const QString Host = ConnectAction->isEnabled() ? FDM.GetHost() : NoHost;
    // A long host name is shortened to the room kept for an address; the whole is in the hint.
    SetText(HostLabel,
            HostLabel->fontMetrics().elidedText(Host, Qt::ElideRight, HostLabel->minimumWidth()));
    HostLabel->setToolTip(Host);
  }
  SetText(CodecLabel, FDM.KRAudioOut.GetCodec().GetCodecText());
  TransmitAction->setEnabled(Connected());
  UpdateConnectionActions();
}

void TClientMainForm::UpdateConnectionActions() {
  for (int I = 0; I < 6; ++I) {
    const TClientAction Source = FDM.ConnectionAction(I);
    ConnectionActions[I]->setText(Source.Caption);
    ConnectionActions[I]->setVisible(Source.Visible);
    ConnectionActions[I]->setChecked(Source.Checked);
  }
}

// --- actions ---------------------------------------------------------------------------

void TClientMainForm::ConnectActionExecute() {
  // The scope guard restores the cursor on every way out, the caught exception included.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const auto RestoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
  MessageLabel->clear();
  try {
    // Connects or disconnects according to the engine's current status.
    if (Connected()) {
      FDM.Disconnect();
    } else {
      SetConnectHint(QStringLiteral("Connecting..."));
      SetText(ConnectStatusLabel, QStringLiteral("Connecting..."));
      FDM.Connect();
      SetText(CodecLabel, FDM.KRAudioOut.GetCodec().GetCodecText());
      DoKRClientChannelChange();
      // After a connect attempt, mute is cleared and the Mute button unchecked.
      FDM.KRClient.Mute = false;
      MuteAction->setChecked(false);
    }
  } catch (...) {
    // Any exception from connecting or disconnecting ends up in the message line rather than
    // leaving the handler.
    ShowMessage(CurrentExceptionText());
  }
  // The button shows the connection, not the last press.
  ConnectAction->setChecked(Connected());
  // Refreshes host, codec, Transmit and the connection actions after the change.
  UpdateControls();
}

void TClientMainForm::ReconnectActionExecute() {
  // Control states are refreshed after the data module's reconnect.
  FDM.Reconnect();
  UpdateControls();
}

void TClientMainForm::EchoTestActionExecute() {
  // The echo request goes to the engine in any case; the wait and the "echo test..." text start
  // only while connected.
  FDM.KRClient.EchoTest();
  if (!Connected())
    return;
  FEchoRunning = true;
  SetText(ConnectStatusLabel, QStringLiteral("echo test..."));
  EchoTimer.start();
}

void TClientMainForm::LeftChannelActionExecute() {
  // Each press flips the left channel: on becomes off, off becomes on.
  FDM.KRClient.SetChannelLeft(!FDM.KRClient.GetChannelLeft());
  DoKRClientChannelChange();
}

void TClientMainForm::RightChannelActionExecute() {
  FDM.KRClient.SetChannelRight(!FDM.KRClient.GetChannelRight());
  DoKRClientChannelChange();
}

void TClientMainForm::BothChannelsActionExecute() {
  // Turns both channels on, whatever their state.
  FDM.KRClient.SetChannelLeft(true);
  FDM.KRClient.SetChannelRight(true);
  DoKRClientChannelChange();
}

void TClientMainForm::SwapChannelsActionExecute() {
  // Nothing to swap while playback is mono.
  if (PlaybackIsMono())
    return;
  TKRClient& Client = FDM.KRClient;
  // The channel turned on first, so the engine never sees both off.
  if (Client.GetChannelLeft()) {
    Client.SetChannelRight(true);
    Client.SetChannelLeft(false);
  } else {
    Client.SetChannelLeft(true);
    Client.SetChannelRight(false);
  }
  DoKRClientChannelChange();
}

void TClientMainForm::SettingsActionExecute() {
  {
    // The dialog lives in its own block, so it is gone before UpdateControls runs.
    TClientSettingsDlg Dlg(FDM, this);
    Dlg.SetLastSetting(FDM.GetLastSetting());
    Dlg.FindLastSetting();
    if (Dlg.exec() == QDialog::Accepted) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      const auto RestoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
      FDM.SetLastSetting(Dlg.GetLastSetting());
      DoKRClientChannelChange();
      // A new codec is requested from the server only while connected; the codec label is
      // refreshed either way.
      if (Dlg.CodecChanged) {
        if (Connected())
          FDM.KRClient.CodecRequest();
        DoKRClientCodecChange();
      }
      // Called after the data module holds the dialog's choice.
      FCore.SettingsApplied();
      // A failed store is reported without undoing the applied settings.
      if (!Dlg.GetStoreErrorText().isEmpty())
        ShowMessage(QStringLiteral("Settings not stored: ") + Dlg.GetStoreErrorText());
    }
  }
  UpdateControls();
}

void TClientMainForm::AboutActionExecute() {
  TAboutForm About(this);
  About.exec();
}

void TClientMainForm::TransmitActionExecute() {
  FDM.KRClient.SetTransmit(!FDM.KRClient.GetTransmit());
  // The button shows what the engine does: it may refuse (no capture device).
  TransmitAction->setChecked(FDM.KRClient.GetTransmit());
}

void TClientMainForm::EscapeActionExecute() {
  FDM.KRClient.SetTransmit(false);
  TransmitAction->setChecked(FDM.KRClient.GetTransmit());
}

void TClientMainForm::MuteActionExecute() {
  // Toggles mute and sets the button from the resulting value.
  FDM.KRClient.Mute = !FDM.KRClient.Mute;
  MuteAction->setChecked(FDM.KRClient.Mute);
}

// --- engine events ---------------------------------------------------------------------

void TClientMainForm::DoKRClientConnectionStatus(TConnectionStatus Value, const QString& Text) {
  // Connected: lime panel, Disconnect caption and hint, checked button, and a fresh login time.
  if (Value == TConnectionStatus::cConnected) {
    SetPanelFontColor(KRUi::Lime);
    ConnectAction->setText(QStringLiteral("&Disconnect"));
    SetConnectHint(DisconnectHint);
    ConnectAction->setChecked(true);
    // DoRuntimeTimer counts from FLoginTime; RuntimeTimer starts the count.
    FLoginTime = QDateTime::currentDateTimeUtc();
    FDM.RuntimeTimer.start();
    SetIcon(FIconLime, TrayConnected);
  } else {
    // Every other status counts as not connected: runtime reset, echo wait dropped, echo figure
    // set to -1 and playout figures reset.
    SetPanelFontColor(KRUi::Green);
    ConnectAction->setText(QStringLiteral("&Connect"));
    SetConnectHint(ConnectHint);
    ConnectAction->setChecked(false);
    FDM.RuntimeTimer.stop();
    SetText(RuntimeLabel, QStringLiteral("00:00"));
    SetIcon(FIconRed, TrayNotConnected);
    FEchoRunning = false;
    EchoTimer.stop();
    FEchoMs = -1;
    ShowPlayout({});
  }
  // An empty text leaves the previous status line in place.
  if (!Text.isEmpty())
    SetText(ConnectStatusLabel, Text);
  // Transmitting is possible exactly while connected, however the connection came or went.
  TransmitAction->setEnabled(Connected());
  // Repaints the panel in its new text colour.
  TopPanel->update();
}

void TClientMainForm::DoKRClientCodecChange() {
  SetText(CodecLabel, FDM.KRAudioOut.GetCodec().GetCodecText());
}

void TClientMainForm::DoKRClientChannelChange() {
  const TKRClient& Client = FDM.KRClient;
  // Mono playback takes precedence over the channel flags; with neither channel on, the picture
  // shows right only.
  if (PlaybackIsMono())
    FChannelsPicture = ChannelPictures::Mono;
  else if (Client.GetChannelLeft() && Client.GetChannelRight())
    FChannelsPicture = ChannelPictures::Both;
  else if (Client.GetChannelLeft())
    FChannelsPicture = ChannelPictures::LeftOnly;
  else
    FChannelsPicture = ChannelPictures::RightOnly;
  ChannelsImage->setPixmap(ChannelPictures::Picture(FChannelsPicture));
  // A button is checked when its channel is off, so a pressed Left button means the left channel
  // is silenced.
  LeftChannelAction->setChecked(!Client.GetChannelLeft());
  RightChannelAction->setChecked(!Client.GetChannelRight());
}

void TClientMainForm::DoKRClientNetworkTraffic(const QString& Received,
                                               const QString& Transmitted) {
  SetText(TrafficRXLabel, QStringLiteral("RX: ") + Received);
  SetText(TrafficTXLabel, QStringLiteral("TX: ") + Transmitted);
  // Receiving means the received rate text differs from the engine's text for a zero rate.
  FReceiving = Received != TKRClient::FormatRate(0);
}

void TClientMainForm::DoKRClientBufferCount(const QString& Text) {
  // The count comes once a second while connected, right after the traffic, and once more at
  // the end: the playback buffer's figures come along while audio arrives.
  ShowPlayout(Connected() && FReceiving ? FDM.KRAudioOut.GetPlayoutStats() : TPlayoutStats{});
  SetText(BufferLabel, Text);
  // The engine's text is the playback component's count at the moment of the report.
  bool Ok = false;
  // A text that is not a number leaves Ok false and never raises the alarm.
  const uint Count = Text.toUInt(&Ok);
  const bool Alarm = Ok && BufferCountAlarm(Count, FDM.KRAudioOut.GetLimitOverrun());
  KRUi::SetTextColor(BufferLabel, Alarm ? KRUi::Red : KRUi::Lime);
}

void TClientMainForm::DoKRClientTransmitting(bool Active) {
  // The engine's report sets the Transmit button, however transmitting started or stopped.
  TransmitAction->setChecked(Active);
}

void TClientMainForm::DoKRClientResponseTime() {
  // Only an answer to a running echo test counts; one arriving after EchoTimer fired is ignored.
  if (!FEchoRunning)
    return;
  FEchoRunning = false;
  EchoTimer.stop();
  FEchoMs = FDM.KRClient.GetResponseTime();
  // A response time of 42 shows "echo 42 ms", and the figure stays for ShowLink.
  SetText(ConnectStatusLabel, QStringLiteral("echo %1 ms").arg(FEchoMs));
}

void TClientMainForm::DoKRClientNetworkMessage(const QString& Msg) {
  ShowMessage(Msg);
}

void TClientMainForm::DoRuntimeTimer() {
  SetText(RuntimeLabel, RuntimeText(FLoginTime.secsTo(QDateTime::currentDateTimeUtc())));
  ShowVolume();
}

void TClientMainForm::DoDMClientPTTStatus(TPTTStatus Status) {
  // pttNone hides both the label and the lamp; any other status shows them.
  const bool Configured = Status != TPTTStatus::pttNone;
  PTTLabel->setVisible(Configured);
  PTTShape->setVisible(Configured);
  PTTShape->ShowPTTStatus(Status);
  if (Status == TPTTStatus::pttWaiting && !FDM.GetPTTErrorText().isEmpty())
    PTTShape->setToolTip(PTTShape->toolTip() + QStringLiteral(" (%1)").arg(FDM.GetPTTErrorText()));
}

// Each "\n\r" pair in the report becomes a space before ShowMessage.
void TClientMainForm::DoReport(const TReport& Report) {
  // A device that would not open is said in the message line too: a server's every codec
  // answer may try again, and a box per attempt would hold the operator up.
  ShowMessage(QString(Report.Text).replace(QStringLiteral("\n\r"), QStringLiteral(" ")));
}

// The question does not hold up the loop (the transport is still inside its handshake
// notification). The answer counts only for the server it was asked about; a certificate
// that changed is never offered: its message says so, and the user must clear the pinned
// fingerprint in the server's settings to trust another one.
void TClientMainForm::DoTlsRefused(const TTlsRefusal& Refusal) {
  // Only an unknown certificate is asked about, and only while no trust box is open; other
  // refusals, and those arriving while a box is open, end here.
  if (Refusal.Kind != TTlsRefusal::TKind::Unknown || TlsTrustBox)
    return;
  // With no active slot there is no server to store a fingerprint for.
  const int Slot = FDM.GetActiveRemoteBase();
  if (Slot < 0)
    return;
  // A copy is kept for the answer, to tell whether the slot still holds the same server.
  const TRemoteBaseParameter Entry = FDM.GetRemoteBase(Slot);
  auto* Box = new QMessageBox(
      QMessageBox::Question, QStringLiteral("Kavrel Client: new server certificate"),
      QStringLiteral("The server \"%1\" (%2:%3) shows a certificate that is not known here. "
                     "Its fingerprint:\n\n%4\n\nTrust it only if the server's owner has given "
                     "you the same fingerprint (KavrelServer --tls-fingerprint). Trust it and "
                     "connect?")
          .arg(Entry.Hostname, Entry.Host)
          .arg(Entry.AudioPort)
          .arg(Refusal.Seen),
      QMessageBox::Yes | QMessageBox::No, this);
  Box->setObjectName(QStringLiteral("TlsTrustBox"));
  Box->setDefaultButton(QMessageBox::No);
  // The box deletes itself when closed; TlsTrustBox is cleared in the finished handler.
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  TlsTrustBox = Box;
  QObject::connect(Box, &QMessageBox::finished, this, [this, Slot, Entry, Refusal](int Result) {
    TlsTrustBox = nullptr;  // answered: the next unknown certificate may ask again
    // Yes counts only if the same slot is still active and its entry unchanged, so an answer about
    // one server is never stored for another.
    if (Result != QMessageBox::Yes || FDM.GetActiveRemoteBase() != Slot ||
        FDM.GetRemoteBase(Slot) != Entry)
      return;
    // A failed store is reported, and the connect below still runs.
    if (!FDM.TrustTlsFingerprint(Refusal.Seen))
      ShowMessage(QStringLiteral("Settings not stored: ") + FDM.GetSettingsErrorText());
    // Connects only when not already connected.
    if (!Connected())
      ConnectActionExecute();
  });
  // open() shows the box without waiting; the handler above takes the answer.
  Box->open();
}

void TClientMainForm::ShowPlayout(const TPlayoutStats& Stats) {
  // Inactive stats hide both the playout text and the queue bar.
  PlayoutLabel->setVisible(Stats.Active);
  QueueBar->setVisible(Stats.Active);
  if (Stats.Active) {
    const QString Text = KRUi::PlayoutText(Stats);
    SetText(PlayoutLabel, Text);
    PlayoutLabel->setToolTip(Text + QStringLiteral("\n") + KRUi::PlayoutHint(Stats));
    ShowQueue(QueueBar, Stats);
  }
  // Relays the panel out at once, so shown or hidden figures take effect now.
  TopPanel->layout()->activate();
}

void TClientMainForm::ShowLink() {
  // The levels are shown at every tick; the round-trip figures below update less often.
  const TLevel Received = FDM.KRClient.ReceiveLevel.Take();
  const TLevel Sent = FDM.KRClient.TransmitLevel.Take();
  ShowLevels(Link, Received, QStringLiteral("Received audio"), Sent,
             QStringLiteral("Transmitted audio"));
  // The kernel is asked once a second: the estimate moves slowly, the meters do not.
  if (FLinkTicks++ % (1000 / LinkIntervalMs) != 0)
    return;
  // Reached once per 1000 / LinkIntervalMs ticks, the first included: with 250 ms, ticks 0, 4, 8
  // and so on. Both figures are -1 while disconnected, as in the hint set at creation.
  const int Estimate = Connected() ? FDM.KRClient.RoundTripEstimateMs() : -1;
  const int Echo = Connected() ? FEchoMs : -1;
  // The way the voice goes beside it: "RTT 80 ms UDP", its loss and jitter in the hint.
  const TKRVoiceClient* Voice = Connected() ? FDM.KRClient.KRClientNetwork.GetVoice() : nullptr;
  // No voice object, or no figures from it, leaves an empty optional, shown as no path.
  const auto Path = Voice ? Voice->Figures() : std::nullopt;
  const QString PathText = KRUi::VoicePathText(
      Path.has_value(), Path && Path->Udp, Path ? Path->LossPercent : 0, Path ? Path->JitterMs : 0);
  QString Text = KRUi::RoundTripText(Estimate, Echo);
  // Without UDP figures, a connected link is shown as TCP.
  if (Connected())
    Text += (Path && Path->Udp) ? QStringLiteral(" UDP") : QStringLiteral(" TCP");
  SetText(Link.RoundTrip, Text);
  Link.RoundTrip->setToolTip(KRUi::RoundTripHint(Estimate, Echo) +
                             (Connected() ? QStringLiteral("\nVoice: ") + PathText : QString()));
}

void TClientMainForm::WaveOutTrackBarChange(int Position) {
  // Position over steps gives the engine volume; half the range gives 0.5.
  FDM.KRClient.SetAudioOutVolume(static_cast<float>(Position) / VolumeSteps);
  // Stored once the slider rests, not at every step of a drag.
  VolumeStoreTimer.start();
}

void TClientMainForm::StoreVolume() {
  // Stopping first makes a direct call also cancel a pending timed store.
  VolumeStoreTimer.stop();
  // A failed store shows only in the message line.
  if (!FDM.IniWrite())
    ShowMessage(QStringLiteral("Settings not stored: ") + FDM.GetSettingsErrorText());
}

// --- helpers ---------------------------------------------------------------------------

QString TClientMainForm::RuntimeText(qint64 Seconds) {
  // Negative spans count as zero. Shown as hours:minutes with hours wrapping at 24: 3725 seconds
  // are 62 minutes, "01:02", and 25 hours show "01:00".
  if (Seconds < 0)
    Seconds = 0;
  const qint64 Minutes = Seconds / 60;
  return QStringLiteral("%1:%2")
      .arg((Minutes / 60) % 24, 2, 10, QLatin1Char('0'))
      .arg(Minutes % 60, 2, 10, QLatin1Char('0'));
}

bool TClientMainForm::BufferCountAlarm(uint32_t Count, uint16_t LimitOverrun) {
  // A LimitOverrun of 0 falls back to BufferAlarmCount; otherwise the limit itself alarms: with
  // 20, a count of 19 stays lime and 20 turns red.
  return LimitOverrun == 0 ? Count >= BufferAlarmCount : Count >= LimitOverrun;
}

bool TClientMainForm::Connected() const {
  // Only cConnected counts; every other status, connecting included, is not connected.
  return FDM.KRClient.GetConnectionStatus() == TConnectionStatus::cConnected;
}

bool TClientMainForm::PlaybackIsMono() const {
  // GSM is always played as one channel, whatever number is stored with it.
  const TKRCodec& Codec = FDM.KRAudioOut.GetCodec();
  // One channel, or a GSM codec whatever its channel count, means mono.
  return Codec.GetChannels() == 1 || IsGsmCodec(Codec.GetCodec());
}

void TClientMainForm::ShowVolume() {
  // Shown, not set: the change signal would round the engine's volume to the nearest step.
  const QSignalBlocker Quiet(WaveOutTrackBar);
  // Signals are blocked, so showing the value does not write a rounded volume back.
  WaveOutTrackBar->setValue(VolumePosition(FDM.KRClient.GetAudioOutVolume()));
}

// Texts come from the server too: shown as plain text on one line, whatever characters and
// markup they hold.
void TClientMainForm::ShowMessage(const QString& Msg) {
  const QString Text = TKRLog::OneLine(Msg);
  // The text is elided to the label's current width. The tooltip keeps it whole, escaped inside a
  // paragraph so server markup shows as text; an empty text clears the tooltip.
  MessageLabel->setText(
      MessageLabel->fontMetrics().elidedText(Text, Qt::ElideRight, MessageLabel->width()));
  MessageLabel->setToolTip(Text.isEmpty() ? QString()
                                          : QStringLiteral("<p>%1</p>").arg(Text.toHtmlEscaped()));
}

void TClientMainForm::SetPanelFontColor(const QColor& Color) {
  QPalette P = TopPanel->palette();
  // Labels without a colour of their own follow the panel's WindowText colour.
  P.setColor(QPalette::WindowText, Color);
  TopPanel->setPalette(P);
}

void TClientMainForm::SetConnectHint(const QString& Hint) {
  // The button keeps a tooltip of its own, so both are set.
  ConnectAction->setToolTip(Hint);
  ConnectButton->setToolTip(Hint);
}

// --- tray and window state -------------------------------------------------------------

bool TClientMainForm::HidesInTray() const {
  // Nothing hides in the tray before the first activation, whatever the setting.
  return FInitialized && FDM.GetSystemTray();
}

void TClientMainForm::SetIcon(const QIcon& AppIcon, int TrayIndex) {
  // TrayIndex is TrayNotConnected or TrayConnected.
  SetIcons(AppIcon, FTrayIcons[TrayIndex]);
}

// --- close -----------------------------------------------------------------------------

void TClientMainForm::FormClose() {
  // Every timer stops first, so none fires into a closing window.
  StartTimer.stop();
  EchoTimer.stop();
  LinkTimer.stop();
  // What the close stores below includes the volume.
  VolumeStoreTimer.stop();
  FDM.RuntimeTimer.stop();
  if (FInitialized) {
    // Only FormActivate starts the core, so the core is stopped only after it; false means the
    // settings could not be stored.
    if (!FCore.Stop())
      WarnSettingsNotStored(FDM.GetSettingsErrorText());
  }
  // The callbacks are cleared after the core has stopped.
  UnwireEvents();
}
