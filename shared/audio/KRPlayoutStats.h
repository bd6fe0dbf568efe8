// What the adaptive playback buffer reports about itself, for the windows and the logs.
#pragma once

#include <cstdint>

struct TPlayoutStats {
  bool Active = false;     // a stream is playing
  double TargetMs = 0;     // the delay the buffer aims for: one block plus the jitter margin
  double DelayMs = 0;      // the delay it holds now (an on-time block's wait plus the block)
  double ConcealedMs = 0;  // audio made up while nothing had arrived, since the device opened
  double DrainedMs = 0;    // received audio left out to bring the delay back down
  uint32_t Gaps = 0;       // times the buffer ran dry
  int32_t RatePpm = 0;     // playback speed correction for the sender's clock
  double LimitMs = 0;      // the delay the buffer never holds more than (its ceiling)
};
