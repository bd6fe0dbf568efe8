/*
 * Turns one time span into a TCP socket's keepalive and user-timeout options, so that a peer gone
 * silent is given up after about that long, on Windows and POSIX alike. UserTimeout reads the user
 * timeout back where the platform has it.
 */
#include "KRDeadPeer.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace KRDeadPeer {

namespace {

// The probes: a first one after half the time of silence, then three more spread over the
// rest, so the last goes unanswered at about the time given.
constexpr int ProbeCount = 3;

template <typename T>
bool Set(qintptr Descriptor, int Level, int Name, T Value) {
#ifdef Q_OS_WIN
  return ::setsockopt(static_cast<SOCKET>(Descriptor), Level, Name,
                      reinterpret_cast<const char*>(&Value), sizeof Value) == 0;
#else
  return ::setsockopt(static_cast<int>(Descriptor), Level, Name, &Value, sizeof Value) == 0;
#endif
}

}  // namespace

bool SetTimeout(qintptr Descriptor, int Ms) {
  if (Descriptor < 0)
    return false;
  // Only this option decides the result; the timing options below are set only where defined, and
  // their failures are ignored.
  if (!Set<int>(Descriptor, SOL_SOCKET, SO_KEEPALIVE, 1))
    return false;
  [[maybe_unused]] const int IdleS = std::max(1, Ms / 2000);
  // Example: 20000 ms gives 10 s of idle time and 10000 / 3000 = 3 s between probes, about 19 s in
  // all; very short spans are raised to at least 1 s each.
  [[maybe_unused]] const int IntervalS = std::max(1, (Ms / 2) / (ProbeCount * 1000));
#if defined(TCP_KEEPIDLE)
  Set<int>(Descriptor, IPPROTO_TCP, TCP_KEEPIDLE, IdleS);
#elif defined(TCP_KEEPALIVE)
  Set<int>(Descriptor, IPPROTO_TCP, TCP_KEEPALIVE, IdleS);
#endif
#if defined(TCP_KEEPINTVL)
  Set<int>(Descriptor, IPPROTO_TCP, TCP_KEEPINTVL, IntervalS);
#endif
#if defined(TCP_KEEPCNT)
  Set<int>(Descriptor, IPPROTO_TCP, TCP_KEEPCNT, ProbeCount);
#endif
#if defined(TCP_USER_TIMEOUT)
  // Where this option exists, sent data that stays unacknowledged for Ms also ends the connection.
  Set<unsigned>(Descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<unsigned>(std::max(Ms, 0)));
#endif
  return true;
}

int UserTimeout(qintptr Descriptor) {
#if defined(TCP_USER_TIMEOUT) && !defined(Q_OS_WIN)
  unsigned Value = 0;
  socklen_t Size = sizeof Value;
  if (::getsockopt(static_cast<int>(Descriptor), IPPROTO_TCP, TCP_USER_TIMEOUT, &Value, &Size) == 0)
    return static_cast<int>(Value);
#else
  Q_UNUSED(Descriptor);
#endif
  // Returns -1 when the option does not exist on this platform or cannot be read.
  return -1;
}

}  // namespace KRDeadPeer
