// Latency of the audio path on the main loop:
//   capture:  device completes a buffer -> OnBufferFull on the main loop
//   playback: Play -> the device starts playing the block
// for the virtual backend and, when a "system" device is there (a JACK server, for one), for
// PortAudio. Prints median and 99th percentile in microseconds.
//
//   audio_latency [seconds per run, default 3] [device name, default "system"]
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "KRCodec.h"
#include "KRWaveIn.h"
#include "KRWaveOut.h"
#include "wave/KRWaveStream.h"

namespace {

// Stands in as the window handle that both wave components post to, so it sees every message
// before forwarding it and can stamp capture and match each finished playback buffer to the time
// it was played.
class TTimingQueue : public TWaveMessageQueue {
 public:
  TKRWaveIn* In = nullptr;
  TKRWaveOut* Out = nullptr;
  int64_t LastCaptureNs = 0;
  // Steady-clock times of the Play calls that queued a buffer, oldest first; each WOM_DONE
  // consumes the front entry, so the order must match the device's completion order.
  std::deque<int64_t> PlayTimes;
  std::vector<double> PlayLatencyUs;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) override {
    switch (Msg) {
      case TWaveMsg::WIM_DATA:
        // Stored before the buffer is handed on, so a callback run from that hand-off reads this
        // buffer's completion stamp.
        LastCaptureNs = Hdr->TimeNs;
        if (In)
          In->DoWaveInBufferFull(Hdr);
        break;
      case TWaveMsg::WOM_OPEN:
        Out->DoWaveOutOpen();
        break;
      case TWaveMsg::WOM_DONE:
        // The oldest Play time pairs with this completion: played at 1,000,000 ns and done at
        // 3,500,000 ns gives 2500 us. A zero TimeNs records nothing but still pops, so later pairs
        // stay aligned.
        if (!PlayTimes.empty()) {
          if (Hdr->TimeNs > 0)
            PlayLatencyUs.push_back((Hdr->TimeNs - PlayTimes.front()) / 1000.0);
          PlayTimes.pop_front();
        }
        Out->DoWaveOutDone(Hdr);
        break;
      case TWaveMsg::WOM_CLOSE:
        Out->DoWaveOutClose();
        break;
      default:
        break;
    }
  }
};

// Takes the samples by value so sorting leaves the caller's vector alone; for an even count the
// median is the upper middle, and p99 uses index n*99/100 clamped to the last, e.g. n=50 gives
// index 49, n=200 gives index 198.
void Report(const char* What, std::vector<double> Us) {
  if (Us.empty()) {
    std::printf("%-34s no samples\n", What);
    return;
  }
  std::sort(Us.begin(), Us.end());
  const double median = Us[Us.size() / 2];
  const double p99 = Us[std::min(Us.size() - 1, Us.size() * 99 / 100)];
  std::printf("%-34s n=%5zu  median %8.1f us  p99 %8.1f us\n", What, Us.size(), median, p99);
}

// The single-shot timer quits the application's event loop, so exec returns after Ms and RunLoop
// can be called again for the next run.
void RunLoop(int Ms) {
  QTimer::singleShot(Ms, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
}

void Capture(const char* Label, uint32_t DeviceID, const TACMWaveFormat& Format,
             uint32_t BufferSize, int Ms) {
  TTimingQueue queue;
  TKRWaveIn waveIn;
  queue.In = &waveIn;
  std::vector<double> us;
  us.reserve(10000);
  waveIn.OnBufferFull = [&](void*, int) {
    us.push_back((SteadyNowNs() - queue.LastCaptureNs) / 1000.0);
  };
  waveIn.OnException = [](const QString& T) { std::printf("  %s\n", qPrintable(T)); };
  waveIn.SetWindowHandle(&queue);
  waveIn.SetDeviceID(DeviceID);
  waveIn.SetBufferSize(BufferSize);
  waveIn.SetNumBuffers(3);
  waveIn.Open(Format);
  RunLoop(Ms);
  waveIn.Close();
  Report(Label, us);
}

void Playback(const char* Label, uint32_t DeviceID, const TACMWaveFormat& Format,
              uint32_t BlockSize, int PeriodMs, int Ms) {
  TTimingQueue queue;
  TKRWaveOut waveOut;
  queue.Out = &waveOut;
  waveOut.OnErrorMessage = [](const QString& T, const QString&) {
    std::printf("  %s\n", qPrintable(T));
  };
  waveOut.SetWindowHandle(&queue);
  waveOut.SetDeviceID(DeviceID);
  waveOut.SetLimitOverrun(8);
  waveOut.Open(Format);
  std::vector<uint8_t> block(BlockSize, 0);
  // Blocks arrive at the rate they play, as from the network.
  QTimer feeder;
  feeder.setTimerType(Qt::PreciseTimer);
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    // Comparing the buffer count before and after Play records a time only when Play actually
    // queued a buffer, keeping PlayTimes one-to-one with the completions that follow.
    const uint16_t before = waveOut.GetBufferCount();
    const int64_t now = SteadyNowNs();
    waveOut.Play(block.data(), static_cast<int>(block.size()));
    if (waveOut.GetBufferCount() > before)
      queue.PlayTimes.push_back(now);
  });
  feeder.start(PeriodMs);
  RunLoop(Ms);
  feeder.stop();
  waveOut.Close();
  // Emptied before draining, so completions that arrive after Close are still forwarded to the
  // component but add no samples.
  queue.PlayTimes.clear();
  RunLoop(200);
  Report(Label, queue.PlayLatencyUs);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // A non-numeric or zero argument makes atoi return 0, which the clamp raises to one second.
  const int ms = argc > 1 ? std::max(1, atoi(argv[1])) * 1000 : 3000;
  const QString deviceName = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("system");

  TKRCodec codec;  // PCM 8 kHz, 8 bit, mono, 10 ms
  codec.SetBitsPerSample(16);
  const TACMWaveFormat format = codec.GetACMWaveFormat();
  const uint32_t size = codec.GetBufferSize();
  std::printf("PCM 8 kHz 16 bit mono, %u-byte buffers (10 ms)\n", size);

  uint32_t in = 0, out = 0;
  QString error;
  KRWave::ResolveDevice(TWaveDirection::Input, "virtual:probe", in, error);
  KRWave::ResolveDevice(TWaveDirection::Output, "virtual:null", out, error);
  Capture("virtual: callback -> OnBufferFull", in, format, size, ms);
  Playback("virtual: Play -> device", out, format, size, 10, ms);

  // The device measurement runs only when the name resolves in both directions; otherwise only the
  // virtual figures are printed.
  if (KRWave::ResolveDevice(TWaveDirection::Input, deviceName, in, error) &&
      KRWave::ResolveDevice(TWaveDirection::Output, deviceName, out, error)) {
    Capture("PortAudio: callback -> OnBufferFull", in, format, size, ms);
    Playback("PortAudio: Play -> device", out, format, size, 10, ms);
  } else {
    std::printf("PortAudio: no device \"%s\" (start a JACK server to measure)\n",
                qPrintable(deviceName));
  }
  KRWave::Shutdown();
  return 0;
}
