/*
 * Due latches a flood once Count passes FloodMark, and answers true once the count has stayed at
 * zero long enough.
 */
#include "KRMemoryTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool TKRMemoryTrim::Due(int Count, int64_t NowMs) {
  if (Count > FloodMark)
    FFlood = true;
  if (Count > 0 || !FFlood) {
    // Connections still left, or no flood yet, restart the settle wait.
    FOverAt.reset();
    return false;
  }
  if (!FOverAt)
    FOverAt = NowMs;
  if (NowMs - *FOverAt < SettleMs || (FLastAt && NowMs - *FLastAt < MinIntervalMs))
    return false;
  FFlood = false;
  FOverAt.reset();
  FLastAt = NowMs;
  return true;
}

void KRMemory::ReturnFreed() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}
