// What the kernel knows of a TCP connection's path, for the audio that crosses it.
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

#include <cstdint>

namespace KRTcpInfo {

// How much later than its neighbours a segment arrives when it was lost and sent again, in ms:
// the sender notices the loss about a round trip and a quarter after the first send, and the
// path's variation comes on top (at most half a round trip of it). 0 when the platform does not tell, or the path is so short
// that a resend costs less than a millisecond.
uint16_t ResendLatenessMs(qintptr Descriptor);

// The same from a round trip and its variation, in microseconds.
uint16_t ResendLatenessMs(uint32_t RoundTripUs, uint32_t VariationUs);

// The kernel's smoothed round-trip estimate of a connection in ms (from what the stream's own
// segments and their acknowledgements take, so nothing is sent for it); -1 when the platform
// does not tell.
int RoundTripMs(qintptr Descriptor);

// ResendLatenessMs for callers on the audio path: the kernel is asked at most once a second
// per connection, not at every frame.
class TResendLateness {
 public:
  uint16_t Get(qintptr Descriptor);

 private:
  qintptr FDescriptor = -1;
  uint16_t FMs = 0;
  QElapsedTimer FAge;
};

}  // namespace KRTcpInfo
