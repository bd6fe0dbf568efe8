// What both programs' status windows share: the fixed frame, the black status panel and the
// makers of its labels, buttons and one-key actions, the tray icon with its menu, hiding to
// the tray when minimized and coming back from it, the start at the first showing, and the
// close order (the program's own close, then the tray, the stored placement, and OnClosed).
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "KRProgramCore.h"
#include "WidgetPlace.h"

class TStatusWindow : public QWidget {
 public:
  // The style sheet looked for in the program's folder.
  static inline const QString StyleFileName = QStringLiteral("Kavrel.qss");
  static constexpr int StartDelayMs = 300;
  // Both programs' status panels are this high.
  static constexpr int PanelHeight = 113;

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

  QFrame* MakePanel(int Width, int Height);
  // An action of the window, with a shortcut that works anywhere in it.
  QAction* MakeAction(const QString& Caption, const QKeySequence& Shortcut,
                      std::function<void()> Handler, bool Checkable = false);
  QLabel* MakeLabel(QWidget* Panel, const QString& Text, int Left, int Top,
                    const QString& Hint = {});
  // Right-aligned at Right: it grows to the left as its text does (see SetText).
  QLabel* MakeRightLabel(QWidget* Panel, const QString& Text, int Right, int Top,
                         const QString& Hint = {});
  QToolButton* MakeButton(QWidget* Panel, QAction* Action, const QRect& Geometry, int IconSize);
  // Sets a label's text and size; a right-aligned one keeps its right edge.
  static void SetText(QLabel* Label, const QString& Text);

  bool FInitialized = false;

 private:
  TWidgetPlace FFormPlace;
  QMenu FTrayMenu;
  bool FClosed = false;
};
