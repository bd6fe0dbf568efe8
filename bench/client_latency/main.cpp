// Mouth-to-ear latency on loopback. The real KavrelServer captures from virtual:probe, which
// stamps every buffer with the steady-clock time it completed; this program is the client: the
// client engine receives the frames and plays them on a paced virtual playback device. When
// each buffer's first sample was played comes from the playback component's OnBlockPlayed
// (which dates it within the device's tick); where that is not raised, from the sink, which
// finds a marker in the played samples (and dates them by the end of the tick that moved them,
// up to a tick late or early). Per capture buffer length (a server setting) it prints the
// median and the 99th percentile of
//   network       stamp -> the frame is in the client engine (server send, TCP, client read)
//   mouth-to-ear  first sample captured (stamp - buffer length) -> first sample played
// Blocks left out whole by the playback buffer count as lost. Beside each run, how late the
// machine woke a thread of its own that sleeps to a fixed 10 ms pace: wakes over 1 and 3 ms
// late and the latest, the scheduling the server's capture and the client's reads meet too.
//
//   client_latency [seconds per run, default 10] [buffer lengths in ms, default 10,20,40,100]
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "KRAudio.h"
#include "KRCallbackRouter.h"
#include "KRClient.h"
#include "KRSettings.h"
#include "wave/KRWaveStream.h"
#include "wave/KRWaveVirtual.h"

namespace {

constexpr uint32_t Rate = 8000;  // PCM8, 16 bit, mono: the stamp arrives bit for bit
constexpr int16_t Marker = 32767;
constexpr int WarmUpMs = 1000;

struct TBuffer {
  int64_t StampNs = 0;      // capture of the buffer completed (server)
  int64_t ArrivalNs = 0;    // in the client engine
  int64_t PlayedNs = 0;     // first sample played, as the sink found it
  int64_t ReportedNs = -1;  // as OnBlockPlayed reported it; 0: left out; -1: not reported
};

// The engine's DSP hook swaps each buffer's stamp for the marker and a sequence number (it may
// rewrite the block in place); the sink finds them again as they are played.
struct TProbe {
  std::map<int, TBuffer> Buffers;
  int Next = 1;
  int64_t RecordFromNs = 0;
  bool Reported = false;  // the playback component raises OnBlockPlayed

  // The block as played carries the marker and sequence number the hook put in.
  void Played(const uint8_t* Data, uint32_t Size, int64_t PlayedNs) {
    if (Size < 4)
      return;
    int16_t Tag[2];
    std::memcpy(Tag, Data, sizeof(Tag));
    if (Tag[0] != Marker)
      return;
    Reported = true;
    const auto It = Buffers.find(Tag[1]);
    if (It != Buffers.end() && It->second.ReportedNs < 0)
      It->second.ReportedNs = PlayedNs;
  }

  void Received(void* Data, uint32_t Size) {
    if (Size < 8)
      return;
    auto* Bytes = static_cast<uint8_t*>(Data);
    TBuffer B;
    std::memcpy(&B.StampNs, Bytes, sizeof(B.StampNs));  // little endian, as stamped
    B.ArrivalNs = SteadyNowNs();
    const int Seq = Next;
    Next = Next % 30000 + 1;
    if (B.ArrivalNs >= RecordFromNs)
      Buffers[Seq] = B;
    const int16_t Tag[4] = {Marker, static_cast<int16_t>(Seq), 0, 0};
    std::memcpy(Bytes, Tag, sizeof(Tag));
  }
};

class TProbeSink : public TSampleSink {
 public:
  explicit TProbeSink(TProbe& Probe) : FProbe(Probe) {}
  void Write(const int16_t* In, uint32_t Frames, uint16_t Channels) override {
    const int64_t Now = SteadyNowNs();
    for (uint32_t J = 0; J < Frames; ++J) {
      const int16_t S = In[J * Channels];
      if (FAfterMarker) {
        FAfterMarker = false;
        const auto It = FProbe.Buffers.find(S);
        if (It != FProbe.Buffers.end() && It->second.PlayedNs == 0)
          It->second.PlayedNs = Now - int64_t(Frames - 1 - J) * 1000000000 / Rate;
      } else if (S == Marker) {
        FAfterMarker = true;
      }
    }
  }

 private:
  TProbe& FProbe;
  bool FAfterMarker = false;
};

// A port outside the kernel's ephemeral range (32768 and up here), which the outgoing
// connections of whatever else runs on the machine draw from: one handed out by the kernel
// could be taken again before the server binds it. A random start, then the first that binds.
quint16 FreePort() {
  constexpr int First = 20000, Count = 10000;
  std::random_device Seed;
  const int Start = static_cast<int>(Seed() % Count);
  for (int I = 0; I < Count; ++I) {
    const auto Port = static_cast<quint16>(First + (Start + I) % Count);
    QTcpServer Probe;
    if (Probe.listen(QHostAddress::Any, Port))
      return Port;
  }
  return 0;
}

void RunLoop(int Ms) {
  QEventLoop Loop;
  QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
  Loop.exec();
}

bool WaitForLog(QProcess& P, QByteArray& Log, const QByteArray& Text, int Ms) {
  for (int Waited = 0; Waited < Ms && !Log.contains(Text); Waited += 20) {
    RunLoop(20);
    Log += P.readAllStandardError();
    if (P.state() == QProcess::NotRunning)
      break;
  }
  return Log.contains(Text);
}

struct TStats {
  double Median = 0, P99 = 0, Max = 0;
};
TStats Stats(std::vector<double> V) {
  TStats S;
  if (V.empty())
    return S;
  std::sort(V.begin(), V.end());
  S.Median = V[V.size() / 2];
  S.P99 = V[std::min(V.size() - 1, V.size() * 99 / 100)];
  S.Max = V.back();
  return S;
}

struct TWakes {
  int Over1 = 0, Over3 = 0;
  double MaxMs = 0;
};

// Sleeps to a steady 10 ms pace until Done, counting how late each wake came.
TWakes MeasureWakes(const std::atomic<bool>& Done) {
  using Clock = std::chrono::steady_clock;
  TWakes W;
  auto Next = Clock::now();
  while (!Done) {
    Next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(Next);
    const double LateMs = std::chrono::duration<double, std::milli>(Clock::now() - Next).count();
    W.Over1 += LateMs > 1;
    W.Over3 += LateMs > 3;
    W.MaxMs = std::max(W.MaxMs, LateMs);
  }
  return W;
}

bool RunOnce(const QString& Dir, int BufferMs, int Seconds) {
  TWakes Wakes;
  const QString Ini = Dir + QStringLiteral("/server-%1.ini").arg(BufferMs);
  TSettingsStore::SetFileName(Ini);
  {
    auto View = TSettingsStore::Open();
    const QString Section = KavrelKey + QStringLiteral("Server\\AudioInput");
    View->WriteString(Section, QStringLiteral("Codec"), QStringLiteral("PCM8"));
    View->WriteInteger(Section, QStringLiteral("BitsPerSample"), 16);
    View->WriteInteger(Section, QStringLiteral("Channels"), 1);
    View->WriteInteger(Section, QStringLiteral("BufferLength"), BufferMs);
    if (!View->Commit()) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(Ini));
      return false;
    }
  }
  TSettingsStore::SetFileName(QString());

  const quint16 Port = FreePort();
  QProcess Server;
  Server.start(
      QStringLiteral(KAVREL_SERVER_PROGRAM),
      {QStringLiteral("--headless"), QStringLiteral("--config"), Ini, QStringLiteral("--port"),
       QString::number(Port), QStringLiteral("--input-device"), QStringLiteral("virtual:probe"),
       QStringLiteral("--output-device"), QStringLiteral("virtual:null")});
  QByteArray Log;
  if (!WaitForLog(Server, Log, "Server active", 20000)) {
    std::fprintf(stderr, "the server did not start:\n%s\n", Log.constData());
    return false;
  }

  TProbe Probe;
  auto Ear = std::make_shared<TVirtualWaveOut>(QStringLiteral("probe ear"),
                                               std::make_unique<TProbeSink>(Probe));
  const uint32_t EarID = KRVirtualWave::RegisterOutput(Ear);
  {
    TKRAudio AudioOut;
    TKRAudio AudioIn;
    AudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
    AudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
    AudioOut.Prepare();
    AudioIn.Prepare();
    AudioOut.GetCodec().SetCodec(TCodec::PCM8);
    AudioOut.GetCodec().SetBitsPerSample(16);
    AudioOut.GetCodec().SetDeviceID(EarID);
    TKRCallbackRouter Router(&AudioIn, &AudioOut);
    TKRClient Client;
    Client.SetAudioInput(&AudioIn);
    Client.SetAudioOutput(&AudioOut);
    Client.SetHost(QStringLiteral("127.0.0.1"));
    Client.SetAudioPort(Port);
    Client.SetUser(QStringLiteral("TEST"));
    Client.SetPassword(QStringLiteral("qoxa"));
    Client.OnDSPAudioData = [&Probe](void* Data, uint32_t Size) { Probe.Received(Data, Size); };
    AudioOut.KRWaveOut->OnBlockPlayed = [&Probe](const uint8_t* Data, uint32_t Size, int64_t,
                                                 int64_t PlayedNs) {
      Probe.Played(Data, Size, PlayedNs);
    };
    Probe.RecordFromNs = SteadyNowNs() + int64_t(WarmUpMs) * 1000000;
    Client.Connect();
    // KAVREL_TRACE=1: the playback buffer's figures once a second, on stderr.
    QTimer Trace;
    if (qEnvironmentVariableIsSet("KAVREL_TRACE")) {
      QObject::connect(&Trace, &QTimer::timeout, [&AudioOut] {
        const TPlayoutStats S = AudioOut.GetPlayoutStats();
        std::fprintf(stderr, "target %.2f delay %.2f concealed %.1f drained %.1f gaps %u rate %d\n",
                     S.TargetMs, S.DelayMs, S.ConcealedMs, S.DrainedMs, unsigned(S.Gaps),
                     int(S.RatePpm));
      });
      Trace.start(1000);
    }
    std::atomic<bool> Done{false};
    std::thread Pace([&] { Wakes = MeasureWakes(Done); });
    RunLoop(WarmUpMs + Seconds * 1000);
    Done = true;
    Pace.join();
    Client.Disconnect();
    RunLoop(100);
    AudioOut.KRWaveOut.reset();
  }
  KRVirtualWave::Unregister(EarID);
  Server.terminate();
  if (!Server.waitForFinished(20000))
    Server.kill();

  // KAVREL_BLOCKS=FILE: every buffer's stamp, arrival and playing time (ns), one per line.
  if (FILE* Dump = qEnvironmentVariableIsSet("KAVREL_BLOCKS")
                       ? std::fopen(qgetenv("KAVREL_BLOCKS").constData(), "a")
                       : nullptr) {
    for (const auto& [Seq, B] : Probe.Buffers)
      std::fprintf(Dump, "%d %lld %lld %lld\n", BufferMs, static_cast<long long>(B.StampNs),
                   static_cast<long long>(B.ArrivalNs),
                   static_cast<long long>(Probe.Reported ? B.ReportedNs : B.PlayedNs));
    std::fclose(Dump);
  }
  std::vector<double> Network, MouthToEar;
  size_t Lost = 0;
  for (const auto& [Seq, B] : Probe.Buffers) {
    const int64_t PlayedNs = Probe.Reported ? std::max<int64_t>(B.ReportedNs, 0) : B.PlayedNs;
    if (PlayedNs == 0) {
      ++Lost;
      continue;
    }
    Network.push_back((B.ArrivalNs - B.StampNs) / 1e6);
    MouthToEar.push_back((PlayedNs - (B.StampNs - int64_t(BufferMs) * 1000000)) / 1e6);
  }
  const TStats N = Stats(Network);
  const TStats E = Stats(MouthToEar);
  std::printf("%5d ms %8zu %6zu %10.2f %8.2f %8.2f %14.2f %8.2f %8d %5d %7.2f\n", BufferMs,
              MouthToEar.size(), Lost, N.Median, N.P99, N.Max, E.Median, E.P99, Wakes.Over1,
              Wakes.Over3, Wakes.MaxMs);
  std::fflush(stdout);
  return !MouthToEar.empty();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  const QStringList Args = QCoreApplication::arguments();
  const int Seconds = Args.size() > 1 ? std::max(1, Args[1].toInt()) : 10;
  QList<int> Lengths = {10, 20, 40, 100};
  if (Args.size() > 2) {
    Lengths.clear();
    for (const QString& L : Args[2].split(u','))
      if (L.toInt() >= 10)
        Lengths << L.toInt();
  }
  QTemporaryDir Dir;
  if (!Dir.isValid())
    return 1;
  std::printf(
      "Mouth-to-ear on loopback: KavrelServer (virtual:probe) -> client engine -> paced "
      "virtual playback; PCM 8 kHz 16 bit mono; %d s per run\n",
      Seconds);
  std::printf("%8s %8s %6s %10s %8s %8s %14s %8s %8s %5s %7s\n", "buffer", "buffers", "lost",
              "net med", "net p99", "net max", "m-to-e med", "p99", "wake >1", ">3", "max");
  bool Ok = true;
  for (int L : Lengths) Ok = RunOnce(Dir.path(), L, Seconds) && Ok;
  return Ok ? 0 : 1;
}
