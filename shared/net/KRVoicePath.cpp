/*
 * Keeps the route decision and the ping figures for one side. Each event handler calls Update
 * first, so a UDP route whose LiveUs window has lapsed is given up before the event counts toward
 * coming back. FUdp, FFellBack and FGood hold that state. TLoss is a ring of running counter pairs
 * whose oldest-to-newest difference gives the loss.
 */
#include "KRVoicePath.h"

#include <algorithm>
#include <cstdlib>

void TKRVoicePath::TLoss::Add(uint32_t Sent, uint32_t Received) {
  // LossWindow+1 samples give LossWindow intervals; after 12 adds, FCount is 11 and FNext is 1.
  FSamples[size_t(FNext)] = {Sent, Received};
  FNext = (FNext + 1) % int(FSamples.size());
  FCount = std::min(FCount + 1, int(FSamples.size()));
}

double TKRVoicePath::TLoss::Percent() const {
  // A single sample has no difference to measure.
  if (FCount < 2)
    return 0;
  const int Size = int(FSamples.size());
  const auto& Newest = FSamples[size_t((FNext + Size - 1) % Size)];
  // With 11 slots, FNext 3 and FCount 11, newest is index 2 and oldest is index 3.
  const auto& Oldest = FSamples[size_t((FNext + Size - FCount) % Size)];
  // Running counts wrap: their differences do not.
  const uint32_t Sent = Newest[0] - Oldest[0];
  const uint32_t Received = Newest[1] - Oldest[1];
  // A difference above 0x7FFFFFFF means a count went backwards, which reads as no loss. For
  // example, Sent 10 and Received 8 give 20%.
  if (Sent == 0 || Sent > 0x7FFFFFFF || Received >= Sent)
    return 0;
  return 100.0 * double(Sent - Received) / double(Sent);
}

// ---------------------------------------------------------------------------------------------

void TKRVoicePath::OnDatagram(int64_t NowUs) {
  Update(NowUs);
  // Update sees the previous FHeard before it is refreshed.
  FHeard = NowUs;
}

bool TKRVoicePath::PingDue(int64_t NowUs, KRDatagram::TPing& Ping) {
  if (!FPinger)
    return false;
  Update(NowUs);
  const bool Probing = FFellBack && !FUdp;
  if (FPinged && NowUs - FLastPing < (Probing ? ProbeUs : PingUs))
    return false;
  // A probe left unanswered restarts the count toward PongsToReturn.
  if (Probing && FPinged && !FLastAnswered)
    FGood = 0;
  Ping = {};
  // Only the low 32 bits of the microseconds travel; uint32_t differences stay right across the
  // wrap.
  Ping.SendTime = uint32_t(NowUs);
  Ping.Sent = ++FPingsSent;
  Ping.Received = FPongsReceived;
  Ping.Jitter = uint32_t(std::clamp<int64_t>(JitterUs(), 0, INT32_MAX));
  FPinged = true;
  FLastPing = NowUs;
  FLastPingTime = Ping.SendTime;
  FLastAnswered = false;
  return true;
}

void TKRVoicePath::OnPong(int64_t NowUs, const KRDatagram::TPing& Pong) {
  if (!FPinger)
    return;
  Update(NowUs);
  ++FPongsReceived;
  FLoss.Add(Pong.Sent, FPongsReceived);
  FPeerJitterUs = Pong.Jitter;
  Transit(NowUs, Pong.SendTime);
  // Only the answer to the latest ping counts as an exchange; an older one was too slow.
  if (!FPinged || FLastAnswered || Pong.EchoTime != FLastPingTime)
    return;
  FLastAnswered = true;
  FPeerLoss.Add(FPingsSent, Pong.Received);
  const int64_t RoundTrip = int64_t(uint32_t(NowUs) - Pong.EchoTime);
  // Smoothed by 1/8: 80000 then a sample of 40000 gives 75000.
  FRoundTripUs = FRoundTripUs ? *FRoundTripUs + (RoundTrip - *FRoundTripUs) / 8 : RoundTrip;
  GoodExchange(NowUs);
}

void TKRVoicePath::OnPeerHearsUs(int64_t NowUs) {
  Update(NowUs);
  // Only while on UDP: coming back takes the exchanges of pings and pongs.
  if (FUdp)
    FHeardByPeer = NowUs;
}

KRDatagram::TPing TKRVoicePath::OnPing(int64_t NowUs, const KRDatagram::TPing& Ping) {
  Update(NowUs);
  ++FPingsReceived;
  FLoss.Add(Ping.Sent, FPingsReceived);
  FPeerLoss.Add(FPongsSent, Ping.Received);
  FPeerJitterUs = Ping.Jitter;
  Transit(NowUs, Ping.SendTime);

  // The int32_t difference survives wrap; the first ping only records the count.
  const bool PeerHearsUs = FPeerReceived && int32_t(Ping.Received - *FPeerReceived) > 0;
  FPeerReceived = Ping.Received;
  if (PeerHearsUs) {
    GoodExchange(NowUs);
  } else if (!FUdp) {
    // This ping starts a new row of exchanges.
    FGood = 1;
  }

  KRDatagram::TPing Pong;
  Pong.SendTime = uint32_t(NowUs);
  Pong.EchoTime = Ping.SendTime;
  Pong.Sent = ++FPongsSent;
  Pong.Received = FPingsReceived;
  Pong.Jitter = uint32_t(std::clamp<int64_t>(JitterUs(), 0, INT32_MAX));
  return Pong;
}

TKRVoicePath::TRoute TKRVoicePath::Route(int64_t NowUs) const {
  return FUdp && NowUs - FHeard <= LiveUs && NowUs - FHeardByPeer <= LiveUs ? TRoute::Udp
                                                                            : TRoute::Tcp;
}

bool TKRVoicePath::FellBack(int64_t NowUs) const {
  // Also true when the route has lapsed but no handler has yet run Update.
  return FFellBack || (FUdp && Route(NowUs) == TRoute::Tcp);
}

std::optional<int64_t> TKRVoicePath::RoundTripUs() const {
  return FRoundTripUs;
}

void TKRVoicePath::Update(int64_t NowUs) {
  if (FUdp && Route(NowUs) == TRoute::Tcp) {
    FUdp = false;
    FFellBack = true;
    FGood = 0;
  }
}

void TKRVoicePath::GoodExchange(int64_t NowUs) {
  FHeard = NowUs;
  FHeardByPeer = NowUs;
  if (FUdp)
    return;
  // Before any fallback, the first good exchange puts the path on UDP; after one, PongsToReturn
  // are needed.
  if (!FFellBack || ++FGood >= PongsToReturn) {
    FUdp = true;
    FFellBack = false;
    FGood = 0;
  }
}

// RFC 3550's interarrival jitter: the change in transit time from one packet to the next,
// smoothed by 1/16. The two clocks' offset cancels in the difference.
void TKRVoicePath::Transit(int64_t NowUs, uint32_t PeerSendTime) {
  const uint32_t Transit = uint32_t(NowUs) - PeerSendTime;
  if (FHaveTransit) {
    const int64_t D = std::abs(int64_t(int32_t(Transit - FLastTransit)));
    // FJitterUs16 is 16 times the jitter: from 0, D 1600 gives 1600, that is 100 µs.
    FJitterUs16 += D - FJitterUs16 / 16;
  }
  FHaveTransit = true;
  FLastTransit = Transit;
}
