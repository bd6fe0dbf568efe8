// The virtual backend: devices without sound hardware, for tests, benchmarks and headless
// runs. A capture device records from a sample source, a playback device plays into a sample
// sink. By default a device is paced by the wall clock (a timer on the main loop moves as many
// frames as the elapsed time calls for, like a sound card would); with SetPaced(false) it
// moves only when Step is called, so a test decides when every buffer fills or drains.
//
// A virtual device gets a device number of its own (from VirtualBase up) when registered and
// is then opened through KRWave like any other.
#pragma once

#include <QString>
#include <memory>

#include "KRWaveDevice.h"

namespace KRVirtualWave {
inline constexpr uint32_t VirtualBase = 0x40000000;
}

// Produces interleaved 16-bit samples; the device converts them to the opened format.
class TSampleSource {
 public:
  virtual ~TSampleSource() = default;
  virtual void Read(int16_t* Out, uint32_t Frames, uint16_t Channels, uint32_t Rate) = 0;
  // A probe source stamps each buffer it completes with its capture time: the first 8 bytes
  // hold steady-clock nanoseconds (little endian), the rest is silence.
  virtual bool Stamps() const { return false; }
};

class TSampleSink {
 public:
  virtual ~TSampleSink() = default;
  // Called at every open with the format that the following Writes use.
  virtual void Begin(uint16_t /*Channels*/, uint32_t /*Rate*/) {}
  virtual void Write(const int16_t* In, uint32_t Frames, uint16_t Channels) = 0;
  // Called at every close: whatever was written is complete on disk.
  virtual void Flush() {}
};

std::unique_ptr<TSampleSource> MakeSilenceSource();
std::unique_ptr<TSampleSource> MakeToneSource(double Hz, double Amplitude = 0.5);
// Hz 0: silence under the stamps.
std::unique_ptr<TSampleSource> MakeProbeSource(double Hz = 0);
// Plays a 8- or 16-bit PCM WAV file over and over, at the device's rate; nullptr and Error
// when the file cannot be read.
std::unique_ptr<TSampleSource> MakeWavSource(const QString& Path, QString& Error);
std::unique_ptr<TSampleSink> MakeNullSink();
// Records 16-bit PCM into one file for the sink's life: the first open's format is the file's,
// and audio opened in another later is converted to it (appended, never started anew).
std::unique_ptr<TSampleSink> MakeWavSink(const QString& Path);

class TVirtualInStream;
class TVirtualOutStream;

class TVirtualWaveIn {
 public:
  TVirtualWaveIn(const QString& Name, std::unique_ptr<TSampleSource> Source);
  ~TVirtualWaveIn();

  const QString& GetName() const { return FName; }
  void SetPaced(bool Paced) { FPaced = Paced; }
  // Makes query and open fail with Code (0: accept every format a device can take).
  void SetRefuse(uint32_t Code) { FRefuse = Code; }
  uint32_t GetRefuse() const { return FRefuse; }
  void SetStartFailure(uint32_t Code) { FStartFailure = Code; }
  bool IsOpen() const { return FStream != nullptr; }
  bool IsStarted() const;
  // Records Frames frames now; false when the device is not open and started.
  bool Step(uint32_t Frames);

 private:
  friend class TVirtualInStream;
  QString FName;
  std::unique_ptr<TSampleSource> FSource;
  bool FPaced = true;
  uint32_t FRefuse = 0;
  uint32_t FStartFailure = 0;
  TVirtualInStream* FStream = nullptr;
};

class TVirtualWaveOut {
 public:
  TVirtualWaveOut(const QString& Name, std::unique_ptr<TSampleSink> Sink);
  ~TVirtualWaveOut();

  const QString& GetName() const { return FName; }
  void SetPaced(bool Paced) { FPaced = Paced; }
  void SetRefuse(uint32_t Code) { FRefuse = Code; }
  uint32_t GetRefuse() const { return FRefuse; }
  bool IsOpen() const { return FStream != nullptr; }
  // Plays Frames frames now; false when the device is not open.
  bool Step(uint32_t Frames);
  uint64_t GetPlayedFrames() const { return FPlayed; }

 private:
  friend class TVirtualOutStream;
  QString FName;
  std::unique_ptr<TSampleSink> FSink;
  bool FPaced = true;
  uint32_t FRefuse = 0;
  uint64_t FPlayed = 0;
  TVirtualOutStream* FStream = nullptr;
};

namespace KRVirtualWave {

// How far every virtual device's clock runs off the nominal rate, in ppm, from the environment
// variable KAVREL_VIRTUAL_CLOCK_PPM (0 when unset): two programs on one machine then behave
// like two sound cards whose crystals differ.
double ClockPpm();

// Registered devices live as long as the process or until unregistered (which closes
// nothing: unregister only devices that are closed).
uint32_t RegisterInput(std::shared_ptr<TVirtualWaveIn> Device);
uint32_t RegisterOutput(std::shared_ptr<TVirtualWaveOut> Device);
void Unregister(uint32_t DeviceID);
std::shared_ptr<TVirtualWaveIn> Input(uint32_t DeviceID);
std::shared_ptr<TVirtualWaveOut> Output(uint32_t DeviceID);

// From the text after "virtual:"; nullptr and Error when it names no virtual device.
std::shared_ptr<TVirtualWaveIn> MakeInput(const QString& Spec, QString& Error);
std::shared_ptr<TVirtualWaveOut> MakeOutput(const QString& Spec, QString& Error);

uint32_t QueryIn(uint32_t DeviceID, const TACMWaveFormat& Format);
uint32_t QueryOut(uint32_t DeviceID, const TACMWaveFormat& Format);
uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle);
uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle);

}  // namespace KRVirtualWave
