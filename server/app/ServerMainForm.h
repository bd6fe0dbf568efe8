// The server's main window: a small fixed-size status panel that starts everything at its
// first showing, shows the server's state, port, codec, buffer length, traffic, users and PTT,
// offers Start/Stop Server, Transmit, Settings and About, hides to the tray when minimized,
// and stops everything in order when closed.
//
// It is a view on the data module and its engine: every change of state arrives through their
// events, every command goes to them.
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

#include "KRPlayoutStats.h"
#include "KRTypes.h"
#include "LampShape.h"
#include "WidgetPlace.h"

class TDMServer;
class TKRCallbackRouter;

class TServerMainForm : public QWidget {
 public:
  static constexpr int FormWidth = 330;
  static constexpr int FormHeight = 146;
  static constexpr int StartDelayMs = 300;
  static constexpr int MessageShowMs = 10000;
  // The style sheet looked for in the program's folder.
  static inline const QString StyleFileName = QStringLiteral("Kavrel.qss");

  explicit TServerMainForm(TDMServer& DM, QWidget* Parent = nullptr);
  ~TServerMainForm() override;

  // Wires the data module and the engine and reads the settings; runs once, at the first
  // showing (tests call it directly).
  void FormActivate();
  bool GetInitialized() const { return FInitialized; }

  // Shows the window from wherever it is (tray, minimized, behind others); a second start of
  // the program asks for this too.
  void TrayIconClick();

  // Raised after the close order ran; the program ends then.
  std::function<void()> OnClosed;

  void ServerActionExecute();
  void SettingsActionExecute();
  void TransmitActionExecute();
  void AboutActionExecute();

  void DoKRServerServerActive(bool Active);
  void DoKRServerAudioActive(bool Active);
  void DoKRServerCodecChange();
  void DoKRServerConnectedUsers(int Count, const QString& Text);
  void DoKRServerException(const QString& Msg);
  void DoKRServerNetworkTraffic(const QString& Received, const QString& Transmitted);
  void DoPTTStatus(TPTTStatus Status);
  void MessageTimerTimer();
  // The figures of the buffer that plays a transmitting client into the radio, while it
  // plays; hidden otherwise. Fed once a second with the playback component's own figures.
  void ShowPlayout(const TPlayoutStats& Stats);

  QFrame* TopPanel;
  QLabel* ActiveLabel;
  QLabel* PortLabel;
  QLabel* TrafficRXLabel;
  QLabel* TrafficTXLabel;
  QLabel* CodecLabel;
  QToolButton* ConnectButton;
  QToolButton* TransmitButton;
  QLabel* PTTLabel;
  TLampShape* PTTShape;
  QLabel* BufferLengthLabel;
  QToolButton* SettingsButton;
  QToolButton* AboutButton;
  QLabel* UsersLabel;
  QLabel* PlayoutLabel;  // right of the users, e.g. "Buffer 62/60 ms"
  QLabel* MessageLabel;

  QAction* AboutAction;
  QAction* ServerAction;
  QAction* SettingsAction;
  QAction* TransmitAction;
  QAction* ExitAction;
  QAction* BringToFrontAction;

  QTimer StartTimer;
  QTimer MessageTimer;
  QSystemTrayIcon TrayIcon;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void FormCreate();
  void CreatePanel();
  void CreateActions();
  void CreateTray();
  void WireEngineEvents();
  void UnwireEvents();
  void StartTimerTimer();
  void FormClose();
  void MinimizeToTray();
  void SetIcon(int Index);
  void SetText(QLabel* Label, const QString& Text);
  void ShowPortAndBuffer();
  void ShowCodec();
  void ShowUsersLine();

  TDMServer& FDM;
  std::unique_ptr<TKRCallbackRouter> FCallbackRouter;
  TWidgetPlace FFormPlace1;
  QMenu FPopupMenu1;
  QIcon FIcons[3];      // not active, active, active with users
  QIcon FTrayIcons[3];  // the same in the tray's size
  bool FInitialized = false;
  bool FMinimizeToTray = false;  // set once start-up is done
  bool FClosed = false;
  bool FServerActive = false;
  bool FPlayoutShown = false;  // a stream plays: its figures share the users' line
  QString FUsersText = QStringLiteral("no users connected");
  QString FStartMessage;  // a settings problem met before the window could show it
};
