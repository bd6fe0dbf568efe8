// What both programs' status windows share: the fixed frame, the black status panel and the
// makers of its labels, buttons and one-key actions, the tray icon with its menu, hiding to
// the tray when minimized and coming back from it, the start at the first showing, and the
// close order (the program's own close, then the tray, the stored placement, and OnClosed).
#pragma once

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "KRLevel.h"
#include "KRPlayoutStats.h"
#include "KRProgramCore.h"
#include "WidgetPlace.h"

class TMeterBar;

class TStatusWindow : public QWidget {
 public:
  // The style sheet looked for in the program's folder.
  static inline const QString StyleFileName = QStringLiteral("Kavrel.qss");
  static constexpr int StartDelayMs = 300;

  // Runs once, at the first showing (tests call it directly).
  virtual void FormActivate() = 0;
  bool GetInitialized() const { return FInitialized; }

  // Shows the window from wherever it is (tray, minimized, behind others); a second start of
  // the program asks for this too.
  void TrayIconClick();

  // Raised after the close order ran; the program ends then.
  std::function<void()> OnClosed;

  QTimer StartTimer;
  QSystemTrayIcon TrayIcon;

  // The link's figures, alike in both windows: the round trip and the peaks of the received
  // and the transmitted audio, in a row of their own.
  struct TLinkFigures {
    QLabel* RoundTrip = nullptr;
    QLabel* ReceiveLabel = nullptr;
    TMeterBar* ReceiveMeter = nullptr;
    QLabel* TransmitLabel = nullptr;
    TMeterBar* TransmitMeter = nullptr;
  };
  TLinkFigures Link;
  // The playback buffer's figures and the bar of its queue against the ceiling.
  QLabel* PlayoutLabel = nullptr;
  TMeterBar* QueueBar = nullptr;

 protected:
  // Name: the object name, and the placement's identifier; Section: where it is stored.
  TStatusWindow(const QString& Name, const QString& Section, QWidget* Parent);

  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

  // The program's own close order (settings stored, devices closed); runs once.
  virtual void FormClose() = 0;
  // Whether a minimized window goes to the tray now.
  virtual bool HidesInTray() const = 0;

  void MinimizeToTray();
  void ReadPlacement() { FFormPlace.Read(); }
  void CreateTray(const QString& ToolTip, const QList<QAction*>& MenuActions, const QIcon& Icon);
  void SetIcons(const QIcon& AppIcon, const QIcon& TrayIcon);
  // A sound device that cannot open gets a message box (shown without holding anything up);
  // false for any other report.
  bool ShowDeviceReport(const TReport& Report);
  // The settings of a closing program could not be stored: the user must hear it.
  void WarnSettingsNotStored(const QString& Error);

  // The black panel that fills the window. Its rows are laid out by Qt layouts, so every text
  // keeps its room whatever the face, the screen's resolution or the scale.
  QFrame* MakePanel();
  // An action of the window, with a shortcut that works anywhere in it.
  QAction* MakeAction(const QString& Caption, const QKeySequence& Shortcut,
                      std::function<void()> Handler, bool Checkable = false);
  QLabel* MakeLabel(QWidget* Panel, const QString& Text, const QString& Hint = {});
  // Right-aligned within its room.
  QLabel* MakeRightLabel(QWidget* Panel, const QString& Text, const QString& Hint = {});
  QToolButton* MakeButton(QWidget* Panel, QAction* Action, const QSize& Size, int IconSize);
  // A row of the panel, with its margins and the spacing between texts.
  static QHBoxLayout* MakeRow(int Spacing);
  // Widgets that come and go keep their room, so the rest of the panel stays in its place.
  static void KeepRoomWhenHidden(std::initializer_list<QWidget*> Widgets);
  // Sets a label's text; the panel's layout takes it in at once.
  static void SetText(QLabel* Label, const QString& Text);
  // Keeps room in a label for the widest of the texts it will show, so the window never has
  // to grow or cut them while it runs.
  static void ReserveWidth(QLabel* Label, const QStringList& Texts);
  // Label makes the window's labels.
  static TLinkFigures MakeLinkFigures(QWidget* Panel,
                                      const std::function<QLabel*(const QString&)>& Label);
  static QHBoxLayout* MakeLinkRow(const TLinkFigures& Link, int TextGap);
  // The peaks since the last call; the hints say what each audio is.
  static void ShowLevels(const TLinkFigures& Link, const TLevel& Received,
                         const QString& ReceivedHint, const TLevel& Sent, const QString& SentHint);
  // The playback queue against its ceiling, the mark where it aims.
  static void ShowQueue(TMeterBar* Queue, const TPlayoutStats& Stats);
  // Room for the widest codec text and rate (Rate: the widest rate as the program writes it)
  // and for the round trip.
  static void ReserveTrafficRoom(QLabel* Codec, QLabel* RX, QLabel* TX, const QString& Rate,
                                 const TLinkFigures& Link);
  // Sets the window's fixed size: the designed size, or what the panel's rows need where the
  // face in use is wider or taller.
  void FitPanel(QWidget* Panel, const QSize& Designed);
  // Reserves the labels' room again and fits the window (a new face or screen scale).
  virtual void ReserveTextRoom() {}

  bool FInitialized = false;

 private:
  TWidgetPlace FFormPlace;
  QMenu FTrayMenu;
  bool FClosed = false;
};
