// Gives the heap that a flood of connections left free back to the system. The C library keeps
// the small blocks it frees for reuse, so after thousands of connections (TLS sessions above
// all) the server would otherwise keep their tens of megabytes for good. Trimming costs a few
// milliseconds, so it is done once a flood is over, not while it goes on, and not often.
#pragma once

#include <cstdint>
#include <optional>

class TKRMemoryTrim {
 public:
  // Connections not logged in above this many make a flood.
  static constexpr int FloodMark = 64;
  // Trims come at least this far apart.
  static constexpr int64_t MinIntervalMs = 5000;
  // How long none must be left before the trim: what the flood's connections hold goes a
  // moment after they count as gone (deferred deletes, handshake steps still queued).
  static constexpr int64_t SettleMs = 1000;

  // Count: connections not logged in now, at NowMs (a monotonic clock). True when the flood
  // that raised it is over (none have been left for SettleMs) and the heap is to be trimmed
  // now.
  bool Due(int Count, int64_t NowMs);
  // A flood is over or going on, and its trim has not been done yet.
  bool Pending() const { return FFlood; }

 private:
  bool FFlood = false;
  std::optional<int64_t> FOverAt;  // since when none have been left
  std::optional<int64_t> FLastAt;
};

namespace KRMemory {
// Hands freed heap back to the system where the C library can (glibc); elsewhere nothing.
void ReturnFreed();
}  // namespace KRMemory
