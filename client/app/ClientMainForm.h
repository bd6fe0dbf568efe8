// The client's main window: a small fixed-size status panel that reads the settings and opens
// the foot-switch port at its first showing, shows the connection, the traffic, the codec, the
// channels heard, the playback volume and backlog, offers every operation as a one-key action
// and a flat button, hides to the tray when minimized, and closes everything in order.
//
// It is a view on the data module and its engine: every change of state arrives through their
// events, every command goes to them.
#pragma once

#include <QActionGroup>
#include <QDateTime>
#include <QMessageBox>
#include <QPointer>
#include <QSlider>
#include <memory>

#include "ClientCore.h"
#include "KRPlayoutStats.h"
#include "KRTypes.h"
#include "LampShape.h"
#include "MeterBar.h"
#include "StatusWindow.h"


class TClientMainForm : public TStatusWindow {
 public:
  // The window's inside is the panel alone; the frame adds its border and caption.
  // Designed for the narrow face; a wider one (or a larger scale) widens the window to fit.
  static constexpr int ClientWidth = 314;
  static constexpr int ClientHeight = 130;
  // How often the level meters are refreshed.
  static constexpr int LinkIntervalMs = 100;
  // How long the volume must rest before it is stored.
  static constexpr int VolumeStoreDelayMs = 500;
  static constexpr int VolumeSteps = 32;
  // How long an echo may take before the window says none came back.
  static constexpr int EchoWaitMs = 5000;
  // Buffers waiting for the sound card that make the backlog count show red when no overrun
  // limit is set.
  static constexpr uint32_t BufferAlarmCount = 10;

  // On the program's core, or (given a data module) on a core of its own made for it.
  explicit TClientMainForm(THeld<TClientCore> Core, QWidget* Parent = nullptr);
  ~TClientMainForm() override;

  // The server named on the command line (-c NAME), handed to the data module at the first
  // activation. Lower-cased, double quotes removed.
  void SetConnectionName(const QString& Value);

  // Reads the settings, opens the foot-switch port and wires the engine; runs once, at the
  // first showing (tests call it directly).
  void FormActivate() override;

  void UpdateControls();
  void StartTimerTimer();

  void ConnectActionExecute();
  void ReconnectActionExecute();
  void EchoTestActionExecute();
  void LeftChannelActionExecute();
  void RightChannelActionExecute();
  void BothChannelsActionExecute();
  void SwapChannelsActionExecute();
  void SettingsActionExecute();
  void AboutActionExecute();
  void TransmitActionExecute();
  void EscapeActionExecute();
  void MuteActionExecute();

  void DoKRClientConnectionStatus(TConnectionStatus Value, const QString& Text);
  void DoKRClientCodecChange();
  void DoKRClientChannelChange();
  void DoKRClientNetworkTraffic(const QString& Received, const QString& Transmitted);
  void DoKRClientBufferCount(const QString& Text);
  void DoKRClientTransmitting(bool Active);
  void DoKRClientResponseTime();
  void DoKRClientNetworkMessage(const QString& Msg);
  void DoRuntimeTimer();
  void DoDMClientPTTStatus(TPTTStatus Status);
  // One entry of the core's stream: a sound device that cannot open gets a message box,
  // anything else the message line.
  void DoReport(const TReport& Report);
  // A TLS server whose certificate is not known yet: asks whether to trust its fingerprint
  // (trust on first use); a yes pins it to the server and connects again.
  void DoTlsRefused(const TTlsRefusal& Refusal);
  QPointer<QMessageBox> TlsTrustBox;  // while the question is open
  void WaveOutTrackBarChange(int Position);
  void StoreVolume();
  // The playback buffer's figures while a stream plays; hidden otherwise. Fed once a second
  // with the playback component's own figures.
  void ShowPlayout(const TPlayoutStats& Stats);
  // The link's health: the audio's peaks since the last call, and once a second the round
  // trip. Runs from LinkTimer.
  void ShowLink();

  // "hh:nn" of a connected time; the hours wrap after a day.
  static QString RuntimeText(qint64 Seconds);
  // Whether a playback backlog of Count buffers is too long for the overrun limit (0: none).
  static bool BufferCountAlarm(uint32_t Count, uint16_t LimitOverrun);
  // The name of the channel picture shown.
  QString GetChannelsPicture() const { return FChannelsPicture; }

  QFrame* TopPanel = nullptr;
  QLabel* HostLabel;
  QLabel* MessageLabel;
  QLabel* ConnectStatusLabel;
  QLabel* RuntimeLabel;
  QLabel* TrafficRXLabel;
  QLabel* TrafficTXLabel;
  QLabel* CodecLabel;
  QToolButton* ConnectButton;
  QToolButton* TransmitButton;
  QToolButton* MuteButton;
  QToolButton* LeftChannelButton;
  QToolButton* RightChannelButton;
  QToolButton* SettingsButton;
  QToolButton* AboutButton;
  QLabel* PTTLabel;
  TLampShape* PTTShape;
  QLabel* ChannelsImage;
  QSlider* WaveOutTrackBar;
  QLabel* BufferLabel;

  QAction* ConnectAction;
  QAction* DisconnectAction;
  QAction* ReconnectAction;
  QAction* EchoTestAction;
  QAction* LeftChannelAction;
  QAction* RightChannelAction;
  QAction* BothChannelsAction;
  QAction* SwapChannelsAction;
  QAction* SettingsAction;
  QAction* AboutAction;
  QAction* ExitAction;
  QAction* TransmitAction;
  QAction* EscapeAction;
  QAction* MuteAction;
  QAction* BringToFrontAction;
  // The data module's six "Connect to ..." actions; no control of the window shows them.
  QAction* ConnectionActions[6];

  QTimer EchoTimer;
  QTimer LinkTimer;
  QTimer VolumeStoreTimer;

 protected:
  void FormClose() override;
  bool HidesInTray() const override;
  void ReserveTextRoom() override;

 private:
  void FormCreate();
  void CreateActions();
  void CreatePanel();
  void CreateTray();
  void WireEngineEvents();
  void UnwireEvents();
  void SetIcon(const QIcon& AppIcon, int TrayIndex);
  void SetPanelFontColor(const QColor& Color);
  void SetConnectHint(const QString& Hint);
  void ShowVolume();
  void ShowMessage(const QString& Msg);
  void UpdateConnectionActions();
  bool Connected() const;
  bool PlaybackIsMono() const;

  THeld<TClientCore> FHeldCore;
  TClientCore& FCore;
  TDMClient& FDM;
  QMenu FPopupMenu2;  // the connection actions
  QActionGroup FConnectionGroup;
  QIcon FIconGreen, FIconLime, FIconRed;
  QIcon FTrayIcons[2];  // not connected, connected
  QString FConnectionName;
  QString FChannelsPicture;
  QDateTime FLoginTime;
  bool FEchoRunning = false;
  int FEchoMs = -1;  // the last echo test's round trip on this connection
  unsigned FLinkTicks = 0;
  bool FReceiving = false;  // audio arrived in the last second
  QString FStartMessage;    // a settings problem met before the window could show it
};
