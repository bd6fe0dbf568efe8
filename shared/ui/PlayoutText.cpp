#include "PlayoutText.h"

#include <cmath>

namespace KRUi {

namespace {

// Whole milliseconds: the figures move by fractions every block, which only makes them flicker.
qint64 Ms(double Value) {
  return std::llround(Value);
}

}  // namespace

QString PlayoutText(const TPlayoutStats& Stats) {
  return QStringLiteral("Buffer %1/%2 ms").arg(Ms(Stats.DelayMs)).arg(Ms(Stats.TargetMs));
}

QString PlayoutHint(const TPlayoutStats& Stats) {
  return QStringLiteral("Concealed %1 ms, drained %2 ms, %3 %4, speed %5%6 ppm")
      .arg(Ms(Stats.ConcealedMs))
      .arg(Ms(Stats.DrainedMs))
      .arg(Stats.Gaps)
      .arg(Stats.Gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"))
      .arg(Stats.RatePpm > 0 ? QStringLiteral("+") : QString())
      .arg(Stats.RatePpm);
}

}  // namespace KRUi
