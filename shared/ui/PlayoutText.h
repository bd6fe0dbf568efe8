// How both windows (and the headless programs' logs) show the link: the playback buffer, the
// round trip and the audio's peak levels; a short figure for the panel and the detail for its
// tooltip.
#pragma once

#include <QString>

#include "KRLevel.h"
#include "KRPlayoutStats.h"

namespace KRUi {

// "Buffer 62/60 ms": the delay held now over the delay aimed for.
QString PlayoutText(const TPlayoutStats& Stats);
// "Concealed 120 ms, drained 340 ms, 2 gaps, speed +15 ppm"
QString PlayoutHint(const TPlayoutStats& Stats);
// "Queue 62 ms of at most 300 ms, aiming for 60 ms"
QString QueueHint(const TPlayoutStats& Stats);

// "RTT 23 ms" from the kernel's estimate (or, without one, the last echo test); "RTT -" when
// neither is known. Milliseconds below 0 mean unknown.
QString RoundTripText(int EstimateMs, int EchoMs);
// The tooltip: both figures and what each measures.
QString RoundTripHint(int EstimateMs, int EchoMs);

// "-6 dBFS", "-inf dBFS" for silence, with " clipped" when a sample hit full scale.
QString LevelText(const TLevel& Level);

// The figures the headless programs log once a second with --verbose:
// "round trip 23 ms, RX peak -6 dBFS, TX peak -inf dBFS"
QString LinkFigures(int RoundTripMs, const TLevel& Received, const TLevel& Sent);

// The way the voice goes: "path UDP, loss 0.5 %, jitter 3 ms", or "path TCP" (Known false:
// no datagrams were negotiated).
QString VoicePathText(bool Known, bool Udp, double LossPercent, int JitterMs);

}  // namespace KRUi
