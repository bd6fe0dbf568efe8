/*
 * Holds a clamped fraction, an alarm flag and an optional mark, and repaints when these change.
 * Painting draws a dark ground, then the filled part, then the mark as a one-pixel yellow line,
 * then a green frame.
 */
#include "MeterBar.h"

#include <QPainter>
#include <algorithm>

#include "KRUiStyle.h"

TMeterBar::TMeterBar(QWidget* Parent) : QWidget(Parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TMeterBar::SetValue(double Fraction, bool Alarm) {
  Fraction = std::clamp(Fraction, 0.0, 1.0);
  // Equal values skip the repaint, so callers may set the value on every update.
  if (Fraction == FValue && Alarm == FAlarm)
    return;
  FValue = Fraction;
  FAlarm = Alarm;
  update();
}

void TMeterBar::SetMark(double Fraction) {
  FMark = Fraction < 0 ? -1 : std::min(Fraction, 1.0);
  update();
}

QSize TMeterBar::sizeHint() const {
  // In proportion to the text beside it, so it scales with the face and the screen.
  const int Height = std::max(6, fontMetrics().ascent() * 2 / 3);
  return {Height * 6, Height};
}

void TMeterBar::paintEvent(QPaintEvent*) {
  QPainter P(this);
  const QRect Box = rect().adjusted(0, 0, -1, -1);
  P.fillRect(rect(), QColor(40, 40, 40));
  // Rounded to whole pixels across the width less the one-pixel frame on each side. For example,
  // 0.5 on a 62-wide bar gives 0.5*60+0.5 = 30.5, which fills 30 pixels.
  const int Filled = static_cast<int>(FValue * (width() - 2) + 0.5);
  if (Filled > 0)
    P.fillRect(QRect(1, 1, Filled, height() - 2), FAlarm ? KRUi::Red : KRUi::Lime);
  if (FMark >= 0) {
    const int X = 1 + static_cast<int>(FMark * (width() - 3) + 0.5);
    P.fillRect(QRect(X, 0, 1, height()), KRUi::Yellow);
  }
  P.setPen(KRUi::Green);
  P.drawRect(Box);
}
