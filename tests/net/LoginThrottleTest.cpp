// The login throttle as pure state: counts taken when a check starts, blocks, and the keys
// addresses count under.
#include <gtest/gtest.h>

#include "KRLoginThrottle.h"

namespace {

constexpr qint64 Window = TKRLoginThrottle::WindowMs;
constexpr int Max = TKRLoginThrottle::MaxFailedLogins;

TEST(LoginThrottleTest, ChecksCountFromTheirStartAndFailuresBlockForAWindow) {
  TKRLoginThrottle throttle;
  const QHostAddress a(QStringLiteral("192.0.2.7"));
  const QHostAddress b(QStringLiteral("192.0.2.8"));
  qint64 now = 1'000'000;
  for (int i = 0; i < Max; ++i) ASSERT_TRUE(throttle.Begin(a, now)) << i;
  EXPECT_FALSE(throttle.Begin(a, now));  // as many running as failures would block
  EXPECT_EQ(throttle.Pending(a), Max);
  EXPECT_TRUE(throttle.Begin(b, now));  // another address counts apart

  // A check that never ran frees its place; an admitted one counts for nothing.
  throttle.Cancel(a);
  throttle.End(a, true, now);
  EXPECT_TRUE(throttle.Begin(a, now));
  EXPECT_TRUE(throttle.Begin(a, now));
  EXPECT_FALSE(throttle.Begin(a, now));

  for (int i = 0; i < Max; ++i) throttle.End(a, false, now);
  EXPECT_EQ(throttle.Pending(a), 0);
  now += Window - 1;
  EXPECT_FALSE(throttle.Begin(a, now));  // blocked, unchecked
  now += 1;
  EXPECT_TRUE(throttle.Begin(a, now));
  throttle.End(a, true, now);

  // Failures older than the window are forgotten.
  for (int i = 0; i < Max - 1; ++i) {
    ASSERT_TRUE(throttle.Begin(a, now));
    throttle.End(a, false, now);
  }
  now += Window;
  for (int i = 0; i < Max - 1; ++i) EXPECT_TRUE(throttle.Begin(a, now)) << i;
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
    ASSERT_TRUE(throttle.Begin(from, 0));
    throttle.End(from, false, 0);
  }
  EXPECT_FALSE(throttle.Begin(QHostAddress(QStringLiteral("2001:db8:1:2:abcd::1")), 0));
  EXPECT_TRUE(throttle.Begin(QHostAddress(QStringLiteral("2001:db8:1:3::1")), 0));
}

}  // namespace
