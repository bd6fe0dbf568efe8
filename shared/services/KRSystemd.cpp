#include "KRSystemd.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#ifdef KAVREL_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace KRSystemd {

void NotifyReady() {
#ifdef KAVREL_HAVE_LIBSYSTEMD
  // Without NOTIFY_SOCKET this returns at once; a failure to send changes nothing for the
  // program, the service manager then times the start out and says so itself.
  sd_notify(0, "READY=1");
#endif
}

TWatchdog::TWatchdog() {
#ifdef KAVREL_HAVE_LIBSYSTEMD
  uint64_t Usec = 0;
  // Also false when the variables were meant for another process (WATCHDOG_PID).
  if (sd_watchdog_enabled(0, &Usec) <= 0 || Usec == 0)
    return;
  const uint64_t HalfMs = std::clamp<uint64_t>(Usec / 2000, 1, std::numeric_limits<int>::max());
  QObject::connect(&FTimer, &QTimer::timeout, [] { sd_notify(0, "WATCHDOG=1"); });
  FTimer.start(std::chrono::milliseconds(HalfMs));
#endif
}

}  // namespace KRSystemd
