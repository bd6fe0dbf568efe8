#include "DataModuleServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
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
// One argument of Exec= in a desktop entry: quoted, with the characters that quoting reserves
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
  QObject::connect(&FPTTTimeoutTimer, &QTimer::timeout, [this] {
    DoPTT(false);
    KRServer.EndTransmission();
  });
  QObject::connect(&FPTTLeadTimer, &QTimer::timeout, [this] { SetPTTLines(true); });
  QObject::connect(&FPTTTailTimer, &QTimer::timeout, [this] { SetPTTLines(false); });

  // A change comes as several events (lock file, temporary, rename); one read after them.
  FReloadTimer.setSingleShot(true);
  FReloadTimer.setInterval(ReloadDelayMs);
  QObject::connect(&FReloadTimer, &QTimer::timeout, [this] { ReloadCredentials(); });
}

TDMServer::~TDMServer() {
  KRServer.OnPTT = nullptr;
  FPTTLine.OnStatus = nullptr;
  FPTTLine.OnFailed = nullptr;
  FPTTLine.OnOpened = nullptr;
  for (QTimer* T : {&FPTTTimeoutTimer, &FPTTLeadTimer, &FPTTTailTimer}) T->stop();
  FSettingsWatcher.reset();
  FReloadTimer.stop();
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
  FSettingsNotes.clear();
  FStored.Clear();
  {
    const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
    const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
    ReadServerSection(*Ini);
    ReadCodec(*Ini, AudioInputSection, KRAudioIn.GetCodec(), true);
    ReadCodec(*Ini, AudioOutputSection, KRAudioOut.GetCodec(), false);
    FStoredMaxDelay =
        StoredMaxDelay(Ini->ReadInteger(AudioOutputSection, QStringLiteral("MaxDelay"), 0));
    KRAudioOut.SetMaxDelay(FStoredMaxDelay);
    ReadUsers(*Ini);
    ReadPTT(*Ini);
  }
  if (FClearPasswordStored)
    StoreVerifierNow();
  WatchSettings();
}

bool TDMServer::IniWrite() {
  bool Ok = true;
  FSettingsErrorText.clear();
  const uint16_t MaxDelay = KRAudioOut.GetMaxDelay();
  {
    // Only what differs from the file as this program last saw it is written, so values that
    // another program stored meanwhile stay.
    const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
    const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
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
    FStoredUsers = FUsers;
  }
  return WriteAutorun() && Ok;
}

// A clear password must not stay on disk any longer than it takes to read it.
void TDMServer::StoreVerifierNow() {
  const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
  const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
  Ini->WriteString(ServerSection, QStringLiteral("PwdHash"), FPasswordVerifier);
  Ini->DeleteKey(ServerSection, QStringLiteral("Pwd"));
  if (Ini->Commit())
    FClearPasswordStored = false;
  else
    Note(QStringLiteral("The clear password in the settings could not be replaced by its hash: %1")
             .arg(Ini->ErrorText()));
}

void TDMServer::WatchSettings() {
  const QString Path = TSettingsStore::FileName();
  if (FSettingsWatcher && FSettingsWatcher->files() + FSettingsWatcher->directories() ==
                              QStringList{Path, QFileInfo(Path).absolutePath()})
    return;
  // The folder is watched as well: a save replaces the file, which ends a watch on the file
  // itself, and a file created later has no watch yet.
  FSettingsWatcher = std::make_unique<QFileSystemWatcher>();
  FSettingsWatcher->addPath(QFileInfo(Path).absolutePath());
  if (QFileInfo::exists(Path))
    FSettingsWatcher->addPath(Path);
  const auto Changed = [this, Path] {
    if (!FSettingsWatcher->files().contains(Path) && QFileInfo::exists(Path))
      FSettingsWatcher->addPath(Path);
    FReloadTimer.start();
  };
  QObject::connect(FSettingsWatcher.get(), &QFileSystemWatcher::fileChanged, Changed);
  QObject::connect(FSettingsWatcher.get(), &QFileSystemWatcher::directoryChanged, Changed);
}

bool TDMServer::ReloadCredentials() {
  const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
  // A file that cannot be read now (or is half edited by hand) changes nothing in force.
  if (!TSettingsStore::LoadWarning().isEmpty())
    return false;
  const auto Stored = [&](const QString& Ident) -> std::optional<QString> {
    if (!File->ValueExists(ServerSection, Ident))
      return std::nullopt;
    return File->ReadString(ServerSection, Ident, QString());
  };
  const bool PasswordChanged =
      Stored(QStringLiteral("PwdHash")) !=
          FStored.Known(ServerSection, QStringLiteral("PwdHash")) ||
      Stored(QStringLiteral("Pwd")) != FStored.Known(ServerSection, QStringLiteral("Pwd"));
  QStringList Changed;
  {
    const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
    const QStringList Users = ReadUserList(*Ini);
    if (Users != FStoredUsers) {
      ReadUsers(*Ini);
      Changed << QStringLiteral("users %1").arg(FUsers.join(QStringLiteral(", ")));
    }
    if (PasswordChanged) {
      const QString Before = FPasswordVerifier;
      ReadPassword(*Ini);
      if (FPasswordVerifier != Before)
        Changed << QStringLiteral("password");
    }
  }
  if (FClearPasswordStored)
    StoreVerifierNow();
  if (Changed.isEmpty())
    return false;
  KRServer.GetAuthentication().SetCredentials(FUsers, FPasswordVerifier);
  Raise(OnSettingsReloaded,
        QStringLiteral("Settings changed elsewhere, now in force: %1").arg(Changed.join(u"; ")));
  return true;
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
  const int Port =
      Ini.ReadInteger(ServerSection, QStringLiteral("Port"), TKRServer::DefaultAudioPort);
  if (Port < 0 || Port > TKRServerNetwork::MaxPort) {
    Note(QStringLiteral("The stored port %1 is out of range (1 to %2); using %3")
             .arg(Port)
             .arg(TKRServerNetwork::MaxPort)
             .arg(TKRServer::DefaultAudioPort));
    KRServer.AudioPort = TKRServer::DefaultAudioPort;
  } else {
    KRServer.AudioPort = static_cast<uint16_t>(Port);
  }
  ReadPassword(Ini);
}

void TDMServer::ReadPassword(TSettingsView& Ini) {
  // A clear password (older settings, or one copied over from them) wins over a stored
  // verifier: it is the newer word, and it is replaced by its verifier in the file at once.
  // An empty one is no password at all: it would admit anyone, so it only goes from the file.
  const bool HasClear = Ini.ValueExists(ServerSection, QStringLiteral("Pwd"));
  // Read through the view even when absent, so that its absence is remembered too.
  const QString Clear = Ini.ReadString(ServerSection, QStringLiteral("Pwd"), QString());
  const QString Verifier = Ini.ReadString(ServerSection, QStringLiteral("PwdHash"), QString());
  FClearPasswordStored = HasClear;
  if (!Clear.isEmpty()) {
    FPasswordVerifier = TKRAuthentication::MakeVerifier(Clear);
  } else if (TKRAuthentication::IsVerifier(Verifier)) {
    FPasswordVerifier = Verifier;
  } else if (HasClear || Ini.ReadSection(ServerSection).size() > 1) {
    // Settings without a usable password (carried over from an installation that had none,
    // or an empty one): the default stays, and the owner is told. A fresh installation, with
    // nothing stored but the window's placement, expects the default.
    Note(
        QStringLiteral("No password is stored; the default password stays in force until one "
                       "is set"));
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
  // A hand-edited length out of range would make frames that no client takes (or, wrapped
  // round, a buffer of a minute): it is held to what the settings offer, and said so.
  if (Capture) {
    const int Stored = Ini.ReadInteger(Section, QStringLiteral("BufferLength"), 10);
    const int Length =
        std::clamp<int>(Stored, TKRCodec::MinBufferLength, TKRCodec::MaxBufferLength);
    if (Length != Stored)
      Note(QStringLiteral("The stored buffer length %1 ms is out of range (%2 to %3); using %4 ms")
               .arg(Stored)
               .arg(TKRCodec::MinBufferLength)
               .arg(TKRCodec::MaxBufferLength)
               .arg(Length));
    Codec.SetBufferLength(static_cast<uint16_t>(Length));
  }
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
    // The length chosen, also while the device still runs with the one before.
    Ini.WriteInteger(Section, QStringLiteral("BufferLength"), Codec.GetPendingBufferLength());
  Ini.WriteInteger(Section, QStringLiteral("Channels"), Codec.GetChannels());
  Ini.WriteString(Section, QStringLiteral("Codec"), CodecToString(Codec.GetCodec()));
  Ini.WriteInteger(Section, QStringLiteral("DeviceId"), static_cast<int>(Codec.GetDeviceID()));
  Ini.WriteBool(Section, QStringLiteral("UserChosenCodec"), Codec.GetUserChosenCodec());
}

QStringList TDMServer::ReadUserList(TSettingsView& Ini) {
  QStringList Users;
  for (int I = 0; I < MaxUsers; ++I) {
    const QString Name = Ini.ReadString(UsersSection, QStringLiteral("User%1").arg(I), QString());
    if (Name.isEmpty())
      break;
    Users.append(Name);
  }
  return Users;
}

void TDMServer::ReadUsers(TSettingsView& Ini) {
  FStoredUsers = ReadUserList(Ini);
  FUsers = FStoredUsers;
  if (FUsers.isEmpty())
    FUsers.append(QStringLiteral("TEST"));
}

// The list goes as a whole, and only when this program changed it.
void TDMServer::WriteUsers(TSettingsView& Ini) {
  if (FUsers == FStoredUsers)
    return;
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

QStringList TDMServer::AutorunArguments() {
  // A start after logon must find the settings this run uses: the window takes no other
  // option that outlives the run.
  const QString Chosen = TSettingsStore::ChosenFileName();
  return Chosen.isEmpty() ? QStringList() : QStringList{QStringLiteral("--config"), Chosen};
}

bool TDMServer::WriteAutorun() {
  const QString Program = QCoreApplication::applicationFilePath();
#ifdef Q_OS_WIN
  QSettings Run(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
      QSettings::NativeFormat);
  if (FAutoRunRegistry) {
    QString Command = u'"' + QDir::toNativeSeparators(Program) + u'"';
    for (const QString& Argument : AutorunArguments())
      Command += QStringLiteral(" \"%1\"").arg(QDir::toNativeSeparators(Argument));
    Run.setValue(AutorunName, Command);
  } else {
    Run.remove(AutorunName);
  }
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
  QString Exec = DesktopExec(Program);
  for (const QString& Argument : AutorunArguments()) Exec += u' ' + DesktopExec(Argument);
  const QString Text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=%1\n"
                           "Exec=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(AutorunName, Exec);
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
