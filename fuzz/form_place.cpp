// The stored window-placement text, which anyone may have edited: any text gives a placement,
// and a placement written out reads back the same.
#include "FormPlace.h"
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const QString Text = QString::fromUtf8(reinterpret_cast<const char*>(Data), qsizetype(Size));
  const auto Parsed = ParsePlacement(Text);
  const TWindowPlacement Applied = PlacementFromStored(Text);
  if (Parsed && !Text.isEmpty())
    FUZZ_CHECK(Applied == *Parsed);
  else
    FUZZ_CHECK(Applied == *ParsePlacement(DefaultPlacementText));
  if (Parsed) {
    const auto Again = ParsePlacement(FormatPlacement(*Parsed));
    FUZZ_CHECK(Again && *Again == *Parsed);
  }
  return 0;
}
