// The deadline queue behind the transport's one sweep timer: what is due comes out in order,
// whatever was disarmed or re-armed on the way.
#include <gtest/gtest.h>

#include "KRDeadlines.h"

namespace {

using Ids = std::vector<uint64_t>;

TEST(DeadlinesTest, DueItemsComeOutInDeadlineOrderOnce) {
  TKRDeadlines d;
  EXPECT_FALSE(d.Next());
  d.Arm(1, 100);
  d.Arm(2, 110);
  d.Arm(3, 120);
  d.Arm(4, 105);  // set earlier than the last (a shortened grace): slotted in
  d.Arm(2, 130);  // re-armed: only the new deadline counts
  d.Disarm(3);
  d.Disarm(99);  // never armed: nothing happens
  EXPECT_EQ(d.Size(), 3u);
  EXPECT_EQ(d.Next(), 100);
  EXPECT_TRUE(d.TakeDue(99).empty());
  EXPECT_EQ(d.TakeDue(110), (Ids{1, 4}));
  EXPECT_TRUE(d.TakeDue(110).empty());
  EXPECT_FALSE(d.Armed(1));
  EXPECT_TRUE(d.Armed(2));
  EXPECT_EQ(d.TakeDue(1000), (Ids{2}));
  EXPECT_TRUE(d.Empty());
  EXPECT_FALSE(d.Next());
}

// A flood's worth of connections, most of them gone before their grace ends: the ones left
// come out, in order.
TEST(DeadlinesTest, ManyArmedAndMostDisarmed) {
  TKRDeadlines d;
  constexpr uint64_t N = 200000;
  for (uint64_t id = 1; id <= N; ++id) d.Arm(id, static_cast<qint64>(id / 10));
  for (uint64_t id = 1; id <= N; ++id)
    if (id % 1000 != 0)
      d.Disarm(id);
  EXPECT_EQ(d.Size(), N / 1000);
  const Ids due = d.TakeDue(static_cast<qint64>(N / 20));
  ASSERT_EQ(due.size(), N / 2000);
  for (size_t i = 0; i < due.size(); ++i) EXPECT_EQ(due[i], (i + 1) * 1000);
}

}  // namespace
