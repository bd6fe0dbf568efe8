// The decisions of the adaptive playback buffer, made on the owner's thread at every arrival.
// The device carries them out (TPlaybackDrainer); this class only reads its counters and
// tells it how much to leave out and how fast to play. It keeps no clock of its own, so a
// test can drive it with arrival traces in simulated time.
//
//   lateness    how much later than its neighbours a block arrived: its arrival time less the
//               audio received before it, measured against the earliest such offset of the
//               last second (a stall that makes the sender drop audio shifts that offset; a
//               second later it counts no more)
//   jitter      the largest lateness of each second over the last 30 s that does not stand
//               far above the others (a lone hiccup or an outage is not a reason to keep its
//               delay for half a minute) and either came in the last 10 s or came at least
//               three times: up at once, down slowly, as seconds older than 10 s count less
//               the older they get
//   target      one block plus the jitter plus a small margin, never over the ceiling
//   delay       the most the queue held right after an arrival during the last second
//
// A delay above the target by more than a little is drained (urgently over the ceiling); a
// delay below it is left alone, since a block arriving too late makes the device fill in and
// so adds the missing delay by itself.
//
// The drift of two sound cards' clocks is measured, not chased: the sender's clock from how
// the earliest arrival offset of each second moves against our clock, the device's from the
// frames it takes per second, each a line over up to two minutes (the median of the slopes
// between its points, so a few disturbed seconds do not tilt it). Playing
// faster or slower by their ratio keeps the delay from creeping, without gaps or drains.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "KRPlayoutStats.h"
#include "wave/KRWaveTypes.h"

class TPlayoutControl {
 public:
  void Start(uint32_t Rate);
  // The hard ceiling in frames (0: none).
  void SetCeiling(uint64_t Frames) { FCeiling = Frames; }
  // How late the link is known to deliver now and then (a lost segment's resend, from the
  // transport's round trip), in frames: the jitter assumed until a stream has shown its own
  // for the whole window, and the silence a new stream starts after. 0: nothing known.
  void SetPrior(uint64_t Frames) { FPrior = Frames; }

  // A block of Frames frames arrived at NowNs; Written is what the device was given before it.
  // Returns what the device is to do from now on.
  TPlayoutCommand Arrival(int64_t NowNs, uint32_t Frames, uint64_t Written,
                          const TPlayoutCounters& Counters);
  TPlayoutStats Stats(const TPlayoutCounters& Counters) const;

 private:
  static constexpr int JitterSeconds = 30;
  static constexpr int RecentSeconds = 10;
  static constexpr int FloorSlots = 4;  // quarters of the last second

  // A straight line through one point per second, over the last two minutes.
  class TSlope {
   public:
    void Clear() { FCount = 0; }
    void Add(double T, double Value);
    size_t Count() const { return FCount; }
    double PerSecond() const;
    double Last() const { return FValues[(FNext + Points - 1) % Points]; }

   private:
    static constexpr size_t Points = 120;
    std::array<double, Points> FTimes{}, FValues{};
    size_t FNext = 0, FCount = 0;
    mutable std::vector<double> FSlopes;  // kept, so a second's fit allocates nothing
  };

  void Restart();
  void UpdateJitter(int64_t Second);
  void UpdateDrift(int64_t Second, const TPlayoutCounters& Counters);

  uint32_t FRate = 8000;
  uint64_t FCeiling = 0;
  uint64_t FPrior = 0;
  bool FStarted = false;
  int64_t FStreamStartNs = 0;
  uint64_t FStartConsumed = 0;  // what the device had taken when the stream began
  int64_t FLastNs = 0;
  uint64_t FMedia = 0;  // frames received since the stream started

  // Earliest offset (arrival less media time, in frames) per quarter second.
  std::array<int64_t, FloorSlots> FFloor{};
  std::array<int64_t, FloorSlots> FFloorSlot{};
  // Largest lateness per second.
  std::array<uint64_t, JitterSeconds> FLate{};
  std::array<int64_t, JitterSeconds> FLateSecond{};
  // Deepest queue after an arrival, per quarter second.
  std::array<uint64_t, FloorSlots> FDepth{};
  std::array<int64_t, FloorSlots> FDepthSlot{};

  uint64_t FJitter = 0;
  int64_t FJitterSecond = 0;  // when FJitter was last worked out
  uint64_t FRecurring = 0;  // the jitter as it recurs, without what counted at once
  uint64_t FTarget = 0;
  uint64_t FDelay = 0;
  int64_t FLastDrainNs = 0;
  // Drift: the earliest offset of the second being measured, and both clocks' lines.
  int64_t FDriftSecond = -1;
  int64_t FSecondFloor = 0;
  uint64_t FSecondDry = 0;
  uint64_t FSecondLate = 0;
  uint64_t FArrivalDry = 0;
  int64_t FOutageUntilNs = 0;
  TSlope FSender, FDevice;
  double FDriftPpm = 0;  // kept across streams: the clocks stay what they are
  TPlayoutCommand FCommand;
};
