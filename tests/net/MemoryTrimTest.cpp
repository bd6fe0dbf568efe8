#include <gtest/gtest.h>

#include "KRMemoryTrim.h"

namespace {

// Once after each flood, a moment after its last connection has gone, and never closer together
// than the interval: a trim in the middle of a flood, or one per connection, would cost the loop.
TEST(MemoryTrimTest, TrimsOnceAfterAFloodIsOverAndNotTooOften) {
  TKRMemoryTrim Trim;
  constexpr int Flood = TKRMemoryTrim::FloodMark + 1;
  constexpr int64_t Interval = TKRMemoryTrim::MinIntervalMs;
  struct TStep {
    int Count;
    int64_t At;
    bool Due;
  };
  constexpr int64_t Settle = TKRMemoryTrim::SettleMs;
  const TStep Steps[] = {
      {0, 0, false},  // idle: nothing to give back
      {TKRMemoryTrim::FloodMark, 10, false},
      {0, 20 + Settle, false},  // a few logins at once are no flood
      {Flood, 30, false},       // a flood going on
      {0, 40, false},           // over, but what it held is still being freed
      {5, 50, false},           // and back
      {0, 60, false},
      {0, 59 + Settle, false},
      {0, 60 + Settle, true},           // over for a while
      {0, 70 + 2 * Settle, false},      // once
      {Flood, 80 + 2 * Settle, false},  // the next flood, soon after
      {0, 90 + 3 * Settle, false},      // over, but the last trim was just now
      {0, 60 + Settle + Interval, true},
      {0, 70 + Settle + Interval, false},
  };
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.At);
    EXPECT_EQ(Trim.Due(S.Count, S.At), S.Due);
  }
  EXPECT_FALSE(Trim.Pending());
}

}  // namespace
