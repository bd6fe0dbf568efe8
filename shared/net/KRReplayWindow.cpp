#include "KRReplayWindow.h"

bool TKRReplayWindow::Check(uint64_t Counter) const {
  if (!FAny || Counter > FHighest)
    return true;
  if (FHighest - Counter >= uint64_t(Size))
    return false;
  return !Bit(Counter);
}

void TKRReplayWindow::Accept(uint64_t Counter) {
  // An old counter's bit would land on a newer one's.
  if (!Check(Counter))
    return;
  if (!FAny) {
    FAny = true;
    FHighest = Counter;
  } else if (Counter > FHighest) {
    // The counters passed over are not taken: clear their bits, a whole word at a time
    // once a word boundary is reached.
    if (Counter - FHighest >= uint64_t(Size)) {
      FBits.fill(0);
    } else {
      uint64_t C = FHighest + 1;
      for (uint64_t Left = Counter - FHighest; Left > 0;) {
        if (C % 64 == 0 && Left >= 64) {
          FBits[Word(C)] = 0;
          C += 64;
          Left -= 64;
        } else {
          FBits[Word(C)] &= ~(uint64_t(1) << (C % 64));
          ++C;
          --Left;
        }
      }
    }
    FHighest = Counter;
  }
  FBits[Word(Counter)] |= uint64_t(1) << (Counter % 64);
}
