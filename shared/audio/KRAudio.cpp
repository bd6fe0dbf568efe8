/*
 * Wraps one capture or one playback device in a single component. Prepare makes the device that
 * matches the component type. Open configures that device from the codec and the stored playback
 * settings and routes its callbacks to this component's events. Close shuts the device and lets
 * the codec adopt its pending settings. Each device call first checks the component type and that
 * the device exists, so calls made before Prepare, or meant for the other type, do nothing.
 */
#include "KRAudio.h"

#include <cstring>

#include "KRCallbackRouter.h"

namespace {
// The number of capture buffers handed to the wave-in device; it does not follow the codec's
// BufferCount.
constexpr int CaptureBuffers = 3;
}

TKRAudio::~TKRAudio() {
  // The devices close while this component still exists to hear about it.
  KRWaveIn.reset();
  KRWaveOut.reset();
  // Only a router registers components, so only a router is told; after Forget it no longer
  // dispatches notifications to this component.
  if (auto* router = dynamic_cast<TKRCallbackRouter*>(FWindowHandle))
    router->Forget(this);
}

void TKRAudio::Prepare() {
  // Creates only the device for the present type and keeps one that already exists; actNone
  // creates nothing.
  if (FAudioComponent == TAudioComponentType::actWaveIn && !KRWaveIn)
    KRWaveIn = std::make_unique<TKRWaveIn>();
  else if (FAudioComponent == TAudioComponentType::actWaveOut && !KRWaveOut)
    KRWaveOut = std::make_unique<TKRWaveOut>();
}

void TKRAudio::Open() {
  if (!FEnabled)
    return;
  FOpenFailed = false;
  try {
    // Must run before GetBufferSize below, which reads the format this call stores.
    const TACMWaveFormat format = FCodec.GetACMWaveFormat();
    FActive = false;
    if (FAudioComponent == TAudioComponentType::actWaveIn && KRWaveIn) {
      KRWaveIn->SetWindowHandle(FWindowHandle);
      KRWaveIn->SetDeviceID(FCodec.GetDeviceID());
      KRWaveIn->SetBufferSize(FCodec.GetBufferSize());
      KRWaveIn->SetNumBuffers(CaptureBuffers);
      KRWaveIn->OnActive = [this](bool Active) { FActive = Active; };
      KRWaveIn->OnBufferFull = [this](void* Data, int Size) {
        Raise(OnAudioData, Data, static_cast<uint32_t>(Size));
      };
      KRWaveIn->OnException = [this](const QString& Text) { Raise(OnException, Text); };
      KRWaveIn->Open(format);
    } else if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut) {
      KRWaveOut->SetWindowHandle(FWindowHandle);
      KRWaveOut->SetDeviceID(FCodec.GetDeviceID());
      KRWaveOut->SetLimitOverrun(FLimitOverrun);
      KRWaveOut->SetMaxDelay(FMaxDelay);
      KRWaveOut->SetLinkLateness(FLinkLateness);
      KRWaveOut->OnActive = [this](bool Active) { FActive = Active; };
      KRWaveOut->OnErrorMessage = [this](const QString& Text, const QString& Caption) {
        if (OnErrorMessage)
          OnErrorMessage(Text, Caption);
        else
          qWarning("%s", qPrintable(Text));
      };
      KRWaveOut->Open(format);
      // Only the playback path sets FOpenFailed from the device's state; a capture open fails only
      // through an exception.
      FOpenFailed = !KRWaveOut->GetActive();
    }
    // The codec goes active only when the device reported itself active; an inactive codec keeps
    // applying setter calls at once.
    FCodec.SetActive(FActive);
  } catch (...) {
    FOpenFailed = true;
    // A failed open leaves the states reached so far; nothing escapes to the caller, and the
    // owner hears why.
    Raise(OnException, CurrentExceptionText());
  }
}

void TKRAudio::Close() {
  if (FAudioComponent == TAudioComponentType::actWaveIn && KRWaveIn)
    KRWaveIn->Close();
  else if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    KRWaveOut->Close();
  FActive = false;
  // Deactivating the codec makes its pending values current, so settings changed while open take
  // effect at the next Open.
  FCodec.SetActive(false);
}

void TKRAudio::SetActive(bool Value) {
  if (Value == FActive)
    return;
  FActive = Value;
  if (Value)
    Open();
  else
    Close();
  // Reports FActive as Open or Close left it, which need not equal Value.
  Raise(OnActive, FActive);
}

void TKRAudio::Play(const void* Buffer, uint32_t Size) {
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    KRWaveOut->Play(Buffer, static_cast<int>(std::min<uint32_t>(Size, INT32_MAX)));
}

uint32_t TKRAudio::GetBufferCount() const {
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    return KRWaveOut->GetBufferCount();
  return 0;
}

void TKRAudio::SetLimitOverrun(uint16_t Value) {
  // Stored for the next Open and also passed to a device that is already open.
  FLimitOverrun = Value;
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    KRWaveOut->SetLimitOverrun(Value);
}

void TKRAudio::SetMaxDelay(uint16_t Ms) {
  FMaxDelay = Ms;
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    KRWaveOut->SetMaxDelay(Ms);
}

void TKRAudio::SetLinkLateness(uint16_t Ms) {
  // An unchanged value is not passed on to the device.
  if (Ms == FLinkLateness)
    return;
  FLinkLateness = Ms;
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    KRWaveOut->SetLinkLateness(Ms);
}

TPlayoutStats TKRAudio::GetPlayoutStats() const {
  if (FAudioComponent == TAudioComponentType::actWaveOut && KRWaveOut)
    return KRWaveOut->GetPlayoutStats();
  return {};
}

void TKRAudio::ChannelMixer(void* Data, uint32_t Size, bool LeftChannel, bool RightChannel) {
  // Only uncompressed stereo with exactly one channel selected is altered; when neither flag is
  // set, the right channel is copied.
  if (!Data || IsGsmCodec(FCodec.GetCodec()) || IsOpusCodec(FCodec.GetCodec()) ||
      FCodec.GetChannels() != 2 || (LeftChannel && RightChannel))
    return;
  auto* bytes = static_cast<uint8_t*>(Data);
  const uint32_t sampleBytes = FCodec.GetBitsPerSample() == 8    ? 1
                               : FCodec.GetBitsPerSample() == 16 ? 2
                                                                 : 0;
  if (sampleBytes == 0)
    return;
  // Example: 16-bit stereo with Size 10 gives 2 pairs; the last 2 bytes stay untouched.
  const uint32_t pairs = Size / (2 * sampleBytes);
  for (uint32_t i = 0; i < pairs; ++i) {
    uint8_t* left = bytes + i * 2 * sampleBytes;
    uint8_t* right = left + sampleBytes;
    if (LeftChannel)
      std::memcpy(right, left, sampleBytes);
    else
      std::memcpy(left, right, sampleBytes);
  }
}

void TKRAudio::DoWaveInBufferFull(TWaveHdr* Header) {
  if (KRWaveIn)
    KRWaveIn->DoWaveInBufferFull(Header);
}

void TKRAudio::DoWaveOutOpen() {
  if (KRWaveOut)
    KRWaveOut->DoWaveOutOpen();
}

void TKRAudio::DoWaveOutDone(TWaveHdr* Header) {
  if (KRWaveOut)
    KRWaveOut->DoWaveOutDone(Header);
}

void TKRAudio::DoWaveOutClose() {
  if (KRWaveOut)
    KRWaveOut->DoWaveOutClose();
}
