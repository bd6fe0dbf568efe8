#include "KRRedundancyControl.h"

#include <algorithm>

void TKRRedundancyControl::OnReport(const KRDatagram::TReport& Report) {
  if (Report.Expected == 0)
    return;
  const uint32_t Lost = std::min(Report.Lost, Report.Expected);
  const bool Heavy =
      Report.LongestBurst >= 2 || 100.0 * Lost > HighLossPercent * double(Report.Expected);
  const int Needed = Heavy ? 2 : Lost > 0 ? 1 : 0;
  if (Needed >= FRedundancy) {
    // The level needed now holds it there; only a spell below it counts toward a step down.
    FRedundancy = Needed;
    FCalm = 0;
    return;
  }
  if (++FCalm >= CalmReports) {
    --FRedundancy;
    FCalm = 0;
  }
}
