// The server program's data module: holds the engine and its two audio components, keeps
// every server setting, reads and writes them in the settings store, keeps the autorun entry,
// and keys the radio's PTT: on a serial port's lines, or by CAT command (through the Hamlib
// library, or a running rigctld).
//
// The common password is kept only as a verifier (a salted hash); a clear password met in the
// stored settings is replaced by its verifier in the file at once.
//
// Settings are written back only where this program changed them, and the users and the
// password are read again whenever the file changes while it runs: a --set-users or
// --set-password given meanwhile is in force at once and stays after the stop.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "CatPort.h"
#include "KRAudio.h"
#include "KRSerialPort.h"
#include "KRServer.h"
#include "KRSettings.h"
#include "KRTypes.h"
#include "SerialLineWatcher.h"

class QFileSystemWatcher;

// How the radio is keyed. The keyer (lead, tail, time-out, release, retry) is the same for all.
enum class TPTTMethod : uint8_t { pmSerialLines, pmHamlib, pmRigctld };
// "Serial lines", "CAT (Hamlib)", "rigctld": what the settings dialog offers.
QString PTTMethodText(TPTTMethod Method);
// "serial", "cat", "rigctld": the stored and command-line words.
QString PTTMethodKey(TPTTMethod Method);
// False for an unknown word.
bool PTTMethodFromKey(const QString& Key, TPTTMethod& Method);

class TDMServer {
 public:
  // The password of a fresh installation.
  static const QString DefaultPassword;
  static constexpr int MaxUsers = 101;  // "User0" to "User100"
  static constexpr int PTTOpenRetryMs = TSerialLineWatcher::DefaultRetryMs;
  // How long after a change of the settings file the users and password are read again.
  static constexpr int ReloadDelayMs = 200;
  static constexpr int DefaultPTTTimeout = 300;  // seconds
  // How long the keying client may send no audio before PTT is released, in ms; 0: no limit.
  static constexpr int DefaultKeyingSilence = TKRServerNetwork::DefaultKeyingSilenceMs;
  static constexpr int MaxKeyingSilence = 60000;
  // Relays and amplifiers are not built for fast keying: the line changes at most this
  // often, and requests in between are coalesced to the last one.
  static constexpr int MinKeyIntervalMs = 100;
  // A radio keyed by CAT command that has not confirmed a release within this long is logged
  // as such ("PTT off" waits for its confirmation).
  static constexpr int PTTConfirmMs = 1000;
  // To the client whose transmission ran past the keying time-out.
  static QString TimeoutText(int Seconds) {
    return QStringLiteral("PTT released: time-out (%1 s); key again to transmit").arg(Seconds);
  }
  // What the keying client is told when the radio's control link is lost while it is keyed.
  static inline const QString LinkLostText =
      QStringLiteral("PTT released: the radio control link was lost");
  // The ceiling of the playback buffer that plays a transmitting client into the radio, in
  // ms, as stored ("MaxDelay"); outside this range, or 0, the default applies.
  static constexpr int MinMaxDelayMs = 40;
  static constexpr int MaxMaxDelayMs = 2000;

  // Port: the PTT line's serial port; a real one unless a test hands in its own.
  explicit TDMServer(std::unique_ptr<TKRSerialPort> Port = nullptr);
  ~TDMServer();
  TDMServer(const TDMServer&) = delete;
  TDMServer& operator=(const TDMServer&) = delete;

  // Prepares the playback component, then the capture component.
  void Open();
  // Also starts following the file for changed users and password.
  void IniRead();
  // False (with GetSettingsErrorText()) when the settings or the autorun entry could not be
  // stored.
  bool IniWrite();
  QString GetSettingsErrorText() const { return FSettingsErrorText; }
  // What the last IniRead had to say about the stored values: one text for each it could not
  // take as stored (out of range, no usable password), saying what it used instead.
  QStringList GetSettingsNotes() const { return FSettingsNotes; }
  // Reads the users and the password from the file again and puts changed ones in force
  // (the server's login check included); true when something changed. Runs by itself shortly
  // after the file changes.
  bool ReloadCredentials();
  bool Update() { return IniWrite(); }
  bool Close() { return IniWrite(); }

  void PTTOpen();
  void PTTClose();
  // A key (true) or release (false) request, with the lead and tail delays.
  void DoPTT(bool Value);

  bool GetAutoRunRegistry() const { return FAutoRunRegistry; }
  void SetAutoRunRegistry(bool Value) { FAutoRunRegistry = Value; }
  bool GetAutoStart() const { return FAutoStart; }
  void SetAutoStart(bool Value) { FAutoStart = Value; }
  QString GetLastSetting() const { return FLastSetting; }
  void SetLastSetting(const QString& Value) { FLastSetting = Value; }
  bool GetStartMinimized() const { return FStartMinimized; }
  void SetStartMinimized(bool Value) { FStartMinimized = Value; }
  bool GetSystemTray() const { return FSystemTray; }
  void SetSystemTray(bool Value) { FSystemTray = Value; }

  // The common password, as its verifier; SetPassword takes a clear password and keeps only
  // its verifier.
  QString GetPasswordVerifier() const { return FPasswordVerifier; }
  void SetPasswordVerifier(const QString& Value) { FPasswordVerifier = Value; }
  void SetPassword(const QString& ClearPassword);

  QStringList GetUsers() const { return FUsers; }
  void SetUsers(const QStringList& Value) { FUsers = Value; }
  // Upper-case, sorted, duplicates and empty names dropped (case ignored), as the user
  // editors store a list.
  static QStringList NormalizeUsers(const QStringList& Names);

  // The playback buffer's ceiling; false, and nothing changed, for a value out of range.
  uint16_t GetMaxDelay() const { return KRAudioOut.GetMaxDelay(); }
  bool SetMaxDelay(int Ms);

  TPinType GetPinTypeDTR() const { return FPinTypeDTR; }
  void SetPinTypeDTR(TPinType Value) { FPinTypeDTR = Value; }
  TPinType GetPinTypeRTS() const { return FPinTypeRTS; }
  void SetPinTypeRTS(TPinType Value) { FPinTypeRTS = Value; }
  QString GetPTTPort() const { return FSerialPort->GetPort(); }
  void SetPTTPort(const QString& Value) { FSerialPort->SetPort(Value); }

  // The method and the CAT settings take effect at the next PTTOpen.
  TPTTMethod GetPTTMethod() const { return FPTTMethod; }
  void SetPTTMethod(TPTTMethod Value) { FPTTMethod = Value; }
  int GetRigModel() const { return FRigModel; }  // Hamlib's model number; 0: none
  void SetRigModel(int Value) { FRigModel = std::max(Value, 0); }
  // The owner's own certificate and key files for the TLS port (PEM; a CA-signed pair, say).
  // Both empty: the server's own self-signed pair beside the settings file, made when first
  // needed.
  QString GetTlsCertificateFile() const { return FTlsCertificateFile; }
  void SetTlsCertificateFile(const QString& Value) { FTlsCertificateFile = Value.trimmed(); }
  QString GetTlsKeyFile() const { return FTlsKeyFile; }
  void SetTlsKeyFile(const QString& Value) { FTlsKeyFile = Value.trimmed(); }
  // Reads the TLS identity (making the server's own the first time) and hands it to the
  // engine; false with Error when there is none to be had.
  bool PrepareTls(QString* Error);
  // The fingerprint of the identity last prepared; empty before.
  QString GetTlsFingerprint() const { return FTlsFingerprint; }
  // The last PrepareTls made a new certificate (the operators must learn its fingerprint).
  bool GetTlsCreated() const { return FTlsCreated; }
  QString GetRigPort() const { return FRigPort; }  // the radio's CAT port ("/dev/ttyUSB0")
  void SetRigPort(const QString& Value) { FRigPort = Value.trimmed(); }
  int GetRigSpeed() const { return FRigSpeed; }  // baud; 0: the model's own
  void SetRigSpeed(int Value) { FRigSpeed = std::max(Value, 0); }
  QString GetRigctld() const { return FRigctld; }  // "host:port"
  void SetRigctld(const QString& Value) { FRigctld = Value.trimmed(); }
  // The radio's frequency and mode as a CAT method last read them; none otherwise.
  TRigState GetRigState() const { return FCatPort ? FCatPort->GetRigState() : TRigState(); }

  bool GetPTT() const { return FPTT; }
  void SetPTT(bool Value) { DoPTT(Value); }
  int GetPTTLead() const { return FPTTLead; }
  void SetPTTLead(int Value);  // milliseconds
  int GetPTTTail() const { return FPTTTail; }
  void SetPTTTail(int Value);  // milliseconds
  int GetPTTTimeout() const { return FPTTTimeout; }
  void SetPTTTimeout(int Value);  // seconds; 0 means no limit
  int GetKeyingSilence() const { return KRServer.GetServerSocket().GetKeyingSilenceLimit(); }
  // Milliseconds, 0 (no limit) to MaxKeyingSilence; false, and nothing changed, outside.
  bool SetKeyingSilence(int Ms);
  TPTTStatus GetPTTStatus() const { return FPTTStatus; }
  // Why the port last failed to open or switch; empty when it did not.
  QString GetPTTErrorText() const { return FPTTLine.GetErrorText(); }
  // The PTT port's watcher (open, retry, status).
  TSerialLineWatcher& PTTLine() { return FPTTLine; }

  // The autorun entry: an XDG autostart file on Linux ($XDG_CONFIG_HOME/autostart).
  static QString AutorunFileName();
  // What the autorun entry passes the program besides its path: the settings file this run
  // was given (--config), so the program starts after logon as it was started.
  static QStringList AutorunArguments();

  // Raised with the new status whenever the port opens, fails or the line switches.
  TPTTStatusEvent OnPTTStatus;
  // The radio's frequency or mode changed (or became unknown).
  std::function<void(const TRigState& State)> OnRigState;
  // Raised with a text when ReloadCredentials put new users or a new password in force, and
  // when the password's stored hash was made anew with more rounds.
  std::function<void(const QString& Text)> OnSettingsReloaded;

  // Destroyed in reverse: the engine lets go of the audio components before they go.
  TKRAudio KRAudioOut;
  TKRAudio KRAudioIn;
  TKRServer KRServer;

 private:
  void ReadServerSection(TSettingsView& Ini);
  void WriteServerSection(TSettingsView& Ini);
  void ReadCodec(TSettingsView& Ini, const QString& Section, TKRCodec& Codec, bool Capture);
  void WriteCodec(TSettingsView& Ini, const QString& Section, const TKRCodec& Codec, bool Capture);
  void ReadPassword(TSettingsView& Ini);
  void StoreVerifierNow();
  bool StoreVerifier(QString* Error);
  void DoVerifierUpgraded(const QString& From, const QString& To);
  static QString DefaultVerifier();
  void ReadUsers(TSettingsView& Ini);
  static QStringList ReadUserList(TSettingsView& Ini);
  void WriteUsers(TSettingsView& Ini);
  void WatchSettings();
  void Note(const QString& Text) { FSettingsNotes.append(Text); }
  void ReadPTT(TSettingsView& Ini);
  void WritePTT(TSettingsView& Ini);
  bool WriteAutorun();

  void UsePTTMethod();
  // What the keyer does with each line: a CAT port keys on "RTS" and has no other line.
  TPinType RTSRole() const { return FCatPort ? TPinType::pinPTT : FPinTypeRTS; }
  TPinType DTRRole() const { return FCatPort ? TPinType::pinAlwaysOff : FPinTypeDTR; }
  void SetPTTLines(bool OnOff);
  void PaceLines(bool OnOff);
  bool SetIdleLines();
  void SetPTTStatus(TPTTStatus Value);
  void DoPttConfirmed(bool On);
  void DoLinkLost(const QString& Error);
  void Report(const QString& Text, TSeverity Severity);

  TSerialLineWatcher FPTTLine;
  TKRSerialPort* FPTTComPort;                   // the watcher's port
  TKRSerialPort* FSerialPort;                   // the serial-line port, in the watcher or spare
  std::unique_ptr<TKRSerialPort> FSerialSpare;  // while a CAT port keys
  TCatPort* FCatPort = nullptr;                 // the watcher's port, when it is one
  QString FCatConfig;  // what FCatPort was made for; empty for the serial lines
  QTimer FPTTTimeoutTimer;
  QTimer FPTTLeadTimer;
  QTimer FPTTTailTimer;
  QTimer FPTTPaceTimer;              // runs while a key change waits for the minimum interval
  QTimer FPTTConfirmTimer;           // runs while a CAT release waits for the radio's answer
  bool FReleaseUnconfirmed = false;  // "PTT off" is told once the radio confirms it
  QElapsedTimer FPTTLastChange;      // since the line last went on or off
  bool FPTTPaced = false;            // the state the waiting change goes to

  bool FAutoRunRegistry = false;
  bool FAutoStart = true;
  QString FLastSetting = QStringLiteral("Server");
  QString FPasswordVerifier;
  bool FClearPasswordStored = false;  // a clear "Pwd" was read: remove it at the next write
  QStringList FUsers;
  // The values as last read from or stored in the file, so only changed ones are written.
  TSettingsMemory FStored;
  QStringList FStoredUsers;  // the list as stored (empty: none, the default user applies)
  QStringList FSettingsNotes;
  QObject FMainThread;  // where what a login check hands over is carried out
  std::unique_ptr<QFileSystemWatcher> FSettingsWatcher;
  QTimer FReloadTimer;
  TPinType FPinTypeDTR = TPinType::pinAlwaysOff;
  TPinType FPinTypeRTS = TPinType::pinAlwaysOff;
  bool FPTT = false;
  int FPTTLead = 0;
  int FPTTTail = 0;
  int FPTTTimeout = DefaultPTTTimeout;
  TPTTStatus FPTTStatus = TPTTStatus::pttNone;
  TPTTMethod FPTTMethod = TPTTMethod::pmSerialLines;
  int FRigModel = 0;
  QString FRigPort;
  QString FTlsCertificateFile;
  QString FTlsKeyFile;
  QString FTlsFingerprint;
  bool FTlsCreated = false;
  int FRigSpeed = 0;
  QString FRigctld;
  QString FSettingsErrorText;
  bool FStartMinimized = false;
  bool FSystemTray = false;
  // The ceiling as the settings file gives it: only a value changed since is written, so a
  // run that did not touch it never overwrites another program's value, and an installation
  // without it keeps following the default.
  uint16_t FStoredMaxDelay = TKRWaveOut::DefaultMaxDelayMs;
};
