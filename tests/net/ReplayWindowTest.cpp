// The replay window: each counter taken once, old ones refused, and nothing moves before Accept.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "KRReplayWindow.h"

namespace {
constexpr uint64_t Size = TKRReplayWindow::Size;
}

TEST(ReplayWindow, TakesEachCounterOnceWithinTheWindow) {
  TKRReplayWindow Window;
  EXPECT_TRUE(Window.Empty());
  EXPECT_TRUE(Window.Check(5000));
  EXPECT_TRUE(Window.Check(5000)) << "Check alone changes nothing";
  Window.Accept(5000);
  EXPECT_FALSE(Window.Check(5000));

  EXPECT_TRUE(Window.Check(4999));  // reordered
  Window.Accept(4999);
  EXPECT_FALSE(Window.Check(4999));
  EXPECT_TRUE(Window.Check(5000 - Size + 1));  // the oldest the window holds
  EXPECT_FALSE(Window.Check(5000 - Size));     // older: refused
  EXPECT_FALSE(Window.Check(0));

  // A jump past the whole window forgets everything before it.
  Window.Accept(5000 + 3 * Size);
  EXPECT_FALSE(Window.Check(5000 + 3 * Size));
  EXPECT_TRUE(Window.Check(5000 + 3 * Size - 1));
  EXPECT_FALSE(Window.Check(5000));
  // An Accept the window refuses (used without Check) leaves it alone.
  Window.Accept(5001);
  EXPECT_TRUE(Window.Check(5000 + 3 * Size - Size + 1));

  TKRReplayWindow Top;
  Top.Accept(UINT64_MAX - 2);
  Top.Accept(UINT64_MAX);
  EXPECT_TRUE(Top.Check(UINT64_MAX - 1));
  EXPECT_FALSE(Top.Check(UINT64_MAX));
}

TEST(ReplayWindow, AgreesWithASetOfTakenCountersOnRandomArrivals) {
  std::mt19937_64 Random(28);
  TKRReplayWindow Window;
  std::set<uint64_t> Taken;
  uint64_t Highest = 0;
  uint64_t Sent = 1'000'000;
  for (int i = 0; i < 200000; ++i) {
    // Mostly near the newest, some duplicates, some far back, some jumps ahead.
    uint64_t Counter;
    switch (Random() % 10) {
      case 0:
        Counter = Sent - Random() % (2 * Size);
        break;
      case 1:
        Counter = Sent + Random() % (Size + 200);
        break;
      case 2: {
        const auto It = Taken.lower_bound(Sent - Random() % 64 - 1);
        Counter = It == Taken.end() ? Sent : *It;
        break;
      }
      default:
        Counter = Sent++;
    }
    const bool Expected = !Taken.count(Counter) && (Taken.empty() || Counter + Size > Highest);
    ASSERT_EQ(Window.Check(Counter), Expected) << i << " " << Counter;
    if (Expected && Random() % 8 != 0) {  // some fail authentication and are not accepted
      Window.Accept(Counter);
      Taken.insert(Counter);
      Highest = std::max(Highest, Counter);
    }
    Sent = std::max(Sent, Highest + 1);
  }
}
