#include "LampShape.h"

#include <QPainter>

void TLampShape::SetBrushColor(const QColor& Value) {
  FBrush = Value;
  update();
}

void TLampShape::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setPen(Qt::black);
  P.setBrush(FBrush);
  P.drawRect(rect().adjusted(0, 0, -1, -1));
}
