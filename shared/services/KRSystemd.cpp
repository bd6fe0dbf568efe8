#include "KRSystemd.h"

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

}  // namespace KRSystemd
