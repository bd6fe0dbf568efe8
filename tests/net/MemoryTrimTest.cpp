#include <gtest/gtest.h>

#include "KRMemoryTrim.h"

namespace {

// Once after each flood, when its last connection has gone, and never closer together than
// the interval: a trim in the middle of a flood, or one per connection, would cost the loop.
TEST(MemoryTrimTest, TrimsOnceAfterAFloodIsOverAndNotTooOften) {
  TKRMemoryTrim Trim;
  constexpr int Flood = TKRMemoryTrim::FloodMark + 1;
  constexpr int64_t Interval = TKRMemoryTrim::MinIntervalMs;
  struct TStep {
    int Count;
    int64_t At;
    bool Due;
  };
  const TStep Steps[] = {
      {0, 0, false},  // idle: nothing to give back
      {TKRMemoryTrim::FloodMark, 10, false},
      {0, 20, false},      // a few logins at once are no flood
      {Flood, 30, false},  // a flood going on
      {5, 40, false},      // not over yet
      {0, 50, true},       // over
      {0, 60, false},      // once
      {Flood, 70, false},  // the next flood, soon after
      {0, 80, false},      // over, but the last trim was just now
      {0, 50 + Interval, true},
      {0, 60 + Interval, false},
  };
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.At);
    EXPECT_EQ(Trim.Due(S.Count, S.At), S.Due);
  }
  EXPECT_FALSE(Trim.Pending());
}

}  // namespace
