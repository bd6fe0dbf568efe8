/*
 * Paints the program picture at any pixel size: a dark rounded square, a shaded round lamp in the
 * given colour and a white "K" with a black edge. ProgramIcon and ProgramPicture build from it,
 * and TrayLampIcon paints the lamp alone.
 */
#include "KavrelIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>

namespace KRUi {

namespace {

void PaintLamp(QPainter& P, const QRectF& R, const QColor& Lamp) {
  // The gradient's centre sits a sixth of the width up and left of the middle, giving the lamp a
  // highlight that fades to a darker rim.
  QRadialGradient Shine(R.center() - QPointF(R.width() / 6, R.height() / 6), R.width() / 1.6);
  Shine.setColorAt(0.0, Lamp.lighter(170));
  Shine.setColorAt(0.6, Lamp);
  Shine.setColorAt(1.0, Lamp.darker(170));
  P.setBrush(Shine);
  // The outline is a sixteenth of the width but at least 1 pixel: a 16-pixel lamp gets 1.
  P.setPen(QPen(Qt::black, std::max(1.0, R.width() / 16)));
  P.drawEllipse(R);
}

}  // namespace

QPixmap ProgramPicture(int Size, const QColor& Lamp) {
  QPixmap Picture(Size, Size);
  Picture.fill(Qt::transparent);
  QPainter P(&Picture);
  PaintProgramPicture(P, Size, Lamp);
  return Picture;
}

void PaintProgramPicture(QPainter& P, qreal Size, const QColor& Lamp) {
  P.setRenderHint(QPainter::Antialiasing);
  const qreal S = Size;
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(24, 24, 24));
  P.drawRoundedRect(QRectF(0, 0, S, S), S / 6, S / 6);
  PaintLamp(P, QRectF(S * 0.08, S * 0.08, S * 0.84, S * 0.84), Lamp);

  // The "K": a stem and two arms in white over the lamp.
  QPainterPath K;
  K.moveTo(S * 0.34, S * 0.24);
  K.lineTo(S * 0.34, S * 0.76);
  K.moveTo(S * 0.68, S * 0.24);
  K.lineTo(S * 0.36, S * 0.52);
  K.lineTo(S * 0.68, S * 0.76);
  P.setBrush(Qt::NoBrush);
  // The stroke is drawn twice: a thick black one, then a thinner white one over it, leaving a
  // black edge round the white "K".
  P.setPen(QPen(Qt::black, S * 0.16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  P.drawPath(K);
  P.setPen(QPen(Qt::white, S * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  P.drawPath(K);
}

QIcon ProgramIcon(const QColor& Lamp) {
  QIcon Icon;
  // Several sizes let the system pick the nearest for each place it shows the icon.
  for (int Size : {16, 24, 32, 48, 64}) Icon.addPixmap(ProgramPicture(Size, Lamp));
  return Icon;
}

QIcon TrayLampIcon(const QColor& Lamp) {
  QIcon Icon;
  for (int Size : {16, 22, 32}) {
    QPixmap Picture(Size, Size);
    Picture.fill(Qt::transparent);
    QPainter P(&Picture);
    P.setRenderHint(QPainter::Antialiasing);
    // A 1-pixel inset keeps the outline inside the picture's edge.
    PaintLamp(P, QRectF(1, 1, Size - 2, Size - 2), Lamp);
    // Painting is ended before the pixmap is added to the icon, rather than when the painter goes
    // out of scope at the end of the loop body.
    P.end();
    Icon.addPixmap(Picture);
  }
  return Icon;
}

}  // namespace KRUi
