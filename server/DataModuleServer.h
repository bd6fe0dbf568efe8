// The server program's data module: holds the engine and its two audio components, keeps
// every server setting, reads and writes them in the settings store, keeps the autorun entry,
// and keys the radio's PTT line on a serial port.
//
// The common password is kept only as a verifier (a salted hash); a clear password met in the
// stored settings is replaced by its verifier in the file at once.
//
// Settings are written back only where this program changed them, and the users and the
// password are read again whenever the file changes while it runs: a --set-users or
// --set-password given meanwhile is in force at once and stays after the stop.
#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "KRAudio.h"
#include "KRSerialPort.h"
#include "SerialLineWatcher.h"
#include "KRServer.h"
#include "KRSettings.h"
#include "KRTypes.h"

class QFileSystemWatcher;

class TDMServer {
 public:
  // The password of a fresh installation.
  static const QString DefaultPassword;
  static constexpr int MaxUsers = 101;  // "User0" to "User100"
  static constexpr int PTTOpenRetryMs = TSerialLineWatcher::DefaultRetryMs;
  // How long after a change of the settings file the users and password are read again.
  static constexpr int ReloadDelayMs = 200;
  static constexpr int DefaultPTTTimeout = 300;  // seconds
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
  QString GetPTTPort() const { return FPTTComPort->GetPort(); }
  void SetPTTPort(const QString& Value) { FPTTComPort->SetPort(Value); }

  bool GetPTT() const { return FPTT; }
  void SetPTT(bool Value) { DoPTT(Value); }
  int GetPTTLead() const { return FPTTLead; }
  void SetPTTLead(int Value);  // milliseconds
  int GetPTTTail() const { return FPTTTail; }
  void SetPTTTail(int Value);  // milliseconds
  int GetPTTTimeout() const { return FPTTTimeout; }
  void SetPTTTimeout(int Value);  // seconds; 0 means no limit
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
  // Raised with a text when ReloadCredentials put new users or a new password in force.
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
  void ReadUsers(TSettingsView& Ini);
  static QStringList ReadUserList(TSettingsView& Ini);
  void WriteUsers(TSettingsView& Ini);
  void WatchSettings();
  void Note(const QString& Text) { FSettingsNotes.append(Text); }
  void ReadPTT(TSettingsView& Ini);
  void WritePTT(TSettingsView& Ini);
  bool WriteAutorun();

  void SetPTTLines(bool OnOff);
  bool SetIdleLines();
  void SetPTTStatus(TPTTStatus Value);

  TSerialLineWatcher FPTTLine;
  TKRSerialPort* FPTTComPort;  // the watcher's port
  QTimer FPTTTimeoutTimer;
  QTimer FPTTLeadTimer;
  QTimer FPTTTailTimer;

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
  std::unique_ptr<QFileSystemWatcher> FSettingsWatcher;
  QTimer FReloadTimer;
  TPinType FPinTypeDTR = TPinType::pinAlwaysOff;
  TPinType FPinTypeRTS = TPinType::pinAlwaysOff;
  bool FPTT = false;
  int FPTTLead = 0;
  int FPTTTail = 0;
  int FPTTTimeout = DefaultPTTTimeout;
  TPTTStatus FPTTStatus = TPTTStatus::pttNone;
  QString FSettingsErrorText;
  bool FStartMinimized = false;
  bool FSystemTray = false;
  // The ceiling as the settings file gives it: only a value changed since is written, so a
  // run that did not touch it never overwrites another program's value, and an installation
  // without it keeps following the default.
  uint16_t FStoredMaxDelay = TKRWaveOut::DefaultMaxDelayMs;
};
