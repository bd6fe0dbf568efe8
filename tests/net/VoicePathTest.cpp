// The UDP/TCP choice of both sides on a simulated link and clock: start, fallback when the
// link is blocked, probing, the way back, and the estimates the pings give.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "KRVoicePath.h"

using TRoute = TKRVoicePath::TRoute;

namespace {

constexpr int64_t Ms = 1000;

// A client and a server with a link between them; each datagram takes DelayUs(n) and is
// dropped while Blocked or when Drop(n) says so (n counts datagrams per direction).
struct TLink {
  TKRVoicePath Client{true};
  TKRVoicePath Server{false};
  bool Blocked = false;
  std::function<int64_t(int)> DelayUs = [](int) { return 40 * Ms; };
  std::function<bool(int)> DropToServer = [](int) { return false; };
  std::function<bool(int)> DropToClient = [](int) { return false; };
  std::deque<std::pair<int64_t, KRDatagram::TPing>> ToServer, ToClient;
  int SentToServer = 0, SentToClient = 0;
  int64_t Now = 0;
  std::vector<int64_t> PingTimes;

  void RunUntil(int64_t End) {
    for (; Now < End; Now += Ms) {
      KRDatagram::TPing Ping;
      if (Client.PingDue(Now, Ping)) {
        PingTimes.push_back(Now);
        const int N = SentToServer++;
        if (!Blocked && !DropToServer(N))
          ToServer.push_back({Now + DelayUs(N), Ping});
      }
      while (!ToServer.empty() && ToServer.front().first <= Now) {
        Server.OnDatagram(Now);
        const auto Pong = Server.OnPing(Now, ToServer.front().second);
        ToServer.pop_front();
        const int N = SentToClient++;
        if (!Blocked && !DropToClient(N))
          ToClient.push_back({Now + DelayUs(N), Pong});
      }
      while (!ToClient.empty() && ToClient.front().first <= Now) {
        Client.OnDatagram(Now);
        Client.OnPong(Now, ToClient.front().second);
        ToClient.pop_front();
      }
    }
  }
  // The first time from Now on at which both sides have the route, or -1 before End.
  int64_t WhenBoth(TRoute Route, int64_t End) {
    while (Now < End) {
      if (Client.Route(Now) == Route && Server.Route(Now) == Route)
        return Now;
      RunUntil(Now + Ms);
    }
    return -1;
  }
};

}  // namespace

TEST(VoicePath, FallsBackWithinThreeSecondsAndReturnsAfterThreeGoodExchanges) {
  TLink Link;
  EXPECT_EQ(Link.Client.Route(0), TRoute::Tcp);
  // The client on its first pong; the server once a ping shows its pongs arrive.
  const int64_t Up = Link.WhenBoth(TRoute::Udp, 5000 * Ms);
  EXPECT_GE(Up, 1000 * Ms);
  EXPECT_LE(Up, 1100 * Ms);
  EXPECT_FALSE(Link.Client.FellBack(Link.Now));

  Link.RunUntil(20000 * Ms);
  const int64_t Blocked = Link.Now;
  Link.Blocked = true;
  Link.RunUntil(Blocked + 2000 * Ms);
  EXPECT_EQ(Link.Client.Route(Link.Now), TRoute::Udp) << "a short gap is not a failure";
  const int64_t Down = Link.WhenBoth(TRoute::Tcp, Blocked + 10000 * Ms);
  EXPECT_GT(Down, Blocked + 2000 * Ms);
  EXPECT_LE(Down, Blocked + 3100 * Ms);
  EXPECT_TRUE(Link.Client.FellBack(Link.Now));

  // Probing: every 5 s while on TCP.
  Link.RunUntil(Blocked + 30000 * Ms);
  const size_t Probes = Link.PingTimes.size();
  EXPECT_EQ(Link.PingTimes[Probes - 1] - Link.PingTimes[Probes - 2], 5000 * Ms);

  const int64_t Unblocked = Link.Now;
  Link.Blocked = false;
  const int64_t Back = Link.WhenBoth(TRoute::Udp, Unblocked + 30000 * Ms);
  ASSERT_GT(Back, 0);
  // Three exchanges 5 s apart: at least 10 s, within 15 s plus a round trip.
  EXPECT_GE(Back, Unblocked + 10000 * Ms);
  EXPECT_LE(Back, Unblocked + 15100 * Ms);
  EXPECT_FALSE(Link.Client.FellBack(Link.Now));
}

TEST(VoicePath, AProbeLostOnTheWayBackStartsTheCountAgain) {
  TLink Link;
  Link.RunUntil(5000 * Ms);
  Link.Blocked = true;
  Link.RunUntil(20000 * Ms);
  ASSERT_EQ(Link.Client.Route(Link.Now), TRoute::Tcp);
  Link.Blocked = false;
  const int Unblocked = Link.SentToServer;
  // Of the next probes, the second is lost.
  Link.DropToServer = [Unblocked](int N) { return N == Unblocked + 1; };
  Link.RunUntil(Link.Now + 12000 * Ms);  // probes 1, (2 lost), 3
  EXPECT_EQ(Link.Client.Route(Link.Now), TRoute::Tcp);
  EXPECT_GT(Link.WhenBoth(TRoute::Udp, Link.Now + 30000 * Ms), 0);
}

TEST(VoicePath, TrafficOtherThanPingsKeepsUdpUp) {
  TLink Link;
  Link.RunUntil(3000 * Ms);
  ASSERT_EQ(Link.Server.Route(Link.Now), TRoute::Udp);
  // Every ping lost, but voice and reports flow both ways.
  Link.DropToServer = [](int) { return true; };
  for (int64_t End = Link.Now + 10000 * Ms; Link.Now < End;) {
    Link.RunUntil(Link.Now + 20 * Ms);
    for (TKRVoicePath* Side : {&Link.Client, &Link.Server}) {
      Side->OnDatagram(Link.Now);
      Side->OnPeerHearsUs(Link.Now);
    }
  }
  EXPECT_EQ(Link.Client.Route(Link.Now), TRoute::Udp);
  EXPECT_EQ(Link.Server.Route(Link.Now), TRoute::Udp);
}

TEST(VoicePath, RoundTripLossAndJitterFromThePings) {
  TLink Link;
  // 40 ms each way, +4 ms on every other datagram; every tenth pong lost; pings all arrive.
  Link.DelayUs = [](int N) { return (N % 2 ? 44 : 40) * Ms; };
  Link.DropToClient = [](int N) { return N % 10 == 9; };
  Link.RunUntil(60000 * Ms);
  ASSERT_TRUE(Link.Client.RoundTripUs());
  EXPECT_NEAR(double(*Link.Client.RoundTripUs()), 84000, 2500);
  EXPECT_FALSE(Link.Server.RoundTripUs());
  // One in ten over the last ten or eleven pongs.
  EXPECT_NEAR(Link.Client.LossPercent(), 10, 1);
  EXPECT_NEAR(Link.Server.LossPercent(), 0, 0.01);
  EXPECT_NEAR(Link.Server.PeerLossPercent(), 10, 1);
  EXPECT_NEAR(Link.Client.PeerLossPercent(), 0, 0.01);
  // Transit alternating by 4 ms: the running estimate approaches 4 ms.
  EXPECT_NEAR(double(Link.Server.JitterUs()), 4000, 400);
  EXPECT_NEAR(double(Link.Client.PeerJitterUs()), 4000, 400);
  EXPECT_GT(Link.Client.JitterUs(), 2000);
}
