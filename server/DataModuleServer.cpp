#include "DataModuleServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <limits>

#include "KRAuthentication.h"
#include "KRSettings.h"

#ifdef Q_OS_WIN
#include <QSettings>
#endif

const QString TDMServer::DefaultPassword = QStringLiteral("qoxa");

namespace {

const QString ServerSection = KavrelKey + QStringLiteral("Server");
const QString AudioInputSection = KavrelKey + QStringLiteral("Server\\AudioInput");
const QString AudioOutputSection = KavrelKey + QStringLiteral("Server\\AudioOutput");
const QString UsersSection = KavrelKey + QStringLiteral("Server\\Users");
const QString PTTSection = KavrelKey + QStringLiteral("Server\\PTT");
const QString AutorunName = QStringLiteral("Kavrel Server");

TPinType ToPinType(int Value, TPinType Default) {
  if (Value < 0 || Value > static_cast<int>(TPinType::pinPTT))
    return Default;
  return static_cast<TPinType>(Value);
}

// A hand-edited ceiling out of range (0 included) reads as the default rather than as a
// buffer that could never hold a block, or one that holds a stall for seconds.
uint16_t StoredMaxDelay(int Value) {
  if (Value < TDMServer::MinMaxDelayMs || Value > TDMServer::MaxMaxDelayMs)
    return TKRWaveOut::DefaultMaxDelayMs;
  return static_cast<uint16_t>(Value);
}

// A line's level while the radio is not keyed.
bool IdleLevel(TPinType Pin) {
  return Pin == TPinType::pinAlwaysOn;
}

#ifndef Q_OS_WIN
// Exec= of a desktop entry: the path quoted, with the characters that quoting reserves
// escaped, then the string-value escape of the backslash, and "%" doubled.
QString DesktopExec(const QString& Path) {
  QString Quoted;
  for (const QChar C : Path) {
    if (C == u'"' || C == u'`' || C == u'$' || C == u'\\')
      Quoted += u'\\';
    Quoted += C;
  }
  Quoted = u'"' + Quoted + u'"';
  Quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  Quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
  return Quoted;
}
#endif

}  // namespace

TDMServer::TDMServer(std::unique_ptr<TKRSerialPort> Port)
    : FPTTLine(std::move(Port)), FPTTComPort(&FPTTLine.Port()) {
  KRAudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
  KRAudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
  KRServer.SetAudioInput(&KRAudioIn);
  KRServer.SetAudioOutput(&KRAudioOut);
  KRServer.OnPTT = [this](bool Active) { DoPTT(Active); };

  FPasswordVerifier = TKRAuthentication::MakeVerifier(DefaultPassword);

  FPTTComPort->SetBaudRate(9600);
  // The port comes up with both lines on; they go to their idle levels at once, so a radio
  // keyed by RTS or DTR is released within the open call.
  FPTTLine.OnOpened = [this] { return SetIdleLines(); };
  // Gone (unplugged) or refusing a line: nothing keyed or timed runs on for a port retried.
  FPTTLine.OnFailed = [this](const QString&) {
    FPTTLeadTimer.stop();
    FPTTTailTimer.stop();
    FPTTTimeoutTimer.stop();
  };
  FPTTLine.OnStatus = [this](TPTTStatus Status) { SetPTTStatus(Status); };
  // The delays and the time-out fire once per start; each is restarted only by a request.
  for (QTimer* T : {&FPTTTimeoutTimer, &FPTTLeadTimer, &FPTTTailTimer}) T->setSingleShot(true);
  FPTTTimeoutTimer.setInterval(FPTTTimeout * 1000);
  QObject::connect(&FPTTTimeoutTimer, &QTimer::timeout, [this] { DoPTT(false); });
  QObject::connect(&FPTTLeadTimer, &QTimer::timeout, [this] { SetPTTLines(true); });
  QObject::connect(&FPTTTailTimer, &QTimer::timeout, [this] { SetPTTLines(false); });
}

TDMServer::~TDMServer() {
  KRServer.OnPTT = nullptr;
  FPTTLine.OnStatus = nullptr;
  FPTTLine.OnFailed = nullptr;
  FPTTLine.OnOpened = nullptr;
  for (QTimer* T : {&FPTTTimeoutTimer, &FPTTLeadTimer, &FPTTTailTimer}) T->stop();
  // Never leave the radio keyed behind.
  if (FPTTComPort->Connected()) {
    SetIdleLines();
    FPTTComPort->Close();
  }
}

void TDMServer::Open() {
  KRAudioOut.Prepare();
  KRAudioIn.Prepare();
}

// --- settings ------------------------------------------------------------------------------

void TDMServer::IniRead() {
  std::unique_ptr<TSettingsView> Ini = TSettingsStore::Open();
  ReadServerSection(*Ini);
  ReadCodec(*Ini, AudioInputSection, KRAudioIn.GetCodec(), true);
  ReadCodec(*Ini, AudioOutputSection, KRAudioOut.GetCodec(), false);
  FStoredMaxDelay =
      StoredMaxDelay(Ini->ReadInteger(AudioOutputSection, QStringLiteral("MaxDelay"), 0));
  KRAudioOut.SetMaxDelay(FStoredMaxDelay);
  ReadUsers(*Ini);
  ReadPTT(*Ini);
}

bool TDMServer::IniWrite() {
  bool Ok = true;
  FSettingsErrorText.clear();
  const uint16_t MaxDelay = KRAudioOut.GetMaxDelay();
  {
    std::unique_ptr<TSettingsView> Ini = TSettingsStore::Open();
    WriteServerSection(*Ini);
    WriteCodec(*Ini, AudioInputSection, KRAudioIn.GetCodec(), true);
    WriteCodec(*Ini, AudioOutputSection, KRAudioOut.GetCodec(), false);
    if (MaxDelay != FStoredMaxDelay)
      Ini->WriteInteger(AudioOutputSection, QStringLiteral("MaxDelay"), MaxDelay);
    WriteUsers(*Ini);
    WritePTT(*Ini);
    Ok = Ini->Commit();
    if (!Ok)
      FSettingsErrorText = Ini->ErrorText();
  }
  if (Ok) {
    FClearPasswordStored = false;
    FStoredMaxDelay = MaxDelay;
  }
  return WriteAutorun() && Ok;
}

bool TDMServer::SetMaxDelay(int Ms) {
  if (Ms < MinMaxDelayMs || Ms > MaxMaxDelayMs)
    return false;
  KRAudioOut.SetMaxDelay(static_cast<uint16_t>(Ms));
  return true;
}

void TDMServer::ReadServerSection(TSettingsView& Ini) {
  FSystemTray = Ini.ReadBool(ServerSection, QStringLiteral("SystemTray"), FSystemTray);
  FStartMinimized = Ini.ReadBool(ServerSection, QStringLiteral("StartMinimized"), FStartMinimized);
  FAutoRunRegistry =
      Ini.ReadBool(ServerSection, QStringLiteral("AutoRunRegistry"), FAutoRunRegistry);
  FAutoStart = Ini.ReadBool(ServerSection, QStringLiteral("AutoStart"), FAutoStart);
  FLastSetting = Ini.ReadString(ServerSection, QStringLiteral("LastSetting"), FLastSetting);
  // Installations without the value broadcast during transmit, whatever the engine says.
  KRServer.BroadcastAudioOnTX =
      Ini.ReadBool(ServerSection, QStringLiteral("BroadcastAudioOnTX"), true);
  KRServer.AudioPort = static_cast<uint16_t>(
      Ini.ReadInteger(ServerSection, QStringLiteral("Port"), TKRServer::DefaultAudioPort));

  // A clear password (older settings, or one copied over from them) wins over a stored
  // verifier: it is the newer word, and it is replaced by its verifier at the next write.
  const QString Clear = Ini.ReadString(ServerSection, QStringLiteral("Pwd"), QString());
  const QString Verifier = Ini.ReadString(ServerSection, QStringLiteral("PwdHash"), QString());
  if (Ini.ValueExists(ServerSection, QStringLiteral("Pwd"))) {
    FPasswordVerifier = TKRAuthentication::MakeVerifier(Clear);
    FClearPasswordStored = true;
  } else if (TKRAuthentication::IsVerifier(Verifier)) {
    FPasswordVerifier = Verifier;
  }
}

void TDMServer::WriteServerSection(TSettingsView& Ini) {
  Ini.WriteBool(ServerSection, QStringLiteral("SystemTray"), FSystemTray);
  Ini.WriteBool(ServerSection, QStringLiteral("StartMinimized"), FStartMinimized);
  Ini.WriteBool(ServerSection, QStringLiteral("AutoRunRegistry"), FAutoRunRegistry);
  Ini.WriteBool(ServerSection, QStringLiteral("AutoStart"), FAutoStart);
  Ini.WriteString(ServerSection, QStringLiteral("LastSetting"), FLastSetting);
  Ini.WriteBool(ServerSection, QStringLiteral("BroadcastAudioOnTX"), KRServer.BroadcastAudioOnTX);
  Ini.WriteInteger(ServerSection, QStringLiteral("Port"), KRServer.AudioPort);
  Ini.WriteString(ServerSection, QStringLiteral("PwdHash"), FPasswordVerifier);
  Ini.DeleteKey(ServerSection, QStringLiteral("Pwd"));
}

void TDMServer::ReadCodec(TSettingsView& Ini, const QString& Section, TKRCodec& Codec,
                          bool Capture) {
  Codec.SetBitsPerSample(
      static_cast<uint8_t>(Ini.ReadInteger(Section, QStringLiteral("BitsPerSample"), 8)));
  // A hand-edited value out of range must not wrap round to a buffer of a minute.
  if (Capture)
    Codec.SetBufferLength(static_cast<uint16_t>(
        std::clamp(Ini.ReadInteger(Section, QStringLiteral("BufferLength"), 10), 0, 0xFFFF)));
  Codec.SetChannels(static_cast<uint8_t>(Ini.ReadInteger(Section, QStringLiteral("Channels"), 1)));
  Codec.SetCodec(
      StringToCodec(Ini.ReadString(Section, QStringLiteral("Codec"), CodecToString(TCodec::PCM8))));
  Codec.SetDeviceID(static_cast<uint32_t>(Ini.ReadInteger(Section, QStringLiteral("DeviceId"), 0)));
  Codec.SetUserChosenCodec(Ini.ReadBool(Section, QStringLiteral("UserChosenCodec"), true));
}

void TDMServer::WriteCodec(TSettingsView& Ini, const QString& Section, const TKRCodec& Codec,
                           bool Capture) {
  Ini.WriteInteger(Section, QStringLiteral("BitsPerSample"), Codec.GetBitsPerSample());
  if (Capture)
    Ini.WriteInteger(Section, QStringLiteral("BufferLength"), Codec.GetBufferLength());
  Ini.WriteInteger(Section, QStringLiteral("Channels"), Codec.GetChannels());
  Ini.WriteString(Section, QStringLiteral("Codec"), CodecToString(Codec.GetCodec()));
  Ini.WriteInteger(Section, QStringLiteral("DeviceId"), static_cast<int>(Codec.GetDeviceID()));
  Ini.WriteBool(Section, QStringLiteral("UserChosenCodec"), Codec.GetUserChosenCodec());
}

void TDMServer::ReadUsers(TSettingsView& Ini) {
  FUsers.clear();
  for (int I = 0; I < MaxUsers; ++I) {
    const QString Name = Ini.ReadString(UsersSection, QStringLiteral("User%1").arg(I), QString());
    if (Name.isEmpty())
      break;
    FUsers.append(Name);
  }
  if (FUsers.isEmpty())
    FUsers.append(QStringLiteral("TEST"));
}

void TDMServer::WriteUsers(TSettingsView& Ini) {
  for (const QString& Ident : Ini.ReadSection(UsersSection)) Ini.DeleteKey(UsersSection, Ident);
  for (int I = 0; I < FUsers.size(); ++I)
    Ini.WriteString(UsersSection, QStringLiteral("User%1").arg(I), FUsers[I]);
}

void TDMServer::ReadPTT(TSettingsView& Ini) {
  FPTTComPort->SetPort(Ini.ReadString(PTTSection, QStringLiteral("Port"), QString()));
  FPinTypeRTS = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinTypeRTS)),
      FPinTypeRTS);
  FPinTypeDTR = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinTypeDTR)),
      FPinTypeDTR);
  SetPTTLead(Ini.ReadInteger(PTTSection, QStringLiteral("Lead"), 0));
  SetPTTTail(Ini.ReadInteger(PTTSection, QStringLiteral("Tail"), 0));
  SetPTTTimeout(Ini.ReadInteger(PTTSection, QStringLiteral("Timeout"), DefaultPTTTimeout));
}

void TDMServer::WritePTT(TSettingsView& Ini) {
  Ini.WriteString(PTTSection, QStringLiteral("Port"), FPTTComPort->GetPort());
  Ini.WriteInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinTypeRTS));
  Ini.WriteInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinTypeDTR));
  Ini.WriteInteger(PTTSection, QStringLiteral("Lead"), FPTTLead);
  Ini.WriteInteger(PTTSection, QStringLiteral("Tail"), FPTTTail);
  Ini.WriteInteger(PTTSection, QStringLiteral("Timeout"), FPTTTimeout);
}

void TDMServer::SetPassword(const QString& ClearPassword) {
  FPasswordVerifier = TKRAuthentication::MakeVerifier(ClearPassword);
}

QStringList TDMServer::NormalizeUsers(const QStringList& Names) {
  QStringList Result;
  for (const QString& Name : Names) {
    const QString Upper = Name.trimmed().toUpper();
    if (!Upper.isEmpty() && !Result.contains(Upper))
      Result.append(Upper);
  }
  std::sort(Result.begin(), Result.end());
  return Result;
}

// --- autorun -------------------------------------------------------------------------------

QString TDMServer::AutorunFileName() {
  QString Base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (Base.isEmpty() || QDir::isRelativePath(Base))
    Base = QDir::homePath() + QStringLiteral("/.config");
  return QDir::cleanPath(Base + QStringLiteral("/autostart/kavrel-server.desktop"));
}

bool TDMServer::WriteAutorun() {
  const QString Program = QCoreApplication::applicationFilePath();
#ifdef Q_OS_WIN
  QSettings Run(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
      QSettings::NativeFormat);
  if (FAutoRunRegistry)
    Run.setValue(AutorunName, u'"' + QDir::toNativeSeparators(Program) + u'"');
  else
    Run.remove(AutorunName);
  Run.sync();
  return Run.status() == QSettings::NoError;
#else
  const QString FileName = AutorunFileName();
  if (!FAutoRunRegistry) {
    if (!QFile::exists(FileName) || QFile::remove(FileName))
      return true;
    FSettingsErrorText = QStringLiteral("Cannot remove %1").arg(FileName);
    return false;
  }
  const QString Text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=%1\n"
                           "Exec=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(AutorunName, DesktopExec(Program));
  QDir().mkpath(QFileInfo(FileName).absolutePath());
  QSaveFile File(FileName);
  if (File.open(QIODevice::WriteOnly) && File.write(Text.toUtf8()) >= 0 && File.commit())
    return true;
  FSettingsErrorText = QStringLiteral("Cannot write %1: %2").arg(FileName, File.errorString());
  return false;
#endif
}

// --- PTT -----------------------------------------------------------------------------------

void TDMServer::SetPTTLead(int Value) {
  FPTTLead = std::max(Value, 0);
  FPTTLeadTimer.setInterval(FPTTLead);
}

void TDMServer::SetPTTTail(int Value) {
  FPTTTail = std::max(Value, 0);
  FPTTTailTimer.setInterval(FPTTTail);
}

void TDMServer::SetPTTTimeout(int Value) {
  // Capped so the interval in milliseconds fits the timer.
  FPTTTimeout = std::clamp(Value, 0, std::numeric_limits<int>::max() / 1000);
  FPTTTimeoutTimer.setInterval(FPTTTimeout * 1000);
  if (FPTTTimeout == 0)
    FPTTTimeoutTimer.stop();
}

void TDMServer::SetPTTStatus(TPTTStatus Value) {
  FPTTStatus = Value;
  FPTT = Value == TPTTStatus::pttOn;
  Raise(OnPTTStatus, FPTTStatus);
}

bool TDMServer::SetIdleLines() {
  return FPTTComPort->SetRTS(IdleLevel(FPinTypeRTS)) && FPTTComPort->SetDTR(IdleLevel(FPinTypeDTR));
}

void TDMServer::PTTOpen() {
  FPTTLine.Open();
}

void TDMServer::PTTClose() {
  // Released at once: a tail delay would fire after the port is gone and release nothing.
  FPTTLeadTimer.stop();
  FPTTTailTimer.stop();
  SetPTTLines(false);
  FPTTLine.Close();
}

void TDMServer::DoPTT(bool Value) {
  // A request cancels a pending delay of the opposite kind, so a stale timer can never
  // key or release the radio after the operator changed his mind.
  if (Value) {
    FPTTTailTimer.stop();
    if (FPTTLead > 0 && !FPTT) {
      if (!FPTTLeadTimer.isActive())
        FPTTLeadTimer.start();
    } else {
      SetPTTLines(true);
    }
    return;
  }
  FPTTLeadTimer.stop();
  if (FPTTTail > 0 && FPTT) {
    if (!FPTTTailTimer.isActive())
      FPTTTailTimer.start();
  } else {
    SetPTTLines(false);
  }
}

void TDMServer::SetPTTLines(bool OnOff) {
  FPTTLeadTimer.stop();
  FPTTTailTimer.stop();
  if (!FPTTComPort->Connected())
    return;
  bool Ok = true;
  if (FPinTypeRTS == TPinType::pinPTT)
    Ok = FPTTComPort->SetRTS(OnOff);
  if (Ok && FPinTypeDTR == TPinType::pinPTT)
    Ok = FPTTComPort->SetDTR(OnOff);
  if (!Ok) {
    FPTTLine.Fail(FPTTComPort->ErrorText());
    return;
  }
  SetPTTStatus(OnOff ? TPTTStatus::pttOn : TPTTStatus::pttOff);
  if (FPTTTimeout > 0) {
    if (!OnOff)
      FPTTTimeoutTimer.stop();
    else if (!FPTTTimeoutTimer.isActive())
      FPTTTimeoutTimer.start();
  }
}
