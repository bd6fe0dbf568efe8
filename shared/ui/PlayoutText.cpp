/*
 * Formats playout statistics, round-trip times, peak levels and the voice path as short panel
 * texts and longer tooltip texts. Negative milliseconds stand for unknown and print as a dash.
 */
#include "PlayoutText.h"

#include <cmath>

namespace KRUi {

namespace {

// Whole milliseconds: the figures move by fractions every block, which only makes them flicker.
qint64 Ms(double Value) {
  return std::llround(Value);
}

QString MsOrDash(int Ms) {
  return Ms < 0 ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(Ms);
}

}  // namespace

QString PlayoutText(const TPlayoutStats& Stats) {
  return QStringLiteral("Buffer %1/%2 ms").arg(Ms(Stats.DelayMs)).arg(Ms(Stats.TargetMs));
}

QString PlayoutHint(const TPlayoutStats& Stats) {
  // Gaps takes the singular only for exactly one. A positive rate gets an explicit '+', while a
  // negative one keeps the minus sign of the number itself.
  return QStringLiteral("Concealed %1 ms, drained %2 ms, %3 %4, speed %5%6 ppm")
      .arg(Ms(Stats.ConcealedMs))
      .arg(Ms(Stats.DrainedMs))
      .arg(Stats.Gaps)
      .arg(Stats.Gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"))
      .arg(Stats.RatePpm > 0 ? QStringLiteral("+") : QString())
      .arg(Stats.RatePpm);
}

QString QueueHint(const TPlayoutStats& Stats) {
  return QStringLiteral("Queue %1 ms of at most %2 ms, aiming for %3 ms")
      .arg(Ms(Stats.DelayMs))
      .arg(Ms(Stats.LimitMs))
      .arg(Ms(Stats.TargetMs));
}

QString RoundTripText(int EstimateMs, int EchoMs) {
  // The estimate wins when it is known; otherwise the echo figure is used, so both below 0 gives
  // "RTT -".
  return QStringLiteral("RTT ") + MsOrDash(EstimateMs >= 0 ? EstimateMs : EchoMs);
}

QString RoundTripHint(int EstimateMs, int EchoMs) {
  return QStringLiteral(
             "Round trip of the connection: %1 (the system's estimate from the "
             "stream itself)\nEcho test: %2 (sound out and back, with both buffers)")
      .arg(MsOrDash(EstimateMs), EchoMs < 0 ? QStringLiteral("not run") : MsOrDash(EchoMs));
}

QString LevelText(const TLevel& Level) {
  // Peak is read as a linear fraction of full scale: 0.5 gives 20*log10(0.5) = -6.02, rounded to
  // -6. Zero or below has no logarithm, hence "-inf".
  const QString Db = Level.Peak <= 0 ? QStringLiteral("-inf")
                                     : QString::number(std::lround(20 * std::log10(Level.Peak)));
  return Db + QStringLiteral(" dBFS") + (Level.Clipped ? QStringLiteral(" clipped") : QString());
}

QString LinkFigures(int RoundTripMs, const TLevel& Received, const TLevel& Sent) {
  return QStringLiteral("round trip %1, RX peak %2, TX peak %3")
      .arg(MsOrDash(RoundTripMs), LevelText(Received), LevelText(Sent));
}

QString VoicePathText(bool Known, bool Udp, double LossPercent, int JitterMs) {
  // An unknown path reads as TCP, the same as a known path that is not UDP.
  if (!Known || !Udp)
    return QStringLiteral("path TCP");
  return QStringLiteral("path UDP, loss %1 %, jitter %2 ms")
      .arg(QString::number(LossPercent, 'f', 1))
      .arg(JitterMs);
}

}  // namespace KRUi
