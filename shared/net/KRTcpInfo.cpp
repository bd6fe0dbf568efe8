#include "KRTcpInfo.h"

#include <algorithm>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace KRTcpInfo {

uint16_t ResendLatenessMs(uint32_t RoundTripUs, uint32_t VariationUs) {
  // The variation a connection that has sent little reports is still its first guess (half
  // the round trip); half a round trip covers what a path's own jitter adds.
  const uint64_t us = uint64_t(RoundTripUs) * 5 / 4 +
                      std::min<uint64_t>(2 * uint64_t(VariationUs), RoundTripUs / 2);
  return static_cast<uint16_t>(std::min<uint64_t>(us / 1000, 2000));
}

uint16_t ResendLatenessMs(qintptr Descriptor) {
#ifdef Q_OS_LINUX
  if (Descriptor < 0)
    return 0;
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(static_cast<int>(Descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_rtt == 0)
    return 0;
  return ResendLatenessMs(info.tcpi_rtt, info.tcpi_rttvar);
#else
  Q_UNUSED(Descriptor);
  return 0;
#endif
}

int RoundTripMs(qintptr Descriptor) {
#ifdef Q_OS_LINUX
  if (Descriptor < 0)
    return -1;
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(static_cast<int>(Descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_rtt == 0)
    return -1;
  return static_cast<int>((info.tcpi_rtt + 500) / 1000);
#else
  Q_UNUSED(Descriptor);
  return -1;
#endif
}

uint16_t TResendLateness::Get(qintptr Descriptor) {
  if (Descriptor != FDescriptor || !FAge.isValid() || FAge.hasExpired(1000)) {
    FDescriptor = Descriptor;
    FMs = ResendLatenessMs(Descriptor);
    FAge.start();
  }
  return FMs;
}

}  // namespace KRTcpInfo
