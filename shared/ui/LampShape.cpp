/*
 * Sets a brush colour, either directly or from a PTT status, and paints the widget as a rectangle
 * filled with it.
 */
#include "LampShape.h"

#include <QPainter>

#include "KRUiStyle.h"

void TLampShape::SetBrushColor(const QColor& Value) {
  FBrush = Value;
  update();
}

void TLampShape::ShowPTTStatus(TPTTStatus Status) {
  switch (Status) {
    case TPTTStatus::pttWaiting:
      SetBrushColor(KRUi::Orange);
      break;
    case TPTTStatus::pttOff:
      SetBrushColor(KRUi::Green);
      break;
    case TPTTStatus::pttOn:
      SetBrushColor(KRUi::Red);
      break;
    default:
      SetBrushColor(QColor(0, 0, 0));
  }
  setToolTip(PTTStatusText(Status));
}

void TLampShape::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setPen(Qt::black);
  P.setBrush(FBrush);
  // Shrunk by one pixel so that the pen's right and bottom edges stay inside the widget.
  P.drawRect(rect().adjusted(0, 0, -1, -1));
}
