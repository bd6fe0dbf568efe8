#include "WidgetPlace.h"

namespace {

constexpr int ShowNormal = 1;
constexpr int ShowMinimized = 2;
constexpr int ShowMaximized = 3;

}  // namespace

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
  Widget.move(P.Left, P.Top);
  Widget.resize(P.Right - P.Left, P.Bottom - P.Top);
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
