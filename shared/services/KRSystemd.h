// Telling the service manager how the program is doing (systemd's notification socket, for
// units of Type=notify). Nothing happens when no service manager started the program, or when
// it was built without libsystemd (Windows, or a system without it).
#pragma once

#include <QTimer>

namespace KRSystemd {

// The program is ready to serve: for the server, its socket listens (or auto-start is off).
void NotifyReady();

// Feeds the service manager's watchdog (WatchdogSec= in the unit) from the event loop of the
// thread that makes it, at half the interval the manager asked for: a loop that stops turning
// stops the keep-alives, and the manager restarts the program. Idle when no watchdog was asked
// for.
class TWatchdog {
 public:
  TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  QTimer FTimer;
};

}  // namespace KRSystemd
