// Reads one WAN run (wan_impair's timeline and each client's --latency-log) and reports per
// phase and per client: mouth-to-ear (median, p99), network (median), concealed, gaps,
// drained; per client over the steady phases together: mouth-to-ear and gaps a minute; the
// time after an outage until mouth-to-ear is back near its steady value; when UDP was
// blocked, the time until audio came again (then over TCP), and after it was unblocked, the
// time until each UDP flow carried audio again; after a NAT rebinding, the audio concealed
// and the longest time without a block arriving;
// the slope of mouth-to-ear over the steady tail. Prints Markdown tables, writes the figures
// and the plot's series as JSON.
//
//   wan_report --impair-log FILE --buffer-ms N --client NAME,PPM,LOGFILE [--client ...]
//              [--warmup S] [--recovery-window S] [--gap-goal PER_MIN] [--title TEXT]
//              [--json OUT]
//
// Every time is the steady clock's (the probe's stamps, the clients' logs and the impairer's
// timeline all read CLOCK_MONOTONIC). A block belongs to the phase in which its first sample
// was captured (stamp - capture buffer length).
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace {

// The goals printed beside the figures (the gaps a minute come with --gap-goal: the loss
// profile decides them).
constexpr double RecoveryGoalS = 1;
// A block is in the band when its mouth-to-ear is within this fraction of the steady median. A
// median of 50 ms gives 40 to 60 ms.
constexpr double RecoveryBand = 0.2;       // within 20 % of the steady median
constexpr double RecoveryHoldS = 1;        // and staying there this long
// The limit is the phase's downstream delay plus this. A 40 ms one-way path gives an 85 ms limit
// for the median.
constexpr double ExtraDelayGoalMs = 45;    // steady median <= one-way delay + this
constexpr double ExtraP99GoalMs = 70;      // steady p99 <= one-way delay + this
constexpr double SlopeGoalMsPerMin = 0.5;  // "no growth": < 5 ms over 10 minutes
constexpr double TcpGoalS = 3;             // UDP blocked: audio again (over TCP) within
constexpr double UdpAgainGoalS = 15;       // UDP unblocked: every flow carries audio within
constexpr double RebindGoalMs = 1000;      // no block arriving after a NAT rebinding
// Used only for the rebinding: the concealed audio and the longest silence are taken over this
// many seconds after it.
constexpr double EventWindowS = 10;        // what follows an event that counts towards it
// BinS = max(MinBinS, run length / MaxBins). A 1200 s run therefore gets 2 s bins; runs up to 150
// s keep 0.25 s.
constexpr double MinBinS = 0.25;           // the plot's resolution, coarser for long runs
constexpr double MaxBins = 600;

// One direction of a phase, read from its phase line: delay and jitter in ms, Extra as an added 0
// to Extra ms, and Loss in percent, as PathText prints them.
struct TPath {
  double Delay = 0, Jitter = 0, Extra = 0, Loss = 0;
};

// StartNs comes from the log. EndNs is set in main to the next phase's start, or to the run's end
// for the last phase.
struct TPhase {
  QString Name;
  int64_t StartNs = 0, EndNs = 0;
  TPath Down, Up;
  bool Outage = false;
  // Steady: no extra jitter, no outage; the delay and gap goals apply.
  bool Steady() const { return !Outage && Down.Extra == 0 && Up.Extra == 0; }
};

// One B line from a client log. PlayedNs 0 marks a block that was never played: it counts as left
// out but still feeds the network figure.
struct TBlock {
  int64_t StampNs, ArrivalNs, PlayedNs;
};

// One S line, with fields in file order. ReadClient offsets the three counters so that they rise
// across device reopens.
struct TStat {
  int64_t Ns;
  double Target, Delay, Concealed, Drained, Gaps, RatePpm;
};

// One second of UDP datagrams handed on to a client port (wan_impair's "udp" lines).
struct TFlowCount {
  int64_t EndNs;
  int Port, Count;
};

struct TClient {
  QString Name;
  int Ppm = 0;
  std::vector<TBlock> Blocks;
  std::vector<TStat> Stats;  // concealed, drained and gaps made cumulative over reopens
};

void Say(const QString& Text) {
  std::fprintf(stderr, "wan_report: %s\n", qPrintable(Text));
}

// Returns each non-empty line trimmed and split on single spaces, so every returned entry has a
// non-empty first field that callers can index. An unreadable file is reported and yields no
// lines.
std::vector<QByteArrayList> ReadLines(const QString& Path) {
  std::vector<QByteArrayList> Lines;
  QFile F(Path);
  if (!F.open(QIODevice::ReadOnly)) {
    Say("cannot read " + Path);
    return Lines;
  }
  while (!F.atEnd()) {
    const QByteArrayList Fields = F.readLine().trimmed().split(' ');
    if (!Fields.isEmpty() && !Fields[0].isEmpty())
      Lines.push_back(Fields);
  }
  return Lines;
}

// Collects B lines with at least 4 fields and S lines with at least 8, and ignores anything else.
// It returns false only when the log held neither kind.
bool ReadClient(const QString& Path, TClient& C) {
  double Concealed = 0, Drained = 0, Gaps = 0;  // carried over a reopen of the device
  TStat Last{};
  bool Any = false;
  for (const QByteArrayList& F : ReadLines(Path)) {
    if (F[0] == "B" && F.size() >= 4) {
      C.Blocks.push_back({F[1].toLongLong(), F[2].toLongLong(), F[3].toLongLong()});
    } else if (F[0] == "S" && F.size() >= 8) {
      TStat S{F[1].toLongLong(), F[2].toDouble(), F[3].toDouble(), F[4].toDouble(),
              F[5].toDouble(),   F[6].toDouble(), F[7].toDouble()};
      // A counter that went down started afresh with a new device.
      if (Any && (S.Concealed < Last.Concealed || S.Drained < Last.Drained || S.Gaps < Last.Gaps)) {
        Concealed += Last.Concealed;
        Drained += Last.Drained;
        Gaps += Last.Gaps;
      }
      Last = S;
      Any = true;
      S.Concealed += Concealed;
      S.Drained += Drained;
      S.Gaps += Gaps;
      C.Stats.push_back(S);
    }
  }
  return !C.Blocks.empty() || !C.Stats.empty();
}

// A cumulative counter's value at a time: the last S line at or before it.
TStat StatAt(const std::vector<TStat>& Stats, int64_t Ns) {
  TStat Zero{Ns, 0, 0, 0, 0, 0, 0};
  const auto It = std::upper_bound(Stats.begin(), Stats.end(), Ns,
                                   [](int64_t T, const TStat& S) { return T < S.Ns; });
  return It == Stats.begin() ? Zero : *(It - 1);
}

// Takes V by value and sorts the copy, then picks index floor(Q·n), clamped to the last element.
// With n = 10, Q = 0.5 picks index 5 and Q = 0.99 picks index 9. Empty input gives NaN, which Text
// shows as "–" and Num writes as null.
double Quantile(std::vector<double> V, double Q) {
  if (V.empty())
    return NAN;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, size_t(Q * double(V.size())))];
}

// Rounds to the given number of decimals. NaN and infinities become JSON null rather than an
// invalid number.
QJsonValue Num(double V, int Decimals = 1) {
  if (!std::isfinite(V))
    return QJsonValue::Null;
  const double Scale = std::pow(10, Decimals);
  return std::round(V * Scale) / Scale;
}

QString Text(double V, int Decimals = 0) {
  return std::isfinite(V) ? QString::number(V, 'f', Decimals) : QStringLiteral("–");
}

// Least squares slope of y over x.
double Slope(const std::vector<std::pair<double, double>>& Points) {
  if (Points.size() < 10)
    return NAN;
  double Sx = 0, Sy = 0, Sxx = 0, Sxy = 0;
  for (const auto& [X, Y] : Points) {
    Sx += X;
    Sy += Y;
    Sxx += X * X;
    Sxy += X * Y;
  }
  const double N = double(Points.size());
  const double D = N * Sxx - Sx * Sx;
  return D > 0 ? (N * Sxy - Sx * Sy) / D : NAN;
}

QString PpmText(int Ppm) {
  return Ppm > 0 ? QStringLiteral("+%1 ppm").arg(Ppm) : QStringLiteral("%1 ppm").arg(Ppm);
}

QString PathText(const TPath& P) {
  QString T = QStringLiteral("%1 ± %2 ms").arg(P.Delay).arg(P.Jitter);
  if (P.Extra > 0)
    T += QStringLiteral(" + 0–%1 ms").arg(P.Extra);
  if (P.Loss > 0)
    T += QStringLiteral(", %1 % loss").arg(P.Loss);
  return T;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  QString ImpairLog, JsonOut, Title;
  double BufferMs = 20, WarmupS = 5, WindowS = 10, GapsPerMinuteGoal = 0.5;
  std::vector<TClient> Clients;
  const QStringList Args = App.arguments();
  // Options are read in name-value pairs, so a trailing argument without a value is ignored. Each
  // --client log is read as soon as its option is seen.
  for (int I = 1; I + 1 < Args.size(); I += 2) {
    const QString& A = Args[I];
    const QString& V = Args[I + 1];
    if (A == "--impair-log")
      ImpairLog = V;
    else if (A == "--buffer-ms")
      BufferMs = V.toDouble();
    else if (A == "--warmup")
      WarmupS = V.toDouble();
    else if (A == "--recovery-window")
      WindowS = V.toDouble();
    else if (A == "--gap-goal")
      GapsPerMinuteGoal = V.toDouble();
    else if (A == "--json")
      JsonOut = V;
    else if (A == "--title")
      Title = V;
    else if (A == "--client") {
      const QStringList Parts = V.split(',');
      if (Parts.size() != 3) {
        Say("--client needs NAME,PPM,LOGFILE");
        return 2;
      }
      TClient C;
      C.Name = Parts[0];
      C.Ppm = Parts[1].toInt();
      // A client whose log is empty is still kept; its figures come out as NaN and show as "–" or
      // null.
      if (!ReadClient(Parts[2], C))
        Say(QStringLiteral("%1: nothing in %2").arg(C.Name, Parts[2]));
      Clients.push_back(std::move(C));
    } else {
      Say("unknown option " + A);
      return 2;
    }
  }
  if (ImpairLog.isEmpty() || Clients.empty()) {
    Say("usage: wan_report --impair-log FILE --buffer-ms N --client NAME,PPM,LOG ... "
        "[--warmup S] [--recovery-window S] [--title TEXT] [--json OUT]");
    return 2;
  }

  // The timeline as the impairer applied it.
  int64_t StartNs = -1;
  std::vector<TPhase> Schedule;
  QJsonArray ImpairStats;
  int64_t BlockedNs = -1, UnblockedNs = -1, RebindNs = -1;
  std::vector<TFlowCount> Flows;
  for (const QByteArrayList& F : ReadLines(ImpairLog)) {
    // Any event name other than udp-blocked or udp-unblocked is taken as the rebinding. A repeated
    // event keeps only its last time.
    if (F[0] == "event" && F.size() >= 3) {
      (F[1] == "udp-blocked"     ? BlockedNs
       : F[1] == "udp-unblocked" ? UnblockedNs
                                 : RebindNs) = F[2].toLongLong();
    } else if (F[0] == "udp" && F.size() >= 4) {
      Flows.push_back({F[1].toLongLong(), F[2].toInt(), F[3].toInt()});
    } else if (F[0] == "start" && F.size() >= 2) {
      StartNs = F[1].toLongLong();
    } else if (F[0] == "phase" && F.size() >= 15) {
      TPhase P;
      P.StartNs = F[1].toLongLong();
      P.Name = QString::fromUtf8(F[2]);
      P.Down = {F[4].toDouble(), F[5].toDouble(), F[6].toDouble(), F[7].toDouble()};
      P.Up = {F[9].toDouble(), F[10].toDouble(), F[11].toDouble(), F[12].toDouble()};
      P.Outage = F[14].toInt() != 0;
      Schedule.push_back(P);
    } else if (F[0] == "stats") {
      // Stats lines are kept verbatim and printed indented under the report, as well as stored in
      // the JSON.
      ImpairStats.append(QString::fromUtf8(F.join(' ')));
    }
  }
  if (StartNs < 0 || Schedule.empty()) {
    Say("no timeline in " + ImpairLog);
    return 1;
  }
  const int64_t BufferNs = int64_t(BufferMs * 1e6);
  // Capture time of a block's first sample: the stamp minus the capture buffer length. Phases and
  // bins are chosen by this time.
  const auto MouthNs = [BufferNs](const TBlock& B) { return B.StampNs - BufferNs; };
  // The run ends at the latest capture time or stats line of any client, and never before the
  // start line.
  int64_t EndNs = StartNs;
  for (const TClient& C : Clients) {
    for (const TBlock& B : C.Blocks) EndNs = std::max(EndNs, MouthNs(B));
    if (!C.Stats.empty())
      EndNs = std::max(EndNs, C.Stats.back().Ns);
  }
  // Schedule phases are contiguous: each ends where the next begins.
  for (size_t I = 0; I < Schedule.size(); ++I)
    Schedule[I].EndNs = I + 1 < Schedule.size() ? Schedule[I + 1].StartNs : EndNs;

  // The phases reported: the first without its warm-up (connection, the buffer settling);
  // an outage with the recovery window after it.
  std::vector<TPhase> Phases = Schedule;
  // The warm-up is cut from the first reported phase only; Schedule keeps the full phase for the
  // plot and for recoveries.
  Phases.front().StartNs += int64_t(WarmupS * 1e9);
  for (size_t I = 0; I < Phases.size(); ++I) {
    if (!Phases[I].Outage)
      continue;
    Phases[I].Name += QStringLiteral("+recovery");
    // The recovery window is taken from the following phase, so no block is counted twice. For an
    // outage ending at 70 s with a 10 s window, the outage row runs to 80 s and the next phase
    // starts at 80 s, or at its own end if that comes first. A final outage is clipped at the
    // run's end.
    const int64_t To = std::min(EndNs, Phases[I].EndNs + int64_t(WindowS * 1e9));
    if (I + 1 < Phases.size()) {
      Phases[I + 1].StartNs = std::min(Phases[I + 1].EndNs, To);
      Phases[I].EndNs = Phases[I + 1].StartNs;
    } else {
      Phases[I].EndNs = To;
    }
  }
  // Seconds since the impairer's start line.
  const auto Rel = [StartNs](int64_t Ns) { return double(Ns - StartNs) / 1e9; };
  const auto Span = [&Rel](const TPhase& P) {
    return QStringLiteral("%1–%2 s").arg(Text(Rel(P.StartNs))).arg(Text(Rel(P.EndNs)));
  };

  QString Table = QStringLiteral(
      "| phase | client | mouth-to-ear med / p99 ms | network med ms | concealed ms | gaps | "
      "drained ms | blocks left out | goal |\n|---|---|---|---|---|---|---|---|---|\n");
  QJsonArray ClientsJson;
  QString Summary = QStringLiteral(
      "| client | steady mouth-to-ear med / p99 ms | steady gaps/min | back within 20 % after "
      "the outage | UDP blocked → audio again (TCP) | rebinding: concealed / longest silence ms | "
      "tail "
      "slope ms/min | rate ppm (tail median) | goals |\n|---|---|---|---|---|---|---|---|---|\n");
  // The one-way delay for the summary goals is the downstream delay of the first steady schedule
  // phase. With no steady phase it stays NaN, every comparison against it is false, and those
  // goals are reported missed.
  double OneWayMs = NAN;
  for (const TPhase& P : Schedule)
    if (P.Steady() && !std::isfinite(OneWayMs))
      OneWayMs = P.Down.Delay;
  // Rows are filled client by client but kept per phase, so the printed table groups by phase and
  // then by client.
  std::vector<QString> PhaseRows(Phases.size());  // the table by phase, then client
  bool AllMet = true;

  for (TClient& C : Clients) {
    std::sort(C.Blocks.begin(), C.Blocks.end(),
              [](const TBlock& A, const TBlock& B) { return A.StampNs < B.StampNs; });
    const QString Who = QStringLiteral("%1 (%2)").arg(C.Name, PpmText(C.Ppm));
    double SteadyMedian = NAN;
    QJsonArray PhaseJson;
    std::vector<double> SteadyMouthToEar;
    double SteadyGaps = 0, SteadyMinutes = 0;
    for (size_t I = 0; I < Phases.size(); ++I) {
      const TPhase& P = Phases[I];
      std::vector<double> MouthToEar, Network;
      int LeftOut = 0;
      for (const TBlock& B : C.Blocks) {
        // The half-open interval of capture times puts each block in exactly one phase.
        if (MouthNs(B) < P.StartNs || MouthNs(B) >= P.EndNs)
          continue;
        Network.push_back(double(B.ArrivalNs - B.StampNs) / 1e6);
        if (B.PlayedNs == 0)
          ++LeftOut;
        else
          MouthToEar.push_back(double(B.PlayedNs - MouthNs(B)) / 1e6);
      }
      // Counter values at the phase edges. Their difference is what the phase added.
      const TStat A = StatAt(C.Stats, P.StartNs), B = StatAt(C.Stats, P.EndNs);
      const double Concealed = B.Concealed - A.Concealed, Drained = B.Drained - A.Drained;
      const double Gaps = B.Gaps - A.Gaps;
      const double Minutes = double(P.EndNs - P.StartNs) / 60e9;
      const double Median = Quantile(MouthToEar, 0.5), P99 = Quantile(MouthToEar, 0.99);
      // The first steady reported phase's median becomes the client's reference for the recovery
      // band and the plot legend.
      if (P.Steady() && !std::isfinite(SteadyMedian))
        SteadyMedian = Median;
      if (P.Steady()) {
        SteadyMouthToEar.insert(SteadyMouthToEar.end(), MouthToEar.begin(), MouthToEar.end());
        SteadyGaps += Gaps;
        SteadyMinutes += Minutes;
      }
      QString Goal = QStringLiteral("–");
      std::optional<bool> Met;
      if (P.Steady()) {
        const double Limit = P.Down.Delay + ExtraDelayGoalMs;
        // A phase shorter than a minute still may have a gap at a goal below one a minute.
        Met = Gaps <= std::max(1.0, GapsPerMinuteGoal * Minutes) + 1e-9 && std::isfinite(Median) &&
              Median <= Limit;
        Goal = QStringLiteral("%1 (≤ %2 gap/min: %3/min; median ≤ %4 ms)")
                   .arg(*Met ? "met" : "MISSED")
                   .arg(GapsPerMinuteGoal)
                   .arg(Text(Minutes > 0 ? Gaps / Minutes : NAN, 1))
                   .arg(Limit);
        AllMet = AllMet && *Met;
      }
      PhaseRows[I] += QStringLiteral("| %1 (%2) | %3 | %4 / %5 | %6 | %7 | %8 | %9 | %10 | %11 |\n")
                          .arg(P.Name, Span(P), Who)
                          .arg(Text(Median, 1), Text(P99, 1), Text(Quantile(Network, 0.5), 1))
                          .arg(Text(Concealed))
                          .arg(Text(Gaps))
                          .arg(Text(Drained))
                          .arg(LeftOut)
                          .arg(Goal);
      PhaseJson.append(QJsonObject{{"phase", P.Name},
                                   {"start_s", Num(Rel(P.StartNs), 2)},
                                   {"end_s", Num(Rel(P.EndNs), 2)},
                                   {"blocks_played", int(MouthToEar.size())},
                                   {"blocks_left_out", LeftOut},
                                   {"mouth_to_ear_median_ms", Num(Median)},
                                   {"mouth_to_ear_p99_ms", Num(P99)},
                                   {"network_median_ms", Num(Quantile(Network, 0.5))},
                                   {"concealed_ms", Num(Concealed)},
                                   {"gaps", Num(Gaps, 0)},
                                   {"gaps_per_min", Num(Minutes > 0 ? Gaps / Minutes : NAN, 2)},
                                   {"drained_ms", Num(Drained)},
                                   {"goal_met", Met ? QJsonValue(*Met) : QJsonValue::Null}});
    }

    // After each outage: from its end until a played block starts a second of blocks all
    // within the band around the steady median.
    QJsonArray Recoveries;
    QStringList RecoveryTexts;
    bool RecoveryMet = true;
    // Recovery is measured from the end of the schedule's outage, not from the extended +recovery
    // row.
    for (const TPhase& O : Schedule) {
      if (!O.Outage)
        continue;
      std::vector<const TBlock*> Played;
      for (const TBlock& B : C.Blocks)
        if (B.PlayedNs >= O.EndNs)
          Played.push_back(&B);
      std::sort(Played.begin(), Played.end(),
                [](const TBlock* A, const TBlock* B) { return A->PlayedNs < B->PlayedNs; });
      const auto InBand = [&](const TBlock* B) {
        const double M = double(B->PlayedNs - MouthNs(*B)) / 1e6;
        return std::abs(M - SteadyMedian) <= RecoveryBand * SteadyMedian;
      };
      double Recovery = NAN;
      for (size_t I = 0; I < Played.size() && std::isfinite(SteadyMedian); ++I) {
        const int64_t Until = Played[I]->PlayedNs + int64_t(RecoveryHoldS * 1e9);
        if (Until > EndNs)
          break;
        size_t J = I;
        while (J < Played.size() && Played[J]->PlayedNs < Until && InBand(Played[J])) ++J;
        if (J == Played.size() || Played[J]->PlayedNs >= Until) {
          Recovery = double(Played[I]->PlayedNs - O.EndNs) / 1e9;
          break;
        }
        I = J;  // the first block out of the band; the search goes on after it
      }
      // A recovery that was never found counts as missed.
      const bool Met = std::isfinite(Recovery) && Recovery <= RecoveryGoalS;
      RecoveryMet = RecoveryMet && Met;
      Recoveries.append(QJsonObject{{"outage_start_s", Num(Rel(O.StartNs), 2)},
                                    {"outage_end_s", Num(Rel(O.EndNs), 2)},
                                    {"recovery_s", Num(Recovery, 2)},
                                    {"goal_met", Met}});
      RecoveryTexts << (std::isfinite(Recovery) ? QStringLiteral("%1 s").arg(Text(Recovery, 1))
                                                : QStringLiteral("not within the run"));
    }
    AllMet = AllMet && RecoveryMet;

    // Steady phases together.
    const double AllMedian = Quantile(SteadyMouthToEar, 0.5);
    const double AllP99 = Quantile(SteadyMouthToEar, 0.99);
    const double GapsPerMin = SteadyMinutes > 0 ? SteadyGaps / SteadyMinutes : NAN;
    // NaN on either side makes these comparisons false, so a missing figure counts as missed.
    const bool MedianMet = AllMedian <= OneWayMs + ExtraDelayGoalMs;
    const bool P99Met = AllP99 <= OneWayMs + ExtraP99GoalMs;
    const bool GapsMet = GapsPerMin <= GapsPerMinuteGoal;

    // UDP blocked: until a block captured after it arrived (over TCP, as UDP was gone).
    double TcpS = NAN;
    // The time to audio is the earliest arrival, measured from the blocking, among blocks captured
    // after it.
    if (BlockedNs >= 0)
      for (const TBlock& B : C.Blocks)
        if (MouthNs(B) >= BlockedNs) {
          const double S = double(B.ArrivalNs - BlockedNs) / 1e9;
          TcpS = std::isfinite(TcpS) ? std::min(TcpS, S) : S;
        }
    const bool TcpMet = TcpS <= TcpGoalS;
    // A rebinding: the audio concealed in the window after it.
    const double RebindConcealed =
        RebindNs < 0 ? NAN
                     : StatAt(C.Stats, RebindNs + int64_t(EventWindowS * 1e9)).Concealed -
                           StatAt(C.Stats, RebindNs).Concealed;
    // and the longest time without an arrival from the last one before it: what it cost.
    double RebindSilenceMs = NAN;
    if (RebindNs >= 0) {
      std::vector<int64_t> Arrivals;
      for (const TBlock& B : C.Blocks) Arrivals.push_back(B.ArrivalNs);
      std::sort(Arrivals.begin(), Arrivals.end());
      const int64_t To = RebindNs + int64_t(EventWindowS * 1e9);
      // The scan starts at the last arrival before the rebinding, or at the first arrival if none
      // came before. It takes the widest gap between consecutive arrivals while the earlier one is
      // still before the window's end. Arrivals at 9.98, 10.5 and 10.52 s with a rebinding at 10 s
      // give 520 ms.
      auto It = std::lower_bound(Arrivals.begin(), Arrivals.end(), RebindNs);
      if (It != Arrivals.begin())
        --It;
      for (; It != Arrivals.end() && It + 1 != Arrivals.end() && *It < To; ++It)
        RebindSilenceMs = std::max(std::isfinite(RebindSilenceMs) ? RebindSilenceMs : 0.0,
                                   double(*(It + 1) - *It) / 1e6);
    }
    // With no pair of arrivals to measure, the silence stays NaN and the goal counts as missed.
    const bool RebindMet = RebindSilenceMs <= RebindGoalMs;
    AllMet = AllMet && MedianMet && P99Met && GapsMet && (BlockedNs < 0 || TcpMet) &&
             (RebindNs < 0 || RebindMet);

    // The steady tail: the last phase reported.
    const TPhase& Tail = Phases.back();
    std::vector<std::pair<double, double>> Points;
    for (const TBlock& B : C.Blocks)
      if (B.PlayedNs > 0 && MouthNs(B) >= Tail.StartNs && MouthNs(B) < Tail.EndNs)
        Points.push_back(
            {double(B.PlayedNs - Tail.StartNs) / 60e9, double(B.PlayedNs - MouthNs(B)) / 1e6});
    const double TailSlope = Slope(Points);
    const double TailMinutes = double(Tail.EndNs - Tail.StartNs) / 60e9;
    const double TailGaps = StatAt(C.Stats, Tail.EndNs).Gaps - StatAt(C.Stats, Tail.StartNs).Gaps;
    std::vector<double> Rates;
    for (const TStat& S : C.Stats)
      if (S.Ns >= Tail.StartNs && S.Ns < Tail.EndNs)
        Rates.push_back(S.RatePpm);
    const bool SlopeMet = std::isfinite(TailSlope) && std::abs(TailSlope) <= SlopeGoalMsPerMin;
    // This verdict goes only into the client's JSON; it is not part of AllMet or the printed
    // goals.
    const bool TailGapsMet = TailMinutes > 0 && TailGaps / TailMinutes <= GapsPerMinuteGoal;
    const auto Verdict = [](bool Met) { return Met ? "met" : "MISSED"; };
    QStringList Goals;
    Goals << QStringLiteral("median ≤ %1 ms: %2")
                 .arg(OneWayMs + ExtraDelayGoalMs)
                 .arg(Verdict(MedianMet))
          << QStringLiteral("p99 ≤ %1 ms: %2").arg(OneWayMs + ExtraP99GoalMs).arg(Verdict(P99Met))
          << QStringLiteral("≤ %1 gaps/min: %2").arg(GapsPerMinuteGoal).arg(Verdict(GapsMet));
    if (!Recoveries.isEmpty())
      Goals << QStringLiteral("back ≤ %1 s: %2").arg(RecoveryGoalS).arg(Verdict(RecoveryMet));
    if (BlockedNs >= 0)
      Goals << QStringLiteral("TCP ≤ %1 s: %2").arg(TcpGoalS).arg(Verdict(TcpMet));
    if (RebindNs >= 0)
      Goals << QStringLiteral("rebinding ≤ %1 ms: %2").arg(RebindGoalMs).arg(Verdict(RebindMet));
    Goals << QStringLiteral("no growth (|slope| ≤ %1 ms/min): %2")
                 .arg(SlopeGoalMsPerMin)
                 .arg(Verdict(SlopeMet));
    Summary += QStringLiteral("| %1 | %2 / %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 |\n")
                   .arg(Who, Text(AllMedian, 1), Text(AllP99, 1), Text(GapsPerMin, 2),
                        RecoveryTexts.isEmpty() ? QStringLiteral("–")
                                                : RecoveryTexts.join(QStringLiteral(", ")),
                        BlockedNs < 0         ? QStringLiteral("–")
                        : std::isfinite(TcpS) ? QStringLiteral("%1 s").arg(Text(TcpS, 2))
                                              : QStringLiteral("not within the run"),
                        RebindNs < 0 ? QStringLiteral("–")
                                     : QStringLiteral("%1 / %2").arg(Text(RebindConcealed),
                                                                     Text(RebindSilenceMs)),
                        Text(TailSlope, 2))
                   .arg(Text(Quantile(Rates, 0.5)))
                   .arg(Goals.join(QStringLiteral("; ")));

    // The plot's series: mouth-to-ear per bin of capture time, the buffer once a second.
    const double BinS = std::max(MinBinS, Rel(EndNs) / MaxBins);
    // One bin is added beyond the ceiling so that a block captured at the very end still gets an
    // index. The T < Bins·BinS test keeps indexes inside PerBin.
    const int Bins = int(std::ceil(Rel(EndNs) / BinS)) + 1;
    std::vector<std::vector<double>> PerBin(size_t(std::max(Bins, 1)));
    for (const TBlock& B : C.Blocks) {
      const double T = Rel(MouthNs(B));
      if (B.PlayedNs > 0 && T >= 0 && T < Bins * BinS)
        PerBin[size_t(T / BinS)].push_back(double(B.PlayedNs - MouthNs(B)) / 1e6);
    }
    QJsonArray BinT, BinMedian, BinMax;
    for (size_t I = 0; I < PerBin.size(); ++I) {
      // Empty bins are left out, so t_s has holes where no block was played, and the plot breaks
      // its line there.
      if (PerBin[I].empty())
        continue;
      BinT.append(Num((double(I) + 0.5) * BinS, 3));
      BinMedian.append(Num(Quantile(PerBin[I], 0.5)));
      BinMax.append(Num(*std::max_element(PerBin[I].begin(), PerBin[I].end())));
    }
    QJsonArray StatT, StatDelay, StatTarget, GapsAt;
    for (size_t I = 0; I < C.Stats.size(); ++I) {
      const TStat& S = C.Stats[I];
      StatT.append(Num(Rel(S.Ns), 2));
      StatDelay.append(Num(S.Delay));
      StatTarget.append(Num(S.Target));
      // A gap time is recorded at each S line where the cumulative gap count rose since the
      // previous line.
      if (I > 0 && S.Gaps > C.Stats[I - 1].Gaps)
        GapsAt.append(Num(Rel(S.Ns), 2));
    }
    ClientsJson.append(QJsonObject{
        {"name", C.Name},
        {"clock_ppm", C.Ppm},
        {"blocks", int(C.Blocks.size())},
        {"steady_median_ms", Num(SteadyMedian)},
        {"steady_all_median_ms", Num(AllMedian)},
        {"steady_all_p99_ms", Num(AllP99)},
        {"steady_gaps_per_min", Num(GapsPerMin, 2)},
        {"udp_blocked_to_audio_s", Num(TcpS, 2)},
        {"rebind_concealed_ms", Num(RebindConcealed)},
        {"rebind_longest_silence_ms", Num(RebindSilenceMs)},
        {"phases", PhaseJson},
        {"recoveries", Recoveries},
        {"tail_slope_ms_per_min", Num(TailSlope, 3)},
        {"tail_gaps_per_min", Num(TailMinutes > 0 ? TailGaps / TailMinutes : NAN, 2)},
        {"tail_rate_ppm_median", Num(Quantile(Rates, 0.5), 0)},
        {"slope_goal_met", SlopeMet},
        {"tail_gaps_goal_met", TailGapsMet},
        {"series",
         QJsonObject{{"bin_s", BinS}, {"t_s", BinT}, {"median_ms", BinMedian}, {"max_ms", BinMax}}},
        {"buffer", QJsonObject{{"t_s", StatT}, {"delay_ms", StatDelay}, {"target_ms", StatTarget}}},
        {"gaps_at_s", GapsAt}});
  }

  for (const QString& Rows : PhaseRows) Table += Rows;

  // UDP unblocked: per client port, the first second after it in which the port got at least
  // half the datagrams a second it had before the blocking (all ports' median).
  QString UdpAgain;
  QJsonArray UdpAgainJson;
  if (UnblockedNs >= 0) {
    std::vector<double> Before;
    for (const TFlowCount& F : Flows)
      if (F.Count > 0 && (BlockedNs < 0 || F.EndNs <= BlockedNs))
        Before.push_back(F.Count);
    const double Threshold = std::isfinite(Quantile(Before, 0.5)) ? Quantile(Before, 0.5) / 2 : 25;
    std::map<int, double> Again;
    // Only the first qualifying second per port is kept. The map orders ports, so the text and
    // JSON list them by port number.
    for (const TFlowCount& F : Flows)
      if (F.EndNs > UnblockedNs && F.Count >= Threshold && !Again.count(F.Port))
        Again[F.Port] = double(F.EndNs - UnblockedNs) / 1e9;
    QStringList Texts;
    // Slowest stays NaN when no port recovered, which fails the comparison below.
    double Slowest = Again.empty() ? NAN : 0;
    for (const auto& [Port, S] : Again) {
      Texts << QStringLiteral("port %1: %2 s").arg(Port).arg(Text(S, 1));
      Slowest = std::max(Slowest, S);
      UdpAgainJson.append(QJsonObject{{"port", Port}, {"s", Num(S, 1)}});
    }
    // Met needs at least as many recovered ports as clients, and the slowest port within the goal.
    const bool Met = int(Again.size()) >= int(Clients.size()) && Slowest <= UdpAgainGoalS;
    AllMet = AllMet && Met;
    UdpAgain = QStringLiteral(
                   "\nUDP unblocked at %1 s → audio by UDP again (≥ %2 datagrams a second to a "
                   "client port, to the end of that second): %3; goal: every client within %4 s: "
                   "%5.\n")
                   .arg(Text(Rel(UnblockedNs), 1))
                   .arg(Threshold)
                   .arg(Texts.isEmpty() ? QStringLiteral("none") : Texts.join(QStringLiteral(", ")))
                   .arg(UdpAgainGoalS)
                   .arg(Met ? "met" : "MISSED");
  }
  QStringList Events;
  if (BlockedNs >= 0)
    Events << QStringLiteral("UDP blocked at %1 s").arg(Text(Rel(BlockedNs), 1));
  if (UnblockedNs >= 0)
    Events << QStringLiteral("UDP unblocked at %1 s").arg(Text(Rel(UnblockedNs), 1));
  if (RebindNs >= 0)
    Events << QStringLiteral("the clients' UDP port rebound at %1 s").arg(Text(Rel(RebindNs), 1));

  QJsonArray PhasesJson, ScheduleJson;
  const auto PathJson = [](const TPath& P) {
    return QJsonObject{{"delay_ms", P.Delay},
                       {"jitter_ms", P.Jitter},
                       {"extra_ms", P.Extra},
                       {"loss_pct", P.Loss}};
  };
  for (const TPhase& P : Phases)
    PhasesJson.append(QJsonObject{{"name", P.Name},
                                  {"start_s", Num(Rel(P.StartNs), 2)},
                                  {"end_s", Num(Rel(P.EndNs), 2)},
                                  {"steady", P.Steady()}});
  QStringList PathLines;
  for (const TPhase& P : Schedule) {
    ScheduleJson.append(QJsonObject{{"name", P.Name},
                                    {"start_s", Num(Rel(P.StartNs), 2)},
                                    {"end_s", Num(Rel(P.EndNs), 2)},
                                    {"outage", P.Outage},
                                    {"down", PathJson(P.Down)},
                                    {"up", PathJson(P.Up)}});
    // The printed path describes the downstream direction only; the JSON keeps both directions.
    PathLines << QStringLiteral("%1 %2: %3")
                     .arg(P.Name, Span(P),
                          P.Outage ? QStringLiteral("every packet lost") : PathText(P.Down));
  }

  const QString Date = QDateTime::currentDateTime().toString(Qt::ISODate);
  QString Md;
  if (!Title.isEmpty())
    Md += Title + QStringLiteral("\n\n");
  Md += QStringLiteral("Path (one way, both directions alike unless the JSON says otherwise): ") +
        PathLines.join(QStringLiteral("; ")) +
        (Events.isEmpty() ? QString() : QStringLiteral("; ") + Events.join(QStringLiteral("; "))) +
        QStringLiteral(".\n\n") + Table + QStringLiteral("\n") + Summary + UdpAgain +
        QStringLiteral(
            "\nMouth-to-ear = played - (stamp - %1 ms capture buffer); network = "
            "arrival - stamp. The first %2 s are left out (connection, the buffer "
            "settling); an outage's phase runs %3 s past its end. Recovery: from "
            "the outage's end until a played block starts %4 s of blocks all within "
            "20 % of the client's steady-before median. Steady: the phases without "
            "extra jitter or outage, together. UDP blocked → audio again: until the "
            "first block captured after the blocking arrived. Rebinding: concealed "
            "in the %5 s after it, and the longest time without a block arriving, from "
            "the last arrival before it (the goal's figure). Tail: the last phase.\n")
            .arg(BufferMs)
            .arg(WarmupS)
            .arg(WindowS)
            .arg(RecoveryHoldS)
            .arg(EventWindowS);
  if (!ImpairStats.isEmpty()) {
    Md += QStringLiteral(
        "\nThe path itself (wan_impair: packets in, lost, dropped in the outage, "
        "over its queue, refused by the device, delivered; how late it handed "
        "them on, median / p99 / max ms):\n\n");
    for (const QJsonValue& V : ImpairStats) Md += QStringLiteral("    ") + V.toString() + u'\n';
  }
  // The report goes to stdout even when goals are missed. Only all_goals_met in the JSON records
  // the overall verdict, and the exit status does not.
  std::printf("%s", qPrintable(Md));

  if (!JsonOut.isEmpty()) {
    QJsonObject Doc{{"date", Date},
                    {"host", QSysInfo::machineHostName()},
                    {"kernel", QSysInfo::kernelVersion()},
                    {"cpus", QThread::idealThreadCount()},
                    {"title", Title},
                    {"buffer_ms", BufferMs},
                    {"warmup_s", WarmupS},
                    {"recovery_window_s", WindowS},
                    {"duration_s", Num(Rel(EndNs), 2)},
                    {"goals", QJsonObject{{"recovery_s", RecoveryGoalS},
                                          {"recovery_band", RecoveryBand},
                                          {"steady_gaps_per_min", GapsPerMinuteGoal},
                                          {"steady_median_over_one_way_ms", ExtraDelayGoalMs},
                                          {"steady_p99_over_one_way_ms", ExtraP99GoalMs},
                                          {"udp_blocked_to_tcp_s", TcpGoalS},
                                          {"udp_unblocked_to_udp_s", UdpAgainGoalS},
                                          {"rebind_concealed_ms", RebindGoalMs},
                                          {"slope_ms_per_min", SlopeGoalMsPerMin}}},
                    {"all_goals_met", AllMet},
                    {"schedule", ScheduleJson},
                    {"phases", PhasesJson},
                    {"impairer", ImpairStats},
                    {"udp_again_after_unblocking", UdpAgainJson},
                    {"clients", ClientsJson}};
    QFile F(JsonOut);
    // A failed open or write of the JSON exits with 1, after the Markdown has already been
    // printed.
    if (!F.open(QIODevice::WriteOnly) || F.write(QJsonDocument(Doc).toJson()) < 0) {
      Say("cannot write " + JsonOut);
      return 1;
    }
  }
  return 0;
}
