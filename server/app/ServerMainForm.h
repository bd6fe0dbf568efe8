// The server's main window: a small fixed-size status panel that starts everything at its
// first showing, shows the server's state, port, codec, buffer length, traffic, users and PTT,
// offers Start/Stop Server, Transmit, Settings and About, hides to the tray when minimized,
// and stops everything in order when closed.
//
// It is a view on the data module and its engine: every change of state arrives through their
// events, every command goes to them.
#pragma once

#include <memory>

#include "KRPlayoutStats.h"
#include "KRTypes.h"
#include "LampShape.h"
#include "MeterBar.h"
#include "ServerCore.h"
#include "StatusWindow.h"


class TServerMainForm : public TStatusWindow {
 public:
  // The panel fills the window; designed for the narrow face, a wider one (or a larger
  // scale) widens the window to fit.
  static constexpr int FormWidth = 330, FormHeight = 130;
  // How often the level meters are refreshed.
  static constexpr int LinkIntervalMs = 100;
  static constexpr int MessageShowMs = 10000;

  // On the program's core, or (given a data module) on a core of its own made for it.
  explicit TServerMainForm(THeld<TServerCore> Core, QWidget* Parent = nullptr);
  ~TServerMainForm() override;

  // Wires the data module and the engine and reads the settings; runs once, at the first
  // showing (tests call it directly).
  void FormActivate() override;

  void ServerActionExecute();
  void SettingsActionExecute();
  void TransmitActionExecute();
  void AboutActionExecute();

  void DoKRServerServerActive(bool Active);
  void DoKRServerAudioActive(bool Active);
  void DoKRServerCodecChange();
  void DoKRServerConnectedUsers(int Count, const QString& Text);
  // Shown for 10 s over the users line; a note (Info) in the window's own colour, not as an error.
  void DoKRServerException(const QString& Msg, TSeverity Severity = TSeverity::Error);
  // One entry of the core's stream: a device that cannot open gets a message box, anything
  // else the message line.
  void DoReport(const TReport& Report);
  void DoKRServerNetworkTraffic(const QString& Received, const QString& Transmitted);
  void DoPTTStatus(TPTTStatus Status);
  void DoRigState(const TRigState& State);
  void MessageTimerTimer();
  // The figures of the buffer that plays a transmitting client into the radio, while it
  // plays; hidden otherwise. Fed once a second with the playback component's own figures.
  void ShowPlayout(const TPlayoutStats& Stats);
  // The link's health: the audio's peaks since the last call, and once a second the round
  // trips. Runs from LinkTimer.
  void ShowLink();

  QFrame* TopPanel = nullptr;
  QLabel* ActiveLabel;
  QLabel* PortLabel;
  QLabel* TrafficRXLabel;
  QLabel* TrafficTXLabel;
  QLabel* CodecLabel;
  QToolButton* ConnectButton;
  QToolButton* TransmitButton;
  QLabel* PTTLabel;
  TLampShape* PTTShape;
  QLabel* RigLabel;  // a CAT radio's frequency and mode, e.g. "14.074 USB"; hidden otherwise
  QLabel* BufferLengthLabel;
  QToolButton* SettingsButton;
  QToolButton* AboutButton;
  QLabel* UsersLabel;
  QLabel* MessageLabel;

  QAction* AboutAction;
  QAction* ServerAction;
  QAction* SettingsAction;
  QAction* TransmitAction;
  QAction* ExitAction;
  QAction* BringToFrontAction;

  QTimer MessageTimer;
  QTimer LinkTimer;

 protected:
  void FormClose() override;
  bool HidesInTray() const override;
  void ReserveTextRoom() override;

 private:
  void FormCreate();
  void CreatePanel();
  void CreateActions();
  void CreateTray();
  void WireEngineEvents();
  void UnwireEvents();
  void StartTimerTimer();
  void SetIcon(int Index);
  void ShowPortAndBuffer();
  void ShowCodec();
  void ShowUsersLine();
  void PlaceMessage();

  THeld<TServerCore> FHeldCore;
  TServerCore& FCore;
  TDMServer& FDM;
  QIcon FIcons[3];      // not active, active, active with users
  QIcon FTrayIcons[3];  // the same in the tray's size
  bool FMinimizeToTray = false;  // set once start-up is done
  bool FServerActive = false;
  QHBoxLayout* FUsersRow = nullptr;
  unsigned FLinkTicks = 0;
  bool FPlayoutShown = false;  // a stream plays: its figures share the users' line
  QString FUsersText = QStringLiteral("no users connected");
  QString FStartMessage;  // a settings problem met before the window could show it
};
