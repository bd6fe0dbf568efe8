#include "KRPlayoutControl.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t SecondNs = 1000000000;
constexpr int64_t QuarterNs = SecondNs / 4;
// An arrival after this long a silence starts a new stream: what was learnt of the old one
// says nothing of the new.
constexpr int64_t NewStreamNs = 5 * SecondNs;
constexpr int32_t MaxPpm = 500;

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
  FExcess = 0;
  FLastDrainNs = 0;
}

// The largest lateness of the window, passing over at most two seconds that stand far above
// the rest: v[j] counts once it is no more than half again v[j + 2] (plus 10 ms).
void TPlayoutControl::UpdateJitter() {
  std::array<uint64_t, JitterSeconds> v{};
  int n = 0;
  for (int i = 0; i < JitterSeconds; ++i)
    if (FLateSecond[i] >= 0)
      v[n++] = FLate[i];
  std::sort(v.begin(), v.begin() + n, std::greater<>());
  const uint64_t slack = FramesOf(FRate, 10);
  FJitter = 0;
  for (int j = 0; j < n; ++j)
    if (j + 2 >= n || v[j] * 2 <= v[j + 2] * 3 + 2 * slack) {
      FJitter = v[j];
      break;
    }
}

TPlayoutCommand TPlayoutControl::Arrival(int64_t NowNs, uint32_t Frames, uint64_t Written,
                                         const TPlayoutCounters& Counters) {
  if (!FStarted || NowNs - FLastNs > NewStreamNs) {
    FStarted = true;
    Restart();
    // Whatever was asked before is void; the rate correction, the clocks' own, is kept.
    FCommand.DrainTotal = Counters.Drained;
    FCommand.Urgent = false;
  }
  const int64_t previousNs = FLastNs;
  FLastNs = NowNs;

  // Lateness against the earliest offset of the last second.
  const int64_t offset = NowNs * FRate / SecondNs - static_cast<int64_t>(FMedia);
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

  const int64_t second = NowNs / SecondNs;
  const int si = static_cast<int>(second % JitterSeconds);
  if (FLateSecond[si] != second) {
    FLateSecond[si] = second;
    FLate[si] = late;
  } else {
    FLate[si] = std::max(FLate[si], late);
  }
  for (int i = 0; i < JitterSeconds; ++i)
    if (FLateSecond[i] >= 0 && FLateSecond[i] <= second - JitterSeconds)
      FLateSecond[i] = -1;
  UpdateJitter();

  const uint64_t margin = FramesOf(FRate, 1) + FJitter / 8;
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
  // A rest too short for the device to leave out without a quiet stretch counts as done.
  uint64_t pending =
      FCommand.DrainTotal > Counters.Drained ? FCommand.DrainTotal - Counters.Drained : 0;
  if (pending < FramesOf(FRate, 3))
    pending = 0;
  const double hysteresis = double(FramesOf(FRate, 2) + FJitter / 8);
  // The speed follows only what is too small to drain: drift, not stalls.
  FExcess += (std::clamp(excess, -hysteresis, hysteresis) - FExcess) * 0.02;

  if (FCeiling && depth > FCeiling) {
    // Over the ceiling: down to the target at once, whatever is playing.
    const uint64_t want = depth - std::min(FTarget, FCeiling);
    if (want > pending)
      FCommand.DrainTotal = Counters.Drained + want;
    FCommand.Urgent = true;
    FLastDrainNs = NowNs;
  } else if (excess > hysteresis && pending == 0 && NowNs - FLastDrainNs >= SecondNs) {
    // The delay shown comes from the last second; wait that long after a drain before the
    // next, or the same excess would be drained twice.
    FCommand.DrainTotal = Counters.Drained + static_cast<uint64_t>(excess);
    FCommand.Urgent = false;
    FLastDrainNs = NowNs;
    FExcess = 0;
  } else if (excess < 0 && pending > 0) {
    // Short of delay now (a block came late): what is still to drain is no longer wanted.
    FCommand.DrainTotal = Counters.Drained;
    FCommand.Urgent = false;
  } else if (pending == 0) {
    FCommand.Urgent = false;
  }

  // Speed: 100 ppm for every ms of smoothed excess beyond half a ms, plus what the excess
  // has added up to over time, which settles at the drift between the two clocks. The sum
  // rests while a drain or a gap moves the delay for reasons of their own.
  const double excessMs = FExcess * 1000.0 / FRate;
  // A block that found the queue empty says more than the deepest queue of the second does:
  // the device had to fill in, so the speed was too high.
  const uint64_t filled = Counters.DryFrames - std::min(Counters.DryFrames, FLastDry);
  FLastDry = Counters.DryFrames;
  const double driftInput = filled ? -2.0 : std::clamp(excessMs, -2.0, 2.0);
  const double dt = std::min(0.1, double(NowNs - previousNs) / 1e9);
  if (pending == 0 && dt > 0)
    FDrift = std::clamp(FDrift + 1.5 * driftInput * dt, -double(MaxPpm), double(MaxPpm));
  double ppm = FDrift;
  if (std::fabs(excessMs) > 0.5)
    ppm += (excessMs - std::copysign(0.5, excessMs)) * 100.0;
  FCommand.RatePpm = std::clamp(static_cast<int32_t>(std::lround(ppm)), -MaxPpm, MaxPpm);
  if (std::abs(FCommand.RatePpm) < 8)
    FCommand.RatePpm = 0;  // below the resampler's step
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
