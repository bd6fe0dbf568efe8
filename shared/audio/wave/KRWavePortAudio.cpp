/*
 * Provides the PortAudio capture and playback backend behind the KRPortAudio functions. Device
 * numbers are mapped onto PortAudio indexes, requested formats are checked and turned into stream
 * parameters through PlanFormat, and PortAudio errors are turned into wave results. A process-wide
 * TPortAudioSystem initialises the library lazily on the first query, counts open streams and
 * refuses to terminate or rescan while any is open. OpenIn and OpenOut build a TPaWaveIn or
 * TPaWaveOut, whose PortAudio callbacks hand frames to a TCaptureFiller or take them from a
 * TPlaybackDrainer. The handle reaches the caller only once its stream opened; it posts its open
 * and close notifications to the message queue and discards its undelivered ones when destroyed.
 */
#include "KRWavePortAudio.h"

#include <portaudio.h>

#include <QDebug>

#ifdef KAVREL_QUIET_SOUND_LIBS
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include "KRWaveStream.h"

namespace {

#ifdef KAVREL_QUIET_SOUND_LIBS
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
void IgnoreJackMessage(const char*) {}
#endif

// Probing the host APIs makes ALSA and JACK print a screen of errors for every card or sound
// server that is not there, which buries our own log; and JACK would try to start a server
// of its own, which blocks for seconds. A missing device is reported by our open instead.
void QuietSoundLibraries() {
  // qEnvironmentVariableIsEmpty is true for an unset or empty variable, so a value the user set is
  // left alone.
  if (qEnvironmentVariableIsEmpty("JACK_NO_START_SERVER"))
    qputenv("JACK_NO_START_SERVER", "1");
#ifdef KAVREL_QUIET_SOUND_LIBS
  // These handlers are installed from Ready just before Pa_Initialize, which is when the host APIs
  // are probed.
  snd_lib_error_set_handler(IgnoreAlsaError);
  jack_set_error_function(IgnoreJackMessage);
  jack_set_info_function(IgnoreJackMessage);
#endif
}

// PortAudio learns the devices at initialisation, so a rescan is a fresh initialisation;
// it is allowed only while no stream is open.
//
// Nothing terminates PortAudio at process exit on its own: its JACK host asserts there when
// the sound server went away first. Shutdown does it while the devices are still there.
class TPortAudioSystem {
 public:
  // Initialisation is attempted at most once until Shutdown clears FTried, so a system without
  // sound gives the warning once rather than on every query.
  bool Ready() {
    if (!FTried) {
      FTried = true;
      QuietSoundLibraries();
      FOk = Pa_Initialize() == paNoError;
      if (!FOk)
        qWarning("PortAudio could not be initialised; no sound devices");
    }
    return FOk;
  }
  // Refuses while any stream is open; otherwise it terminates only after a successful
  // initialisation and rearms Ready for a fresh attempt.
  bool Shutdown() {
    if (FOpenStreams > 0)
      return false;
    if (FOk)
      Pa_Terminate();
    FTried = false;
    FOk = false;
    return true;
  }
  // Short-circuits: with a stream open nothing is torn down and false comes back; otherwise the
  // result is whether the new initialisation succeeded.
  bool Rescan() { return Shutdown() && Ready(); }
  // Kept by the stream handles: raised only after a successful open and lowered in their
  // CloseStream, which also nulls the stream pointer, so a handle never counts itself down twice.
  int FOpenStreams = 0;

 private:
  bool FTried = false;
  bool FOk = false;
};

// The single process-wide instance, created on the first call.
TPortAudioSystem& PaSystem() {
  static TPortAudioSystem system;
  return system;
}

bool PaReady() {
  return PaSystem().Ready();
}

// A device counts for a direction only with at least one channel that way; a null info counts as
// unusable.
bool Usable(const PaDeviceInfo* Info, TWaveDirection Direction) {
  return Info && (Direction == TWaveDirection::Input ? Info->maxInputChannels
                                                     : Info->maxOutputChannels) > 0;
}

// Our device number to PortAudio's; paNoDevice when it names none.
PaDeviceIndex PaIndex(TWaveDirection Direction, uint32_t DeviceID) {
  if (!PaReady())
    return paNoDevice;
  // Number 0 is the system default, which may itself be paNoDevice when the system has none.
  if (DeviceID == 0)
    return Direction == TWaveDirection::Input ? Pa_GetDefaultInputDevice()
                                              : Pa_GetDefaultOutputDevice();
  // Numbers count only usable devices, from 1 in PortAudio's order: with index 0 output-only and
  // indexes 1 and 2 able to record, input number 1 is index 1 and number 2 is index 2. The &&
  // makes the prefix increment run only for usable devices.
  uint32_t number = 0;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i)
    if (Usable(Pa_GetDeviceInfo(i), Direction) && ++number == DeviceID)
      return i;
  // A number beyond the usable devices names nothing.
  return paNoDevice;
}

// Collapses PortAudio errors onto the few wave results the callers know: every format refusal
// becomes BadFormat and anything unlisted the generic Error.
uint32_t ResultOf(PaError Error) {
  switch (Error) {
    case paNoError:  // also paFormatIsSupported
      return KRWaveResult::NoError;
    case paInvalidDevice:
      return KRWaveResult::BadDeviceID;
    case paDeviceUnavailable:
      return KRWaveResult::Allocated;
    case paInsufficientMemory:
      return KRWaveResult::NoMem;
    case paInvalidSampleRate:
    case paInvalidChannelCount:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
      return KRWaveResult::BadFormat;
    default:
      return KRWaveResult::Error;
  }
}

// The format is planned before the device is resolved, so a bad format reports BadFormat even for
// a missing device; Result holds the reason whenever false is returned.
bool Params(TWaveDirection Direction, uint32_t DeviceID, const TACMWaveFormat& Format,
            TWaveFramePlan& Plan, PaStreamParameters& P, uint32_t& Result) {
  Result = PlanFormat(Format, Plan);
  if (Result != KRWaveResult::NoError)
    return false;
  P = {};
  P.device = PaIndex(Direction, DeviceID);
  if (P.device == paNoDevice) {
    Result = KRWaveResult::BadDeviceID;
    return false;
  }
  P.channelCount = Plan.Channels;
  // PlanFormat leaves only 1 or 2 bytes per sample, and GSM and Opus plans use 2, so compressed
  // formats run the device as 16-bit and the filler or drainer converts.
  P.sampleFormat = Plan.BytesPerSample == 1 ? paUInt8 : paInt16;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(P.device);
  P.suggestedLatency = Direction == TWaveDirection::Input ? info->defaultLowInputLatency
                                                          : info->defaultLowOutputLatency;
  return true;
}

// Open, start and stop run on the owner's thread; the callback on PortAudio's. They share the
// filler or drainer only through its lock-free queue, and Reset touches it only once the
// stream has stopped.
class TPaWaveIn final : public TWaveInHandle {
 public:
  // The filler posts with this handle as its source, so its data notifications land on the same
  // queue ring as the open and close.
  TPaWaveIn(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback)
      : FCallback(Callback), FFiller(Plan, Callback, this) {}
  // Stopping before closing means no callback runs during destruction; the queue forgets this
  // source last, after anything the callback posted.
  ~TPaWaveIn() override {
    Stop();
    CloseStream();
    FCallback->Discard(this);
  }

  // On failure FStream goes back to null, so every other method reports InvalidHandle and the open
  // counter is untouched; the stream is opened but not started, so capture begins only at Start.
  uint32_t Open(const PaStreamParameters& P, double Rate) {
    const PaError err = Pa_OpenStream(&FStream, &P, nullptr, Rate, paFramesPerBufferUnspecified,
                                      paClipOff, &TPaWaveIn::Callback, this);
    if (err != paNoError) {
      FStream = nullptr;
      return ResultOf(err);
    }
    ++PaSystem().FOpenStreams;
    FCallback->Post(TWaveMsg::WIM_OPEN, nullptr, this);
    return KRWaveResult::NoError;
  }

  uint32_t AddBuffer(TWaveHdr* Hdr) override {
    return FStream ? FFiller.AddBuffer(Hdr) : KRWaveResult::InvalidHandle;
  }
  // Starting an already running stream is reported as success without asking PortAudio again.
  uint32_t Start() override {
    if (!FStream)
      return KRWaveResult::InvalidHandle;
    if (Pa_IsStreamActive(FStream) == 1)
      return KRWaveResult::NoError;
    return ResultOf(Pa_StartStream(FStream));
  }
  // The stream is aborted before the filler is touched, so the callback cannot feed it meanwhile;
  // the filler then returns every queued buffer through WIM_DATA, and capture stays stopped until
  // Start.
  uint32_t Reset() override {
    if (!FStream)
      return KRWaveResult::InvalidHandle;
    Stop();
    FFiller.Reset();
    return KRWaveResult::NoError;
  }
  // The close notification is posted after the stream is gone and the callback has ended.
  uint32_t Close() override {
    if (!FStream)
      return KRWaveResult::InvalidHandle;
    Stop();
    CloseStream();
    FCallback->Post(TWaveMsg::WIM_CLOSE, nullptr, this);
    return KRWaveResult::NoError;
  }

 private:
  void CloseStream() {
    if (!FStream)
      return;
    Pa_CloseStream(FStream);
    FStream = nullptr;
    --PaSystem().FOpenStreams;
  }
  // Pa_IsStreamStopped gives 0 for a running stream; aborting discards pending audio at once
  // rather than letting it drain.
  void Stop() {
    if (FStream && Pa_IsStreamStopped(FStream) == 0)
      Pa_AbortStream(FStream);
  }
  // Runs on PortAudio's thread; a call without input is skipped, and the callback always asks to
  // continue.
  static int Callback(const void* Input, void*, unsigned long Frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* User) {
    if (Input)
      static_cast<TPaWaveIn*>(User)->FFiller.Feed(static_cast<const uint8_t*>(Input),
                                                  static_cast<uint32_t>(Frames));
    return paContinue;
  }

  TWaveMessageQueue* FCallback;
  PaStream* FStream = nullptr;
  TCaptureFiller FFiller;
};

class TPaWaveOut final : public TWaveOutHandle {
 public:
  TPaWaveOut(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback)
      : FCallback(Callback), FDrainer(Plan, Callback, this) {}
  // Aborted without a stopped check, since playback runs from the open on; then closed, and this
  // source's undelivered notifications are forgotten.
  ~TPaWaveOut() override {
    if (FStream)
      Pa_AbortStream(FStream);
    CloseStream();
    FCallback->Discard(this);
  }

  // Playback runs from the open on: silence until the first buffer arrives, so a buffer
  // written later starts at the next device period.
  uint32_t Open(const PaStreamParameters& P, double Rate) {
    // If the start fails, the opened stream is closed again here, before the counter is raised, so
    // a failed open leaves neither a stream nor a count.
    PaError err = Pa_OpenStream(&FStream, nullptr, &P, Rate, paFramesPerBufferUnspecified,
                                paClipOff, &TPaWaveOut::Callback, this);
    if (err == paNoError) {
      err = Pa_StartStream(FStream);
      if (err != paNoError)
        Pa_CloseStream(FStream);
    }
    if (err != paNoError) {
      FStream = nullptr;
      return ResultOf(err);
    }
    ++PaSystem().FOpenStreams;
    FCallback->Post(TWaveMsg::WOM_OPEN, nullptr, this);
    return KRWaveResult::NoError;
  }

  uint32_t Write(TWaveHdr* Hdr) override {
    return FStream ? FDrainer.Write(Hdr) : KRWaveResult::InvalidHandle;
  }
  // Aborting first stops the callback, so the drainer can hand back every buffer and clear its
  // state without Pull running; the stream then starts again, as playback runs for the whole open.
  uint32_t Reset() override {
    if (!FStream)
      return KRWaveResult::InvalidHandle;
    Pa_AbortStream(FStream);
    FDrainer.Reset();
    Pa_StartStream(FStream);
    return KRWaveResult::NoError;
  }
  TPlayoutCounters GetPlayoutCounters() const override { return FDrainer.GetCounters(); }
  void SetPlayoutCommand(const TPlayoutCommand& Command) override {
    FDrainer.SetCommand(Command);
  }
  // The drainer is reset here, so every buffer still written comes back done before WOM_CLOSE.
  uint32_t Close() override {
    if (!FStream)
      return KRWaveResult::InvalidHandle;
    Pa_AbortStream(FStream);
    FDrainer.Reset();
    CloseStream();
    FCallback->Post(TWaveMsg::WOM_CLOSE, nullptr, this);
    return KRWaveResult::NoError;
  }

 private:
  void CloseStream() {
    if (!FStream)
      return;
    Pa_CloseStream(FStream);
    FStream = nullptr;
    --PaSystem().FOpenStreams;
  }
  static int Callback(const void*, void* Output, unsigned long Frames,
                      const PaStreamCallbackTimeInfo* Time, PaStreamCallbackFlags, void* User) {
    // When these frames reach the converter, on our clock.
    int64_t startNs = SteadyNowNs();
    // Latency is added only when both times look sensible, a DAC time ahead of a positive current
    // time: 0.020 s ahead adds 20000000 ns; otherwise the frames are stamped as starting now.
    if (Time && Time->outputBufferDacTime > Time->currentTime && Time->currentTime > 0)
      startNs += static_cast<int64_t>((Time->outputBufferDacTime - Time->currentTime) * 1e9);
    // With true, this call's frame count is offered to the drainer as the device's period; it
    // keeps the largest seen.
    static_cast<TPaWaveOut*>(User)->FDrainer.Pull(static_cast<uint8_t*>(Output),
                                                  static_cast<uint32_t>(Frames), startNs, true);
    return paContinue;
  }

  TWaveMessageQueue* FCallback;
  PaStream* FStream = nullptr;
  TPlaybackDrainer FDrainer;
};

}  // namespace

namespace KRPortAudio {

bool RescanDevices() {
  return PaSystem().Rescan();
}

bool Shutdown() {
  return PaSystem().Shutdown();
}

// Counts usable devices and adds one for the default number 0; with no default the count is 0, so
// no number is valid even if devices exist.
uint32_t DeviceCount(TWaveDirection Direction) {
  if (!PaReady())
    return 0;
  uint32_t count = 0;
  const PaDeviceIndex n = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < n; ++i)
    if (Usable(Pa_GetDeviceInfo(i), Direction))
      ++count;
  // Number 0, the default, exists only when the system has one.
  const PaDeviceIndex def =
      Direction == TWaveDirection::Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  return def == paNoDevice ? 0 : count + 1;
}

QString DeviceName(TWaveDirection Direction, uint32_t DeviceID) {
  const PaDeviceIndex index = PaIndex(Direction, DeviceID);
  // The count check also rejects every number when there is no default device, matching
  // DeviceCount's 0.
  if (index == paNoDevice || DeviceID >= DeviceCount(Direction))
    return {};
  return DeviceID == 0 ? QStringLiteral("Default device")
                       : QString::fromUtf8(Pa_GetDeviceInfo(index)->name);
}

// The name lookup validates the number, so the info fetched next belongs to a resolved device.
bool GetDeviceCaps(TWaveDirection Direction, uint32_t DeviceID, TWaveDeviceCaps& Caps) {
  const QString name = DeviceName(Direction, DeviceID);
  if (name.isEmpty())
    return false;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(PaIndex(Direction, DeviceID));
  Caps.ProductName = name;
  const int channels =
      Direction == TWaveDirection::Input ? info->maxInputChannels : info->maxOutputChannels;
  // Capped at 2, as plans accept only mono or stereo: a device with 8 channels reports 2.
  Caps.Channels = static_cast<uint16_t>(std::min(channels, 2));
  return true;
}

// Checks the format with PortAudio without opening a stream; the parameters go in the input or
// output slot for the direction.
uint32_t Query(TWaveDirection Direction, uint32_t DeviceID, const TACMWaveFormat& Format) {
  TWaveFramePlan plan;
  PaStreamParameters p;
  uint32_t result;
  if (!Params(Direction, DeviceID, Format, plan, p, result))
    return result;
  const bool in = Direction == TWaveDirection::Input;
  return ResultOf(Pa_IsFormatSupported(in ? &p : nullptr, in ? nullptr : &p, plan.Rate));
}

// Handle is set only on success; on failure the new device is destroyed here, before any post of
// its own, and the caller's Handle keeps its old value.
uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle) {
  TWaveFramePlan plan;
  PaStreamParameters p;
  uint32_t result;
  if (!Params(TWaveDirection::Input, DeviceID, Format, plan, p, result))
    return result;
  auto device = std::make_unique<TPaWaveIn>(plan, Callback);
  result = device->Open(p, plan.Rate);
  if (result == KRWaveResult::NoError)
    Handle = std::move(device);
  return result;
}

// As OpenIn, except that playback is already running when the handle comes back.
uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle) {
  TWaveFramePlan plan;
  PaStreamParameters p;
  uint32_t result;
  if (!Params(TWaveDirection::Output, DeviceID, Format, plan, p, result))
    return result;
  auto device = std::make_unique<TPaWaveOut>(plan, Callback);
  result = device->Open(p, plan.Rate);
  if (result == KRWaveResult::NoError)
    Handle = std::move(device);
  return result;
}

}  // namespace KRPortAudio
