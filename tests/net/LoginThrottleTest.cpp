// The login throttle as pure state: counts taken when a check starts, waits, blocks, and the
// keys addresses count under.
#include <gtest/gtest.h>

#include "KRLoginThrottle.h"

namespace {

constexpr qint64 Window = TKRLoginThrottle::WindowMs;
constexpr int Max = TKRLoginThrottle::MaxFailedLogins;

using TVerdict = TKRLoginThrottle::TVerdict;

TEST(LoginThrottleTest, ChecksCountFromTheirStartAndFailuresBlockForAWindow) {
  TKRLoginThrottle throttle;
  const QHostAddress a(QStringLiteral("192.0.2.7"));
  const QHostAddress b(QStringLiteral("192.0.2.8"));
  qint64 now = 1'000'000;
  for (int i = 0; i < Max; ++i) ASSERT_EQ(throttle.Begin(a, now), TVerdict::Start) << i;
  // As many running as failures would block: the next one waits for an answer.
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Wait);
  EXPECT_EQ(throttle.Running(a), Max);
  EXPECT_EQ(throttle.Begin(b, now), TVerdict::Start);  // another address counts apart

  // A check without an answer frees its place, and so does an admitted one.
  throttle.Cancel(a);
  throttle.End(a, true, now);
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Start);
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Start);
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Wait);

  // A failure keeps its place for the window: with four failures, one check at a time.
  for (int i = 0; i < Max - 1; ++i) throttle.End(a, false, now);
  EXPECT_EQ(throttle.Running(a), 1);
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Wait);
  EXPECT_FALSE(throttle.Blocked(a, now));
  throttle.End(a, false, now);  // the fifth
  EXPECT_TRUE(throttle.Blocked(a, now));
  now += Window - 1;
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Refuse);
  now += 1;
  EXPECT_FALSE(throttle.Blocked(a, now));
  EXPECT_EQ(throttle.Begin(a, now), TVerdict::Start);
  throttle.End(a, true, now);

  // Failures older than the window are forgotten.
  for (int i = 0; i < Max - 1; ++i) {
    ASSERT_EQ(throttle.Begin(a, now), TVerdict::Start);
    throttle.End(a, false, now);
  }
  now += Window;
  for (int i = 0; i < Max - 1; ++i) EXPECT_EQ(throttle.Begin(a, now), TVerdict::Start) << i;
}

TEST(LoginThrottleTest, IPv6CountsByItsSlash64AndIPv4ByAddress) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } const cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"::1", "::1", true},
  };
  for (const auto& c : cases) {
    const QHostAddress a{QString::fromLatin1(c.a)}, b{QString::fromLatin1(c.b)};
    EXPECT_EQ(TKRLoginThrottle::Key(a) == TKRLoginThrottle::Key(b), c.same) << c.a << " " << c.b;
  }

  // Guesses from every address of one /64 share one count.
  TKRLoginThrottle throttle;
  for (int i = 0; i < Max; ++i) {
    const QHostAddress from(QStringLiteral("2001:db8:1:2::%1").arg(i + 1, 0, 16));
    ASSERT_EQ(throttle.Begin(from, 0), TVerdict::Start);
    throttle.End(from, false, 0);
  }
  EXPECT_TRUE(throttle.Blocked(QHostAddress(QStringLiteral("2001:db8:1:2:abcd::1")), 0));
  EXPECT_EQ(throttle.Begin(QHostAddress(QStringLiteral("2001:db8:1:3::1")), 0), TVerdict::Start);
}

}  // namespace
