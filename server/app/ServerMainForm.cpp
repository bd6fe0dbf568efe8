#include "ServerMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScopeGuard>
#include <QTime>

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
constexpr int ButtonSize = 25;
constexpr int PanelRight = 313;  // where right-aligned texts end
constexpr int TextGap = 8;

}  // namespace

TServerMainForm::TServerMainForm(THeld<TServerCore> Core, QWidget* Parent)
    : TStatusWindow(QStringLiteral("ServerMainForm"), QStringLiteral("Server"), Parent),
      FHeldCore(std::move(Core)),
      FCore(FHeldCore.Get()),
      FDM(FCore.DM()) {
  FormCreate();
}

TServerMainForm::~TServerMainForm() {
  UnwireEvents();
}

// --- creation --------------------------------------------------------------------------

void TServerMainForm::FormCreate() {
  QString Error;
  if (!CheckServerInstallation(&Error))
    FStartMessage = Error;
  FInitialized = false;

  setWindowTitle(QStringLiteral("Kavrel - Remote Audio Server"));
  setFont(KRUi::DialogFont());
  setFixedWidth(FormWidth);
  for (int I : {IconNotActive, IconActive, IconUsers}) {
    const QColor Lamp = I == IconNotActive ? KRUi::Red : I == IconActive ? KRUi::Green : KRUi::Lime;
    FIcons[I] = KRUi::ProgramIcon(Lamp);
    FTrayIcons[I] = KRUi::TrayLampIcon(Lamp);
  }
  KRUi::LoadStyleFile(StyleFileName);
  CreateActions();
  CreatePanel();
  CreateTray();
  PTTLabel->hide();
  PTTShape->hide();

  ReadPlacement();
  setFixedHeight(FormHeight);
  MessageLabel->clear();

  QObject::connect(&StartTimer, &QTimer::timeout, this, [this] { StartTimerTimer(); });
  MessageTimer.setInterval(MessageShowMs);
  MessageTimer.setSingleShot(true);
  QObject::connect(&MessageTimer, &QTimer::timeout, this, [this] { MessageTimerTimer(); });
}

void TServerMainForm::CreateActions() {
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
  TransmitAction->setEnabled(false);
  TransmitAction->setIcon(KRUi::TransmitGlyph());
  ExitAction = new QAction(QStringLiteral("E&xit"), this);
  QObject::connect(ExitAction, &QAction::triggered, this, [this] { close(); });
  BringToFrontAction = new QAction(QStringLiteral("Bring to front"), this);
  QObject::connect(BringToFrontAction, &QAction::triggered, this, [this] { TrayIconClick(); });
}

void TServerMainForm::CreatePanel() {
  TopPanel = MakePanel(FormWidth, PanelHeight);
  // The panel's texts are green until the server runs.
  const auto Label = [this](const QString& Text, int Left, int Top, const QString& Hint = {}) {
    QLabel* L = MakeLabel(TopPanel, Text, Left, Top, Hint);
    KRUi::SetTextColor(L, KRUi::Green);
    return L;
  };
  const auto RightLabel = [this](const QString& Text, int Right, int Top,
                                 const QString& Hint = {}) {
    QLabel* L = MakeRightLabel(TopPanel, Text, Right, Top, Hint);
    KRUi::SetTextColor(L, KRUi::Green);
    return L;
  };
  const auto Button = [this](QAction* Action, int Left) {
    return MakeButton(TopPanel, Action, QRect(Left, 46, ButtonSize, ButtonSize), KRUi::GlyphSize);
  };

  ActiveLabel = Label(QStringLiteral("Server not active"), 8, 8);
  PortLabel = RightLabel(QStringLiteral("Port 4000"), 314, 8);
  TrafficRXLabel = Label(QStringLiteral("RX: 0.0 kb/s"), 8, 27,
                         QStringLiteral("Average received audio transfer rate"));
  TrafficTXLabel = Label(QStringLiteral("TX: 0.0 kb/s"), 96, 27,
                         QStringLiteral("Average transmitted audio transfer rate"));
  CodecLabel = RightLabel(QString(), 313, 27, QStringLiteral("Current codec settings"));
  ConnectButton = Button(ServerAction, 8);
  TransmitButton = Button(TransmitAction, 38);
  PTTLabel = Label(QStringLiteral("PTT"), 72, 50);
  PTTShape = new TLampShape(TopPanel);
  PTTShape->setGeometry(96, 53, 17, 9);
  PTTShape->setToolTip(QStringLiteral("PTT n/a"));
  RigLabel = Label(QString(), 120, 50, QStringLiteral("The radio's frequency and mode"));
  RigLabel->hide();
  BufferLengthLabel = RightLabel(QStringLiteral("10 ms"), 253, 50, QStringLiteral("Buffer length"));
  SettingsButton = Button(SettingsAction, 261);
  AboutButton = Button(AboutAction, 291);
  UsersLabel = Label(FUsersText, 8, 74);
  PlayoutLabel = RightLabel(QString(), PanelRight, 74);
  PlayoutLabel->hide();
  MessageLabel = new QLabel(TopPanel);
  MessageLabel->setGeometry(8, 74, 305, 31);
  MessageLabel->setWordWrap(true);
  MessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  KRUi::SetTextColor(MessageLabel, KRUi::Red);
  MessageLabel->raise();
}

void TServerMainForm::CreateTray() {
  TStatusWindow::CreateTray(QStringLiteral("Kavrel Server"), {BringToFrontAction, ExitAction},
                            FTrayIcons[IconNotActive]);
}

// --- start-up --------------------------------------------------------------------------

void TServerMainForm::FormActivate() {
  if (FInitialized)
    return;
  FInitialized = true;
  SetIcon(IconNotActive);
  FDM.OnPTTStatus = [this](TPTTStatus Status) { DoPTTStatus(Status); };
  FDM.OnRigState = [this](const TRigState& State) { DoRigState(State); };
  FCore.Start();
  FCore.OpenPorts();
  WireEngineEvents();
  for (QLabel* L : {ActiveLabel, PortLabel, CodecLabel, TrafficTXLabel, TrafficRXLabel, UsersLabel})
    KRUi::SetTextColor(L, KRUi::Green);
  ShowPortAndBuffer();
  // A settings warning comes after an installation error rather than in its place.
  QStringList Warnings = FDM.GetSettingsNotes();
  if (const QString Warning = TSettingsStore::LoadWarning(); !Warning.isEmpty())
    Warnings.prepend(Warning);
  for (const QString& Warning : Warnings)
    FStartMessage += (FStartMessage.isEmpty() ? QString() : QStringLiteral("\n")) + Warning;
  if (!FStartMessage.isEmpty())
    DoKRServerException(FStartMessage);
  StartTimer.start();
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

void TServerMainForm::StartTimerTimer() {
  FMinimizeToTray = true;
  if (FDM.GetSystemTray() && FDM.GetStartMinimized())
    MinimizeToTray();
  ShowCodec();
  if (FDM.GetAutoStart() && FDM.KRServer.AudioPort != 0)
    ServerActionExecute();
  StartTimer.stop();
}

// --- actions ---------------------------------------------------------------------------

void TServerMainForm::ServerActionExecute() {
  TKRServer& Server = FDM.KRServer;
  const bool Start = !Server.GetActive();
  FCore.SetServerActive(Start);
  ServerAction->setToolTip(Start ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
  // Down while the server is meant to listen, also when the port could not be bound.
  ServerAction->setChecked(Server.GetActive());
  SetText(PortLabel, QStringLiteral("Port %1").arg(Server.AudioPort));
}

void TServerMainForm::SettingsActionExecute() {
  TServerSettingsDlg Dlg(FDM, this);
  Dlg.SetLastSetting(FDM.GetLastSetting());
  Dlg.FindLastSetting();
  if (Dlg.exec() != QDialog::Accepted)
    return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const auto RestoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
  FDM.SetLastSetting(Dlg.GetLastSetting());
  if (!FDM.KRServer.GetActive())
    SetText(PortLabel, QStringLiteral("Port %1").arg(FDM.KRServer.AudioPort));
  FCore.SettingsApplied(Dlg.GetBufferLengthChanged());
  ShowPortAndBuffer();
  ShowCodec();
  if (!Dlg.GetStoreErrorText().isEmpty())
    DoKRServerException(QStringLiteral("Settings not stored: ") + Dlg.GetStoreErrorText());
}

void TServerMainForm::TransmitActionExecute() {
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
    FUsersText = QStringLiteral("no users connected");
    SetIcon(IconNotActive);
  }
  FServerActive = Active;
  MessageLabel->clear();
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
  const QColor Color = Count != 0 ? KRUi::Lime : KRUi::Green;
  for (QLabel* L : {TrafficTXLabel, TrafficRXLabel, UsersLabel, PlayoutLabel, PTTLabel})
    KRUi::SetTextColor(L, Color);
  SetIcon(Count != 0 ? IconUsers : IconActive);
}

void TServerMainForm::DoKRServerException(const QString& Msg) {
  UsersLabel->hide();
  PlayoutLabel->hide();
  MessageLabel->setText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + u' ' + Msg);
  // A newer message replaces the text but keeps the first one's 10 seconds.
  if (!MessageTimer.isActive())
    MessageTimer.start();
}

void TServerMainForm::DoReport(const TReport& Report) {
  if (!ShowDeviceReport(Report))
    DoKRServerException(Report.Text);
}

void TServerMainForm::DoKRServerNetworkTraffic(const QString& Received,
                                               const QString& Transmitted) {
  SetText(TrafficTXLabel, QStringLiteral("TX: ") + Transmitted);
  SetText(TrafficRXLabel, QStringLiteral("RX: ") + Received);
  // The traffic comes once a second while the server is active, and once more as it stops.
  // The playback device stays open after a transmission: its figures count while audio comes.
  const bool Receiving = Received != TKRServer::FormatRate(0);
  ShowPlayout(FServerActive && Receiving ? FDM.KRAudioOut.GetPlayoutStats() : TPlayoutStats{});
}

void TServerMainForm::ShowPlayout(const TPlayoutStats& Stats) {
  FPlayoutShown = Stats.Active;
  if (Stats.Active) {
    SetText(PlayoutLabel, KRUi::PlayoutText(Stats));
    PlayoutLabel->setToolTip(KRUi::PlayoutHint(Stats));
  }
  ShowUsersLine();
}

void TServerMainForm::DoPTTStatus(TPTTStatus Status) {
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
  MessageTimer.stop();
  MessageLabel->clear();
  UsersLabel->show();
  ShowUsersLine();
}

// --- tray and window state -------------------------------------------------------------

bool TServerMainForm::HidesInTray() const {
  return FMinimizeToTray && FDM.GetSystemTray();
}

void TServerMainForm::SetIcon(int Index) {
  SetIcons(FIcons[Index], FTrayIcons[Index]);
}

// --- close -----------------------------------------------------------------------------

void TServerMainForm::FormClose() {
  StartTimer.stop();
  if (FInitialized) {
    if (!FCore.Stop())
      WarnSettingsNotStored(FDM.GetSettingsErrorText());
  }
  UnwireEvents();
}

// --- labels ----------------------------------------------------------------------------

void TServerMainForm::ShowPortAndBuffer() {
  SetText(PortLabel, QStringLiteral("Port %1").arg(FDM.KRServer.AudioPort));
  SetText(BufferLengthLabel,
          QStringLiteral("%1 ms").arg(FDM.KRAudioIn.GetCodec().GetBufferLength()));
}

void TServerMainForm::ShowUsersLine() {
  // A message covers the whole line until its time is up.
  const bool Message = MessageTimer.isActive();
  PlayoutLabel->setVisible(FPlayoutShown && !Message);
  // The users give way to the buffer's figures; the whole list stays in the tooltip.
  const int Right = PlayoutLabel->isHidden() ? PanelRight : PlayoutLabel->x() - TextGap;
  const QString Shown =
      UsersLabel->fontMetrics().elidedText(FUsersText, Qt::ElideRight, Right - UsersLabel->x());
  SetText(UsersLabel, Shown);
  UsersLabel->setToolTip(Shown == FUsersText ? QString() : FUsersText);
}

void TServerMainForm::ShowCodec() {
  SetText(CodecLabel, FDM.KRAudioIn.GetCodec().GetCodecText());
}
