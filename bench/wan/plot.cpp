// Draws wan_report's JSON: mouth-to-ear over the run, one line per client (median per quarter
// second of capture time), the schedule's phases shaded, gaps marked under the lines; below,
// the playback buffer's delay and target as each client logged them once a second.
//   wan_plot RESULTS.json OUT.png
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Layout in pixels: the image is Width by TopH plus BottomH, with the mouth-to-ear panel on top
// and the buffer panel below. Left is the margin that holds the right-aligned y labels, which
// DrawFrame draws Left - 6 wide.
constexpr int Width = 1400, TopH = 520, BottomH = 240, Left = 70, Right = 20;
// Clients beyond the fifth all get the last colour (grey), because both drawing loops clamp the
// index to the end of this array.
const QColor Colors[] = {QColor(0, 90, 200), QColor(230, 120, 0), QColor(40, 150, 60),
                         QColor(160, 40, 160), QColor(120, 120, 120)};

// A round upper end for an axis: 1, 2 or 5 times a power of ten.
double NiceAbove(double V) {
  // P is the power of ten at or below V, with V under 1 treated as 1, so the result is at least 1.
  // For example, V = 37 gives P = 10; 1×10 and 2×10 are too small, so the result is 5×10 = 50. V =
  // 0.4 gives 1.
  const double P = std::pow(10, std::floor(std::log10(std::max(V, 1.0))));
  for (double M : {1.0, 2.0, 5.0, 10.0})
    if (M * P >= V)
      return M * P;
  return 10 * P;
}

// Maps seconds since the run's start and values in ms to pixels inside Plot. Duration and YMax are
// divisors; main keeps Duration at 10 or more and takes YMax from NiceAbove, which is at least 1.
struct TAxes {
  QRect Plot;
  double Duration, YMax;
  double X(double S) const { return Plot.left() + Plot.width() * S / Duration; }
  double Y(double V) const {
    // Pixel y grows downwards, so 0 lands on the bottom edge. Values above YMax are clamped to the
    // top edge, and the note about the peak written in main explains them.
    return Plot.bottom() - Plot.height() * std::clamp(V, 0.0, YMax) / YMax;
  }
};

// Paints one panel's background before its lines, so the lines lie over the shading. It shades the
// outage and jitter-burst phases, then draws five grid lines, the border, the y and x tick labels,
// the title and the rotated y caption.
void DrawFrame(QPainter& P, const TAxes& A, const QJsonArray& Schedule, const QString& Title,
               const QString& YLabel) {
  for (const QJsonValue& V : Schedule) {
    const QJsonObject Ph = V.toObject();
    const bool Outage = Ph["outage"].toBool();
    // A burst is any phase that adds extra jitter in either direction. Outage shading wins when
    // both hold.
    const bool Burst = Ph["down"].toObject()["extra_ms"].toDouble() > 0 ||
                       Ph["up"].toObject()["extra_ms"].toDouble() > 0;
    if (!Outage && !Burst)
      continue;
    // The band spans the phase from its start to its end and covers the whole plot height.
    const QRectF Band(A.X(Ph["start_s"].toDouble()), A.Plot.top(),
                      A.X(Ph["end_s"].toDouble()) - A.X(Ph["start_s"].toDouble()),
                      A.Plot.height());
    P.fillRect(Band, Outage ? QColor(250, 200, 200) : QColor(255, 230, 190));
    P.setPen(QColor(120, 60, 60));
    // The text box reaches 60 px past the band's right edge, so the name of a short phase can run
    // beyond its shading.
    P.drawText(Band.adjusted(2, 2, 60, 0), Qt::AlignLeft | Qt::AlignTop,
               Ph["name"].toString());
  }
  P.setPen(QColor(225, 225, 225));
  // The range is split into five equal steps. With YMax = 50, the labels read 0, 10, …, 50.
  const double YStep = A.YMax / 5;
  for (int I = 1; I <= 5; ++I) P.drawLine(QPointF(A.Plot.left(), A.Y(I * YStep)), QPointF(A.Plot.right(), A.Y(I * YStep)));
  P.setPen(Qt::black);
  P.drawRect(A.Plot);
  for (int I = 0; I <= 5; ++I)
    P.drawText(QRectF(0, A.Y(I * YStep) - 8, Left - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(I * YStep));
  // About twelve x ticks on a round step. A 600 s run gives 50, NiceAbove(50) = 50, so ticks fall
  // every 50 s. The 1e-9 slack keeps the tick at Duration from being lost to rounding.
  const double XStep = NiceAbove(A.Duration / 12);
  for (double S = 0; S <= A.Duration + 1e-9; S += XStep)
    P.drawText(QRectF(A.X(S) - 30, A.Plot.bottom() + 4, 60, 16), Qt::AlignCenter,
               QString::number(S));
  P.drawText(QRect(A.Plot.left(), A.Plot.top() - 24, A.Plot.width(), 18), Qt::AlignCenter,
             Title);
  // The rotation is undone by restore, so later text is drawn upright.
  P.save();
  P.translate(14, A.Plot.center().y());
  P.rotate(-90);
  P.drawText(QRect(-100, -8, 200, 16), Qt::AlignCenter, YLabel);
  P.restore();
}

// Breaks the line where no point came for MaxStepS (an outage, a device that was closed).
void DrawLine(QPainter& P, const TAxes& A, const QJsonArray& T, const QJsonArray& V,
              const QPen& Pen, double MaxStepS) {
  // Pairs T and V only up to the shorter array. A null value is skipped without touching LastT, so
  // the next point's step is measured from the last drawn point.
  QPainterPath Path;
  bool Started = false;
  double LastT = -1;
  for (qsizetype I = 0; I < T.size() && I < V.size(); ++I) {
    if (V[I].isNull())
      continue;
    const QPointF At(A.X(T[I].toDouble()), A.Y(V[I].toDouble()));
    // A new subpath starts when the time step exceeds MaxStepS. With MaxStepS 2.5 and points at
    // 10, 11 and 14 s, the jump of 3 s from 11 to 14 leaves a break.
    if (!Started || T[I].toDouble() - LastT > MaxStepS)
      Path.moveTo(At);
    else
      Path.lineTo(At);
    Started = true;
    LastT = T[I].toDouble();
  }
  P.setPen(Pen);
  P.setBrush(Qt::NoBrush);
  P.drawPath(Path);
}

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform is set before QGuiApplication is built, so the plot renders without a
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication App(argc, argv);
  // Exit status 2 means too few arguments; 1 means unreadable input, no clients or a failed save.
  if (argc < 3)
    return 2;
  QFile In(argv[1]);
  if (!In.open(QIODevice::ReadOnly))
    return 1;
  const QJsonObject Doc = QJsonDocument::fromJson(In.readAll()).object();
  const QJsonArray Clients = Doc["clients"].toArray();
  const QJsonArray Schedule = Doc["schedule"].toArray();
  // An empty client list stops here, which matters because the title below reads Clients[0].
  if (Clients.isEmpty())
    return 1;
  // The time axis is at least 10 s long, so TAxes never divides by zero.
  const double Duration = std::max(10.0, Doc["duration_s"].toDouble());

  // The upper end: well above what most of the run holds, so one long stall does not flatten
  // the rest; what lies above is drawn at the top edge, and its peak is written there.
  std::vector<double> All, Buffer;
  for (const QJsonValue& C : Clients) {
    for (const QJsonValue& V : C.toObject()["series"].toObject()["median_ms"].toArray())
      All.push_back(V.toDouble());
    for (const QJsonValue& V : C.toObject()["buffer"].toObject()["delay_ms"].toArray())
      Buffer.push_back(V.toDouble());
  }
  std::sort(All.begin(), All.end());
  std::sort(Buffer.begin(), Buffer.end());
  // The axis top is 1.6 times the 95th percentile of every client's binned medians. With 100
  // values, the index is min(99, 95) = 95. If that value is 80 ms, Top is 128 and the axis becomes
  // NiceAbove(128) = 200.
  const double Top =
      All.empty() ? 100 : 1.6 * All[std::min(All.size() - 1, size_t(double(All.size()) * 0.95))];
  // Peak is the largest binned median, compared with the axis top to decide whether to write the
  // off-scale note.
  const double Peak = All.empty() ? 0 : All.back();
  // The buffer panel scales from its true maximum rather than a percentile: 1.1 times the maximum,
  // at least 20 ms.
  const double BufferTop = Buffer.empty() ? 0 : Buffer.back();

  QImage Image(Width, TopH + BottomH, QImage::Format_RGB32);
  Image.fill(Qt::white);
  QPainter P(&Image);
  P.setRenderHint(QPainter::Antialiasing);

  // The top panel starts 40 px down and is TopH - 90 tall, which leaves room for the title, the x
  // labels and the x caption.
  TAxes M{QRect(Left, 40, Width - Left - Right, TopH - 90), Duration, NiceAbove(Top)};
  DrawFrame(P, M, Schedule,
            QStringLiteral("Mouth-to-ear over an emulated internet path (%1 ms capture buffer; "
                           "median per %2 ms of capture time)")
                .arg(Doc["buffer_ms"].toDouble())
                .arg(1000 * Clients[0].toObject()["series"].toObject()["bin_s"].toDouble(), 0,
                     'f', 0),
            QStringLiteral("mouth-to-ear ms"));
  int Index = 0;
  for (const QJsonValue& V : Clients) {
    const QJsonObject C = V.toObject();
    const QColor Color = Colors[std::min<size_t>(size_t(Index), std::size(Colors) - 1)];
    const QJsonObject S = C["series"].toObject();
    // The line breaks after 2.5 bins without a point, or after at least 1 s. Bins of 0.25 s give
    // max(1, 0.625) = 1 s.
    DrawLine(P, M, S["t_s"].toArray(), S["median_ms"].toArray(), QPen(Color, 1.5),
             std::max(1.0, 2.5 * S["bin_s"].toDouble()));
    // Gaps: a tick per client under the lines.
    P.setPen(QPen(Color, 2));
    // Each client's gap ticks sit on their own 6 px row above the bottom edge, one row per index,
    // so clients do not overlap.
    for (const QJsonValue& G : C["gaps_at_s"].toArray())
      P.drawLine(QPointF(M.X(G.toDouble()), M.Plot.bottom() - 4 - 6 * Index),
                 QPointF(M.X(G.toDouble()), M.Plot.bottom() - 10 - 6 * Index));
    // Legend rows are 18 px apart, starting 400 px left of the plot's right edge.
    const int Ly = M.Plot.top() + 14 + 18 * Index;
    P.drawLine(M.Plot.right() - 400, Ly, M.Plot.right() - 370, Ly);
    P.setPen(Qt::black);
    // Only a positive ppm gets an explicit plus sign; a negative number already prints its minus.
    const int Ppm = C["clock_ppm"].toInt();
    P.drawText(M.Plot.right() - 364, Ly + 5,
               QStringLiteral("%1, clock %2%3 ppm, steady median %4")
                   .arg(C["name"].toString(), Ppm > 0 ? "+" : "")
                   .arg(Ppm)
                   .arg(C["steady_median_ms"].isNull()
                            ? QStringLiteral("–")
                            : QStringLiteral("%1 ms").arg(C["steady_median_ms"].toDouble(), 0,
                                                          'f', 0)));
    ++Index;
  }
  P.setPen(Qt::black);
  // The note goes above the plot's left corner, on the same band as the centred title.
  if (Peak > M.YMax)
    P.drawText(QRect(M.Plot.left(), M.Plot.top() - 22, 400, 16), Qt::AlignLeft,
               QStringLiteral("off the scale up to %1 ms").arg(Peak, 0, 'f', 0));
  P.drawText(QRect(M.Plot.left(), M.Plot.bottom() + 22, M.Plot.width(), 16), Qt::AlignCenter,
             QStringLiteral("seconds (ticks at the bottom: gaps, one row per client)"));

  // The buffer panel sits below the top one and shares its Duration, so both time axes line up.
  TAxes B{QRect(Left, TopH + 30, Width - Left - Right, BottomH - 70), Duration,
          NiceAbove(std::max(BufferTop * 1.1, 20.0))};
  DrawFrame(P, B, Schedule,
            QStringLiteral("Playback buffer: delay held (solid) and target (dotted), once a "
                           "second"),
            QStringLiteral("ms"));
  Index = 0;
  for (const QJsonValue& V : Clients) {
    const QJsonObject C = V.toObject()["buffer"].toObject();
    // The index is incremented here inline, unlike the top loop's separate ++Index.
    const QColor Color = Colors[std::min<size_t>(size_t(Index++), std::size(Colors) - 1)];
    // The stats come once a second, so a 2.5 s step marks a break in the log, such as a closed
    // device.
    DrawLine(P, B, C["t_s"].toArray(), C["delay_ms"].toArray(), QPen(Color, 1.2), 2.5);
    DrawLine(P, B, C["t_s"].toArray(), C["target_ms"].toArray(), QPen(Color, 1, Qt::DotLine),
             2.5);
  }
  P.end();
  // The image format follows from the output file's suffix. A failed save exits with 1.
  return Image.save(argv[2]) ? 0 : 1;
}
