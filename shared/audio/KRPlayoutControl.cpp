#include "KRPlayoutControl.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int64_t SecondNs = 1000000000;
constexpr int64_t QuarterNs = SecondNs / 4;
// An arrival after this long a silence starts a new stream: what was learnt of the old one
// says nothing of the new.
constexpr int64_t NewStreamNs = 5 * SecondNs;

uint64_t FramesOf(uint32_t Rate, double Ms) {
  return static_cast<uint64_t>(Rate * Ms / 1000.0 + 0.5);
}

}  // namespace

void TPlayoutControl::Start(uint32_t Rate) {
  FRate = std::max<uint32_t>(Rate, 1000);
  FCommand = {};
  FStarted = false;
  Restart();
}

void TPlayoutControl::Restart() {
  FMedia = 0;
  FFloorSlot.fill(-1);
  FLateSecond.fill(-1);
  FDepthSlot.fill(-1);
  FJitter = 0;
  FJitterSecond = 0;
  FRecurring = 0;
  FLastDrainNs = 0;
  FDriftSecond = -1;
  FSender.Clear();
  FDevice.Clear();
}

void TPlayoutControl::TSlope::Add(double T, double Value) {
  FTimes[FNext] = T;
  FValues[FNext] = Value;
  FNext = (FNext + 1) % Points;
  FCount = std::min(FCount + 1, Points);
}

// The median of the slopes between points at least 10 s apart: a few seconds thrown off by a
// stall or a burst move it hardly at all, where a least-squares line would follow them.
double TPlayoutControl::TSlope::PerSecond() const {
  std::vector<double>& slopes = FSlopes;
  slopes.clear();
  for (size_t i = 0; i < FCount; ++i)
    for (size_t j = 0; j < FCount; ++j)
      if (FTimes[j] - FTimes[i] >= 10)
        slopes.push_back((FValues[j] - FValues[i]) / (FTimes[j] - FTimes[i]));
  if (slopes.empty())
    return 0;
  auto mid = slopes.begin() + slopes.size() / 2;
  std::nth_element(slopes.begin(), mid, slopes.end());
  return *mid;
}

// Once a second: the earliest offset of the second that ended goes on the sender's line, the
// frames the device has taken on the device's. A jump of the offset (the sender left audio
// out during a stall, or the path changed) starts the sender's line afresh.
void TPlayoutControl::UpdateDrift(int64_t Second, const TPlayoutCounters& Counters) {
  const double t = double(Second);
  FDevice.Add(t, double(Counters.Output));
  // A second in which the device ran dry, or a block came late by more than a lost segment
  // costs, says little about the sender's clock: it may even have left audio out then.
  const bool quiet = Counters.DryFrames == FSecondDry && FSecondLate < FramesOf(FRate, 100);
  FSecondDry = Counters.DryFrames;
  FSecondLate = 0;
  if (!quiet)
    return;
  if (FSender.Count() > 0 && std::fabs(FSecondFloor - FSender.Last()) > FramesOf(FRate, 20))
    FSender.Clear();
  FSender.Add(t, double(FSecondFloor));
  if (FSender.Count() < 30 || FDevice.Count() < 30)
    return;
  // The offset is our time less the sender's: it falls as fast as the sender's clock runs
  // ahead of ours. The device takes frames at its own rate.
  const double sender = 1.0 - FSender.PerSecond() / FRate;
  const double device = FDevice.PerSecond() / FRate;
  // Sound cards differ by a hundred ppm or so; the estimate moves over half a minute.
  if (device > 0.5)
    FDriftPpm += (std::clamp((sender / device - 1.0) * 1e6, -300.0, 300.0) - FDriftPpm) / 30.0;
}

// The largest lateness of the window that recurs (two more seconds came at least two thirds as
// late) and does not stand far above the rest (at most three times v[j + 3] plus 80 ms). A
// segment lost now and then (a round trip late) counts from the third time; a lone hiccup of
// the sender's scheduling, a rare retransmission time-out or an outage does not. Fast up:
// what came in the last RecentSeconds counts at once, so a link is learnt from its first late
// blocks, not from the gaps of its first half minute. Slow down: a second older than that
// counts less the older it gets, so a burst's delay is given back over the following
// seconds, not held for the whole window and then dropped. What counts at once is only what
// the link can explain: up to one and a half times the jitter that recurs or what a resend
// costs on it. A slip far above that on a link with next to no jitter (a loaded machine on
// loopback or a LAN), or a resend that waited for the retransmission time-out (twice the
// usual lateness and more), must recur like the rest, or it would hold its delay for
// RecentSeconds. (Measured against the jitter held, counted at once or not, the slips of a
// busy machine on loopback let each other in turn: the jitter grew to 6 ms within 7 s.)
void TPlayoutControl::UpdateJitter(int64_t Second) {
  struct TLate {
    double Frames;
    bool Recent;
  };
  const uint64_t explained = 3 * std::max(FRecurring, FPrior) / 2 + FramesOf(FRate, 1);
  std::array<TLate, JitterSeconds> v{};
  int n = 0;
  for (int i = 0; i < JitterSeconds; ++i) {
    if (FLateSecond[i] < 0)
      continue;
    const int64_t age = Second - FLateSecond[i];
    const double weight =
        age < RecentSeconds ? 1.0
                            : double(JitterSeconds - age) / double(JitterSeconds - RecentSeconds);
    v[n++] = {double(FLate[i]) * std::max(0.0, weight),
              age < RecentSeconds && FLate[i] <= explained};
  }
  std::sort(v.begin(), v.begin() + n,
            [](const TLate& a, const TLate& b) { return a.Frames > b.Frames; });
  const double slack = double(FramesOf(FRate, 80));
  uint64_t jitter = 0;
  FRecurring = 0;
  for (int j = 0; j < n && FRecurring == 0; ++j) {
    const bool alone = j + 3 < n && v[j].Frames > v[j + 3].Frames * 3 + slack;
    const bool recurs = j + 2 >= n || v[j + 2].Frames * 3 >= v[j].Frames * 2;
    if (!alone && (recurs || v[j].Recent) && jitter == 0)
      jitter = static_cast<uint64_t>(v[j].Frames);
    if (!alone && recurs)
      FRecurring = static_cast<uint64_t>(v[j].Frames);
  }
  // Down by at most 3 % a second, as far as what a resend costs on the link explains. What a
  // link that loses a segment every two seconds or so needs does not change from second to
  // second, but the estimate did: a few quiet seconds let a lateness that came three times
  // stop counting all at once (seen: 124 ms to 56), or the largest of the last 10 s was a
  // small one, and a drain down to it was a gap at the next resend. A burst's delay above
  // that, or a busy machine's slips on loopback (where a resend costs nothing), go as before.
  const double held =
      std::min(double(FJitter) * std::pow(0.97, double(Second - FJitterSecond)),
               double(3 * FPrior / 2 + FramesOf(FRate, 1)));
  FJitter = std::max(jitter, static_cast<uint64_t>(held));
  FJitterSecond = Second;
}

TPlayoutCommand TPlayoutControl::Arrival(int64_t NowNs, uint32_t Frames, uint64_t Written,
                                         const TPlayoutCounters& Counters) {
  if (!FStarted || NowNs - FLastNs > NewStreamNs) {
    FStarted = true;
    Restart();
    // The first second has no earliest arrival to be late against yet: what comes first at a
    // connection (the sender's start, a login's turn) is not the path's jitter.
    FOutageUntilNs = NowNs + SecondNs;
    // Whatever was asked before is void; the rate correction, the clocks' own, is kept.
    FCommand.DrainTotal = Counters.Drained;
    FCommand.Urgent = false;
    FStreamStartNs = NowNs;
    FStartConsumed = Counters.Consumed;
  }
  FLastNs = NowNs;

  // Lateness against the earliest offset of the last second.
  const int64_t offset = (NowNs / 1000) * FRate / 1000000 - static_cast<int64_t>(FMedia);
  FMedia += Frames;
  const int64_t quarter = NowNs / QuarterNs;
  const int qi = static_cast<int>(quarter % FloorSlots);
  if (FFloorSlot[qi] != quarter) {
    FFloorSlot[qi] = quarter;
    FFloor[qi] = offset;
  } else {
    FFloor[qi] = std::min(FFloor[qi], offset);
  }
  int64_t floor = offset;
  for (int i = 0; i < FloorSlots; ++i)
    if (FFloorSlot[i] > quarter - FloorSlots)
      floor = std::min(floor, FFloor[i]);
  const uint64_t late = static_cast<uint64_t>(offset - floor);

  FSecondLate = std::max(FSecondLate, late);
  const int64_t thisSecond = NowNs / SecondNs;
  if (thisSecond != FDriftSecond) {
    if (FDriftSecond >= 0)
      UpdateDrift(FDriftSecond, Counters);
    FDriftSecond = thisSecond;
    FSecondFloor = offset;
  } else {
    FSecondFloor = std::min(FSecondFloor, offset);
  }

  // After the device ran dry for half a second (an outage), the backlog that follows tells of
  // the outage, not of the path's jitter: its lateness is left out for two seconds.
  if (Counters.DryFrames - std::min(Counters.DryFrames, FArrivalDry) > FramesOf(FRate, 500))
    FOutageUntilNs = NowNs + 2 * SecondNs;
  FArrivalDry = Counters.DryFrames;
  const int64_t second = NowNs / SecondNs;
  const int si = static_cast<int>(second % JitterSeconds);
  if (FLateSecond[si] != second) {
    FLateSecond[si] = second;
    FLate[si] = 0;
  }
  if (NowNs >= FOutageUntilNs)
    FLate[si] = std::max(FLate[si], late);
  for (int i = 0; i < JitterSeconds; ++i)
    if (FLateSecond[i] >= 0 && FLateSecond[i] <= second - JitterSeconds)
      FLateSecond[i] = -1;
  UpdateJitter(second);
  if (NowNs - FStreamStartNs < JitterSeconds * SecondNs)
    FJitter = std::max(FJitter, FPrior);

  // A device that takes a period ahead needs that much more in the queue at the low point.
  const uint64_t margin = FramesOf(FRate, 0.5) + FJitter / 8 + Counters.Period;
  FTarget = Frames + FJitter + margin;
  if (FCeiling)
    FTarget = std::min(FTarget, FCeiling);

  // The queue right after this block, and the deepest of the last second.
  const uint64_t queued = Written >= Counters.Consumed ? Written - Counters.Consumed : 0;
  const uint64_t depth = queued + Frames + Counters.LatencyFrames;
  const int di = static_cast<int>(quarter % FloorSlots);
  if (FDepthSlot[di] != quarter) {
    FDepthSlot[di] = quarter;
    FDepth[di] = depth;
  } else {
    FDepth[di] = std::max(FDepth[di], depth);
  }
  FDelay = depth;
  for (int i = 0; i < FloorSlots; ++i)
    if (FDepthSlot[i] > quarter - FloorSlots)
      FDelay = std::max(FDelay, FDepth[i]);
  const double excess = double(FDelay) - double(FTarget);
  const double hysteresis = double(FramesOf(FRate, 1) + FJitter / 8);
  // Below the target the band is half as wide: the delay rests at its low edge, and a lost
  // segment's resend that comes a little later than the last few did (they scatter over a
  // few tens of ms) must still find the margin there, or it is a gap.
  const double low = hysteresis / 2;
  // A link known to be late now and then starts at the delay it needs (the low edge of the
  // band the delay is left alone in): silence before the first frame is not heard, a gap a
  // few seconds in is.
  // Asked for as long as the device has taken nothing of the stream, so the last arrival
  // before it starts decides.
  const double start = double(FTarget) - low - double(depth);
  const bool waiting = Counters.Consumed == FStartConsumed;
  FCommand.StartDelay = waiting && FPrior > 0 && start > 0 ? static_cast<uint32_t>(start) : 0;

  // A rest too short for the device to leave out without a quiet stretch counts as done.
  uint64_t pending =
      FCommand.DrainTotal > Counters.Drained ? FCommand.DrainTotal - Counters.Drained : 0;
  if (pending < FramesOf(FRate, 3))
    pending = 0;
  // The delay shown comes from the last second: the next drain waits for a second after this
  // one is done, or what is still being left out would be asked for again.
  if (pending > 0)
    FLastDrainNs = NowNs;

  if (FCeiling && depth > FCeiling) {
    // Over the ceiling: down to the target at once, whatever is playing.
    const uint64_t want = depth - std::min(FTarget, FCeiling);
    if (want > pending)
      FCommand.DrainTotal = Counters.Drained + want;
    FCommand.Urgent = true;
    FLastDrainNs = NowNs;
  } else if (excess > hysteresis && pending == 0 && NowNs - FLastDrainNs >= SecondNs) {
    FCommand.DrainTotal = Counters.Drained + static_cast<uint64_t>(excess);
    FCommand.Urgent = false;
    FLastDrainNs = NowNs;
  } else if (excess < 0 && pending > 0) {
    // Short of delay now (a block came late): what is still to drain is no longer wanted.
    FCommand.DrainTotal = Counters.Drained;
    FCommand.Urgent = false;
  } else if (pending == 0) {
    FCommand.Urgent = false;
  }

  // Well short of the target, play up to 0.05 % slower (inaudible) so the delay grows to it
  // before a late block makes the device fill in. Within the band the audio passes
  // unaltered.
  const double shortMs = (std::min(0.0, excess + low)) * 1000.0 / FRate;
  const double slower = std::max(-500.0, shortMs * 100.0);
  FCommand.RatePpm = static_cast<int32_t>(std::lround(FDriftPpm + slower));
  if (std::abs(FCommand.RatePpm) < 8)
    FCommand.RatePpm = 0;  // below what can be told from the noise, and the resampler's step
  return FCommand;
}

TPlayoutStats TPlayoutControl::Stats(const TPlayoutCounters& Counters) const {
  TPlayoutStats s;
  const double msPerFrame = 1000.0 / FRate;
  s.Active = FStarted;
  s.TargetMs = FTarget * msPerFrame;
  s.DelayMs = FDelay * msPerFrame;
  s.ConcealedMs = Counters.Concealed * msPerFrame;
  s.DrainedMs = Counters.Drained * msPerFrame;
  s.Gaps = Counters.Gaps;
  s.RatePpm = FCommand.RatePpm;
  return s;
}
