#include "WidgetPlace.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace {

constexpr int ShowNormal = 1;
constexpr int ShowMinimized = 2;
constexpr int ShowMaximized = 3;

// How much of a window's top edge must lie on a screen for the user to grab its title bar.
constexpr int GripWidth = 48;
constexpr int GripHeight = 16;

QPoint CentredIn(const QRect& Area, const QSize& Size) {
  // A window larger than the area keeps its title bar inside: its top-left corner stays in.
  return {Area.left() + std::max(0, (Area.width() - Size.width()) / 2),
          Area.top() + std::max(0, (Area.height() - Size.height()) / 2)};
}

}  // namespace

bool TitleBarReachable(const QRect& Frame) {
  const QRect Strip(Frame.left(), Frame.top(), Frame.width(), GripHeight);
  for (const QScreen* Screen : QGuiApplication::screens()) {
    const QRect Seen = Screen->availableGeometry().intersected(Strip);
    if (Seen.width() >= std::min(GripWidth, Frame.width()) && Seen.height() >= GripHeight / 2)
      return true;
  }
  return false;
}

QPoint ReachablePosition(const QRect& Frame) {
  if (TitleBarReachable(Frame))
    return Frame.topLeft();
  const QScreen* Primary = QGuiApplication::primaryScreen();
  return Primary ? CentredIn(Primary->availableGeometry(), Frame.size()) : Frame.topLeft();
}

void CentreOnOwnersScreen(QWidget& Dialog) {
  const QWidget* Owner = Dialog.parentWidget() ? Dialog.parentWidget()->window() : nullptr;
  const QScreen* Screen = Owner && Owner->isVisible() ? Owner->screen() : nullptr;
  if (!Screen)
    Screen = QGuiApplication::primaryScreen();
  if (!Screen)
    return;
  // The frame is not known before the window manager has framed the dialog: its inside is
  // centred, which puts the whole within a title bar's height of the middle.
  Dialog.move(CentredIn(Screen->availableGeometry(), Dialog.frameGeometry().size()));
}

TWindowPlacement WidgetPlacement(const QWidget& Widget, const TWindowPlacement& Keep) {
  TWindowPlacement P = Keep;
  const Qt::WindowStates State = Widget.windowState();
  P.ShowCmd = State & Qt::WindowMinimized   ? ShowMinimized
              : State & Qt::WindowMaximized ? ShowMaximized
                                            : ShowNormal;
  // Minimized or maximized, the normal rectangle is the one to come back to.
  const bool Restored =
      !(State & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  const QRect Client =
      Restored || !Widget.normalGeometry().isValid() ? Widget.geometry() : Widget.normalGeometry();
  // pos() is the frame's corner, geometry() the inside's: the difference is the frame.
  const QPoint Origin = Client.topLeft() + (Widget.pos() - Widget.geometry().topLeft());
  P.Left = Origin.x();
  P.Top = Origin.y();
  P.Right = Origin.x() + Client.width();
  P.Bottom = Origin.y() + Client.height();
  return P;
}

void ApplyWidgetPlacement(QWidget& Widget, const TWindowPlacement& P) {
  const QSize Size(P.Right - P.Left, P.Bottom - P.Top);
  // A place on a monitor that is gone (or scaled since) would leave the window out of reach.
  Widget.move(ReachablePosition(QRect(QPoint(P.Left, P.Top), Size)));
  Widget.resize(Size);
  Qt::WindowStates State = Widget.windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
  if (P.ShowCmd == ShowMinimized)
    State |= Qt::WindowMinimized;
  else if (P.ShowCmd == ShowMaximized)
    State |= Qt::WindowMaximized;
  Widget.setWindowState(State);
}

TWidgetPlace::TWidgetPlace(QWidget* Owner) : FOwner(Owner), FStore(Owner->objectName()) {}

bool TWidgetPlace::Read() {
  const std::optional<TWindowPlacement> P = FStore.Read();
  FAbortText = FStore.AbortText();
  if (!P)
    return false;
  FLastRead = *P;
  ApplyWidgetPlacement(*FOwner, *P);
  return true;
}

bool TWidgetPlace::Write() {
  FAbortText.clear();
  if (FStore.Write(WidgetPlacement(*FOwner, FLastRead)))
    return true;
  FAbortText = FStore.AbortText();
  return false;
}
