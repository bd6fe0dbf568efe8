/*
 * Tests for TSingleInstance. The first Claim of a name succeeds. A second claimant of the same
 * name gets false and AlreadyRunning, and the first holder's OnBringToFront runs. A different name
 * is unaffected, and a name is free again once its holder is destroyed.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include "SingleInstance.h"
#include "TestUtil.h"

namespace {

using kavrel_test::WaitFor;

QString UniqueName() {
  // A fresh UUID per test, so that tests never contend for the same name.
  return QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
}

TEST(SingleInstance, ASecondStartBringsTheFirstToTheFront) {
  const QString Name = UniqueName();
  int Calls = 0;
  {
    TSingleInstance First(Name);
    First.OnBringToFront = [&] { ++Calls; };
    ASSERT_TRUE(First.Claim());
    EXPECT_FALSE(First.AlreadyRunning());

    TSingleInstance Second(Name);
    EXPECT_FALSE(Second.Claim());
    EXPECT_TRUE(Second.AlreadyRunning());
    // The callback arrives asynchronously, so the test polls for up to 20 seconds.
    ASSERT_TRUE(WaitFor([&] { return Calls == 1; }, 20000));

    TSingleInstance Other(UniqueName());  // another program is no rival
    EXPECT_TRUE(Other.Claim());
  }
  TSingleInstance Later(Name);  // the first one has ended
  EXPECT_TRUE(Later.Claim());
}

#ifdef KAVREL_SERVICES_HELPER
TEST(SingleInstance, ASecondProgramIsToldToExit) {
  const QString Name = UniqueName();
  auto Run = [](const QString& N) {
    QProcess P;
    P.start(KAVREL_SERVICES_HELPER, {N, "instance"});
    return P.waitForFinished(60000) ? P.readAllStandardOutput().trimmed() : QByteArray("timeout");
  };
  TSingleInstance First(Name);
  int Calls = 0;
  First.OnBringToFront = [&] { ++Calls; };
  ASSERT_TRUE(First.Claim());
  EXPECT_EQ(Run(Name), "running");
  EXPECT_TRUE(WaitFor([&] { return Calls == 1; }, 20000));
  // A helper process claiming a fresh name gets it.
  EXPECT_EQ(Run(UniqueName()), "first");
}
#endif

}  // namespace
