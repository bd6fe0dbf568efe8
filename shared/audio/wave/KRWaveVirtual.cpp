#include "KRWaveVirtual.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "KRLoopTimer.h"
#include "KRWaveStream.h"

namespace {

constexpr uint32_t ChunkFrames = 1024;
constexpr int TickMs = 5;

// ---- sources ----

class TSilenceSource : public TSampleSource {
 public:
  void Read(int16_t* Out, uint32_t Frames, uint16_t Channels, uint32_t) override {
    std::memset(Out, 0, Frames * Channels * sizeof(int16_t));
  }
};

class TToneSource : public TSampleSource {
 public:
  TToneSource(double Hz, double Amplitude) : FHz(Hz), FAmplitude(Amplitude) {}
  void Read(int16_t* Out, uint32_t Frames, uint16_t Channels, uint32_t Rate) override {
    const double step = 2.0 * M_PI * FHz / Rate;
    for (uint32_t i = 0; i < Frames; ++i) {
      const auto s = static_cast<int16_t>(std::lround(32767.0 * FAmplitude * std::sin(FPhase)));
      for (uint16_t c = 0; c < Channels; ++c) *Out++ = s;
      FPhase = std::fmod(FPhase + step, 2.0 * M_PI);
    }
  }

 private:
  double FHz, FAmplitude, FPhase = 0.0;
};

// Silence, or a tone, whose buffers are stamped with their capture time.
class TProbeSource : public TSampleSource {
 public:
  explicit TProbeSource(double Hz) : FTone(Hz, 0.5), FHz(Hz) {}
  bool Stamps() const override { return true; }
  void Read(int16_t* Out, uint32_t Frames, uint16_t Channels, uint32_t Rate) override {
    if (FHz > 0)
      FTone.Read(Out, Frames, Channels, Rate);
    else
      std::memset(Out, 0, Frames * Channels * sizeof(int16_t));
  }

 private:
  TToneSource FTone;
  double FHz;
};

uint32_t Le(const QByteArray& B, qint64 At, int Bytes) {
  uint32_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(B[At + i]);
  return v;
}

class TWavSource : public TSampleSource {
 public:
  bool Load(const QString& Path, QString& Error) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) {
      Error = QStringLiteral("Cannot read %1: %2").arg(Path, file.errorString());
      return false;
    }
    const QByteArray b = file.readAll();
    if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") {
      Error = QStringLiteral("%1 is not a WAV file").arg(Path);
      return false;
    }
    int bits = 0;
    // Positions are 64-bit: a chunk size near 4 GiB (a data chunk skipped for coming before
    // its format) must end the walk, not wrap it around to a negative position.
    for (qint64 at = 12; at + 8 <= b.size();) {
      const QByteArray id = b.mid(at, 4);
      const qint64 size = Le(b, at + 4, 4);
      const qint64 body = at + 8;
      if (body + size > b.size() && id != "data")
        break;
      if (id == "fmt " && size >= 16) {
        if (Le(b, body, 2) != WAVE_FORMAT_PCM)
          break;
        FChannels = static_cast<uint16_t>(Le(b, body + 2, 2));
        bits = static_cast<int>(Le(b, body + 14, 2));
      } else if (id == "data" && bits && (FChannels == 1 || FChannels == 2)) {
        const qint64 bytes = std::min<qint64>(size, b.size() - body);
        if (bits == 16) {
          FSamples.resize(bytes / 2);
          if (!FSamples.empty())  // an empty vector's data() may be null, even for 0 bytes
            std::memcpy(FSamples.data(), b.constData() + body, FSamples.size() * 2);
        } else if (bits == 8) {
          FSamples.resize(bytes);
          for (qint64 i = 0; i < bytes; ++i)
            FSamples[i] = static_cast<int16_t>((static_cast<uint8_t>(b[body + i]) - 128) << 8);
        }
        FSamples.resize(FSamples.size() - FSamples.size() % FChannels);
        break;
      }
      at = body + size + (size & 1);
    }
    if (FSamples.empty()) {
      Error = QStringLiteral("%1 holds no 8- or 16-bit PCM audio").arg(Path);
      return false;
    }
    return true;
  }

  void Read(int16_t* Out, uint32_t Frames, uint16_t Channels, uint32_t) override {
    const size_t frames = FSamples.size() / FChannels;
    for (uint32_t i = 0; i < Frames; ++i) {
      const int16_t* f = &FSamples[FPos * FChannels];
      if (Channels == FChannels) {
        for (uint16_t c = 0; c < Channels; ++c) *Out++ = f[c];
      } else if (Channels == 1) {
        *Out++ = static_cast<int16_t>((f[0] + f[1]) / 2);
      } else {
        *Out++ = f[0];
        *Out++ = f[0];
      }
      FPos = (FPos + 1) % frames;
    }
  }

 private:
  std::vector<int16_t> FSamples;
  uint16_t FChannels = 1;
  size_t FPos = 0;
};

// ---- sinks ----

class TNullSink : public TSampleSink {
 public:
  void Write(const int16_t*, uint32_t, uint16_t) override {}
};

// One recording per file, however often the device is reopened: the file keeps the format
// of its first open, and what comes in another (a codec change) is converted to it, so
// nothing recorded before is lost and the file stays one valid WAV.
class TWavSink : public TSampleSink {
 public:
  explicit TWavSink(const QString& Path) : FFile(Path) {}
  ~TWavSink() override { Flush(); }

  void Begin(uint16_t Channels, uint32_t Rate) override {
    FInRate = Rate;
    FStep = FRate > 0 ? double(Rate) / FRate : 1.0;
    FPos = 1;  // the first sample is the block's first
    FPrevious.assign(FChannels > 0 ? FChannels : Channels, 0);
    if (FFile.isOpen())
      return;
    FChannels = Channels;
    FRate = Rate;
    FStep = 1.0;
    FPrevious.assign(Channels, 0);
    FData = 0;
    if (!FFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      qWarning("Cannot write %s: %s", qPrintable(FFile.fileName()),
               qPrintable(FFile.errorString()));
      return;
    }
    FFile.write(Header());
  }
  void Write(const int16_t* In, uint32_t Frames, uint16_t Channels) override {
    if (!FFile.isOpen() || Channels == 0)
      return;
    if (Channels == FChannels && FInRate == FRate) {
      Append(In, qint64(Frames) * Channels);
      return;
    }
    const std::vector<int16_t> Mixed = Remix(In, Frames, Channels);
    const std::vector<int16_t> Out = Resample(Mixed, Frames);
    Append(Out.data(), qint64(Out.size()));
  }
  void Flush() override {
    if (!FFile.isOpen())
      return;
    const qint64 end = FFile.pos();
    FFile.seek(0);
    FFile.write(Header());
    FFile.seek(end);
    FFile.flush();
  }

 private:
  QByteArray Header() const {
    QByteArray h;
    auto put = [&h](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) h.append(static_cast<char>(v >> (8 * i)));
    };
    h.append("RIFF");
    put(static_cast<uint32_t>(36 + FData), 4);
    h.append("WAVEfmt ");
    put(16, 4);
    put(WAVE_FORMAT_PCM, 2);
    put(FChannels, 2);
    put(FRate, 4);
    put(FRate * FChannels * 2, 4);
    put(FChannels * 2, 2);
    put(16, 2);
    h.append("data");
    put(static_cast<uint32_t>(FData), 4);
    return h;
  }

  void Append(const int16_t* Samples, qint64 Count) {
    const qint64 bytes = Count * 2;
    if (FFile.write(reinterpret_cast<const char*>(Samples), bytes) == bytes)
      FData += bytes;
  }

  // To the file's channels: a mono file gets the mean, a wider file the channels repeated.
  std::vector<int16_t> Remix(const int16_t* In, uint32_t Frames, uint16_t Channels) const {
    std::vector<int16_t> out(size_t(Frames) * FChannels);
    for (uint32_t f = 0; f < Frames; ++f) {
      const int16_t* frame = In + size_t(f) * Channels;
      if (FChannels == 1 && Channels > 1) {
        int sum = 0;
        for (uint16_t c = 0; c < Channels; ++c) sum += frame[c];
        out[f] = static_cast<int16_t>(sum / Channels);
      } else {
        for (uint16_t c = 0; c < FChannels; ++c)
          out[size_t(f) * FChannels + c] = frame[std::min<int>(c, Channels - 1)];
      }
    }
    return out;
  }

  // To the file's rate, by linear interpolation that carries on across calls (FPos is where
  // the next output sample falls, counted from the last frame of the block before).
  std::vector<int16_t> Resample(const std::vector<int16_t>& In, uint32_t Frames) {
    if (FStep == 1.0)
      return In;
    std::vector<int16_t> out;
    out.reserve(size_t(Frames / FStep + 2) * FChannels);
    const auto at = [&](qint64 i, uint16_t c) -> double {
      return i < 0 ? FPrevious[c] : In[size_t(i) * FChannels + c];
    };
    double p = FPos - 1;  // index into In; -1 is the previous block's last frame
    while (p <= double(Frames) - 1) {
      const qint64 i = static_cast<qint64>(std::floor(p));
      const double frac = p - i;
      for (uint16_t c = 0; c < FChannels; ++c) {
        const double a = at(i, c);
        const double b = i + 1 < qint64(Frames) ? at(i + 1, c) : a;
        out.push_back(static_cast<int16_t>(std::lround(a + (b - a) * frac)));
      }
      p += FStep;
    }
    FPos = p - (double(Frames) - 1);
    if (Frames > 0)
      for (uint16_t c = 0; c < FChannels; ++c)
        FPrevious[c] = In[size_t(Frames - 1) * FChannels + c];
    return out;
  }

  QFile FFile;
  uint16_t FChannels = 0;  // the file's format, fixed at its first open
  uint32_t FRate = 0;
  qint64 FData = 0;
  uint32_t FInRate = 0;  // what the device was opened with last
  double FStep = 1.0;    // input frames per file frame
  double FPos = 0;
  std::vector<int16_t> FPrevious;  // the last input frame, in the file's channels
};

// Advances a device by the frames the wall clock says are due since Start. Move returns how
// many more frames the device needs before it has something to hand on (0: it cannot tell), so
// a capture wakes once per buffer, as a sound card's interrupt would, rather than every tick.
// The device's notifications are delivered at the end of the same tick, without a wake-up of
// their own.
class TPacer {
 public:
  // Move(Frames, StartNs) moves Frames frames, the first of which is due at StartNs.
  using TMove = std::function<uint32_t(uint32_t Frames, int64_t StartNs)>;
  void Start(uint32_t Rate, TWaveMessageQueue* Queue, TMove Move) {
    FRate = Rate;
    FDone = 0;
    FQueue = Queue;
    FMove = std::move(Move);
    FStartNs = SteadyNowNs();
    const uint32_t want = FMove(0, FStartNs);
    FNext = want;
    Schedule();
  }
  void Stop() {
    FTimer.Stop();
    FMove = nullptr;
  }
  // Moves what the clock says is due by now.
  void CatchUp() {
    if (!FMove)
      return;
    const uint64_t due = Due();
    if (due > FDone) {
      const uint32_t want = FMove(static_cast<uint32_t>(due - FDone), TimeOf(FDone));
      FDone = due;
      FNext = want ? FDone + want : 0;
    }
  }

 private:
  void Tick() {
    if (!FMove)
      return;
    TWaveMessageQueue* queue = FQueue;
    queue->HoldWake();
    CatchUp();
    Schedule();
    queue->ReleaseWake();  // last: a handler may close the device, and this pacer with it
  }
  // The device's clock may run off the nominal rate by ClockPpm(), as real sound cards do.
  uint64_t Due() const {
    return uint64_t(double(SteadyNowNs() - FStartNs) * FRate * Scale() / 1e9);
  }
  int64_t TimeOf(uint64_t Frame) const {
    return FStartNs + int64_t(double(Frame) * 1e9 / (FRate * Scale()));
  }
  static double Scale() { return 1.0 + KRVirtualWave::ClockPpm() / 1e6; }
  // Wakes when the frame the device waits for is due (a microsecond after, so the clock has
  // surely passed it), or a tick from now when it cannot tell.
  void Schedule() {
    if (FNext > FDone)
      FTimer.StartAt(std::min(TimeOf(FNext) + 1000, SteadyNowNs() + 1000000000));
    else
      FTimer.StartAt(SteadyNowNs() + TickMs * 1000000);
  }

  TLoopTimer FTimer{[this] { Tick(); }};
  TWaveMessageQueue* FQueue = nullptr;
  int64_t FStartNs = 0;
  uint32_t FRate = 0;
  uint64_t FDone = 0;
  uint64_t FNext = 0;  // frame count at which the device next has work; 0: tick
  TMove FMove;
};

}  // namespace

// ---- streams ----

class TVirtualInStream final : public TWaveInHandle {
 public:
  TVirtualInStream(TVirtualWaveIn* Device, const TWaveFramePlan& Plan, TWaveMessageQueue* Callback)
      : FDevice(Device),
        FPlan(Plan),
        FCallback(Callback),
        FFiller(Plan, Callback, this),
        FSamples(ChunkFrames * Plan.Channels),
        FBytes(ChunkFrames * Plan.FrameBytes()) {
    FDevice->FStream = this;
    FFiller.SetStamp(FDevice->FSource->Stamps());
    FCallback->Post(TWaveMsg::WIM_OPEN, nullptr, this);
  }
  ~TVirtualInStream() override {
    FPacer.Stop();
    if (FDevice)
      FDevice->FStream = nullptr;
    FCallback->Discard(this);
  }

  uint32_t AddBuffer(TWaveHdr* Hdr) override {
    return FDevice ? FFiller.AddBuffer(Hdr) : KRWaveResult::InvalidHandle;
  }
  uint32_t Start() override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    if (FDevice->FStartFailure)
      return FDevice->FStartFailure;
    if (!FStarted && FDevice->FPaced)
      FPacer.Start(FPlan.Rate, FCallback, [this](uint32_t Frames, int64_t) {
        Step(Frames);
        return FFiller.FramesToFill();
      });
    FStarted = true;
    return KRWaveResult::NoError;
  }
  uint32_t Reset() override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    FPacer.Stop();
    FStarted = false;
    FFiller.Reset();
    return KRWaveResult::NoError;
  }
  uint32_t Close() override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    Reset();
    FDevice->FStream = nullptr;
    FDevice = nullptr;
    FCallback->Post(TWaveMsg::WIM_CLOSE, nullptr, this);
    return KRWaveResult::NoError;
  }

  bool Started() const { return FStarted; }
  bool Step(uint32_t Frames) {
    if (!FStarted)
      return false;
    while (Frames > 0) {
      const uint32_t n = std::min(Frames, ChunkFrames);
      FDevice->FSource->Read(FSamples.data(), n, FPlan.Channels, FPlan.Rate);
      if (FPlan.BytesPerSample == 2) {
        FFiller.Feed(reinterpret_cast<const uint8_t*>(FSamples.data()), n);
      } else {
        for (uint32_t i = 0; i < n * FPlan.Channels; ++i)
          FBytes[i] = static_cast<uint8_t>((FSamples[i] >> 8) + 128);
        FFiller.Feed(FBytes.data(), n);
      }
      Frames -= n;
    }
    return true;
  }

 private:
  TVirtualWaveIn* FDevice;
  TWaveFramePlan FPlan;
  TWaveMessageQueue* FCallback;
  TCaptureFiller FFiller;
  std::vector<int16_t> FSamples;
  std::vector<uint8_t> FBytes;
  TPacer FPacer;
  bool FStarted = false;
};

class TVirtualOutStream final : public TWaveOutHandle {
 public:
  TVirtualOutStream(TVirtualWaveOut* Device, const TWaveFramePlan& Plan,
                    TWaveMessageQueue* Callback)
      : FDevice(Device),
        FPlan(Plan),
        FCallback(Callback),
        FDrainer(Plan, Callback, this),
        FBytes(ChunkFrames * Plan.FrameBytes()),
        FSamples(ChunkFrames * Plan.Channels) {
    FDevice->FStream = this;
    FDevice->FSink->Begin(FPlan.Channels, FPlan.Rate);
    if (FDevice->FPaced)
      FPacer.Start(FPlan.Rate, FCallback, [this](uint32_t Frames, int64_t StartNs) {
        Step(Frames, StartNs);
        return 0u;
      });
    FCallback->Post(TWaveMsg::WOM_OPEN, nullptr, this);
  }
  ~TVirtualOutStream() override {
    FPacer.Stop();
    if (FDevice) {
      FDevice->FSink->Flush();
      FDevice->FStream = nullptr;
    }
    FCallback->Discard(this);
  }

  uint32_t Write(TWaveHdr* Hdr) override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    // What was due before this buffer arrived is played first, so the buffer starts now and
    // not up to a tick earlier, as a sound card with no period of its own would start it.
    FPacer.CatchUp();
    return FDrainer.Write(Hdr);
  }
  TPlayoutCounters GetPlayoutCounters() const override { return FDrainer.GetCounters(); }
  void SetPlayoutCommand(const TPlayoutCommand& Command) override { FDrainer.SetCommand(Command); }
  uint32_t Reset() override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    FDrainer.Reset();
    return KRWaveResult::NoError;
  }
  uint32_t Close() override {
    if (!FDevice)
      return KRWaveResult::InvalidHandle;
    FPacer.Stop();
    FDrainer.Reset();
    FDevice->FSink->Flush();
    FDevice->FStream = nullptr;
    FDevice = nullptr;
    FCallback->Post(TWaveMsg::WOM_CLOSE, nullptr, this);
    return KRWaveResult::NoError;
  }

  void Step(uint32_t Frames, int64_t StartNs = 0) {
    if (!StartNs)
      StartNs = SteadyNowNs();
    while (Frames > 0) {
      const uint32_t n = std::min(Frames, ChunkFrames);
      FDrainer.Pull(FBytes.data(), n, StartNs);
      StartNs += int64_t(n) * 1000000000 / FPlan.Rate;
      const int16_t* samples = reinterpret_cast<const int16_t*>(FBytes.data());
      if (FPlan.BytesPerSample == 1) {
        for (uint32_t i = 0; i < n * FPlan.Channels; ++i)
          FSamples[i] = static_cast<int16_t>((FBytes[i] - 128) << 8);
        samples = FSamples.data();
      }
      FDevice->FSink->Write(samples, n, FPlan.Channels);
      FDevice->FPlayed += n;
      Frames -= n;
    }
  }

 private:
  TVirtualWaveOut* FDevice;
  TWaveFramePlan FPlan;
  TWaveMessageQueue* FCallback;
  TPlaybackDrainer FDrainer;
  std::vector<uint8_t> FBytes;
  std::vector<int16_t> FSamples;
  TPacer FPacer;
};

// ---- devices ----

TVirtualWaveIn::TVirtualWaveIn(const QString& Name, std::unique_ptr<TSampleSource> Source)
    : FName(Name), FSource(std::move(Source)) {}

TVirtualWaveIn::~TVirtualWaveIn() {
  if (FStream)
    FStream->Close();
}

bool TVirtualWaveIn::IsStarted() const {
  return FStream && FStream->Started();
}

bool TVirtualWaveIn::Step(uint32_t Frames) {
  return FStream && FStream->Step(Frames);
}

TVirtualWaveOut::TVirtualWaveOut(const QString& Name, std::unique_ptr<TSampleSink> Sink)
    : FName(Name), FSink(std::move(Sink)) {}

TVirtualWaveOut::~TVirtualWaveOut() {
  if (FStream)
    FStream->Close();
}

bool TVirtualWaveOut::Step(uint32_t Frames) {
  if (!FStream)
    return false;
  FStream->Step(Frames);
  return true;
}

// ---- factories and registry ----

std::unique_ptr<TSampleSource> MakeSilenceSource() {
  return std::make_unique<TSilenceSource>();
}

std::unique_ptr<TSampleSource> MakeToneSource(double Hz, double Amplitude) {
  return std::make_unique<TToneSource>(Hz, Amplitude);
}

std::unique_ptr<TSampleSource> MakeProbeSource(double Hz) {
  return std::make_unique<TProbeSource>(Hz);
}

std::unique_ptr<TSampleSource> MakeWavSource(const QString& Path, QString& Error) {
  auto source = std::make_unique<TWavSource>();
  if (!source->Load(Path, Error))
    return nullptr;
  return source;
}

std::unique_ptr<TSampleSink> MakeNullSink() {
  return std::make_unique<TNullSink>();
}

std::unique_ptr<TSampleSink> MakeWavSink(const QString& Path) {
  return std::make_unique<TWavSink>(Path);
}

namespace KRVirtualWave {

double ClockPpm() {
  static const double ppm = [] {
    bool ok = false;
    const double v = qEnvironmentVariable("KAVREL_VIRTUAL_CLOCK_PPM").toDouble(&ok);
    return ok ? std::clamp(v, -10000.0, 10000.0) : 0.0;
  }();
  return ppm;
}

namespace {

// Numbers: VirtualBase + 2 * k for inputs, + 2 * k + 1 for outputs, so a number never names
// a device of the other direction.
std::vector<std::shared_ptr<TVirtualWaveIn>>& Inputs() {
  static std::vector<std::shared_ptr<TVirtualWaveIn>> list;
  return list;
}
std::vector<std::shared_ptr<TVirtualWaveOut>>& Outputs() {
  static std::vector<std::shared_ptr<TVirtualWaveOut>> list;
  return list;
}

template <typename T>
T* At(std::vector<std::shared_ptr<T>>& List, uint32_t DeviceID, uint32_t Parity) {
  if (DeviceID < VirtualBase || (DeviceID - VirtualBase) % 2 != Parity)
    return nullptr;
  const size_t k = (DeviceID - VirtualBase) / 2;
  return k < List.size() ? List[k].get() : nullptr;
}

}  // namespace

uint32_t RegisterInput(std::shared_ptr<TVirtualWaveIn> Device) {
  Inputs().push_back(std::move(Device));
  return VirtualBase + 2 * static_cast<uint32_t>(Inputs().size() - 1);
}

uint32_t RegisterOutput(std::shared_ptr<TVirtualWaveOut> Device) {
  Outputs().push_back(std::move(Device));
  return VirtualBase + 2 * static_cast<uint32_t>(Outputs().size() - 1) + 1;
}

void Unregister(uint32_t DeviceID) {
  // The slot stays, so the numbers of later devices keep their meaning.
  if (At(Inputs(), DeviceID, 0))
    Inputs()[(DeviceID - VirtualBase) / 2].reset();
  else if (At(Outputs(), DeviceID, 1))
    Outputs()[(DeviceID - VirtualBase) / 2].reset();
}

std::shared_ptr<TVirtualWaveIn> Input(uint32_t DeviceID) {
  return At(Inputs(), DeviceID, 0) ? Inputs()[(DeviceID - VirtualBase) / 2] : nullptr;
}

std::shared_ptr<TVirtualWaveOut> Output(uint32_t DeviceID) {
  return At(Outputs(), DeviceID, 1) ? Outputs()[(DeviceID - VirtualBase) / 2] : nullptr;
}

std::shared_ptr<TVirtualWaveIn> MakeInput(const QString& Spec, QString& Error) {
  const QString name = QStringLiteral("virtual:") + Spec;
  std::unique_ptr<TSampleSource> source;
  if (Spec == QLatin1String("silence")) {
    source = MakeSilenceSource();
  } else if (Spec == QLatin1String("probe")) {
    source = MakeProbeSource();
  } else if (Spec.startsWith(QLatin1String("probe:")) || Spec.startsWith(QLatin1String("tone:"))) {
    bool ok = false;
    const double hz = Spec.mid(Spec.indexOf(u':') + 1).toDouble(&ok);
    if (!ok || hz <= 0 || hz > 96000) {
      Error = QStringLiteral("Bad tone frequency in %1").arg(name);
      return nullptr;
    }
    source = Spec.startsWith(QLatin1String("probe:")) ? MakeProbeSource(hz) : MakeToneSource(hz);
  } else if (Spec.startsWith(QLatin1String("wav:")) && Spec.size() > 4) {
    source = MakeWavSource(Spec.mid(4), Error);
    if (!source)
      return nullptr;
  } else {
    Error = QStringLiteral("Unknown virtual capture device %1").arg(name);
    return nullptr;
  }
  return std::make_shared<TVirtualWaveIn>(name, std::move(source));
}

std::shared_ptr<TVirtualWaveOut> MakeOutput(const QString& Spec, QString& Error) {
  const QString name = QStringLiteral("virtual:") + Spec;
  if (Spec == QLatin1String("null"))
    return std::make_shared<TVirtualWaveOut>(name, MakeNullSink());
  if (Spec.startsWith(QLatin1String("wav:")) && Spec.size() > 4)
    return std::make_shared<TVirtualWaveOut>(name, MakeWavSink(Spec.mid(4)));
  Error = QStringLiteral("Unknown virtual playback device %1").arg(name);
  return nullptr;
}

namespace {
template <typename Device>
uint32_t Check(Device* D, const TACMWaveFormat& Format, TWaveFramePlan& Plan) {
  if (!D)
    return KRWaveResult::BadDeviceID;
  if (D->IsOpen())
    return KRWaveResult::Allocated;
  return PlanFormat(Format, Plan);
}
}  // namespace

uint32_t QueryIn(uint32_t DeviceID, const TACMWaveFormat& Format) {
  TWaveFramePlan plan;
  TVirtualWaveIn* d = At(Inputs(), DeviceID, 0);
  const uint32_t result = Check(d, Format, plan);
  return result ? result : d->GetRefuse();
}

uint32_t QueryOut(uint32_t DeviceID, const TACMWaveFormat& Format) {
  TWaveFramePlan plan;
  TVirtualWaveOut* d = At(Outputs(), DeviceID, 1);
  const uint32_t result = Check(d, Format, plan);
  return result ? result : d->GetRefuse();
}

uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle) {
  TWaveFramePlan plan;
  TVirtualWaveIn* d = At(Inputs(), DeviceID, 0);
  uint32_t result = Check(d, Format, plan);
  if (!result)
    result = d->GetRefuse();
  if (!result)
    Handle = std::make_unique<TVirtualInStream>(d, plan, Callback);
  return result;
}

uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle) {
  TWaveFramePlan plan;
  TVirtualWaveOut* d = At(Outputs(), DeviceID, 1);
  uint32_t result = Check(d, Format, plan);
  if (!result)
    result = d->GetRefuse();
  if (!result)
    Handle = std::make_unique<TVirtualOutStream>(d, plan, Callback);
  return result;
}

}  // namespace KRVirtualWave
