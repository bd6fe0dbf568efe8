// What a flood repeats is told once in full and then as one summary per period.
#include <gtest/gtest.h>

#include "KREventDigest.h"

namespace {

constexpr qint64 Period = TKREventDigest::PeriodMs;

TEST(EventDigestTest, FirstInFullThenOneSummaryPerPeriodUntilAQuietOne) {
  TKREventDigest d(QStringLiteral("failed TLS handshake"), QStringLiteral("failed TLS handshakes"));
  const QHostAddress a(QStringLiteral("192.0.2.1")), b(QStringLiteral("192.0.2.2"));
  qint64 now = 5000;
  EXPECT_FALSE(d.Pending());
  EXPECT_TRUE(d.Note(a, now));
  EXPECT_TRUE(d.Pending());
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.Note(i % 3 ? a : b, now + i));
  EXPECT_EQ(d.Take(now + Period - 1), QString());
  now += Period;
  EXPECT_EQ(d.Take(now), "30 failed TLS handshakes from 2 addresses in the last 10 s");
  EXPECT_EQ(d.Take(now), QString());
  // The flood goes on: counted into the next period, told at its end.
  EXPECT_FALSE(d.Note(a, now + 1));
  EXPECT_EQ(d.Take(now + Period), "1 failed TLS handshake from 1 address in the last 10 s");
  now += Period;
  // A period without any ends it: the next one is told in full again.
  EXPECT_EQ(d.Take(now + Period), QString());
  EXPECT_FALSE(d.Pending());
  EXPECT_TRUE(d.Note(b, now + Period + 1));
}

TEST(EventDigestTest, AddressesAreCountedUpToABoundAndNoneForEventsOfNoPeer) {
  TKREventDigest d(QStringLiteral("refused connection"), QStringLiteral("refused connections"));
  EXPECT_TRUE(d.Note(QHostAddress(), 0));
  constexpr int Many = TKREventDigest::MaxAddresses + 10;
  for (int i = 0; i < Many; ++i) d.Note(QHostAddress(0x0A000000u + static_cast<quint32>(i)), 1);
  EXPECT_EQ(d.Take(Period),
            QStringLiteral("%1 refused connections from more than %2 addresses in the last 10 s")
                .arg(Many)
                .arg(TKREventDigest::MaxAddresses));
  d.Note(QHostAddress(), Period + 1);
  d.Note(QHostAddress(), Period + 2);
  EXPECT_EQ(d.Take(2 * Period), "2 refused connections in the last 10 s");
}

}  // namespace
