// Flood benchmark: the real KavrelServer (headless, capturing virtual:tone:700, playing into
// virtual:null, PTT through a fake rigctld of ours) under connection floods and login floods
// from 127.0.0.2 onwards, and under a misbehaving rigctld. Each phase runs a fresh server:
//   idle (3 s) -> flood or fault (SECONDS) -> settle (until the loop answers again, capped)
// while, from 127.0.0.1, real users measure:
//   - a listener: the gaps between the broadcast audio frames it receives;
//   - a probe: echo on, one frame every 20 ms, the round trip of each through the server's
//     loop (its longest is the loop's longest stall);
//   - the owner: a fresh login every second of the flood, timed to the codec answer;
//   - a keying client: keys, talks 1.5 s, falls silent, and the time from its last audio
//     until the radio (the fake rigctld) is told PTT off, again and again through the flood;
//     in the rigctld phases it talks on and the bench notes what it is told;
//   - the server's RSS every 100 ms (VmRSS): idle, peak, and after the settle.
// Prints a Markdown table with the goals beside the figures; --out writes every figure as JSON.
//   flood_bench [--phases garbage:2000:10,login:20000:30,rig-flood:10,...] [--seconds S]
//               [--settle S] [--sources N] [--server PROGRAM] [--keep DIR] [--out FILE.json]
// Kinds: garbage (7f ff ff ff, then close), login (a wrong password, then close once
// answered), rig-flood, rig-dead, rig-stopped (see rig.h).
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "flooder.h"
#include "loop.h"
#include "rig.h"
#include "server.h"

using namespace flood;

namespace {

const std::string User = "FLOOD";
const std::string Password = "flood-bench-pw";  // clients take at most 16 characters
constexpr int64_t IdleNs = Ms(3000);
constexpr int64_t ProbeEveryNs = Ms(20);
constexpr int64_t OwnerEveryNs = Ms(1000);
constexpr int64_t OwnerGiveUpNs = Ms(10000);
constexpr int64_t TalkNs = Ms(1500);
constexpr int64_t StallMarkNs = Ms(50);  // a probe slower than this: the loop is not back yet
constexpr int64_t QuietAfterNs = Ms(3000);
constexpr int SilenceLimitMs = 2000;
constexpr int64_t LostProbe = -2;  // a probe's round trip: dropped by the server; -1: out  // the
                                   // server's default keying-silence limit

// Goals.
constexpr double StallGoalMs = 50, GapGoalMs = 100, OwnerGoalMs = 1000, RssGoal = 1.10;
constexpr double ReleaseGoalMs = SilenceLimitMs + 200;

struct TPhaseSpec {
  std::string Kind;
  int Rate = 0;
  int Seconds = 10;
  bool Rig() const { return Kind.rfind("rig-", 0) == 0; }
  std::string Name() const {
    return Rig() ? Kind + " " + std::to_string(Seconds) + " s"
                 : Kind + " " + std::to_string(Rate) + "/s " + std::to_string(Seconds) + " s";
  }
};

struct TOptions {
  std::vector<TPhaseSpec> Phases;
  int Settle = 20;
  int Sources = 49;
  std::string Server;
  std::string Keep;
  std::string Out;
};

std::string LoginText() {
  return "U:" + User + "||P:" + Password + "||";
}

double ToMs(int64_t ns) {
  return double(ns) / 1e6;
}

// A free port the server accepts (1 to 49151), below the kernel's ephemeral range, which the
// flood's own source ports fill. Tried as the server binds: every address, both families.
int FreePort() {
  for (;;) {
    const int port = 20000 + std::rand() % 12000;
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free)
      return port;
  }
}

double LoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1)
      load = 0;
    std::fclose(f);
  }
  return load;
}

// Bytes of 10 ms of audio in the codec the login's answer names ("KAVREL||C:PCM8||M:1||B:8||");
// what the server captures and what a client sends come in such buffers.
size_t FrameBytes(const std::string& Codec) {
  const auto field = [&](const std::string& key) {
    const size_t at = Codec.find(key);
    return at == std::string::npos ? 0 : std::atoi(Codec.c_str() + at + key.size());
  };
  const int khz = field("C:PCM");
  const int rate = khz == 8 ? 8000 : khz == 11 ? 11025 : khz == 22 ? 22050 : khz == 44 ? 44100 : 0;
  const int channels = std::max(1, field("M:")), bits = std::max(8, field("B:"));
  return rate ? size_t(rate / 100 * channels * bits / 8) : 80;
}

// --- what one phase measures ---------------------------------------------------------------

struct TOwnerTry {
  int64_t Start = 0;
  int64_t Done = 0;  // 0: still waiting
  bool In = false;
  std::string Why;  // when not in
};

struct TKeying {
  int64_t LastAudio = 0;
  int64_t RadioOff = 0;  // 0: not within the give-up time
  int64_t LogOff = 0;    // the first "PTT off" or "PTT released" line after the last audio
};

struct TPhaseResult {
  TPhaseSpec Spec;
  bool Started = false;
  std::string Failure;
  double Load = 0;
  int64_t IdleStart = 0, FloodStart = 0, FloodEnd = 0, End = 0;
  TFloodCounts Flood;
  std::vector<std::pair<int64_t, int64_t>> Probes;  // sent, round trip (-1: no answer)
  std::vector<int64_t> ListenerFrames;
  std::vector<std::pair<int64_t, long>> Rss;
  std::vector<TOwnerTry> Owners;
  std::vector<TKeying> Keyings;
  std::vector<std::pair<int64_t, std::string>> KeyerTold;  // commands after the fault began
  std::vector<TFakeRig::TChange> Radio;
  std::vector<TServerProcess::TLine> Log;
  uint64_t LogLines = 0, LogBytes = 0, RigFloodBytes = 0;
  int RigConnections = 0;  // the server's connections to the fake rigctld
  double CpuSeconds = 0;
  int Exit = 0;
  bool Killed = false;
  int64_t LastBad = 0;  // when the last slow probe came back
};

// Longest gap between frames, over [From, To], the edges counting as frames.
int64_t LongestGap(const std::vector<int64_t>& Frames, int64_t From, int64_t To) {
  int64_t last = From, longest = 0;
  for (int64_t at : Frames) {
    if (at < From)
      continue;
    if (at > To)
      break;
    longest = std::max(longest, at - last);
    last = at;
  }
  return std::max(longest, To - last);
}

int64_t LongestProbe(const TPhaseResult& R, int64_t From, int64_t To) {
  int64_t longest = 0;
  for (const auto& [sent, rtt] : R.Probes)
    if (sent >= From && sent < To && rtt != LostProbe)
      longest = std::max(longest, rtt < 0 ? R.End - sent : rtt);
  return longest;
}

long RssAt(const TPhaseResult& R, int64_t From, int64_t To, bool Peak) {
  std::vector<long> v;
  for (const auto& [at, kb] : R.Rss)
    if (at >= From && at < To && kb > 0)
      v.push_back(kb);
  if (v.empty())
    return 0;
  if (Peak)
    return *std::max_element(v.begin(), v.end());
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// --- one phase -----------------------------------------------------------------------------

class TPhase {
 public:
  TPhase(const TOptions& Options, const TPhaseSpec& Spec, const std::string& Dir, int Index)
      : FOptions(Options), FRig(FLoop), FDir(Dir), FIndex(Index) {
    R.Spec = Spec;
  }

  TPhaseResult Run() {
    R.Load = LoadAverage();
    bool started = StartServer();
    // Another program may take the port between the look and the server's bind.
    for (int again = 0; !started && again < 3 && FPortTaken; ++again) {
      StopServer();
      FLog.clear();
      started = StartServer();
    }
    if (!started || !LogIn()) {
      StopServer();
      return std::move(R);
    }
    R.Started = true;
    R.IdleStart = NowNs();
    R.FloodStart = R.IdleStart + IdleNs;
    R.FloodEnd = R.FloodStart + int64_t(R.Spec.Seconds) * 1000000000;
    FKeyAt = R.IdleStart + Ms(1000);
    Pump(R.FloodStart);
    const double cpu0 = FServer.CpuSeconds();
    StartFault();
    Pump(R.FloodEnd);
    EndFault();
    // The settle: until the loop has answered promptly for a while, and the owner's last
    // login is decided; capped.
    const int64_t cap = R.FloodEnd + int64_t(FOptions.Settle) * 1000000000;
    Pump(cap, [&](int64_t now) {
      const bool ownerWaits = std::any_of(R.Owners.begin(), R.Owners.end(),
                                          [](const TOwnerTry& o) { return o.Done == 0; });
      return now >= R.FloodEnd + QuietAfterNs && now >= R.LastBad + QuietAfterNs && !ownerWaits &&
             FFloodDone && FKeyState != TKeyState::Silent;
    });
    R.End = NowNs();
    R.CpuSeconds = FServer.CpuSeconds() - cpu0;
    if (FFlooder.joinable()) {
      FStopFlood = true;
      FFlooder.join();
    }
    for (auto& o : R.Owners)
      if (!o.Done)
        o.Why = "no answer by the end";
    R.Radio = FRig.Changes();
    R.RigFloodBytes = FRig.FloodBytes();
    R.RigConnections = FRig.Accepted();
    StopServer();
    for (TKeying& k : R.Keyings) k.LogOff = FirstLogOff(k.LastAudio);
    return std::move(R);
  }

 private:
  bool StartServer() {
    FPortTaken = FServerActive = false;
    const std::string ini = FDir + "/Kavrel.ini";
    const int port = FreePort();
    FPort = port;
    const std::string log = (FOptions.Keep.empty() ? FDir : FOptions.Keep) + "/phase-" +
                            std::to_string(FIndex) + ".log";
    if (!FServer.Start(FOptions.Server,
                       {"--config", ini, "--headless", "--port", std::to_string(port),
                        "--input-device", "virtual:tone:700", "--output-device", "virtual:null",
                        "--rigctld", "127.0.0.1:" + std::to_string(FRig.Port())},
                       {"XDG_CONFIG_HOME=" + FDir}, log)) {
      R.Failure = "cannot start " + FOptions.Server;
      return false;
    }
    // The server reaches the radio while it starts: the fake rigctld must answer meanwhile.
    const int64_t until = NowNs() + Ms(30000);
    Pump(until, [&](int64_t) { return FServerActive || !FServer.Running(); });
    if (!FServerActive) {
      R.Failure = "the server did not start (see " + log + ")";
      return false;
    }
    Pump(until, [&](int64_t) { return FRig.Accepted() > 0; });
    return true;
  }

  void StopServer() {
    FListener.reset();
    FProbe.reset();
    FKeyer.reset();
    FOwnerConns.clear();
    R.Exit = FServer.Stop(Ms(10000), R.Killed);
    R.Log = FServer.Kept();
    R.LogLines = FServer.LineCount();
    R.LogBytes = FServer.LogBytes();
  }

  // The first line after From that says the transmission ended.
  int64_t FirstLogOff(int64_t From) const {
    for (const auto& l : R.Log)
      if (l.At >= From && (l.Text.find("PTT off") != std::string::npos ||
                           l.Text.find("PTT released") != std::string::npos))
        return l.At;
    return 0;
  }

  bool LogIn() {
    FListener = std::make_unique<TUserConn>(FLoop, FPort, LoginText());
    FListener->OnAudio = [this](const std::string&, int64_t at) { R.ListenerFrames.push_back(at); };
    FProbe = std::make_unique<TUserConn>(FLoop, FPort, LoginText());
    FProbe->OnAudio = [this](const std::string& body, int64_t at) { OnProbeFrame(body, at); };
    FKeyer = std::make_unique<TUserConn>(FLoop, FPort, LoginText());
    FKeyer->OnCommand = [this](const std::string& text, int64_t at) {
      if (R.FloodStart && at >= R.FloodStart)
        R.KeyerTold.emplace_back(at, text);
    };
    Pump(NowNs() + Ms(20000), [&](int64_t) {
      return FListener->LoggedIn() && FProbe->LoggedIn() && FKeyer->LoggedIn();
    });
    if (!FListener->LoggedIn() || !FProbe->LoggedIn() || !FKeyer->LoggedIn()) {
      R.Failure = "the bench's own users could not log in: " + FListener->Refusal();
      return false;
    }
    FFrameBytes = FrameBytes(FKeyer->Codec());
    FProbe->Send(CommandFrame("E:1||"));
    R.ListenerFrames.clear();
    Pump(NowNs() + Ms(1000));
    return true;
  }

  void StartFault() {
    const std::string& kind = R.Spec.Kind;
    if (kind == "rig-flood")
      FRig.SetMode(TFakeRig::TMode::Flood);
    else if (kind == "rig-dead")
      FRig.SetMode(TFakeRig::TMode::Dead);
    else if (kind == "rig-stopped")
      FRig.SetMode(TFakeRig::TMode::Stopped);
    if (R.Spec.Rig()) {
      FFloodDone = true;
      return;
    }
    TFloodSpec spec;
    spec.Kind = kind == "login" ? TFloodSpec::TKind::Login : TFloodSpec::TKind::Garbage;
    spec.Port = FPort;
    spec.Rate = R.Spec.Rate;
    spec.DurationNs = R.FloodEnd - NowNs();
    spec.Sources = FOptions.Sources;
    spec.User = User;
    FFlooder = std::thread([this, spec] {
      R.Flood = RunFlood(spec, FStopFlood);
      FFloodDone = true;
    });
  }

  void EndFault() { FRig.SetMode(TFakeRig::TMode::Normal); }

  // Runs the loop and the periodic work until Until, or until Done says so.
  void Pump(int64_t Until, const std::function<bool(int64_t)>& Done = nullptr) {
    for (int64_t now = NowNs(); now < Until; now = NowNs()) {
      if (Done && Done(now))
        return;
      FLoop.RunOnce(1);
      Tick(NowNs());
    }
  }

  void Tick(int64_t Now) {
    for (TServerProcess::TLine& l : FServer.KeptSince(FLog.size())) {
      FServerActive |= l.Text.find("Server active") != std::string::npos;
      FPortTaken |= l.Text.find("Cannot listen") != std::string::npos;
      FLog.push_back(std::move(l));
    }
    FRig.Tick(Now);
    if (Now >= FNextRss) {
      FNextRss = Now + Ms(100);
      R.Rss.emplace_back(Now, FServer.RssKb());
    }
    if (!R.IdleStart)
      return;
    Probe(Now);
    Owner(Now);
    if (R.Spec.Rig())
      TalkThrough(Now);
    else
      KeyAndFallSilent(Now);
  }

  // --- the probe ---

  void Probe(int64_t Now) {
    if (FProbe && FProbe->Open() && Now >= FNextProbe) {
      FNextProbe = Now + ProbeEveryNs;
      std::string body(FFrameBytes, '\0');
      const uint64_t seq = R.Probes.size();
      std::memcpy(body.data(), "FLOODPRB", 8);
      std::memcpy(body.data() + 8, &seq, 8);
      FProbe->Send(Frame(body));
      R.Probes.emplace_back(Now, -1);
    }
    // Echoes come back in order: one still missing behind an answered one was dropped (the
    // server drops audio for a connection that is behind). The oldest one really out keeps the
    // loop counted as stalled until it is back.
    while (FOldestOpenProbe < R.Probes.size() &&
           (R.Probes[FOldestOpenProbe].second >= 0 || FOldestOpenProbe < FLastAnswered)) {
      if (R.Probes[FOldestOpenProbe].second < 0)
        R.Probes[FOldestOpenProbe].second = LostProbe;
      ++FOldestOpenProbe;
    }
    if (FOldestOpenProbe < R.Probes.size() && Now - R.Probes[FOldestOpenProbe].first > StallMarkNs)
      R.LastBad = Now;
  }

  void OnProbeFrame(const std::string& Body, int64_t At) {
    if (Body.size() < 16 || std::memcmp(Body.data(), "FLOODPRB", 8) != 0)
      return;  // the broadcast
    uint64_t seq;
    std::memcpy(&seq, Body.data() + 8, 8);
    if (seq >= R.Probes.size())
      return;
    auto& [sent, rtt] = R.Probes[seq];
    rtt = At - sent;
    FLastAnswered = std::max<size_t>(FLastAnswered, seq);
    if (rtt > StallMarkNs)
      R.LastBad = At;
  }

  // --- the owner ---

  void Owner(int64_t Now) {
    if (Now >= R.FloodStart && Now < R.FloodEnd && Now >= FNextOwner) {
      FNextOwner = Now + OwnerEveryNs;
      R.Owners.emplace_back().Start = Now;
      FOwnerConns.push_back(std::make_unique<TUserConn>(FLoop, FPort, LoginText()));
    }
    for (size_t i = 0; i < R.Owners.size(); ++i) {
      TOwnerTry& o = R.Owners[i];
      std::unique_ptr<TUserConn>& conn = FOwnerConns[i];
      if (o.Done)
        continue;
      if (conn->LoggedIn()) {
        o.Done = conn->LoggedInAt();
        o.In = true;
      } else if (!conn->Open()) {
        o.Done = Now;
        o.Why = conn->Refusal().empty() ? "closed unanswered" : conn->Refusal();
      } else if (Now - o.Start > OwnerGiveUpNs) {
        o.Done = Now;
        o.Why = "no answer in 10 s";
      }
      if (o.Done)
        conn.reset();
    }
  }

  // --- the keying client ---

  void SendAudioDue(int64_t Now) {
    while (FNextAudio <= Now) {
      FKeyer->Send(Frame(std::string(FFrameBytes, '\x80')));
      FLastAudio = FNextAudio;
      FNextAudio += Ms(10);
    }
  }

  void Key(int64_t Now) {
    FKeyer->Send(CommandFrame("P:1||"));
    FTalkFrom = Now;
    FNextAudio = Now;
    FKeyState = TKeyState::Talking;
  }

  // Talks 1.5 s once the radio is keyed, falls silent and waits for the radio's release; again
  // and again through the flood and the settle (a loop that is still busy after the flood must
  // release the radio as well).
  void KeyAndFallSilent(int64_t Now) {
    if (!FKeyer || !FKeyer->Open())
      return;
    switch (FKeyState) {
      case TKeyState::Idle:
        if (Now >= FKeyAt)
          Key(Now);
        break;
      case TKeyState::Talking:
        SendAudioDue(Now);
        if (FRig.Keyed() && Now - FTalkFrom >= TalkNs && Now >= R.FloodStart) {
          R.Keyings.push_back(TKeying{FLastAudio, 0, 0});
          FKeyState = TKeyState::Silent;
        }
        break;
      case TKeyState::Silent: {
        TKeying& k = R.Keyings.back();
        if (!FRig.Keyed()) {
          for (const auto& c : FRig.Changes())
            if (!c.On && c.At >= k.LastAudio)
              k.RadioOff = c.At;
        }
        if (k.RadioOff || Now - k.LastAudio > OwnerGiveUpNs) {
          FKeyer->Send(CommandFrame("P:0||"));
          FKeyState = TKeyState::Idle;
          FKeyAt = Now + Ms(500);
        }
        break;
      }
    }
  }

  // In the rigctld phases the keying client talks from before the fault until a second after
  // its end, then lets go.
  void TalkThrough(int64_t Now) {
    if (!FKeyer || !FKeyer->Open())
      return;
    if (FKeyState == TKeyState::Idle && Now >= FKeyAt && Now < R.FloodEnd) {
      Key(Now);
    } else if (FKeyState == TKeyState::Talking) {
      SendAudioDue(Now);
      if (Now >= R.FloodEnd + Ms(1000)) {
        FKeyer->Send(CommandFrame("P:0||"));
        FKeyState = TKeyState::Silent;
      }
    }
  }

  enum class TKeyState { Idle, Talking, Silent };

  const TOptions& FOptions;
  TLoop FLoop;
  TFakeRig FRig;
  TServerProcess FServer;
  std::string FDir;
  int FIndex;
  int FPort = 0;
  bool FServerActive = false;
  bool FPortTaken = false;
  std::vector<TServerProcess::TLine> FLog;  // as far as read
  TPhaseResult R;
  std::unique_ptr<TUserConn> FListener, FProbe, FKeyer;
  std::vector<std::unique_ptr<TUserConn>> FOwnerConns;  // beside R.Owners, one each
  size_t FFrameBytes = 80;
  int64_t FNextRss = 0, FNextProbe = 0, FNextOwner = 0;
  size_t FOldestOpenProbe = 0, FLastAnswered = 0;
  TKeyState FKeyState = TKeyState::Idle;
  int64_t FKeyAt = 0, FTalkFrom = 0, FNextAudio = 0, FLastAudio = 0;
  std::thread FFlooder;
  std::atomic<bool> FStopFlood{false};
  std::atomic<bool> FFloodDone{false};
};

// --- the report ----------------------------------------------------------------------------

struct TFigures {
  double StallIdle, StallFlood, GapIdle, GapFlood, RecoveredS;
  int OwnerIn, OwnerTries;
  double OwnerSlowest, OwnerMedian;
  long RssIdle, RssPeak, RssAfter;
  int Keyings, Released;
  double ReleaseMax, LogOffMax;
  double Opened, Delivered;  // connections a second
};

TFigures Figures(const TPhaseResult& R) {
  TFigures f{};
  f.StallIdle = ToMs(LongestProbe(R, R.IdleStart + Ms(500), R.FloodStart));
  f.StallFlood = ToMs(LongestProbe(R, R.FloodStart, R.End));
  f.GapIdle = ToMs(LongestGap(R.ListenerFrames, R.IdleStart + Ms(500), R.FloodStart));
  f.GapFlood = ToMs(LongestGap(R.ListenerFrames, R.FloodStart, R.End));
  f.RecoveredS = R.LastBad > R.FloodEnd ? double(R.LastBad - R.FloodEnd) / 1e9 : 0;
  std::vector<double> owner;
  for (const TOwnerTry& o : R.Owners) {
    ++f.OwnerTries;
    if (o.In) {
      ++f.OwnerIn;
      owner.push_back(ToMs(o.Done - o.Start));
    }
  }
  // A login that did not get in counts as slower than any: the slowest shown is the longest
  // wait, decided or not.
  for (const TOwnerTry& o : R.Owners)
    f.OwnerSlowest = std::max(f.OwnerSlowest, ToMs((o.Done ? o.Done : R.End) - o.Start));
  if (!owner.empty()) {
    std::sort(owner.begin(), owner.end());
    f.OwnerMedian = owner[owner.size() / 2];
  }
  f.RssIdle = RssAt(R, R.IdleStart, R.FloodStart, false);
  f.RssPeak = RssAt(R, R.FloodStart, R.End + 1, true);
  f.RssAfter = RssAt(R, R.End - Ms(1000), R.End + 1, false);
  for (const TKeying& k : R.Keyings) {
    ++f.Keyings;
    f.Released += k.RadioOff != 0;
    f.ReleaseMax = std::max(
        f.ReleaseMax, ToMs((k.RadioOff ? k.RadioOff : k.LastAudio + OwnerGiveUpNs) - k.LastAudio));
    if (k.LogOff)
      f.LogOffMax = std::max(f.LogOffMax, ToMs(k.LogOff - k.LastAudio));
  }
  const double perSecond = R.Flood.RanNs ? 1e9 / double(R.Flood.RanNs) : 0;
  f.Opened = double(R.Flood.Opened) * perSecond;
  f.Delivered = double(R.Flood.Delivered) * perSecond;
  return f;
}

const char* Mark(bool Ok) {
  return Ok ? "" : " ✗";
}

// The rigctld phases: what the keying client was told, and when the log and the radio said
// the transmission had ended.
struct TRigFigures {
  std::string Told;       // the first command after the fault began, with its delay
  double RadioOffS = -1;  // from the fault's start until the radio was unkeyed (-1: never)
  double LogOffS = -1;    // until the log first said "PTT off" (-1: never)
  int RadioChanges = 0;   // key changes of the radio from the fault's start to the end
  int RigLines = 0;       // log lines about rigctld from the fault's start to the end
};

TRigFigures RigFigures(const TPhaseResult& R) {
  TRigFigures f;
  for (const auto& [at, text] : R.KeyerTold) {
    if (text.rfind("KAVREL||C:", 0) == 0)
      continue;
    char head[32];
    std::snprintf(head, sizeof head, "%.1f s: ", double(at - R.FloodStart) / 1e9);
    f.Told = head + text;
    break;
  }
  for (const auto& c : R.Radio) {
    if (c.At < R.FloodStart)
      continue;
    ++f.RadioChanges;
    if (!c.On && f.RadioOffS < 0)
      f.RadioOffS = double(c.At - R.FloodStart) / 1e9;
  }
  for (const auto& l : R.Log)
    f.RigLines += l.At >= R.FloodStart && l.Text.find("rigctld") != std::string::npos;
  for (const auto& l : R.Log)
    if (l.At >= R.FloodStart && l.Text.find("PTT off") != std::string::npos) {
      f.LogOffS = double(l.At - R.FloodStart) / 1e9;
      break;
    }
  return f;
}

std::string Fixed1(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (uint8_t(c) >= 0x20)
      out += c;
  }
  return out + "\"";
}

std::string PhaseJson(const TPhaseResult& R) {
  const TFigures f = Figures(R);
  const TRigFigures g = RigFigures(R);
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(1);
  o << "{\"phase\": " << Json(R.Spec.Name()) << ", \"kind\": " << Json(R.Spec.Kind)
    << ", \"rate\": " << R.Spec.Rate << ", \"seconds\": " << R.Spec.Seconds
    << ", \"started\": " << (R.Started ? "true" : "false") << ", \"failure\": " << Json(R.Failure)
    << ", \"load_average\": " << R.Load
    << ", \"connections\": {\"scheduled\": " << R.Flood.Scheduled
    << ", \"opened\": " << R.Flood.Opened << ", \"delivered\": " << R.Flood.Delivered
    << ", \"answered\": " << R.Flood.Answered
    << ", \"closed_by_server\": " << R.Flood.ClosedByServer << ", \"refused\": " << R.Flood.Refused
    << ", \"timed_out\": " << R.Flood.TimedOut << ", \"no_socket\": " << R.Flood.NoSocket
    << ", \"skipped\": " << R.Flood.Skipped << ", \"fd_capped_rounds\": " << R.Flood.FdCapped
    << ", \"opened_per_s\": " << f.Opened << ", \"delivered_per_s\": " << f.Delivered
    << "}, \"stall_ms\": {\"idle\": " << f.StallIdle << ", \"flood\": " << f.StallFlood
    << "}, \"listener_gap_ms\": {\"idle\": " << f.GapIdle << ", \"flood\": " << f.GapFlood
    << "}, \"loop_back_after_s\": " << f.RecoveredS << ", \"probes\": " << R.Probes.size()
    << ", \"probes_dropped\": "
    << std::count_if(R.Probes.begin(), R.Probes.end(),
                     [](const auto& p) { return p.second == LostProbe; })
    << ", \"listener_frames\": " << R.ListenerFrames.size()
    << ", \"owner\": {\"tries\": " << f.OwnerTries << ", \"in\": " << f.OwnerIn
    << ", \"median_ms\": " << f.OwnerMedian << ", \"slowest_ms\": " << f.OwnerSlowest
    << ", \"not_in\": [";
  bool first = true;
  for (const TOwnerTry& o2 : R.Owners)
    if (!o2.In) {
      o << (first ? "" : ", ") << Json(o2.Why);
      first = false;
    }
  o << "]}, \"rss_kb\": {\"idle\": " << f.RssIdle << ", \"peak\": " << f.RssPeak
    << ", \"after\": " << f.RssAfter << "}, \"keying\": {\"count\": " << f.Keyings
    << ", \"released\": " << f.Released << ", \"radio_off_after_last_audio_ms\": [";
  for (size_t i = 0; i < R.Keyings.size(); ++i) {
    const TKeying& k = R.Keyings[i];
    o << (i ? ", " : "") << (k.RadioOff ? ToMs(k.RadioOff - k.LastAudio) : -1.0);
  }
  o << "], \"log_off_after_last_audio_ms\": [";
  for (size_t i = 0; i < R.Keyings.size(); ++i) {
    const TKeying& k = R.Keyings[i];
    o << (i ? ", " : "") << (k.LogOff ? ToMs(k.LogOff - k.LastAudio) : -1.0);
  }
  o << "]}, \"rig\": {\"keyer_told\": " << Json(g.Told) << ", \"radio_off_s\": " << g.RadioOffS
    << ", \"log_off_s\": " << g.LogOffS << ", \"radio_changes\": " << g.RadioChanges
    << ", \"rigctld_log_lines\": " << g.RigLines << ", \"connections\": " << R.RigConnections
    << ", \"flood_bytes\": " << R.RigFloodBytes << "}, \"server\": {\"cpu_s\": " << R.CpuSeconds
    << ", \"log_lines\": " << R.LogLines << ", \"log_bytes\": " << R.LogBytes
    << ", \"exit\": " << R.Exit << ", \"killed\": " << (R.Killed ? "true" : "false")
    << ", \"sanitizer_reports\": ";
  int reports = 0;
  for (const auto& l : R.Log)
    reports += l.Text.find("Sanitizer") != std::string::npos ||
               l.Text.find("runtime error") != std::string::npos;
  o << reports << "}}";
  return o.str();
}

void PrintTables(const std::vector<TPhaseResult>& Results) {
  std::printf(
      "| phase | conn/s opened / delivered | longest stall ms idle / flood (≤ %.0f) | listener's "
      "longest "
      "gap ms idle / flood (≤ %.0f) | loop back after s | owner in / tries, slowest ms (≤ %.0f) "
      "| RSS MiB idle → peak → after (≤ +10 %%) | radio off after the keyer's last audio ms, max "
      "(≤ %.0f) | "
      "server CPU %% | load |\n|---|---|---|---|---|---|---|---|---|---|\n",
      StallGoalMs, GapGoalMs, OwnerGoalMs, ReleaseGoalMs);
  for (const TPhaseResult& R : Results) {
    if (R.Spec.Rig())
      continue;
    if (!R.Started) {
      std::printf("| %s | %s |||||||||\n", R.Spec.Name().c_str(), R.Failure.c_str());
      continue;
    }
    const TFigures f = Figures(R);
    const double span = double(R.End - R.FloodStart) / 1e9;
    std::printf(
        "| %s | %.0f / %.0f | %.0f / %.0f%s | %.0f / %.0f%s | %.1f | %d / %d, %.0f%s | %.1f → %.1f "
        "→ "
        "%.1f%s | %.0f (log %.0f; %d of %d released)%s | %.0f | %.1f |\n",
        R.Spec.Name().c_str(), f.Opened, f.Delivered, f.StallIdle, f.StallFlood,
        Mark(f.StallFlood <= StallGoalMs), f.GapIdle, f.GapFlood, Mark(f.GapFlood <= GapGoalMs),
        f.RecoveredS, f.OwnerIn, f.OwnerTries, f.OwnerSlowest,
        Mark(f.OwnerIn == f.OwnerTries && f.OwnerSlowest <= OwnerGoalMs), f.RssIdle / 1024.0,
        f.RssPeak / 1024.0, f.RssAfter / 1024.0,
        Mark(f.RssIdle > 0 && f.RssAfter <= f.RssIdle * RssGoal), f.ReleaseMax, f.LogOffMax,
        f.Released, f.Keyings,
        Mark(f.Keyings > 0 && f.Released == f.Keyings && f.ReleaseMax <= ReleaseGoalMs),
        span > 0 ? 100.0 * R.CpuSeconds / span : 0.0, R.Load);
  }
  bool anyRig = false;
  for (const TPhaseResult& R : Results) anyRig |= R.Spec.Rig();
  if (!anyRig)
    return;
  std::printf(
      "\n| rigctld fault | longest stall ms idle / flood | listener's longest gap ms idle / "
      "flood | RSS MiB idle → peak → after | keying client told | log \"PTT off\" after s | radio "
      "unkeyed after s | radio key changes | rigctld log lines | rigctld connections |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const TPhaseResult& R : Results) {
    if (!R.Spec.Rig())
      continue;
    if (!R.Started) {
      std::printf("| %s | %s |||||||||\n", R.Spec.Name().c_str(), R.Failure.c_str());
      continue;
    }
    const TFigures f = Figures(R);
    const TRigFigures g = RigFigures(R);
    std::printf(
        "| %s | %.0f / %.0f | %.0f / %.0f | %.1f → %.1f → %.1f | %s | %s | %s | %d | %d | %d |\n",
        R.Spec.Name().c_str(), f.StallIdle, f.StallFlood, f.GapIdle, f.GapFlood, f.RssIdle / 1024.0,
        f.RssPeak / 1024.0, f.RssAfter / 1024.0, g.Told.empty() ? "nothing" : g.Told.c_str(),
        g.LogOffS < 0 ? "never" : Fixed1(g.LogOffS).c_str(),
        g.RadioOffS < 0 ? "never" : Fixed1(g.RadioOffS).c_str(), g.RadioChanges, g.RigLines,
        R.RigConnections);
  }
}

// --- options -------------------------------------------------------------------------------

std::optional<TPhaseSpec> ParsePhase(const std::string& Text) {
  TPhaseSpec p;
  std::vector<std::string> parts;
  std::stringstream in(Text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.empty())
    return std::nullopt;
  p.Kind = parts[0];
  if (p.Rig() && parts.size() == 2) {
    p.Seconds = std::atoi(parts[1].c_str());
  } else if ((p.Kind == "garbage" || p.Kind == "login") && parts.size() == 3) {
    p.Rate = std::atoi(parts[1].c_str());
    p.Seconds = std::atoi(parts[2].c_str());
  } else {
    return std::nullopt;
  }
  if (p.Seconds <= 0 || (!p.Rig() && p.Rate <= 0) ||
      (p.Rig() && p.Kind != "rig-flood" && p.Kind != "rig-dead" && p.Kind != "rig-stopped"))
    return std::nullopt;
  return p;
}

const char* const DefaultPhases =
    "garbage:2000:10,garbage:8000:10,garbage:20000:30,login:2000:10,login:8000:10,"
    "login:20000:30";

std::optional<TOptions> ParseOptions(int argc, char** argv) {
  TOptions o;
#ifdef KAVREL_SERVER_PROGRAM
  o.Server = KAVREL_SERVER_PROGRAM;
#endif
  std::string phases = DefaultPhases;
  int seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v)
      return std::nullopt;
    ++i;
    if (a == "--phases")
      phases = v;
    else if (a == "--seconds")
      seconds = std::atoi(v);
    else if (a == "--settle")
      o.Settle = std::atoi(v);
    else if (a == "--sources")
      o.Sources = std::clamp(std::atoi(v), 1, 250);
    else if (a == "--server")
      o.Server = v;
    else if (a == "--keep")
      o.Keep = v;
    else if (a == "--out")
      o.Out = v;
    else
      return std::nullopt;
  }
  std::stringstream in(phases);
  for (std::string item; std::getline(in, item, ',');) {
    auto p = ParsePhase(item);
    if (!p) {
      std::fprintf(stderr, "flood_bench: '%s' is no phase (KIND:RATE:SECONDS or rig-...:SECONDS)\n",
                   item.c_str());
      return std::nullopt;
    }
    if (seconds > 0)
      p->Seconds = seconds;
    o.Phases.push_back(*p);
  }
  if (o.Server.empty() || o.Phases.empty())
    return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: flood_bench [--phases LIST] [--seconds S] [--settle S] [--sources N] "
                 "[--server PROGRAM] [--keep DIR] [--out FILE.json]\n  default phases: %s\n",
                 DefaultPhases);
    return 2;
  }
  // Every open connection of the flood is a descriptor here.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::srand(unsigned(NowNs()));
  const sched_param fifo{.sched_priority = 1};
  const bool realtime = sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;

  char dirTemplate[] = "/tmp/kavrel-flood.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  if (!options->Keep.empty())
    mkdir(options->Keep.c_str(), 0755);
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir};
  const std::string ini = dir + "/Kavrel.ini";
  if (TServerProcess::Run(options->Server, {"--config", ini, "--set-users", User}, env, "") != 0 ||
      TServerProcess::Run(options->Server, {"--config", ini, "--set-password"}, env,
                          Password + "\n") != 0) {
    std::fprintf(stderr, "flood_bench: cannot store the bench's user in %s\n", ini.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "flood_bench: %zu phases; descriptors %llu; measuring thread %s; files in %s\n",
               options->Phases.size(), (unsigned long long)lim.rlim_cur,
               realtime ? "at real-time priority" : "at normal priority", dir.c_str());

  std::vector<TPhaseResult> results;
  for (size_t i = 0; i < options->Phases.size(); ++i) {
    std::fprintf(stderr, "flood_bench: %s\n", options->Phases[i].Name().c_str());
    TPhase phase(*options, options->Phases[i], dir, int(i + 1));
    results.push_back(phase.Run());
    std::fprintf(stderr, "  %s\n", PhaseJson(results.back()).c_str());
  }
  PrintTables(results);
  if (!options->Out.empty()) {
    FILE* f = std::fopen(options->Out.c_str(), "w");
    if (!f)
      return 1;
    std::fprintf(f, "{\"measuring_thread_realtime\": %s, \"descriptors\": %llu, \"phases\": [\n",
                 realtime ? "true" : "false", (unsigned long long)lim.rlim_cur);
    for (size_t i = 0; i < results.size(); ++i)
      std::fprintf(f, "%s%s\n", PhaseJson(results[i]).c_str(), i + 1 < results.size() ? "," : "");
    std::fprintf(f, "]}\n");
    std::fclose(f);
  }
  bool allStarted = true;
  for (const TPhaseResult& r : results) allStarted &= r.Started;
  return allStarted ? 0 : 1;
}
