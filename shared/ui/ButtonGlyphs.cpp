/*
 * Paints each button icon into a transparent, antialiased 20-pixel square, with one drawing
 * function per picture that is run once for each colour. FourStates pairs a drawing with an up and
 * a down colour and adds grey pictures for both disabled states. MuteGlyph builds its four
 * pictures itself, because its up and down pictures differ in shape as well as colour. All
 * coordinates are pixels within the square.
 */
#include "ButtonGlyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <functional>

#include "KRUiStyle.h"

namespace KRUi {

namespace {

using TGlyphPainter = std::function<void(QPainter& P, const QColor& Color)>;

// The grey of disabled buttons; disabled and down uses it darkened.
const QColor DisabledColor(90, 90, 90);

QPixmap Paint(const TGlyphPainter& Draw, const QColor& Color) {
  QPixmap Picture(GlyphSize, GlyphSize);
  // Cleared to transparent first, so only the strokes show over the button.
  Picture.fill(Qt::transparent);
  QPainter P(&Picture);
  P.setRenderHint(QPainter::Antialiasing);
  Draw(P, Color);
  return Picture;
}

QIcon FourStates(const TGlyphPainter& Draw, const QColor& Up, const QColor& Down) {
  QIcon Icon;
  Icon.addPixmap(Paint(Draw, Up), QIcon::Normal, QIcon::Off);
  Icon.addPixmap(Paint(Draw, Down), QIcon::Normal, QIcon::On);
  Icon.addPixmap(Paint(Draw, DisabledColor), QIcon::Disabled, QIcon::Off);
  // darker(130) divides the grey's brightness by 1.3, so a disabled down button still differs from
  // a disabled up one.
  Icon.addPixmap(Paint(Draw, DisabledColor.darker(130)), QIcon::Disabled, QIcon::On);
  return Icon;
}

QPen Stroke(const QColor& Color, qreal Width) {
  return QPen(Color, Width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void DrawPower(QPainter& P, const QColor& Color) {
  P.setPen(Stroke(Color, 2.2));
  P.setBrush(Qt::NoBrush);
  // An open ring with its gap at the top, and the bar through the gap.
  P.drawArc(QRectF(3, 4, 14, 14), 120 * 16, -240 * 16);
  P.drawLine(QPointF(10, 2.5), QPointF(10, 10));
}

void DrawMicrophone(QPainter& P, const QColor& Color) {
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  P.drawRoundedRect(QRectF(7, 2, 6, 10), 3, 3);
  P.setPen(Stroke(Color, 1.6));
  P.setBrush(Qt::NoBrush);
  // Qt angles are sixteenths of a degree; this arc runs clockwise from 3 o'clock through the
  // bottom to 9 o'clock, a cup under the capsule.
  P.drawArc(QRectF(4.5, 5, 11, 10), 0, -180 * 16);
  P.drawLine(QPointF(10, 15), QPointF(10, 17.5));
  P.drawLine(QPointF(6.5, 17.5), QPointF(13.5, 17.5));
}

void DrawCog(QPainter& P, const QColor& Color) {
  const QPointF Centre(10, 10);
  constexpr int Teeth = 8;
  QPainterPath Wheel;
  // Sixteen corners every 22.5 degrees alternate between radius 8.6 and 6.2: corner 0 sits at 0
  // degrees, radius 8.6, and corner 1 at 22.5 degrees, radius 6.2.
  for (int I = 0; I < Teeth * 2; ++I) {
    const qreal Angle = I * M_PI / Teeth;
    const qreal Radius = I % 2 ? 6.2 : 8.6;
    const QPointF At = Centre + QPointF(Radius * qCos(Angle), Radius * qSin(Angle));
    if (I == 0)
      Wheel.moveTo(At);
    else
      Wheel.lineTo(At);
  }
  Wheel.closeSubpath();
  Wheel.addEllipse(Centre, 2.8, 2.8);
  // Odd-even filling leaves the inner circle as a hole.
  Wheel.setFillRule(Qt::OddEvenFill);
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  P.drawPath(Wheel);
}

void DrawInfo(QPainter& P, const QColor& Color) {
  P.setPen(Stroke(Color, 1.6));
  P.setBrush(Qt::NoBrush);
  P.drawEllipse(QRectF(2, 2, 16, 16));
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  // The dot sits above the stem of the "i".
  P.drawEllipse(QRectF(8.8, 4.8, 2.4, 2.4));
  P.drawRoundedRect(QRectF(8.9, 8.5, 2.2, 7), 1, 1);
}

void DrawSpeaker(QPainter& P, const QColor& Color) {
  QPainterPath Cone;
  Cone.moveTo(3, 7.5);
  Cone.lineTo(6.5, 7.5);
  Cone.lineTo(11, 3.5);
  Cone.lineTo(11, 16.5);
  Cone.lineTo(6.5, 12.5);
  Cone.lineTo(3, 12.5);
  Cone.closeSubpath();
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  P.drawPath(Cone);
}

void DrawSpeakerWaves(QPainter& P, const QColor& Color) {
  DrawSpeaker(P, Color);
  P.setPen(Stroke(Color, 1.5));
  P.setBrush(Qt::NoBrush);
  // Two arcs from 60 to -60 degrees, right of the cone, form the sound waves.
  P.drawArc(QRectF(8, 6, 6, 8), 60 * 16, -120 * 16);
  P.drawArc(QRectF(7, 3, 10, 14), 60 * 16, -120 * 16);
}

void DrawMuted(QPainter& P, const QColor& Color, const QColor& Cross) {
  DrawSpeaker(P, Color);
  P.setPen(Stroke(Cross, 1.8));
  // The cross lies right of the cone, where DrawSpeakerWaves draws the waves.
  P.drawLine(QPointF(13, 7), QPointF(18, 13));
  P.drawLine(QPointF(18, 7), QPointF(13, 13));
}

void DrawLetter(QPainter& P, const QColor& Color, QChar Letter) {
  QFont Font = DialogFont();
  Font.setBold(true);
  // A pixel size keeps the letter the same size within the 20-pixel square, whatever the font's
  // point size would give.
  Font.setPixelSize(13);
  P.setFont(Font);
  P.setPen(Color);
  P.drawText(QRectF(0, 0, GlyphSize, GlyphSize), Qt::AlignCenter, QString(Letter));
}

}  // namespace

QIcon MuteGlyph() {
  // Up: a plain loudspeaker; down: the same struck through, so the button reads "muted".
  QIcon Icon;
  const QColor Up(200, 200, 200);
  Icon.addPixmap(Paint([](QPainter& P, const QColor& C) { DrawSpeakerWaves(P, C); }, Up),
                 QIcon::Normal, QIcon::Off);
  // Down draws the cross in red over the light-grey loudspeaker.
  Icon.addPixmap(Paint([](QPainter& P, const QColor& C) { DrawMuted(P, C, Red); }, Up),
                 QIcon::Normal, QIcon::On);
  Icon.addPixmap(Paint([](QPainter& P, const QColor& C) { DrawSpeakerWaves(P, C); }, DisabledColor),
                 QIcon::Disabled, QIcon::Off);
  // Disabled and down draws the cross in the same grey as the loudspeaker.
  Icon.addPixmap(
      Paint([](QPainter& P, const QColor& C) { DrawMuted(P, C, C); }, DisabledColor.darker(130)),
      QIcon::Disabled, QIcon::On);
  return Icon;
}

QIcon ChannelGlyph(QChar Letter) {
  // Light grey while up, dark red while down.
  return FourStates([Letter](QPainter& P, const QColor& C) { DrawLetter(P, C, Letter); },
                    QColor(200, 200, 200), QColor(150, 0, 0));
}

QIcon ConnectGlyph() {
  // Green while up and lime while down, so a pressed connect button looks lit.
  return FourStates(DrawPower, Green, Lime);
}

QIcon TransmitGlyph() {
  return FourStates(DrawMicrophone, QColor(200, 200, 200), Red);
}

QIcon SettingsGlyph() {
  return FourStates(DrawCog, QColor(200, 200, 200), QColor(255, 255, 255));
}

QIcon AboutGlyph() {
  return FourStates(DrawInfo, QColor(120, 170, 255), QColor(170, 210, 255));
}

}  // namespace KRUi
