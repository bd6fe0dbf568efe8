// The adaptive playback buffer in simulated time: a sender that captures a tone in 10 ms
// buffers, a link that delays, jitters, loses (as TCP does: a lost segment arrives a round
// trip late and holds up everything behind it) and stalls, and a device that pulls on its own
// clock. The real decision unit (TPlayoutControl) and the real device side (TPlaybackDrainer)
// run against it; only time is simulated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "AudioTestUtil.h"
#include "KRPlayoutControl.h"
#include "wave/KRWaveDevice.h"
#include "wave/KRWaveStream.h"

using namespace kavrel_test;

namespace {

constexpr uint32_t Rate = 8000;
constexpr uint32_t BlockFrames = 80;  // 10 ms
constexpr int64_t Ms = 1000000;

struct TLink {
  double DelayMs = 40, JitterMs = 10;  // one way, uniform +-
  double LossPercent = 0.5;
  double RttMs = 80;  // a lost segment comes about a round trip (and a reordering window) late
  // Extra jitter 0..BurstMs between BurstFrom and BurstTo (s); nothing gets through during
  // the outage, and the sender keeps only its last SenderBoundMs of unsent audio meanwhile.
  double BurstFrom = -1, BurstTo = -1, BurstMs = 80;
  double OutageFrom = -1, OutageTo = -1;
  double SenderBoundMs = 200;
  double DevicePpm = 0;  // the playing device's clock against the sender's
  double PriorMs = 0;    // what the transport tells of a resend's lateness
  std::vector<std::pair<double, double>> SlipsAt;  // a block held up: (at s, by ms)
  // Blocks held up this much longer at these times (s): a lost segment's resend timing out.
  std::vector<double> TimeoutsAt;
  double TimeoutMs = 210;
  // A busy machine's scheduling: this share of blocks held up by 0..SlipUpToMs.
  double SlipPercent = 0, SlipUpToMs = 0;
  // The device plays what is due whenever a block arrives (as the virtual device and sound
  // servers without periods of their own do), not a period ahead on its own clock.
  bool CatchUp = false;
  double Amplitude = 8000;  // of the 440 Hz tone sent
  uint32_t Seed = 1;
  // A real path instead: the arrivals of a WAN benchmark client (tests/audio/fixtures).
  std::string Trace;
};

// Loopback: a tenth of a millisecond, no loss. The device plays what is due as each block
// comes, and the sender's audio is silence, as the latency probe's is.
TLink Loopback() {
  TLink link;
  link.DelayMs = 0.1;
  link.JitterMs = 0.1;
  link.LossPercent = 0;
  link.RttMs = 0;
  link.CatchUp = true;
  link.Amplitude = 0;
  return link;
}

// Per block, its arrival less its capture time in 0.1 ms; "skip N" for blocks never sent.
std::vector<std::pair<uint32_t, double>> LoadTrace(const std::string& Name) {
  std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/tests/audio/fixtures/" + Name);
  EXPECT_TRUE(in.is_open()) << Name;
  std::vector<std::pair<uint32_t, double>> blocks;
  uint32_t index = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    if (line.rfind("skip", 0) == 0) {
      std::string word;
      uint32_t n = 0;
      fields >> word >> n;
      index += n;
    } else {
      double tenths = 0;
      fields >> tenths;
      blocks.emplace_back(index++, tenths / 10);
    }
  }
  return blocks;
}

struct TResult {
  std::map<int64_t, double> MouthToEar;  // by capture time (ms): played - captured, ms
  uint32_t Gaps = 0;
  double ConcealedMs = 0, DrainedMs = 0;
  std::vector<int16_t> Heard;
  std::vector<uint32_t> GapsBySecond;  // the device's count of dry spells, once a second
  std::vector<double> DelayBySecond;   // the delay it holds, once a second
};

struct TSimBlock {
  TWaveHdr Header;
  std::vector<int16_t> Samples;
  int64_t CapturedNs = 0;
};

TResult Simulate(const TLink& Link, double Seconds, bool KeepAudio = false) {
  std::mt19937 rng(Link.Seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);

  // Arrival times: FIFO per direction, as one TCP connection delivers.
  struct TArrival {
    int64_t AtNs;
    int64_t CapturedNs;
    uint32_t Index;
  };
  std::vector<TArrival> arrivals;
  int64_t lastDelivery = 0;
  if (!Link.Trace.empty())
    for (const auto& [index, ms] : LoadTrace(Link.Trace)) {
      const int64_t captured = int64_t(index + 1) * 10 * Ms;
      const int64_t at = std::max(lastDelivery, captured + int64_t(ms * Ms));
      if (at > int64_t(Seconds * 1e9))
        break;
      arrivals.push_back({at, captured, index});
      lastDelivery = at;
    }
  const uint32_t blocks = Link.Trace.empty() ? static_cast<uint32_t>(Seconds * 100) : 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    const int64_t captured = int64_t(i + 1) * 10 * Ms;
    const double t = captured / 1e9;
    double delay = Link.DelayMs + (uni(rng) * 2 - 1) * Link.JitterMs;
    if (t >= Link.BurstFrom && t < Link.BurstTo)
      delay += uni(rng) * Link.BurstMs;
    if (uni(rng) * 100 < Link.LossPercent)
      delay += Link.RttMs + 20;
    for (const auto& [at, ms] : Link.SlipsAt)
      if (std::abs(t - at) < 0.005)
        delay += ms;
    for (double at : Link.TimeoutsAt)
      if (std::abs(t - at) < 0.005)
        delay += Link.TimeoutMs;
    if (uni(rng) * 100 < Link.SlipPercent)
      delay += uni(rng) * Link.SlipUpToMs;
    int64_t at = captured + int64_t(delay * Ms);
    if (t >= Link.OutageFrom && t < Link.OutageTo) {
      // The sender drops what would wait longer than its bound when the link returns.
      if (Link.OutageTo - t > Link.SenderBoundMs / 1000.0 + 0.02)
        continue;
    }
    // Whatever would have arrived during the outage comes after it.
    if (at >= int64_t(Link.OutageFrom * 1e9) && at < int64_t(Link.OutageTo * 1e9))
      at = int64_t(Link.OutageTo * 1e9) + int64_t(delay * Ms);
    at = std::max(at, lastDelivery);
    lastDelivery = at;
    arrivals.push_back({at, captured, i});
  }

  TACMWaveFormat format = FormatOf(TCodec::PCM8, 16).Wave;
  TWaveFramePlan plan;
  EXPECT_EQ(PlanFormat(format, plan), KRWaveResult::NoError);
  TCollector queue;
  TPlaybackDrainer drainer(plan, &queue, &queue);
  TPlayoutControl control;
  control.Start(Rate);
  control.SetCeiling(Rate * 300 / 1000);
  control.SetPrior(static_cast<uint64_t>(Link.PriorMs * Rate / 1000));

  TResult r;
  std::deque<TSimBlock> live;
  std::map<TWaveHdr*, TSimBlock*> byHeader;
  uint64_t written = 0;
  size_t next = 0;
  const uint32_t period = 40;  // device pulls 5 ms at a time
  const double periodNs = period * 1e9 / (Rate * (1 + Link.DevicePpm / 1e6));
  std::vector<int16_t> out(period);
  const int64_t endNs = int64_t(Seconds * 1e9) + 500 * Ms;
  double pullAt = 0;
  double playedTo = 0;  // catch-up device: up to when it has played
  double dueFrames = 0;
  int64_t nextReport = 1000 * Ms;
  const double framesPerNs = Rate * (1 + Link.DevicePpm / 1e6) / 1e9;
  const auto pull = [&](uint32_t Frames, int64_t StartNs, bool Ahead) {
    out.resize(Frames);
    drainer.Pull(reinterpret_cast<uint8_t*>(out.data()), Frames, StartNs, Ahead);
    if (KeepAudio)
      r.Heard.insert(r.Heard.end(), out.begin(), out.end());
  };
  // What the catch-up device owes up to Now.
  const auto catchUp = [&](double Now) {
    dueFrames += (Now - playedTo) * framesPerNs;
    const auto n = static_cast<uint32_t>(dueFrames);
    if (n > 0)
      pull(n, int64_t(playedTo), false);
    dueFrames -= n;
    playedTo = Now;
  };
  while (pullAt < endNs) {
    // Every arrival up to the next pull, in order.
    while (next < arrivals.size() && arrivals[next].AtNs <= int64_t(pullAt)) {
      const TArrival& a = arrivals[next++];
      if (Link.CatchUp)
        catchUp(double(a.AtNs));
      live.emplace_back();
      TSimBlock& b = live.back();
      b.CapturedNs = a.CapturedNs;
      b.Samples.resize(BlockFrames);
      for (uint32_t f = 0; f < BlockFrames; ++f)
        b.Samples[f] = static_cast<int16_t>(
            Link.Amplitude * std::sin(2 * M_PI * 440 * (a.Index * BlockFrames + f) / Rate));
      b.Header.lpData = reinterpret_cast<uint8_t*>(b.Samples.data());
      b.Header.dwBufferLength = BlockFrames * 2;
      WavePrepareHeader(&b.Header);
      byHeader[&b.Header] = &b;
      EXPECT_EQ(drainer.Write(&b.Header), KRWaveResult::NoError);
      drainer.SetCommand(control.Arrival(a.AtNs, BlockFrames, written, drainer.GetCounters()));
      written += BlockFrames;
    }
    if (Link.CatchUp)
      catchUp(pullAt);
    else
      pull(period, int64_t(pullAt), true);
    queue.DeliverPending();
    for (TWaveHdr* h : queue.Done) {
      TSimBlock* b = byHeader[h];
      if (h->TimeNs)
        r.MouthToEar[b->CapturedNs / Ms] = (h->TimeNs - (b->CapturedNs - 10 * Ms)) / 1e6;
      byHeader.erase(h);
    }
    queue.Done.clear();
    while (!live.empty() && !byHeader.count(&live.front().Header)) live.pop_front();
    pullAt += periodNs;
    if (int64_t(pullAt) >= nextReport) {
      r.GapsBySecond.push_back(drainer.GetCounters().Gaps);
      r.DelayBySecond.push_back(control.Stats(drainer.GetCounters()).DelayMs);
      nextReport += 1000 * Ms;
    }
  }
  const TPlayoutStats s = control.Stats(drainer.GetCounters());
  r.Gaps = s.Gaps;
  r.ConcealedMs = s.ConcealedMs;
  r.DrainedMs = s.DrainedMs;
  return r;
}

struct TPhase {
  double Median = 0, P99 = 0;
  size_t Count = 0;
};
TPhase Phase(const TResult& R, double From, double To) {
  std::vector<double> v;
  for (const auto& [at, ms] : R.MouthToEar)
    if (at >= From * 1000 && at < To * 1000)
      v.push_back(ms);
  TPhase p;
  p.Count = v.size();
  if (v.empty())
    return p;
  std::sort(v.begin(), v.end());
  p.Median = v[v.size() / 2];
  p.P99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return p;
}

uint32_t GapsBetween(const TResult& R, int From, int To) {
  return R.GapsBySecond.at(To - 1) - R.GapsBySecond.at(From - 1);
}

}  // namespace

TEST(PlayoutTest, SteadyLinkHoldsADelayNearItsJitterWithFewGaps) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    TLink link;
    link.Seed = seed;
    const TResult r = Simulate(link, 150);
    const TPhase steady = Phase(r, 30, 150);
    ASSERT_GT(steady.Count, 11000u);
    // One-way 40 ms, the capture buffer, what a lost segment costs (100 ms here) with the
    // jitter on top, and the margin: the device's period and an eighth of the jitter.
    EXPECT_LE(steady.Median, 40 + 10 + 100 + 20 + 25) << "seed " << seed;
    EXPECT_LE(GapsBetween(r, 30, 150), 2u) << "seed " << seed;
  }
}

TEST(PlayoutTest, DelayComesBackAfterABurstAndAnOutage) {
  TLink link;
  link.BurstFrom = 40;
  link.BurstTo = 50;
  link.OutageFrom = 90;
  link.OutageTo = 92;
  const TResult r = Simulate(link, 150);
  const TPhase before = Phase(r, 20, 40);
  // Within 5 s of the link's return the delay is back within a fifth of its steady value,
  // and stays there.
  const TPhase after = Phase(r, 97, 150);
  EXPECT_LE(after.Median, before.Median * 1.2);
  EXPECT_LE(Phase(r, 97, 98).P99, before.Median * 1.2);
  // The buffer itself never holds more than its ceiling (300 ms) and a block; only what the
  // link itself delivered late is older.
  for (size_t s = 0; s < r.DelayBySecond.size(); ++s) EXPECT_LE(r.DelayBySecond[s], 310) << s;
  EXPECT_GT(r.DrainedMs, 100);
  EXPECT_GT(r.ConcealedMs, 1500);
}

TEST(PlayoutTest, ClockSkewIsFollowedWithoutGrowthOrPeriodicGaps) {
  for (double ppm : {100.0, -100.0}) {
    TLink link;
    link.DevicePpm = ppm;
    link.LossPercent = 0;
    const TResult r = Simulate(link, 600);
    const TPhase early = Phase(r, 60, 120);
    const TPhase late = Phase(r, 540, 600);
    // 100 ppm over ten minutes is 60 ms, or a gap every 20 s once the margin is used up;
    // held to a few ms, and to the odd gap the jitter alone makes.
    EXPECT_NEAR(late.Median, early.Median, 5) << ppm;
    EXPECT_LE(GapsBetween(r, 60, 600), 4u) << ppm;
  }
}

TEST(PlayoutTest, WhatIsHeardStaysSmoothThroughGapsAndDrains) {
  TLink link;
  link.LossPercent = 2;
  link.OutageFrom = 10;
  link.OutageTo = 10.5;
  link.SenderBoundMs = 1e9;  // what the sender leaves out is a jump of its own
  const TResult r = Simulate(link, 20, true);
  ASSERT_GT(r.Gaps, 0u);
  ASSERT_GT(r.DrainedMs, 0);
  // A 440 Hz tone at 8000 of full scale moves at most 2 * pi * 440 / 8000 * 8000 per sample;
  // a cut, a jump or a click moves more.
  const double maxStep = 2 * M_PI * 440 / Rate * 8000 * 1.3;
  int jumps = 0;
  for (size_t i = 1; i < r.Heard.size(); ++i)
    if (std::abs(r.Heard[i] - r.Heard[i - 1]) > maxStep)
      ++jumps;
  EXPECT_EQ(jumps, 0);
}

TEST(PlayoutTest, LearnsTheLinkQuicklyAndLetsABurstGo) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    TLink link;
    link.Seed = seed;
    link.BurstFrom = 40;
    link.BurstTo = 50;
    link.PriorMs = 114;  // what the transport tells of this path
    const TResult r = Simulate(link, 90);
    // Lost segments come every two seconds or so from the start: the transport's figure and
    // the first few late blocks teach it the link, the rest are covered.
    EXPECT_LE(GapsBetween(r, 2, 40), 3u) << "seed " << seed;
    // Fifteen seconds after a burst of jitter, the delay is back near its steady value.
    EXPECT_LE(Phase(r, 65, 90).Median, Phase(r, 20, 40).Median * 1.2) << "seed " << seed;
  }
}

TEST(PlayoutTest, AKnownLinkStartsAtTheDelayItNeeds) {
  // 80 ms round trip: a resend comes about 100 ms late, and the transport says about 114.
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    TLink link;
    link.Seed = seed;
    const TResult learnt = Simulate(link, 60);
    link.PriorMs = 114;
    const TResult known = Simulate(link, 60);
    EXPECT_EQ(known.Gaps, 0u) << "seed " << seed;
    // The transport's figure is 14 ms above what a resend costs here; it gives way to the
    // link's own after 30 s.
    EXPECT_LE(Phase(known, 5, 60).Median, Phase(learnt, 5, 60).Median + 20) << "seed " << seed;
  }
}

TEST(PlayoutTest, ALoneSlipOnAQuietLinkIsNotKept) {
  // Loopback: next to no delay or jitter, no loss; the sender's machine is held up once.
  TLink link;
  link.DelayMs = 0.1;
  link.JitterMs = 0.05;
  link.LossPercent = 0;
  link.RttMs = 0;
  link.SlipsAt = {{20, 12}};
  const TResult r = Simulate(link, 40);
  // The slip is a gap the device fills in, which brings the delay up to its target at once
  // (before, it was still growing towards it slowly); the slip's own 12 ms are not held for
  // the seconds it is remembered.
  EXPECT_LE(Phase(r, 21, 40).P99, Phase(r, 15, 20).P99 + 4);
  EXPECT_LE(GapsBetween(r, 19, 40), 1u);
}

TEST(PlayoutTest, OnLoopbackAudioIsHeardWithinTwoMillisecondsOfItsBuffer) {
  // Loopback on a busy machine: a tenth of a millisecond, and one block in a hundred held up
  // by up to half a millisecond of scheduling. The device plays what is due as each block
  // comes, and the sender's audio is silence, as the latency probe's is: nothing keeps a drain
  // waiting. A queue this short must not make gaps of its own: the resampler's few frames to
  // spare were made up at every pull once the queue had no more (78 gaps in a minute).
  for (uint32_t seed : {1u, 2u, 3u}) {
    TLink link = Loopback();
    link.Seed = seed;
    link.SlipPercent = 1;
    link.SlipUpToMs = 0.5;
    const TResult r = Simulate(link, 60);
    EXPECT_LE(Phase(r, 5, 60).P99, 10 + 2) << "seed " << seed;
    EXPECT_LE(GapsBetween(r, 5, 60), 10u) << "seed " << seed;
  }
}

TEST(PlayoutTest, AResendThatTimedOutIsNeitherHeldNorOverDrained) {
  // Twice a lost segment's resend times out (a retransmission time-out, not the usual fast
  // resend): one block 210 ms later than a resend makes it. Each is one gap; its delay is not
  // kept for the seconds a lateness the link explains is, and giving it back does not leave
  // out more than it added, which would cost a gap at the next resend.
  for (uint32_t seed : {1u, 2u, 3u}) {
    TLink link;
    link.Seed = seed;
    link.PriorMs = 114;
    link.TimeoutsAt = {40, 100};
    const TResult r = Simulate(link, 150);
    EXPECT_LE(Phase(r, 43, 50).Median, Phase(r, 20, 40).Median * 1.15) << "seed " << seed;
    EXPECT_LE(GapsBetween(r, 5, 150), 3u) << "seed " << seed;
  }
}

TEST(PlayoutTest, RealWanPathsAreFollowedWithFewGaps) {
  // Arrivals recorded by the WAN benchmark: a 40 +- 10 ms path losing 0.5 % of its packets,
  // whose resends come 95-135 ms late (now and then 200 ms, when TCP's retransmission timer
  // fires), a burst of 0-80 ms more at 40-50 s and a 2 s outage at 90 s; played on devices
  // 100 ppm fast, 100 ppm slow and true.
  struct TCase {
    const char* Trace;
    double Seconds, Ppm;
    double PerMinute;  // gaps, besides one a resend that timed out may make
  };
  // Over ten minutes, half a gap a minute: without a limit on how fast the jitter held may
  // fall, the second of these had 8 gaps after the outage, each at a resend after a drain.
  for (const TCase& c : {TCase{"wan-150s-client1.trace", 150, 100, 1},
                         TCase{"wan-150s-client2.trace", 150, -100, 1},
                         TCase{"wan-150s-client3.trace", 150, 0, 1},
                         TCase{"wan-600s-a-client1.trace", 600, 100, 0.5},
                         TCase{"wan-600s-b-client1.trace", 600, 100, 0.5}}) {
    TLink link;
    link.Trace = c.Trace;
    link.DevicePpm = c.Ppm;
    link.PriorMs = 114;  // what the client's transport said of this path
    const TResult r = Simulate(link, c.Seconds);
    const TPhase steady = Phase(r, 5, 40);
    // At most a gap a minute on the steady path, before the burst, after it and after the
    // outage, and one more: a resend that waited for the retransmission timer is a gap.
    const double minutes = (35 + 40 + (c.Seconds - 102)) / 60;
    EXPECT_LE(GapsBetween(r, 5, 40) + GapsBetween(r, 50, 90) + GapsBetween(r, 102, int(c.Seconds)),
              minutes * c.PerMinute + 1)
        << c.Trace;
    // 5 s after the outage its backlog is gone: within a fifth of the delay held afterwards
    // (which may still carry some of what the burst taught). No growth after it.
    const TPhase after = Phase(r, 102, c.Seconds);
    EXPECT_LE(Phase(r, 97, 100).Median, after.Median * 1.2) << c.Trace;
    EXPECT_LE(after.Median, steady.Median * 1.15) << c.Trace;
    EXPECT_LE(Phase(r, c.Seconds - 30, c.Seconds).Median, steady.Median * 1.1) << c.Trace;
  }
}

TEST(PlayoutTest, ABusyMachinesSlipsDoNotLetEachOtherIn) {
  // Loopback on a machine that now and then wakes a thread a few ms late (seen here: a few
  // times in 10 s by 3 to 17 ms), each slip a little longer than the one before: each fits
  // what the one before would explain, but none recurs. Before, each counted at once and
  // raised what the next might be: the delay held grew to the largest, 7.5 ms.
  TLink link = Loopback();
  link.SlipsAt = {{10, 1}, {11, 1.8}, {12, 3}, {13, 4.8}, {14, 7.5}};
  const TResult r = Simulate(link, 30);
  // The first, 1 ms, may count (and fades slowly); the rest must not.
  EXPECT_LE(Phase(r, 16, 30).Median, 10 + 3);
}
