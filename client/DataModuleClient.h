// The client program's data module: holds the engine, its two audio components, the remote
// server list and the connection actions; reads and writes every client setting in the
// settings store; turns a connect request for the active server into engine calls; and turns
// a foot switch on a serial port's modem lines into Transmit on and off.
//
// Everything runs on the main event loop; the serial port reports its line changes there.
#pragma once

#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "KRAudio.h"
#include "KRClient.h"
#include "KRSerialPort.h"
#include "KRSettings.h"
#include "KRTypes.h"
#include "RemoteBases.h"
#include "RemoteConnections.h"
#include "SerialLineWatcher.h"

class TSettingsView;

// Which input line of the foot-switch port is the switch; the numbers are stored.
enum class TCOMPortUses : uint8_t { comCTS, comDCD, comDSR, comRING, comDSR_DTR };

// What a window needs to show one of the data module's actions; the window maps these onto
// its own action objects and runs the matching Execute operation.
struct TClientAction {
  QString Caption;
  QString Category;
  bool Visible = true;
  bool Checked = false;
  int GroupIndex = 0;
  int Tag = 0;
};

class TDMClient {
 public:
  static constexpr int RuntimeIntervalMs = 2000;
  // The playback buffer's ceiling in ms, as stored ("MaxDelay"); outside this range, or 0,
  // the default applies.
  static constexpr int MinMaxDelayMs = 40;
  static constexpr int MaxMaxDelayMs = 2000;

  // Port: the foot switch's serial port; a real one unless a test hands in its own.
  explicit TDMClient(std::unique_ptr<TKRSerialPort> Port = nullptr);
  ~TDMClient();
  TDMClient(const TDMClient&) = delete;
  TDMClient& operator=(const TDMClient&) = delete;

  void Open() { IniRead(); }
  bool Close() { return IniWrite(); }
  // Every client setting, then the remote server list.
  void IniRead();
  // False (with GetSettingsErrorText()) when the settings could not be stored.
  bool IniWrite();
  QString GetSettingsErrorText() const { return FSettingsErrorText; }

  // A toggle: disconnects while connected, else connects to the active server (if any).
  void Connect();
  void Disconnect();
  void Reconnect();

  void PTTOpen();
  void PTTClose();

  // The actions, as their captions and states stand.
  const TClientAction& ConnectAction() const { return FConnectAction; }
  const TClientAction& DisconnectAction() const { return FDisconnectAction; }
  const TClientAction& ReconnectAction() const { return FReconnectAction; }
  // Index 0 to 5 is ConnectionAction1 to ConnectionAction6; others throw std::out_of_range.
  TClientAction ConnectionAction(int Index) const;
  void ConnectActionExecute() { Connect(); }
  void DisconnectActionExecute() { Disconnect(); }
  void ReconnectActionExecute() { Reconnect(); }
  // Makes the server of the action's Tag the active one and connects to it afresh.
  void ConnectionActionExecute(int Tag);

  // Pins Fingerprint to the active server (the user has checked it) and stores the settings;
  // false when there is no active server or the settings could not be stored.
  bool TrustTlsFingerprint(const QString& Fingerprint);

  // The remote server list.
  TRemoteBases& RemoteBases() { return FRemoteBases; }
  TRemoteBaseParameter GetRemoteBase(int Index) const { return FRemoteBases.GetRemoteBase(Index); }
  void SetRemoteBase(int Index, const TRemoteBaseParameter& Value) {
    FRemoteBases.SetRemoteBase(Index, Value);
  }
  int GetActiveRemoteBase() const { return FRemoteBases.GetActiveRemoteBase(); }
  void SetActiveRemoteBase(int Value) { FRemoteBases.SetActiveRemoteBase(Value); }
  QString GetConnectionName() const { return FRemoteBases.GetConnectionName(); }
  void SetConnectionName(const QString& Value) { FRemoteBases.SetConnectionName(Value); }
  QString GetHost() const { return FRemoteBases.GetHost(); }
  int GetRemoteBaseCount() const { return FRemoteBases.GetRemoteBaseCount(); }
  bool GetValidConnection() const { return FRemoteBases.GetValidConnection(); }

  bool GetAutoConnect() const { return FAutoConnect; }
  void SetAutoConnect(bool Value) { FAutoConnect = Value; }
  QString GetLastSetting() const { return FLastSetting; }
  void SetLastSetting(const QString& Value) { FLastSetting = Value; }
  bool GetSystemTray() const { return FSystemTray; }
  void SetSystemTray(bool Value) { FSystemTray = Value; }
  bool GetUsePTT() const { return FUsePTT; }
  void SetUsePTT(bool Value);

  // The playback buffer's ceiling; false, and nothing changed, for a value out of range.
  uint16_t GetMaxDelay() const { return KRAudioOut.GetMaxDelay(); }
  bool SetMaxDelay(int Ms);

  QString GetPTTPort() const { return FPTTComPort->GetPort(); }
  void SetPTTPort(const QString& Value) { FPTTComPort->SetPort(Value); }
  TCOMPortUses GetPTTPortUses() const { return FPTTPortUses; }
  void SetPTTPortUses(TCOMPortUses Value) { FPTTPortUses = Value; }
  bool GetPTTInvert() const { return FPTTInvert; }
  void SetPTTInvert(bool Value) { FPTTInvert = Value; }
  TPinType GetPinType4DTR() const { return FPinType4DTR; }
  void SetPinType4DTR(TPinType Value) { FPinType4DTR = Value; }
  TPinType GetPinType6DSR() const { return FPinType6DSR; }
  void SetPinType6DSR(TPinType Value) { FPinType6DSR = Value; }
  TPinType GetPinType7RTS() const { return FPinType7RTS; }
  void SetPinType7RTS(TPinType Value) { FPinType7RTS = Value; }
  TPTTStatus GetPTTStatus() const { return FPTTLine.GetStatus(); }
  // Why the foot-switch port last failed; empty when it did not.
  QString GetPTTErrorText() const { return FPTTLine.GetErrorText(); }
  // The foot-switch port's watcher (open, retry, status).
  TSerialLineWatcher& PTTLine() { return FPTTLine; }

  // Raised with PTTStatus when the port opens or fails, and after every switch event.
  TPTTStatusEvent OnPTTStatus;
  // A connect, disconnect or server change that failed.
  TExceptionEvent OnException;

  // Destroyed in reverse: the engine lets go of the audio components before they go.
  TKRAudio KRAudioOut;
  TKRAudio KRAudioIn;
  TKRClient KRClient;
  TRemoteConnections RemoteConnections;
  // The main window gives it its handler and switches it.
  QTimer RuntimeTimer;

 private:
  void ReadClientSection(TSettingsView& Ini);
  void WriteClientSection(TSettingsView& Ini);
  void ReadPTT(TSettingsView& Ini);
  void WritePTT(TSettingsView& Ini);
  void WirePort();
  void DoSwitchLine(TCOMPortUses Line, bool State);
  void DoRing();
  void DoPortError(const QString& Error);
  void DoFootSwitch(bool Value);

  TSerialLineWatcher FPTTLine;
  TKRSerialPort* FPTTComPort;  // the watcher's port
  TRemoteBases FRemoteBases;
  TClientAction FConnectAction;
  TClientAction FDisconnectAction;
  TClientAction FReconnectAction;

  bool FAutoConnect = false;
  QString FLastSetting = QStringLiteral("General");
  bool FSystemTray = false;
  bool FUsePTT = false;
  TCOMPortUses FPTTPortUses = TCOMPortUses::comDSR_DTR;
  bool FPTTInvert = false;
  TPinType FPinType4DTR = TPinType::pinAlwaysOn;
  TPinType FPinType6DSR = TPinType::pinPTT;
  TPinType FPinType7RTS = TPinType::pinAlwaysOff;
  bool FPTTRing = false;
  bool FFootSwitchDown = false;  // the switch last asked for Transmit on
  QString FSettingsErrorText;
  // The ceiling as the settings file gives it: only a value changed since is written, so a
  // run that did not touch it never overwrites another program's value, and an installation
  // without it keeps following the default.
  // The values as last read from or stored in the file, so only changed ones are written.
  TSettingsMemory FStored;
  uint16_t FStoredMaxDelay = TKRWaveOut::DefaultMaxDelayMs;
};
