// The caps on connections not logged in: per address (an IPv6 /64 as one), in total for
// strangers, and the reserve of addresses that have logged in before.
#include <gtest/gtest.h>

#include "KRConnectionCaps.h"

namespace {

QHostAddress A(const char* text) {
  return QHostAddress(QString::fromLatin1(text));
}

TEST(ConnectionCapsTest, PerAddressAndTotalBoundsHoldAndReleasesGiveBack) {
  TKRConnectionCaps caps(/*PerAddress=*/2, /*Total=*/3, /*Reserve=*/1);
  EXPECT_TRUE(caps.Admit(A("192.0.2.1"), 1));
  EXPECT_TRUE(caps.Admit(A("192.0.2.1"), 2));
  EXPECT_TRUE(caps.AddressFull(A("192.0.2.1")));
  EXPECT_FALSE(caps.Admit(A("192.0.2.1"), 3));  // its own bound
  EXPECT_EQ(caps.Oldest(A("192.0.2.1")), 1u);   // what may make room
  // One subscriber's /64 is one address, however many it draws.
  EXPECT_TRUE(caps.Admit(A("2001:db8:1:2::1"), 4));
  EXPECT_FALSE(caps.Admit(A("2001:db8:1:3::1"), 5));  // the total
  caps.Release(A("2001:db8:1:2::ffff"), 4);
  EXPECT_TRUE(caps.Admit(A("2001:db8:1:2:aaaa::7"), 6));
  EXPECT_EQ(caps.Count(A("2001:db8:1:2::9")), 1);
  EXPECT_EQ(caps.Strangers(), 3);
  caps.Release(A("192.0.2.1"), 1);
  EXPECT_EQ(caps.Oldest(A("192.0.2.1")), 2u);
  caps.Release(A("192.0.2.1"), 1);  // twice: nothing counted is left to give back
  caps.Release(A("192.0.2.1"), 2);
  EXPECT_EQ(caps.Count(A("192.0.2.1")), 0);
  EXPECT_EQ(caps.Oldest(A("192.0.2.1")), 0u);
  EXPECT_EQ(caps.Strangers(), 1);
}

TEST(ConnectionCapsTest, KnownAddressesHaveAReserveBeyondTheTotal) {
  TKRConnectionCaps caps(/*PerAddress=*/4, /*Total=*/2, /*Reserve=*/2);
  const QHostAddress owner = A("198.51.100.7");
  caps.RememberGood(owner);
  EXPECT_TRUE(caps.Known(owner));
  EXPECT_TRUE(caps.Admit(A("192.0.2.1"), 1));
  EXPECT_TRUE(caps.Admit(A("192.0.2.2"), 2));
  EXPECT_FALSE(caps.Admit(A("192.0.2.3"), 3));  // strangers are full
  EXPECT_TRUE(caps.Admit(owner, 4));
  EXPECT_TRUE(caps.Admit(owner, 5));
  EXPECT_FALSE(caps.Admit(owner, 6));  // the reserve is bounded too
  caps.Release(owner, 4);
  EXPECT_TRUE(caps.Admit(owner, 7));
  EXPECT_EQ(caps.KnownCount(), 2);
  EXPECT_EQ(caps.Strangers(), 2);
}

TEST(ConnectionCapsTest, OnlyTheMostRecentKnownAddressesAreRemembered) {
  TKRConnectionCaps caps;
  const QHostAddress first = A("10.0.0.1");
  caps.RememberGood(first);
  for (int i = 0; i < TKRConnectionCaps::KnownCapacity - 1; ++i)
    caps.RememberGood(QHostAddress(0x0B000000u + static_cast<quint32>(i)));
  caps.RememberGood(first);  // logged in again: now the most recent
  caps.RememberGood(A("10.0.0.2"));
  EXPECT_TRUE(caps.Known(first));
  EXPECT_FALSE(caps.Known(QHostAddress(0x0B000000u)));  // the oldest went
  EXPECT_TRUE(caps.Known(A("10.0.0.2")));
}

}  // namespace
