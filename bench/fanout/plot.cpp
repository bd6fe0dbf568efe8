// Draws fanout_bench's JSON: latency (median and p99, log scale) against the number of
// listeners, Kavrel beside the relay, one panel per format.
//   fanout_plot RESULTS.json OUT.png
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <map>

namespace {

constexpr int PanelW = 560, PanelH = 420, Margin = 60;

struct TPoint {
  double N, Value;
};

void DrawPanel(QPainter& p, QRect area, const QString& title,
               const std::map<QString, QList<TPoint>>& series, double lo, double hi,
               double maxN) {
  const QRect plot = area.adjusted(Margin, 40, -20, -Margin);
  const auto x = [&](double n) {
    return plot.left() + plot.width() * std::log10(n) / std::log10(maxN);
  };
  const auto y = [&](double v) {
    return plot.bottom() - plot.height() * (std::log10(v) - lo) / (hi - lo);
  };
  p.setPen(Qt::black);
  p.drawText(area.adjusted(0, 8, 0, 0), Qt::AlignHCenter | Qt::AlignTop, title);
  p.drawRect(plot);
  p.setPen(QColor(220, 220, 220));
  for (double e = std::ceil(lo); e <= hi; e += 1) p.drawLine(plot.left(), y(std::pow(10, e)), plot.right(), y(std::pow(10, e)));
  p.setPen(Qt::black);
  for (double e = std::ceil(lo); e <= hi; e += 1) {
    const double us = std::pow(10, e);
    p.drawText(QRectF(area.left(), y(us) - 8, Margin - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
               us >= 1000 ? QString("%1 ms").arg(us / 1000) : QString("%1 µs").arg(us));
  }
  for (double n : {1.0, 10.0, 100.0, 500.0})
    if (n <= maxN)
      p.drawText(QRectF(x(n) - 20, plot.bottom() + 4, 40, 16), Qt::AlignCenter,
                 QString::number(n));
  p.drawText(QRect(plot.left(), plot.bottom() + 22, plot.width(), 16), Qt::AlignCenter,
             "listeners (N)");

  int row = 0;
  for (const auto& [name, points] : series) {
    const bool kavrel = name.startsWith("Kavrel");
    QPen pen(kavrel ? QColor(0, 90, 200) : QColor(230, 120, 0), 2);
    if (name.endsWith("median"))
      pen.setStyle(Qt::DashLine);
    p.setPen(pen);
    QPainterPath path;
    for (int i = 0; i < points.size(); ++i) {
      const QPointF at(x(points[i].N), y(std::max(points[i].Value, std::pow(10, lo))));
      i ? path.lineTo(at) : path.moveTo(at);
      p.drawEllipse(at, 3, 3);
    }
    p.drawPath(path);
    const int ly = plot.top() + 10 + 18 * row++;
    p.drawLine(plot.left() + 10, ly, plot.left() + 40, ly);
    p.setPen(Qt::black);
    p.drawText(plot.left() + 46, ly + 5, name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 3)
    return 2;
  QFile in(argv[1]);
  if (!in.open(QIODevice::ReadOnly))
    return 1;
  const QJsonArray runs = QJsonDocument::fromJson(in.readAll()).object().value("runs").toArray();

  std::map<QString, std::map<QString, QList<TPoint>>> panels;  // format -> series -> points
  double lo = 1e18, hi = 0, maxN = 10;
  for (const QJsonValue& v : runs) {
    const QJsonObject run = v.toObject();
    const double n = run["clients"].toDouble();
    maxN = std::max(maxN, n);
    for (const char* who : {"kavrel", "relay"}) {
      const QJsonObject lat = run[who].toObject()["latency_us"].toObject();
      const QString label = who == QStringLiteral("kavrel") ? "Kavrel" : "relay";
      for (const char* q : {"median", "p99"}) {
        const double us = lat[q].toDouble();
        panels[run["format"].toString()][label + " " + q].append({n, us});
        if (us > 0) {
          lo = std::min(lo, us);
          hi = std::max(hi, us);
        }
      }
    }
  }
  if (panels.empty())
    return 1;
  const double loE = std::floor(std::log10(lo)), hiE = std::ceil(std::log10(hi));

  QImage image(PanelW * int(panels.size()), PanelH, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  int i = 0;
  for (const auto& [format, series] : panels)
    DrawPanel(p, QRect(PanelW * i++, 0, PanelW, PanelH),
              format + ": capture stamp to client arrival", series, loE, hiE, maxN);
  p.end();
  return image.save(argv[2]) ? 0 : 1;
}
