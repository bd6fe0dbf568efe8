// How many earlier frames a sender repeats in each Voice datagram (0..2), from the peer's
// once-a-second reports. Loss raises it at once, since the next loss would otherwise be
// heard; it comes down only after a calm spell, so a path that loses now and then does not
// flap. Reports of a second without voice say nothing about the path and change nothing.
//
//   any loss                                    -> at least 1
//   loss above HighLossPercent, or a burst of 2+ -> 2
//   2 -> 1 after CalmReports reports with audio and neither of those
//   1 -> 0 after CalmReports reports with audio and no loss at all
#pragma once

#include "KRDatagram.h"

class TKRRedundancyControl {
 public:
  static constexpr double HighLossPercent = 3.0;
  static constexpr int CalmReports = 10;

  void OnReport(const KRDatagram::TReport& Report);
  int Redundancy() const { return FRedundancy; }

 private:
  int FRedundancy = 0;
  int FCalm = 0;  // reports in a row that allow one step down
};
