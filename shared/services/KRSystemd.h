// Telling the service manager how the program is doing (systemd's notification socket, for
// units of Type=notify). Nothing happens when no service manager started the program, or when
// it was built without libsystemd (Windows, or a system without it).
#pragma once

namespace KRSystemd {

// The program is ready to serve: for the server, its socket listens (or auto-start is off).
void NotifyReady();

}  // namespace KRSystemd
