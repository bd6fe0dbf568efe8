/*
 * Draws the channel pictures at run time. Picture accepts only the four known names and fills a
 * black pixmap. It then places one loudspeaker for mono or two for left and right, each lit or
 * dark according to whether that channel is heard.
 */
#include "ChannelPictures.h"

#include <QPainter>
#include <QPainterPath>

#include "KRUiStyle.h"

namespace ChannelPictures {

namespace {

const QColor Silent(0, 70, 0);

// A loudspeaker 20 pixels wide with its letter below, lit when heard.
void DrawSpeaker(QPainter& P, qreal Left, const QString& Letter, bool Heard) {
  const QColor Color = Heard ? KRUi::Lime : Silent;
  QPainterPath Cone;
  Cone.moveTo(Left + 2, 6);
  Cone.lineTo(Left + 6, 6);
  Cone.lineTo(Left + 11, 2);
  Cone.lineTo(Left + 11, 18);
  Cone.lineTo(Left + 6, 14);
  Cone.lineTo(Left + 2, 14);
  Cone.closeSubpath();
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  P.drawPath(Cone);
  if (Heard) {
    P.setPen(QPen(Color, 1.4, Qt::SolidLine, Qt::RoundCap));
    P.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree: each arc starts at 60 degrees and sweeps 120 degrees
    // clockwise, so the waves sit on the cone's right.
    P.drawArc(QRectF(Left + 8, 5, 6, 10), 60 * 16, -120 * 16);
    P.drawArc(QRectF(Left + 7, 2, 12, 16), 60 * 16, -120 * 16);
  }
  QFont Font = KRUi::DialogFont();
  Font.setBold(true);
  Font.setPixelSize(10);
  P.setFont(Font);
  P.setPen(Color);
  P.drawText(QRectF(Left, 20, 20, 12), Qt::AlignCenter, Letter);
}

}  // namespace

QPixmap Picture(const QString& Name) {
  const bool Known = Name == Both || Name == LeftOnly || Name == RightOnly || Name == Mono;
  if (!Known)
    return QPixmap();
  QPixmap Result(Width, Height);
  Result.fill(Qt::black);
  QPainter P(&Result);
  P.setRenderHint(QPainter::Antialiasing);
  if (Name == Mono) {
    // Left 16 centres the 20-pixel speaker: 16 + 20 + 16 = 52.
    DrawSpeaker(P, 16, QStringLiteral("M"), true);
  } else {
    // Lefts 3 and 29 span pixels 3 to 23 and 29 to 49, leaving 3 pixels at each edge of the 52.
    DrawSpeaker(P, 3, QStringLiteral("L"), Name != RightOnly);
    DrawSpeaker(P, 29, QStringLiteral("R"), Name != LeftOnly);
  }
  return Result;
}

}  // namespace ChannelPictures
