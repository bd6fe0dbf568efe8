// Redundancy from the peer's reports: up at once, down after a calm spell.
#include <gtest/gtest.h>

#include "KRRedundancyControl.h"

namespace {

KRDatagram::TReport Second(uint32_t Lost, uint32_t Burst = 0, uint32_t Expected = 50) {
  KRDatagram::TReport Report;
  Report.Expected = Expected;
  Report.Lost = Lost;
  Report.LongestBurst = Burst ? Burst : (Lost ? 1 : 0);
  return Report;
}

}  // namespace

TEST(RedundancyControl, RisesAtOnceAndFallsOneStepPerCalmSpell) {
  const int Calm = TKRRedundancyControl::CalmReports;
  TKRRedundancyControl Control;
  EXPECT_EQ(Control.Redundancy(), 0);
  Control.OnReport(Second(1));  // 2 % of 50, isolated
  EXPECT_EQ(Control.Redundancy(), 1);
  Control.OnReport(Second(2));  // 4 %
  EXPECT_EQ(Control.Redundancy(), 2);

  // Calm reports, and seconds without voice in between that say nothing.
  for (int i = 0; i < Calm - 1; ++i) {
    Control.OnReport(Second(0));
    Control.OnReport(Second(0, 0, 0));
  }
  EXPECT_EQ(Control.Redundancy(), 2);
  Control.OnReport(Second(0));
  EXPECT_EQ(Control.Redundancy(), 1);
  // A loss during the next spell holds 1 and starts the spell again.
  for (int i = 0; i < Calm - 1; ++i) Control.OnReport(Second(0));
  Control.OnReport(Second(1));
  for (int i = 0; i < Calm - 1; ++i) Control.OnReport(Second(0));
  EXPECT_EQ(Control.Redundancy(), 1);
  Control.OnReport(Second(0));
  EXPECT_EQ(Control.Redundancy(), 0);
}

TEST(RedundancyControl, BurstsOrHeavyLossNeedTwo) {
  const struct {
    KRDatagram::TReport Report;
    int Expected;
  } Cases[] = {
      {Second(1), 1},           // 2 %
      {Second(1, 2), 2},        // a burst of two
      {Second(2, 1, 100), 1},   // 2 % spread out
      {Second(4, 1, 100), 2},   // 4 %
      {Second(500, 1, 50), 2},  // counts that do not add up still read as heavy loss
      {Second(0), 0},
  };
  for (const auto& Case : Cases) {
    TKRRedundancyControl Control;
    Control.OnReport(Case.Report);
    EXPECT_EQ(Control.Redundancy(), Case.Expected)
        << Case.Report.Lost << "/" << Case.Report.Expected;
  }
}
