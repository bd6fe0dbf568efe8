#include "DataModuleServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSaveFile>
#include <algorithm>
#include <limits>

#include "HamlibPort.h"
#include "KRAuthentication.h"
#include "KRSettings.h"
#include "wave/KROpus.h"

#ifdef Q_OS_WIN
#include <QSettings>
#endif

const QString TDMServer::DefaultPassword = QStringLiteral("qoxa");

namespace {
struct TMethodName {
  TPTTMethod Method;
  const char* Key;
  const char* Text;
};
constexpr TMethodName MethodNames[] = {{TPTTMethod::pmSerialLines, "serial", "Serial lines"},
                                       {TPTTMethod::pmHamlib, "cat", "CAT (Hamlib)"},
                                       {TPTTMethod::pmRigctld, "rigctld", "rigctld"}};
}  // namespace

QString PTTMethodText(TPTTMethod Method) {
  for (const TMethodName& N : MethodNames)
    if (N.Method == Method)
      return QString::fromLatin1(N.Text);
  return QString();
}

QString PTTMethodKey(TPTTMethod Method) {
  for (const TMethodName& N : MethodNames)
    if (N.Method == Method)
      return QString::fromLatin1(N.Key);
  return QString();
}

bool PTTMethodFromKey(const QString& Key, TPTTMethod& Method) {
  for (const TMethodName& N : MethodNames)
    if (Key.trimmed().compare(QLatin1String(N.Key), Qt::CaseInsensitive) == 0) {
      Method = N.Method;
      return true;
    }
  return false;
}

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
    : FPTTLine(std::move(Port)), FPTTComPort(&FPTTLine.Port()), FSerialPort(FPTTComPort) {
  KRAudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
  KRAudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
  KRServer.SetAudioInput(&KRAudioIn);
  KRServer.SetAudioOutput(&KRAudioOut);
  KRServer.OnPTT = [this](bool Active) { DoPTT(Active); };

  FPasswordVerifier = DefaultVerifier();
  // A login that proves the password replaces a verifier of fewer rounds; the settings file is
  // written here, on the main thread, where every other write happens.
  KRServer.GetAuthentication().SetUpgradeHandler([this](const QString& From, const QString& To) {
    QMetaObject::invokeMethod(
        &FMainThread, [this, From, To] { DoVerifierUpgraded(From, To); }, Qt::QueuedConnection);
  });

  FSerialPort->SetBaudRate(9600);
  // The port comes up with both lines on; they go to their idle levels at once, so a radio
  // keyed by RTS or DTR is released within the open call.
  FPTTLine.OnOpened = [this] { return SetIdleLines(); };
  // Gone (unplugged) or refusing a line: nothing keyed or timed runs on for a port retried.
  FPTTLine.OnFailed = [this](const QString& Error) {
    DoLinkLost(Error);
    FPTTLeadTimer.stop();
    FPTTTailTimer.stop();
    FPTTTimeoutTimer.stop();
    FPTTPaceTimer.stop();
  };
  FPTTLine.OnStatus = [this](TPTTStatus Status) { SetPTTStatus(Status); };
  // The delays and the time-out fire once per start; each is restarted only by a request.
  for (QTimer* T : {&FPTTTimeoutTimer, &FPTTLeadTimer, &FPTTTailTimer, &FPTTPaceTimer})
    T->setSingleShot(true);
  FPTTTimeoutTimer.setInterval(FPTTTimeout * 1000);
  // The keyer is told, and must key again, as when its radio's control link is lost: its
  // audio would otherwise go on into an unkeyed radio (or key a voice-operated one).
  QObject::connect(&FPTTTimeoutTimer, &QTimer::timeout, [this] {
    DoPTT(false);
    KRServer.ReleaseKeying(TimeoutText(FPTTTimeout));
  });
  FPTTConfirmTimer.setSingleShot(true);
  FPTTConfirmTimer.setInterval(PTTConfirmMs);
  QObject::connect(&FPTTConfirmTimer, &QTimer::timeout, [this] {
    if (FReleaseUnconfirmed)
      Report(QStringLiteral("PTT off sent, the radio has not confirmed"), TSeverity::Warning);
  });
  QObject::connect(&FPTTLeadTimer, &QTimer::timeout, [this] { PaceLines(true); });
  QObject::connect(&FPTTTailTimer, &QTimer::timeout, [this] { PaceLines(false); });
  // Never early: a coarse timer may fire a few per cent before its time, and a lead or tail
  // cut short is the one the amplifier's relays were given to switch in.
  for (QTimer* T : {&FPTTPaceTimer, &FPTTLeadTimer, &FPTTTailTimer})
    T->setTimerType(Qt::PreciseTimer);
  QObject::connect(&FPTTPaceTimer, &QTimer::timeout, [this] {
    if (FPTTPaced == FPTT)
      return;
    if (const qint64 Since = FPTTLastChange.elapsed(); Since < MinKeyIntervalMs)
      FPTTPaceTimer.start(static_cast<int>(MinKeyIntervalMs - Since));
    else
      SetPTTLines(FPTTPaced);
  });

  // A change comes as several events (lock file, temporary, rename); one read after them.
  FReloadTimer.setSingleShot(true);
  FReloadTimer.setInterval(ReloadDelayMs);
  QObject::connect(&FReloadTimer, &QTimer::timeout, [this] { ReloadCredentials(); });
}

TDMServer::~TDMServer() {
  KRServer.GetAuthentication().SetUpgradeHandler(nullptr);
  KRServer.OnPTT = nullptr;
  FPTTLine.OnStatus = nullptr;
  FPTTLine.OnFailed = nullptr;
  FPTTLine.OnOpened = nullptr;
  if (FCatPort) {
    FCatPort->OnRigState = nullptr;
    FCatPort->OnPttConfirmed = nullptr;
  }
  for (QTimer* T :
       {&FPTTTimeoutTimer, &FPTTLeadTimer, &FPTTTailTimer, &FPTTPaceTimer, &FPTTConfirmTimer})
    T->stop();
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
  QString Error;
  if (StoreVerifier(&Error))
    FClearPasswordStored = false;
  else
    Note(QStringLiteral("The clear password in the settings could not be replaced by its hash: %1")
             .arg(Error));
}

bool TDMServer::StoreVerifier(QString* Error) {
  const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
  const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
  Ini->WriteString(ServerSection, QStringLiteral("PwdHash"), FPasswordVerifier);
  Ini->DeleteKey(ServerSection, QStringLiteral("Pwd"));
  if (Ini->Commit())
    return true;
  *Error = Ini->ErrorText();
  return false;
}

// Only the verifier goes to the file, in the form every version reads. One that cannot be
// written stays in force for this run; the next run upgrades again at its first login.
void TDMServer::DoVerifierUpgraded(const QString& From, const QString& To) {
  if (FPasswordVerifier != From)
    return;  // a new password was set meanwhile
  FPasswordVerifier = To;
  QString Error;
  if (StoreVerifier(&Error))
    Raise(OnSettingsReloaded,
          QStringLiteral("The password's stored hash was made anew with %1 rounds")
              .arg(TKRAuthentication::DefaultIterations));
  else
    Raise(OnSettingsReloaded,
          QStringLiteral("The password's stronger hash could not be stored: %1").arg(Error));
}

// The default password's verifier is the same for every instance of a run: it costs a full
// derivation, and it guards a password that is no secret anyway.
QString TDMServer::DefaultVerifier() {
  static const QString Verifier = TKRAuthentication::MakeVerifier(DefaultPassword);
  return Verifier;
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

bool TDMServer::PrepareTls(QString* Error) {
  const std::optional<KRTlsIdentity::TIdentity> Identity = KRTlsIdentity::LoadOrCreate(
      FTlsCertificateFile, FTlsKeyFile, TSettingsStore::FileName(), &FTlsCreated, Error);
  if (!Identity)
    return false;
  FTlsFingerprint = KRTlsIdentity::Fingerprint(Identity->Certificate);
  KRServer.SetTlsIdentity(*Identity);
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
  // Absent: the TCP port's number, whatever that is later.
  const int UdpPort = Ini.ReadInteger(ServerSection, QStringLiteral("UdpPort"), -1);
  if (UdpPort < -1 || UdpPort > 65535) {
    Note(QStringLiteral("The stored UDP port %1 is out of range (0 to 65535); using the TCP port")
             .arg(UdpPort));
    KRServer.UdpPort = -1;
  } else {
    KRServer.UdpPort = UdpPort;
  }
  const int TlsPort = Ini.ReadInteger(ServerSection, QStringLiteral("TlsPort"), 0);
  if (TlsPort < 0 || TlsPort > TKRServerNetwork::MaxPort) {
    Note(QStringLiteral("The stored TLS port %1 is out of range (1 to %2); TLS stays off")
             .arg(TlsPort)
             .arg(TKRServerNetwork::MaxPort));
    KRServer.TlsPort = 0;
  } else {
    KRServer.TlsPort = static_cast<uint16_t>(TlsPort);
  }
  KRServer.PlainPortOff = Ini.ReadBool(ServerSection, QStringLiteral("PlainPortOff"), false);
  FTlsCertificateFile = Ini.ReadString(ServerSection, QStringLiteral("TlsCertificateFile"), {});
  FTlsKeyFile = Ini.ReadString(ServerSection, QStringLiteral("TlsKeyFile"), {});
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
  Ini.WriteInteger(ServerSection, QStringLiteral("TlsPort"), KRServer.TlsPort);
  if (KRServer.UdpPort >= 0)
    Ini.WriteInteger(ServerSection, QStringLiteral("UdpPort"), KRServer.UdpPort);
  else
    Ini.DeleteKey(ServerSection, QStringLiteral("UdpPort"));
  Ini.WriteBool(ServerSection, QStringLiteral("PlainPortOff"), KRServer.PlainPortOff);
  Ini.WriteString(ServerSection, QStringLiteral("TlsCertificateFile"), FTlsCertificateFile);
  Ini.WriteString(ServerSection, QStringLiteral("TlsKeyFile"), FTlsKeyFile);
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
  Codec.SetOpusKbps(static_cast<uint16_t>(std::clamp<int>(
      Ini.ReadInteger(Section, QStringLiteral("OpusBitrate"), KROpus::DefaultKbps), 0, 0xFFFF)));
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
  Ini.WriteInteger(Section, QStringLiteral("OpusBitrate"), Codec.GetOpusKbps());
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
  FSerialPort->SetPort(Ini.ReadString(PTTSection, QStringLiteral("Port"), QString()));
  FPinTypeRTS = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinTypeRTS)),
      FPinTypeRTS);
  FPinTypeDTR = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinTypeDTR)),
      FPinTypeDTR);
  SetPTTLead(Ini.ReadInteger(PTTSection, QStringLiteral("Lead"), 0));
  SetPTTTail(Ini.ReadInteger(PTTSection, QStringLiteral("Tail"), 0));
  SetPTTTimeout(Ini.ReadInteger(PTTSection, QStringLiteral("Timeout"), DefaultPTTTimeout));
  const QString Method =
      Ini.ReadString(PTTSection, QStringLiteral("Method"), PTTMethodKey(TPTTMethod::pmSerialLines));
  if (!PTTMethodFromKey(Method, FPTTMethod)) {
    Note(QStringLiteral("The stored PTT method '%1' is unknown; using serial lines").arg(Method));
    FPTTMethod = TPTTMethod::pmSerialLines;
  }
  SetRigModel(Ini.ReadInteger(PTTSection, QStringLiteral("RigModel"), 0));
  SetRigPort(Ini.ReadString(PTTSection, QStringLiteral("RigPort"), QString()));
  SetRigSpeed(Ini.ReadInteger(PTTSection, QStringLiteral("RigSpeed"), 0));
  SetRigctld(Ini.ReadString(PTTSection, QStringLiteral("Rigctld"), QString()));
  const int Silence =
      Ini.ReadInteger(PTTSection, QStringLiteral("KeyingSilence"), DefaultKeyingSilence);
  if (!SetKeyingSilence(Silence)) {
    const int Used = std::clamp(Silence, 0, MaxKeyingSilence);
    Note(QStringLiteral("The stored keying-silence limit %1 ms is out of range (0 to %2); using "
                        "%3 ms")
             .arg(Silence)
             .arg(MaxKeyingSilence)
             .arg(Used));
    SetKeyingSilence(Used);
  }
}

void TDMServer::WritePTT(TSettingsView& Ini) {
  Ini.WriteString(PTTSection, QStringLiteral("Port"), FSerialPort->GetPort());
  Ini.WriteInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinTypeRTS));
  Ini.WriteInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinTypeDTR));
  Ini.WriteInteger(PTTSection, QStringLiteral("Lead"), FPTTLead);
  Ini.WriteInteger(PTTSection, QStringLiteral("Tail"), FPTTTail);
  Ini.WriteInteger(PTTSection, QStringLiteral("Timeout"), FPTTTimeout);
  // The CAT values appear only once they are used, so a serial-line installation's file
  // stays as it was.
  const auto Used = [&Ini](const QString& Ident, bool IsDefault) {
    return !IsDefault || Ini.ValueExists(PTTSection, Ident);
  };
  if (Used(QStringLiteral("Method"), FPTTMethod == TPTTMethod::pmSerialLines))
    Ini.WriteString(PTTSection, QStringLiteral("Method"), PTTMethodKey(FPTTMethod));
  if (Used(QStringLiteral("RigModel"), FRigModel == 0))
    Ini.WriteInteger(PTTSection, QStringLiteral("RigModel"), FRigModel);
  if (Used(QStringLiteral("RigPort"), FRigPort.isEmpty()))
    Ini.WriteString(PTTSection, QStringLiteral("RigPort"), FRigPort);
  if (Used(QStringLiteral("RigSpeed"), FRigSpeed == 0))
    Ini.WriteInteger(PTTSection, QStringLiteral("RigSpeed"), FRigSpeed);
  if (Used(QStringLiteral("Rigctld"), FRigctld.isEmpty()))
    Ini.WriteString(PTTSection, QStringLiteral("Rigctld"), FRigctld);
  Ini.WriteInteger(PTTSection, QStringLiteral("KeyingSilence"), GetKeyingSilence());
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

bool TDMServer::SetKeyingSilence(int Ms) {
  if (Ms < 0 || Ms > MaxKeyingSilence)
    return false;
  KRServer.GetServerSocket().SetKeyingSilenceLimit(Ms);
  return true;
}

// A radio keyed by CAT command is only asked to let go: "off" is told once it says it did (or
// the link is declared lost, which is told instead). The keyer itself counts the line as off
// at once, so a new key request goes out after the release, never lost in between.
void TDMServer::SetPTTStatus(TPTTStatus Value) {
  FPTTStatus = Value;
  if (FPTT != (Value == TPTTStatus::pttOn))
    FPTTLastChange.start();
  FPTT = Value == TPTTStatus::pttOn;
  FPTTConfirmTimer.stop();
  FReleaseUnconfirmed = Value == TPTTStatus::pttOff && FCatPort && FCatPort->Connected() &&
                        !FCatPort->RadioReleased();
  if (FReleaseUnconfirmed) {
    FPTTConfirmTimer.start();
    return;
  }
  Raise(OnPTTStatus, FPTTStatus);
}

void TDMServer::DoPttConfirmed(bool On) {
  if (On || !FReleaseUnconfirmed || !FCatPort->RadioReleased())
    return;
  FReleaseUnconfirmed = false;
  FPTTConfirmTimer.stop();
  Raise(OnPTTStatus, FPTTStatus);
}

// The radio's control link failed while the radio was (or may still be) keyed: the client that
// keyed must learn that nothing goes out, and key again once the radio is back; the listeners
// hear the radio again.
void TDMServer::DoLinkLost(const QString& Error) {
  if (!FPTT && !FReleaseUnconfirmed)
    return;
  FReleaseUnconfirmed = false;
  FPTTConfirmTimer.stop();
  KRServer.ReleaseKeying(LinkLostText);
  Report(QStringLiteral("%1 (%2)").arg(LinkLostText, Error), TSeverity::Warning);
}

// Through the engine's keying reports, which both programs already show and log.
void TDMServer::Report(const QString& Text, TSeverity Severity) {
  Raise(KRServer.OnKeyingReport, TReport{TKRServer::KeyingSource, Text, Severity});
}

bool TDMServer::SetIdleLines() {
  return FPTTComPort->SetRTS(IdleLevel(RTSRole())) && FPTTComPort->SetDTR(IdleLevel(DTRRole()));
}

void TDMServer::PTTOpen() {
  UsePTTMethod();
  FPTTLine.Open();
}

// The keyer's port follows the method: the serial lines, or a CAT port made for the settings
// as they are now (a changed one replaces the last, which lets its radio go on its way out).
void TDMServer::UsePTTMethod() {
  QString Config;
  if (FPTTMethod == TPTTMethod::pmHamlib)
    Config = QStringLiteral("cat %1 %2 %3").arg(FRigModel).arg(FRigSpeed).arg(FRigPort);
  else if (FPTTMethod == TPTTMethod::pmRigctld)
    Config = QStringLiteral("rigctld ") + FRigctld;
  if (Config == FCatConfig)
    return;
  FCatConfig = Config;
  std::unique_ptr<TKRSerialPort> Next;
  TCatPort* Cat = nullptr;
  if (Config.isEmpty()) {
    Next = std::move(FSerialSpare);
  } else {
    std::unique_ptr<TCatPort> Port = FPTTMethod == TPTTMethod::pmHamlib
                                         ? CreateHamlibPort(FRigModel, FRigPort, FRigSpeed)
                                         : CreateRigctldPort(FRigctld);
    Port->OnRigState = [this](const TRigState& State) { Raise(OnRigState, State); };
    Port->OnPttConfirmed = [this](bool On) { DoPttConfirmed(On); };
    Cat = Port.get();
    Next = std::move(Port);
  }
  const bool WasSerial = !FCatPort;
  std::unique_ptr<TKRSerialPort> Old = FPTTLine.ReplacePort(std::move(Next));
  FCatPort = Cat;
  FPTTComPort = &FPTTLine.Port();
  if (WasSerial)
    FSerialSpare = std::move(Old);
  else
    Raise(OnRigState, TRigState());
}

void TDMServer::PTTClose() {
  // Released at once: a tail delay (or a paced change) would fire after the port is gone and
  // release nothing.
  FPTTLeadTimer.stop();
  FPTTTailTimer.stop();
  FPTTPaceTimer.stop();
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
      PaceLines(true);
    }
    return;
  }
  FPTTLeadTimer.stop();
  if (FPTTTail > 0 && FPTT) {
    if (!FPTTTailTimer.isActive())
      FPTTTailTimer.start();
  } else {
    PaceLines(false);
  }
}

// A change within the minimum interval after the last one waits for its end; whatever is
// asked for meanwhile replaces it, so a burst of requests ends in its last state, at most one
// change per interval. A change that would undo nothing (the line is where the last request
// wants it) is dropped at the end of the wait.
void TDMServer::PaceLines(bool OnOff) {
  FPTTLeadTimer.stop();
  FPTTTailTimer.stop();
  const qint64 Since = FPTTLastChange.isValid() ? FPTTLastChange.elapsed() : MinKeyIntervalMs;
  if (Since >= MinKeyIntervalMs && !FPTTPaceTimer.isActive()) {
    SetPTTLines(OnOff);
    return;
  }
  FPTTPaced = OnOff;
  if (!FPTTPaceTimer.isActive())
    FPTTPaceTimer.start(static_cast<int>(std::max<qint64>(MinKeyIntervalMs - Since, 0)));
}

void TDMServer::SetPTTLines(bool OnOff) {
  FPTTLeadTimer.stop();
  FPTTTailTimer.stop();
  if (!FPTTComPort->Connected())
    return;
  bool Ok = true;
  if (RTSRole() == TPinType::pinPTT)
    Ok = FPTTComPort->SetRTS(OnOff);
  if (Ok && DTRRole() == TPinType::pinPTT)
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
