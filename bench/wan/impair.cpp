// An emulated internet path between two network namespaces, for the WAN benchmark: one TUN
// device in each namespace, and this process in between, forwarding every IP packet after a
// one-way delay with jitter, losing some, and following a schedule of phases (a burst of extra
// jitter, an outage that drops everything both ways). The kernel here has no netem, and a
// process of our own also makes the figures the same on any machine.
//
// Each direction is one path: a packet's delivery time is max(previous delivery, arrival +
// delay), so packets never overtake one another, as on a single route. Delay within a phase:
// uniform in [delay - jitter, delay + jitter], plus uniform [0, extra]; loss: each packet on its
// own with the phase's probability. During an outage whatever enters or would leave is lost.
//
//   wan_impair --server-ns NS --client-ns NS [--dev NAME] [--seed N] [--hold] [--log FILE]
//              [--rt] (--schedule FILE | --phase SPEC ...)
//
// A phase SPEC (one per line in a schedule file, '#' starts a comment) is a list of key=value:
//   at=SECONDS name=NAME delay=MS jitter=MS extra=MS loss=PERCENT outage=0|1
// delay, jitter, extra and loss apply to both directions; prefix one with "down." (server to
// client) or "up." (client to server) to set a single direction. Keys left out are 0; a phase
// lasts until the next one's "at", the last one until the end.
//
// The TUN devices are created inside the two namespaces (ip netns add NAME first); the caller
// gives them addresses. "ready" on standard output says they exist. With --hold the first
// phase stays until SIGUSR1, which starts the timeline (second 0). SIGINT/SIGTERM end the run;
// the devices go with the process. The log holds the timeline on the steady clock
// (CLOCK_MONOTONIC, the clock of the probe stamps):
//   start NS
//   phase NS NAME down DELAY JITTER EXTRA LOSS up DELAY JITTER EXTRA LOSS outage 0|1
//   stats down|up in N lost N outage N overflow N refused N delivered N late_ms P50 P99 MAX
// (overflow: more than MaxInFlight on the way; refused: the device would not take the packet,
// e.g. before its interface is up; late: how far after its due time a packet was handed on,
// the emulator's own error).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void Die(const std::string& Text) {
  std::fprintf(stderr, "wan_impair: %s\n", Text.c_str());
  std::exit(1);
}

struct TPath {
  double DelayMs = 0, JitterMs = 0, ExtraMs = 0, LossPct = 0;
  // BurstLen > 0: losses come in bursts of that mean length (packets), LossPct on average.
  double BurstLen = 0, ReorderPct = 0, DuplicatePct = 0;
};

// --- loss models: pure functions of the state and a uniform draw in [0, 1) -------------------

// Two-state Gilbert-Elliott chain: Good loses nothing, Bad loses everything. From the mean
// loss L and the mean burst B: leaving Bad has probability 1/B, entering it L/(1-L)/B, so the
// chain spends L of its steps in Bad.
struct TGilbertElliott {
  double EnterBad = 0, LeaveBad = 1;
  static TGilbertElliott From(double LossPct, double BurstLen) {
    const double L = std::clamp(LossPct / 100, 0.0, 0.99);
    const double R = 1 / std::max(1.0, BurstLen);
    return {L / (1 - L) * R, R};
  }
  // The next state (true: Bad, the packet is lost).
  bool Step(bool Bad, double Uniform) const {
    return Bad ? Uniform >= LeaveBad : Uniform < EnterBad;
  }
};

bool RandomLoss(double LossPct, double Uniform) {
  return Uniform * 100 < LossPct;
}

// The benchmark's figures rest on these; cheap enough to check on every build.
int SelfTest() {
  std::mt19937_64 Random(7);
  std::uniform_real_distribution<double> U(0, 1);
  constexpr int Steps = 1000000;
  bool Failed = false;
  const auto Check = [&Failed](const char* What, double Got, double Want, double Tolerance) {
    const bool Ok = std::abs(Got - Want) <= Tolerance;
    std::printf("%s %s: %.4f (want %.4f +- %.4f)\n", Ok ? "ok" : "FAILED", What, Got, Want,
                Tolerance);
    Failed = Failed || !Ok;
  };
  for (const double Pct : {0.5, 3.0}) {
    int Lost = 0;
    for (int I = 0; I < Steps; ++I) Lost += RandomLoss(Pct, U(Random));
    Check(Pct < 1 ? "random 0.5 % loss" : "random 3 % loss", 100.0 * Lost / Steps, Pct, Pct * 0.05);
  }
  const TGilbertElliott Chain = TGilbertElliott::From(2, 3);
  bool Bad = false;
  int Lost = 0, Bursts = 0;
  for (int I = 0; I < Steps; ++I) {
    const bool Next = Chain.Step(Bad, U(Random));
    Bursts += Next && !Bad;
    Lost += Next;
    Bad = Next;
  }
  Check("Gilbert-Elliott mean loss %", 100.0 * Lost / Steps, 2, 0.1);
  Check("Gilbert-Elliott mean burst", double(Lost) / std::max(1, Bursts), 3, 0.15);
  return Failed ? 1 : 0;
}

// --- packets -----------------------------------------------------------------------------

constexpr uint8_t ProtoUdp = 17;
constexpr uint16_t RebindShift = 1000;

// The UDP header of an IP packet, or null (IPv4 without fragments' tails, IPv6 without
// extension headers: all the benchmark's own traffic).
uint8_t* UdpHeader(uint8_t* Ip, size_t Size) {
  if (Size >= 20 && (Ip[0] >> 4) == 4 && Ip[9] == ProtoUdp && (Ip[6] & 0x1f) == 0 && Ip[7] == 0) {
    const size_t Ihl = size_t(Ip[0] & 0x0f) * 4;
    return Size >= Ihl + 8 ? Ip + Ihl : nullptr;
  }
  if (Size >= 48 && (Ip[0] >> 4) == 6 && Ip[6] == ProtoUdp)
    return Ip + 40;
  return nullptr;
}

uint16_t Port(const uint8_t* P) {
  return uint16_t(P[0] << 8 | P[1]);
}

// A NAT that moved the client to another source port: Shift is added to the client's ports on
// the way up and taken off on the way down. The UDP checksum goes to 0, "none", which IPv4
// allows (IPv6 does not: its packets keep their port).
void Rebind(uint8_t* Ip, size_t Size, bool Up, uint16_t Shift) {
  uint8_t* Udp = UdpHeader(Ip, Size);
  if (!Udp || Shift == 0 || (Ip[0] >> 4) != 4)
    return;
  uint8_t* Field = Up ? Udp : Udp + 2;
  const uint16_t P = uint16_t(Port(Field) + (Up ? Shift : -Shift));
  Field[0] = uint8_t(P >> 8);
  Field[1] = uint8_t(P);
  Udp[6] = Udp[7] = 0;
}

struct TPhase {
  double AtS = 0;
  std::string Name = "phase";
  TPath Down, Up;  // Down: server to client
  bool Outage = false;
};

TPhase ParsePhase(const std::string& Spec) {
  TPhase P;
  std::istringstream In(Spec);
  std::string Item;
  while (In >> Item) {
    const size_t Eq = Item.find('=');
    if (Eq == std::string::npos)
      Die("phase item without '=': " + Item);
    std::string Key = Item.substr(0, Eq);
    const std::string Value = Item.substr(Eq + 1);
    if (Key == "name") {
      P.Name = Value;
      continue;
    }
    char* End = nullptr;
    const double V = std::strtod(Value.c_str(), &End);
    if (Value.empty() || *End != '\0' || V < 0)
      Die("bad number in " + Item);
    if (Key == "at") {
      P.AtS = V;
      continue;
    }
    if (Key == "outage") {
      P.Outage = V != 0;
      continue;
    }
    std::vector<TPath*> Paths = {&P.Down, &P.Up};
    if (Key.rfind("down.", 0) == 0) {
      Paths = {&P.Down};
      Key.erase(0, 5);
    } else if (Key.rfind("up.", 0) == 0) {
      Paths = {&P.Up};
      Key.erase(0, 3);
    }
    for (TPath* Path : Paths) {
      if (Key == "delay")
        Path->DelayMs = V;
      else if (Key == "jitter")
        Path->JitterMs = V;
      else if (Key == "extra")
        Path->ExtraMs = V;
      else if (Key == "loss" && V <= 100)
        Path->LossPct = V;
      else if (Key == "burstlen")
        Path->BurstLen = V;
      else if (Key == "reorder" && V <= 100)
        Path->ReorderPct = V;
      else if (Key == "dup" && V <= 100)
        Path->DuplicatePct = V;
      else
        Die("unknown phase item " + Item);
    }
  }
  return P;
}

// Opens a TUN device inside the named network namespace; the descriptor keeps it there.
int OpenTun(const std::string& Ns, const std::string& Dev) {
  const int Home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int Target = open(("/var/run/netns/" + Ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (Home < 0 || Target < 0)
    Die("cannot open network namespace " + Ns + ": " + std::strerror(errno));
  if (setns(Target, CLONE_NEWNET) != 0)
    Die("cannot enter " + Ns + " (root needed): " + std::strerror(errno));
  // The device belongs to the namespace the descriptor was opened in.
  const int Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0)
    Die(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  ifreq Req{};
  Req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(Req.ifr_name, IFNAMSIZ, "%s", Dev.c_str());
  if (ioctl(Fd, TUNSETIFF, &Req) != 0)
    Die("cannot create " + Dev + " in " + Ns + ": " + std::strerror(errno));
  if (setns(Home, CLONE_NEWNET) != 0)
    Die(std::string("cannot return to the first namespace: ") + std::strerror(errno));
  close(Home);
  close(Target);
  return Fd;
}

struct TPacket {
  int64_t DueNs;
  std::vector<uint8_t> Bytes;
};

class TDirection {
 public:
  // Beyond this many packets in flight the path drops what comes, as a router queue would.
  static constexpr size_t MaxInFlight = 4096;

  TDirection(const char* Name, bool Up, int From, int To, uint64_t Seed)
      : FName(Name), FUp(Up), FFrom(From), FTo(To), FRandom(Seed) {}

  int From() const { return FFrom; }

  // Reads every packet waiting on the source device. UdpBlocked: every UDP datagram is lost;
  // Shift: the client's UDP port as a NAT shows it (see Rebind).
  void Read(const TPath& Path, bool Outage, bool UdpBlocked, uint16_t Shift, int64_t Now) {
    uint8_t Buffer[65536];
    for (;;) {
      const ssize_t N = read(FFrom, Buffer, sizeof(Buffer));
      if (N <= 0)
        return;
      ++FIn;
      if (Outage) {
        ++FOutage;
        continue;
      }
      const bool Udp = UdpHeader(Buffer, size_t(N)) != nullptr;
      if (Udp && UdpBlocked) {
        ++FBlocked;
        continue;
      }
      const double Draw = FUniform(FRandom);
      if (Path.BurstLen > 0) {
        FBad = TGilbertElliott::From(Path.LossPct, Path.BurstLen).Step(FBad, Draw);
        if (FBad) {
          ++FLost;
          continue;
        }
      } else if (RandomLoss(Path.LossPct, Draw)) {
        ++FLost;
        continue;
      }
      if (FQueue.size() >= MaxInFlight) {
        ++FOverflow;
        continue;
      }
      Rebind(Buffer, size_t(N), FUp, Shift);
      double DelayMs = Path.DelayMs;
      if (Path.JitterMs > 0)
        DelayMs += (FUniform(FRandom) * 2 - 1) * Path.JitterMs;
      if (Path.ExtraMs > 0)
        DelayMs += FUniform(FRandom) * Path.ExtraMs;
      int64_t Due = std::max(FLastDueNs, Now + int64_t(std::max(0.0, DelayMs) * 1e6));
      // A reordered packet is held back 5-25 ms and lets the ones behind it overtake.
      if (RandomLoss(Path.ReorderPct, FUniform(FRandom))) {
        ++FReordered;
        Due += int64_t((5 + FUniform(FRandom) * 20) * 1e6);
      } else {
        FLastDueNs = Due;
      }
      std::vector<uint8_t> Bytes(Buffer, Buffer + N);
      if (RandomLoss(Path.DuplicatePct, FUniform(FRandom))) {
        ++FDuplicated;
        Push(Due + 1000000, Bytes);
      }
      Push(Due, std::move(Bytes));
    }
  }

  // Once a second: the UDP datagrams handed on to each client port (down only).
  void NoteFlows(const std::function<void(uint16_t, uint64_t)>& Note) {
    for (auto& [Port, Count] : FFlows) {
      Note(Port, Count);
      Count = 0;
    }
  }

  // Hands on every packet that is due; returns the next due time (or INT64_MAX).
  int64_t Deliver(bool Outage, int64_t Now) {
    while (!FQueue.empty() && FQueue.front().DueNs <= Now) {
      const TPacket& P = FQueue.front();
      if (Outage)
        ++FOutage;
      else if (write(FTo, P.Bytes.data(), P.Bytes.size()) == ssize_t(P.Bytes.size())) {
        ++FDelivered;
        if (!FUp)
          if (const uint8_t* Udp = UdpHeader(const_cast<uint8_t*>(P.Bytes.data()), P.Bytes.size()))
            ++FFlows[Port(Udp + 2)];
        ++FLate[std::min<size_t>(LateBuckets - 1, size_t((Now - P.DueNs) / 100000))];
        FLateMaxNs = std::max(FLateMaxNs, Now - P.DueNs);
      } else {
        ++FRefused;
      }
      FQueue.pop_front();
    }
    return FQueue.empty() ? INT64_MAX : FQueue.front().DueNs;
  }

  std::string Stats() const {
    char Line[400];
    std::snprintf(Line, sizeof(Line),
                  "stats %s in %llu lost %llu outage %llu overflow %llu refused %llu delivered "
                  "%llu late_ms %.1f %.1f %.1f udp_blocked %llu reordered %llu duplicated %llu",
                  FName, (unsigned long long)FIn, (unsigned long long)FLost,
                  (unsigned long long)FOutage, (unsigned long long)FOverflow,
                  (unsigned long long)FRefused, (unsigned long long)FDelivered, LateMs(0.5),
                  LateMs(0.99), double(FLateMaxNs) / 1e6, (unsigned long long)FBlocked,
                  (unsigned long long)FReordered, (unsigned long long)FDuplicated);
    return Line;
  }

 private:
  const char* FName;
  bool FUp;
  int FFrom, FTo;
  bool FBad = false;  // the Gilbert-Elliott chain's state
  std::map<uint16_t, uint64_t> FFlows;
  std::mt19937_64 FRandom;
  std::uniform_real_distribution<double> FUniform{0.0, 1.0};
  std::deque<TPacket> FQueue;
  int64_t FLastDueNs = 0;
  uint64_t FIn = 0, FLost = 0, FOutage = 0, FOverflow = 0, FRefused = 0, FDelivered = 0;
  uint64_t FBlocked = 0, FReordered = 0, FDuplicated = 0;

  // In due order; a packet due at the same time as others goes behind them.
  void Push(int64_t Due, std::vector<uint8_t> Bytes) {
    auto It = FQueue.end();
    while (It != FQueue.begin() && (It - 1)->DueNs > Due) --It;
    FQueue.insert(It, {Due, std::move(Bytes)});
  }
  // Lateness in 0.1 ms steps; the last bucket holds everything from 100 ms on.
  static constexpr size_t LateBuckets = 1001;
  uint64_t FLate[LateBuckets] = {};
  int64_t FLateMaxNs = 0;

  // The upper edge of the bucket holding the quantile.
  double LateMs(double Q) const {
    const uint64_t Rank = uint64_t(Q * double(FDelivered));
    uint64_t Seen = 0;
    for (size_t I = 0; I < LateBuckets; ++I) {
      Seen += FLate[I];
      if (Seen > Rank)
        return double(I + 1) / 10;
    }
    return 0;
  }
};

std::string Describe(const TPhase& P) {
  char Line[512];
  std::snprintf(Line, sizeof(Line),
                "%s down %g %g %g %g up %g %g %g %g outage %d burstlen %g %g reorder %g %g dup "
                "%g %g",
                P.Name.c_str(), P.Down.DelayMs, P.Down.JitterMs, P.Down.ExtraMs, P.Down.LossPct,
                P.Up.DelayMs, P.Up.JitterMs, P.Up.ExtraMs, P.Up.LossPct, P.Outage ? 1 : 0,
                P.Down.BurstLen, P.Up.BurstLen, P.Down.ReorderPct, P.Up.ReorderPct,
                P.Down.DuplicatePct, P.Up.DuplicatePct);
  return Line;
}

void Usage() {
  std::fprintf(stderr,
               "usage: wan_impair --server-ns NS --client-ns NS [--dev NAME] [--seed N] "
               "[--hold] [--log FILE] [--rt] [--udp-block-at S] [--udp-unblock-at S]\n"
               "       [--rebind-at S] (--schedule FILE | --phase SPEC ...)\n"
               "       wan_impair --self-test\n"
               "  SPEC: at=S name=NAME delay=MS jitter=MS extra=MS loss=PCT burstlen=PACKETS\n"
               "        reorder=PCT dup=PCT outage=0|1\n"
               "        (down./up. before the others but at, name, outage: one direction only)\n"
               "  needs root (network namespaces, /dev/net/tun)\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ServerNs, ClientNs, Dev = "wan0", LogPath;
  uint64_t Seed = 1;
  bool Hold = false;
  bool RealTime = false;
  std::vector<TPhase> Phases;
  // Events on the timeline apart from the phases (seconds; negative: never).
  double UdpBlockAtS = -1, UdpUnblockAtS = -1, RebindAtS = -1;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    const auto Next = [&]() -> std::string {
      if (I + 1 >= argc)
        Usage();
      return argv[++I];
    };
    if (A == "--server-ns")
      ServerNs = Next();
    else if (A == "--client-ns")
      ClientNs = Next();
    else if (A == "--dev")
      Dev = Next();
    else if (A == "--seed")
      Seed = std::strtoull(Next().c_str(), nullptr, 10);
    else if (A == "--hold")
      Hold = true;
    else if (A == "--rt")
      RealTime = true;
    else if (A == "--log")
      LogPath = Next();
    else if (A == "--self-test")
      return SelfTest();
    else if (A == "--udp-block-at")
      UdpBlockAtS = std::strtod(Next().c_str(), nullptr);
    else if (A == "--udp-unblock-at")
      UdpUnblockAtS = std::strtod(Next().c_str(), nullptr);
    else if (A == "--rebind-at")
      RebindAtS = std::strtod(Next().c_str(), nullptr);
    else if (A == "--phase")
      Phases.push_back(ParsePhase(Next()));
    else if (A == "--schedule") {
      std::ifstream In(Next());
      if (!In)
        Die("cannot read the schedule");
      std::string Line;
      while (std::getline(In, Line)) {
        Line = Line.substr(0, Line.find('#'));
        if (Line.find_first_not_of(" \t\r") != std::string::npos)
          Phases.push_back(ParsePhase(Line));
      }
    } else
      Usage();
  }
  if (ServerNs.empty() || ClientNs.empty() || Phases.empty())
    Usage();
  std::stable_sort(Phases.begin(), Phases.end(),
                   [](const TPhase& A, const TPhase& B) { return A.AtS < B.AtS; });

  FILE* Log = LogPath.empty() ? nullptr : std::fopen(LogPath.c_str(), "w");
  if (!LogPath.empty() && !Log)
    Die("cannot write " + LogPath);
  const auto Note = [Log](const std::string& Line) {
    if (Log) {
      std::fprintf(Log, "%s\n", Line.c_str());
      std::fflush(Log);
    }
  };

  sigset_t Signals;
  sigemptyset(&Signals);
  for (int S : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&Signals, S);
  sigprocmask(SIG_BLOCK, &Signals, nullptr);
  const int SignalFd = signalfd(-1, &Signals, SFD_NONBLOCK | SFD_CLOEXEC);
  // Wake-ups on time to the microsecond, not the default 50 µs slack on top of the timer.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  // On a busy machine the path's own timing should not be what is measured: with --rt this
  // process (which sleeps between packets) goes ahead of ordinary ones.
  if (RealTime) {
    sched_param Param{};
    Param.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &Param) != 0)
      std::fprintf(stderr, "wan_impair: no real-time priority: %s\n", std::strerror(errno));
  }

  const int ServerTun = OpenTun(ServerNs, Dev);
  const int ClientTun = OpenTun(ClientNs, Dev);
  TDirection Down("down", false, ServerTun, ClientTun, Seed * 2 + 1);
  TDirection Up("up", true, ClientTun, ServerTun, Seed * 2 + 2);
  std::printf("ready\n");
  std::fflush(stdout);

  size_t Current = 0;
  int64_t StartNs = Hold ? -1 : NowNs();
  const auto Begin = [&](int64_t Now) {
    StartNs = Now;
    Note("start " + std::to_string(Now));
    Note("phase " + std::to_string(Now) + " " + Describe(Phases[0]));
  };
  if (!Hold)
    Begin(StartNs);

  // Second 0 counts: UDP blocked from the start is blocked before the timeline starts too.
  const auto Reached = [&](double AtS, int64_t Now) {
    return AtS == 0 || (AtS > 0 && StartNs >= 0 && Now >= StartNs + int64_t(AtS * 1e9));
  };
  bool UdpBlocked = false, Rebound = false;
  int64_t NextFlowsNs = INT64_MAX;
  bool Running = true;
  while (Running) {
    int64_t Now = NowNs();
    const bool Block = Reached(UdpBlockAtS, Now) && !Reached(UdpUnblockAtS, Now);
    if (Block != UdpBlocked && StartNs >= 0) {
      UdpBlocked = Block;
      Note((Block ? "event udp-blocked " : "event udp-unblocked ") + std::to_string(Now));
    }
    if (!Rebound && Reached(RebindAtS, Now) && StartNs >= 0) {
      Rebound = true;
      Note("event rebind " + std::to_string(Now));
    }
    if (StartNs >= 0 && NextFlowsNs == INT64_MAX)
      NextFlowsNs = Now + 1000000000;
    if (Now >= NextFlowsNs) {
      Down.NoteFlows([&](uint16_t Port, uint64_t Count) {
        Note("udp " + std::to_string(NextFlowsNs) + " " + std::to_string(Port) + " " +
             std::to_string(Count));
      });
      NextFlowsNs += 1000000000;
    }
    // Phase changes, logged at the time they take effect.
    while (StartNs >= 0 && Current + 1 < Phases.size() &&
           Now >= StartNs + int64_t(Phases[Current + 1].AtS * 1e9)) {
      ++Current;
      Note("phase " + std::to_string(StartNs + int64_t(Phases[Current].AtS * 1e9)) + " " +
           Describe(Phases[Current]));
    }
    const TPhase& P = Phases[Current];
    int64_t Due = std::min(Down.Deliver(P.Outage, Now), Up.Deliver(P.Outage, Now));
    if (StartNs >= 0 && Current + 1 < Phases.size())
      Due = std::min(Due, StartNs + int64_t(Phases[Current + 1].AtS * 1e9));
    Due = std::min(Due, NextFlowsNs);
    for (const double AtS : {UdpBlockAtS, UdpUnblockAtS, RebindAtS})
      if (AtS > 0 && StartNs >= 0 && Now < StartNs + int64_t(AtS * 1e9))
        Due = std::min(Due, StartNs + int64_t(AtS * 1e9));

    pollfd Fds[3] = {{ServerTun, POLLIN, 0}, {ClientTun, POLLIN, 0}, {SignalFd, POLLIN, 0}};
    timespec Wait{};
    timespec* WaitAt = nullptr;
    if (Due != INT64_MAX) {
      const int64_t Ns = std::max<int64_t>(0, Due - NowNs());
      Wait.tv_sec = Ns / 1000000000;
      Wait.tv_nsec = Ns % 1000000000;
      WaitAt = &Wait;
    }
    if (ppoll(Fds, 3, WaitAt, nullptr) < 0 && errno != EINTR)
      Die(std::string("poll: ") + std::strerror(errno));
    Now = NowNs();
    if (Fds[0].revents & POLLIN)
      Down.Read(P.Down, P.Outage, UdpBlocked || (UdpBlockAtS == 0 && StartNs < 0),
                Rebound ? RebindShift : 0, Now);
    if (Fds[1].revents & POLLIN)
      Up.Read(P.Up, P.Outage, UdpBlocked || (UdpBlockAtS == 0 && StartNs < 0),
              Rebound ? RebindShift : 0, Now);
    if (Fds[2].revents & POLLIN) {
      signalfd_siginfo Info{};
      while (read(SignalFd, &Info, sizeof(Info)) == ssize_t(sizeof(Info))) {
        if (Info.ssi_signo == SIGUSR1) {
          if (StartNs < 0)
            Begin(NowNs());
        } else {
          Running = false;
        }
      }
    }
  }
  Note(Down.Stats());
  Note(Up.Stats());
  std::fprintf(stderr, "%s\n%s\n", Down.Stats().c_str(), Up.Stats().c_str());
  if (Log)
    std::fclose(Log);
  return 0;
}
