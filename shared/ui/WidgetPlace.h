// A window's placement record taken from and applied to a Qt top-level widget, and the
// window-side half of TFormPlace: reads the stored place at start-up, stores it at close.
//
// The rectangle is the restored (normal) window: left and top are where the window's frame
// starts, as QWidget::move places it; right and bottom add the window's own size. Fields Qt
// has no notion of (flags, minimized and maximized positions) are kept from the last read, so
// writing gives back what was stored.
#pragma once

#include <QWidget>

#include "FormPlace.h"

// The widget's present placement; fields Qt does not know are taken from Keep.
TWindowPlacement WidgetPlacement(const QWidget& Widget, const TWindowPlacement& Keep = {});
// Moves and sizes the widget to the record's rectangle (its size constraints still hold) and
// gives it the record's show state; shown later, it appears so. A rectangle whose title bar
// lies on no available screen is centred on the primary screen instead.
void ApplyWidgetPlacement(QWidget& Widget, const TWindowPlacement& P);

// Whether enough of a window frame's top edge lies on an available screen to grab it there.
bool TitleBarReachable(const QRect& Frame);
// Frame's own corner when its title bar is reachable, else the corner that centres it on the
// primary screen.
QPoint ReachablePosition(const QRect& Frame);
// Centres a dialog on the screen its owner window is on (the primary screen without one).
void CentreOnOwnersScreen(QWidget& Dialog);

class TWidgetPlace {
 public:
  // The owner's object name is the default section and value name.
  explicit TWidgetPlace(QWidget* Owner);

  TFormPlace& Store() { return FStore; }

  // Applies the stored placement, or the default one when none (or a malformed one) is
  // stored. False when nothing was applied: an empty rectangle, or the store is not set up.
  bool Read();
  // Stores the owner's placement. False, with AbortText(), when the store is not set up or
  // could not be written.
  bool Write();
  QString AbortText() const { return FAbortText; }

 private:
  QWidget* FOwner;
  TFormPlace FStore;
  TWindowPlacement FLastRead;
  QString FAbortText;
};
