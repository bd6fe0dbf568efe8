// Which way one side sends its voice, UDP or the TCP connection, and what the pings say about
// the UDP path (pure; the caller supplies the time in microseconds).
//
// UDP is used while both directions are proven within the last LiveUs (a rolling window, so a
// path that dies at any time falls back):
//   - heard: an authenticated datagram of any type came from the peer;
//   - heard by the peer: the pinger (the client) got a pong to one of its pings; the ponger
//     (the server) got a ping whose count of pongs received has grown (the peer hears us).
// Otherwise TCP. The client pings every PingUs, and probes every ProbeUs once it has fallen
// back; UDP comes back after PongsToReturn good exchanges in a row (a probe that goes
// unanswered starts the count again; the server counts the pings it hears in a row, each
// after the first showing that its pongs arrive). At the start nothing has failed yet: the
// first good exchange puts the path on UDP.
//
// The pinger sends its ping as a Hello until the first pong has come (Answered()), so that a
// lost Hello is sent again; the server binds the client's address on any authenticated
// datagram.
//
// Estimates, each side for what it receives: round trip (the pinger), loss over the last
// LossWindow pings, and jitter (RFC 3550's running estimate over the ping transit times);
// the peer's own loss and jitter come in its pings and pongs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "KRDatagram.h"

class TKRVoicePath {
 public:
  enum class TRoute { Tcp, Udp };
  static constexpr int64_t LiveUs = 3'000'000;
  static constexpr int64_t PingUs = 1'000'000;
  static constexpr int64_t ProbeUs = 5'000'000;
  static constexpr int PongsToReturn = 3;
  static constexpr int LossWindow = 10;

  // The client pings, the server answers.
  explicit TKRVoicePath(bool Pinger) : FPinger(Pinger) {}

  // Any datagram that authenticated and passed the replay window, pings and pongs included
  // (call this first, then OnPing/OnPong for those).
  void OnDatagram(int64_t NowUs);

  // Pinger: whether a ping is due now; then Ping is the one to send (a Hello for the first).
  bool PingDue(int64_t NowUs, KRDatagram::TPing& Ping);
  // Pinger: an authenticated Pong.
  void OnPong(int64_t NowUs, const KRDatagram::TPing& Pong);
  // Either side: proof that the peer receives our datagrams other than by the pings, e.g. a
  // Report that counts our voice frames. Keeps UDP up while pings happen to be lost.
  void OnPeerHearsUs(int64_t NowUs);
  // Ponger: an authenticated Ping or Hello; returns the Pong to send back.
  KRDatagram::TPing OnPing(int64_t NowUs, const KRDatagram::TPing& Ping);

  TRoute Route(int64_t NowUs) const;
  bool Answered() const { return FPongsReceived > 0; }
  // Whether UDP has been in use and was given up (probing every ProbeUs since).
  bool FellBack(int64_t NowUs) const;

  std::optional<int64_t> RoundTripUs() const;                     // smoothed; pinger only
  double LossPercent() const { return FLoss.Percent(); }          // of what we receive
  double PeerLossPercent() const { return FPeerLoss.Percent(); }  // of what the peer receives
  int64_t JitterUs() const { return FJitterUs16 / 16; }
  int64_t PeerJitterUs() const { return FPeerJitterUs; }

 private:
  // Loss from a sender's and a receiver's running counts, over the last LossWindow samples.
  class TLoss {
   public:
    void Add(uint32_t Sent, uint32_t Received);
    double Percent() const;

   private:
    std::array<std::array<uint32_t, 2>, LossWindow + 1> FSamples{};
    int FCount = 0;
    int FNext = 0;
  };

  void Update(int64_t NowUs);
  void GoodExchange(int64_t NowUs);
  void Transit(int64_t NowUs, uint32_t PeerSendTime);

  bool FPinger;
  bool FUdp = false;
  bool FFellBack = false;
  int64_t FHeard = 0;
  int64_t FHeardByPeer = 0;
  int FGood = 0;

  // Pinger
  bool FPinged = false;
  int64_t FLastPing = 0;
  uint32_t FLastPingTime = 0;
  bool FLastAnswered = true;
  uint32_t FPingsSent = 0;
  uint32_t FPongsReceived = 0;
  std::optional<int64_t> FRoundTripUs;

  // Ponger
  uint32_t FPingsReceived = 0;
  uint32_t FPongsSent = 0;
  std::optional<uint32_t> FPeerReceived;  // the pong count in the last ping

  // Jitter of what we receive (times 16, as RFC 3550 keeps it)
  bool FHaveTransit = false;
  uint32_t FLastTransit = 0;
  int64_t FJitterUs16 = 0;
  int64_t FPeerJitterUs = 0;
  TLoss FLoss;
  TLoss FPeerLoss;
};
