#include "KRWaveStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "KRWaveDevice.h"

uint32_t PlanFormat(const TACMWaveFormat& Format, TWaveFramePlan& Plan) {
  const TWaveFormatEx& wfx = Format.wfx;
  if (wfx.nSamplesPerSec < 1000 || wfx.nSamplesPerSec > 192000)
    return KRWaveResult::BadFormat;
  Plan.Rate = wfx.nSamplesPerSec;
  if (wfx.wFormatTag == WAVE_FORMAT_PCM) {
    if ((wfx.wBitsPerSample != 8 && wfx.wBitsPerSample != 16) ||
        (wfx.nChannels != 1 && wfx.nChannels != 2) ||
        wfx.nBlockAlign != wfx.nChannels * wfx.wBitsPerSample / 8)
      return KRWaveResult::BadFormat;
    Plan.Gsm = false;
    Plan.Channels = wfx.nChannels;
    Plan.BytesPerSample = wfx.wBitsPerSample / 8;
    return KRWaveResult::NoError;
  }
  if (wfx.wFormatTag == WAVE_FORMAT_GSM610) {
    if (wfx.nChannels != 1 || wfx.nBlockAlign != KRGsm::BlockBytes ||
        Format.wSamplesPerBlock != KRGsm::SamplesPerBlock)
      return KRWaveResult::BadFormat;
    Plan.Gsm = true;
    Plan.Channels = 1;
    Plan.BytesPerSample = 2;
    return KRWaveResult::NoError;
  }
  return KRWaveResult::BadFormat;
}

bool THeaderRing::Push(TWaveHdr* Hdr) {
  const size_t tail = FTail.load(std::memory_order_relaxed);
  if (tail - FHead.load(std::memory_order_acquire) == Capacity)
    return false;
  FSlots[tail % Capacity] = Hdr;
  FTail.store(tail + 1, std::memory_order_release);
  return true;
}

TWaveHdr* THeaderRing::Pop() {
  const size_t head = FHead.load(std::memory_order_relaxed);
  if (head == FTail.load(std::memory_order_acquire))
    return nullptr;
  TWaveHdr* hdr = FSlots[head % Capacity];
  FHead.store(head + 1, std::memory_order_release);
  return hdr;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CopyWithGain(uint8_t* Dst, const uint8_t* Src, uint32_t Bytes, uint16_t BytesPerSample,
                  float Gain) {
  if (Gain >= 1.0f) {
    std::memcpy(Dst, Src, Bytes);
    return;
  }
  const int32_t q = static_cast<int32_t>(std::max(Gain, 0.0f) * 32768.0f + 0.5f);
  if (BytesPerSample == 1) {
    for (uint32_t i = 0; i < Bytes; ++i)
      Dst[i] = static_cast<uint8_t>((((Src[i] - 128) * q) >> 15) + 128);
    return;
  }
  const uint32_t n = Bytes / 2;
  for (uint32_t i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, Src + 2 * i, 2);
    s = static_cast<int16_t>((s * q) >> 15);
    std::memcpy(Dst + 2 * i, &s, 2);
  }
}

void FillSilence(uint8_t* Dst, uint32_t Bytes, uint16_t BytesPerSample) {
  std::memset(Dst, BytesPerSample == 1 ? 0x80 : 0, Bytes);
}

// ---- capture ----

TCaptureFiller::TCaptureFiller(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback,
                               const void* Source)
    : FPlan(Plan), FCallback(Callback), FSource(Source) {
  if (FPlan.Gsm)
    FEncoder = std::make_unique<TGsm610Encoder>();
}

uint32_t TCaptureFiller::AddBuffer(TWaveHdr* Hdr) {
  if (!Hdr || !Hdr->lpData)
    return KRWaveResult::InvalidParam;
  if (!(Hdr->dwFlags & WHDR_PREPARED))
    return KRWaveResult::Unprepared;
  Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  Hdr->dwBytesRecorded = 0;
  return FQueue.Push(Hdr) ? KRWaveResult::NoError : KRWaveResult::NoMem;
}

bool TCaptureFiller::TakeBuffer() {
  while (!FCurrent) {
    FCurrent = FQueue.Pop();
    if (!FCurrent)
      return false;
    FFill = 0;
    // A buffer too small for one frame or block can never be filled: hand it back empty.
    if (FCurrent->dwBufferLength < FPlan.UnitBytes())
      Complete();
  }
  return true;
}

void TCaptureFiller::Complete() {
  TWaveHdr* hdr = FCurrent;
  FCurrent = nullptr;
  hdr->dwBytesRecorded = FFill;
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  hdr->TimeNs = SteadyNowNs();
  if (FStamp && FFill >= sizeof(int64_t)) {
    const int64_t t = hdr->TimeNs;
    for (int i = 0; i < 8; ++i) hdr->lpData[i] = static_cast<uint8_t>(uint64_t(t) >> (8 * i));
  }
  FCallback->Post(TWaveMsg::WIM_DATA, hdr, FSource);
}

uint32_t TCaptureFiller::FramesToFill() {
  if (!TakeBuffer())
    return 0;
  const uint32_t length = FCurrent->dwBufferLength;
  if (!FPlan.Gsm) {
    const uint32_t frameBytes = FPlan.FrameBytes();
    return (length - length % frameBytes - FFill) / frameBytes;
  }
  // The buffer is handed on once no further block fits.
  const uint32_t blocks = (length - FFill) / KRGsm::BlockBytes;
  return blocks * KRGsm::SamplesPerBlock - FGsmStaged;
}

void TCaptureFiller::Feed(const uint8_t* Frames, uint32_t Count) {
  if (FPlan.Gsm)
    FillGsm(reinterpret_cast<const int16_t*>(Frames), Count);
  else
    FillPcm(Frames, Count);
}

void TCaptureFiller::FillPcm(const uint8_t* Frames, uint32_t Count) {
  const uint32_t frameBytes = FPlan.FrameBytes();
  while (Count > 0) {
    if (!TakeBuffer()) {
      FDropped.fetch_add(Count, std::memory_order_relaxed);
      return;
    }
    const uint32_t usable = FCurrent->dwBufferLength - FCurrent->dwBufferLength % frameBytes;
    const uint32_t take = std::min(Count, (usable - FFill) / frameBytes);
    std::memcpy(FCurrent->lpData + FFill, Frames, take * frameBytes);
    FFill += take * frameBytes;
    Frames += take * frameBytes;
    Count -= take;
    if (FFill == usable)
      Complete();
  }
}

void TCaptureFiller::FillGsm(const int16_t* Samples, uint32_t Count) {
  while (Count > 0) {
    const uint32_t take = std::min<uint32_t>(Count, KRGsm::SamplesPerBlock - FGsmStaged);
    std::memcpy(FGsmStage + FGsmStaged, Samples, take * sizeof(int16_t));
    FGsmStaged += take;
    Samples += take;
    Count -= take;
    if (FGsmStaged < KRGsm::SamplesPerBlock)
      return;
    FGsmStaged = 0;
    if (!TakeBuffer()) {
      FDropped.fetch_add(KRGsm::SamplesPerBlock, std::memory_order_relaxed);
      continue;
    }
    FEncoder->EncodeBlock(FGsmStage, FCurrent->lpData + FFill);
    FFill += KRGsm::BlockBytes;
    if (FFill + KRGsm::BlockBytes > FCurrent->dwBufferLength)
      Complete();
  }
}

void TCaptureFiller::Reset() {
  if (FCurrent)
    Complete();
  while (TWaveHdr* hdr = FQueue.Pop()) {
    FCurrent = hdr;
    FFill = 0;
    Complete();
  }
  FGsmStaged = 0;
  if (FEncoder)
    FEncoder->Reset();
}

// ---- playback ----

TPlaybackDrainer::TPlaybackDrainer(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback,
                                   const void* Source)
    : FPlan(Plan), FCallback(Callback), FSource(Source) {
  if (FPlan.Gsm)
    FDecoder = std::make_unique<TGsm610Decoder>();
}

uint32_t TPlaybackDrainer::Write(TWaveHdr* Hdr) {
  if (!Hdr || (!Hdr->lpData && Hdr->dwBufferLength))
    return KRWaveResult::InvalidParam;
  if (!(Hdr->dwFlags & WHDR_PREPARED))
    return KRWaveResult::Unprepared;
  Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  return FQueue.Push(Hdr) ? KRWaveResult::NoError : KRWaveResult::NoMem;
}

void TPlaybackDrainer::Done() {
  TWaveHdr* hdr = FCurrent;
  FCurrent = nullptr;
  FSpan = nullptr;
  FSpanBytes = 0;
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  FCallback->Post(TWaveMsg::WOM_DONE, hdr, FSource);
}

// Makes FSpan hold the next playable bytes; false when no buffer is queued.
bool TPlaybackDrainer::NextSamples() {
  while (FSpanBytes == 0) {
    if (!FCurrent) {
      FCurrent = FQueue.Pop();
      if (!FCurrent)
        return false;
      FPos = 0;
      FCurrent->TimeNs = SteadyNowNs();
    }
    const uint32_t len = FCurrent->dwBufferLength;
    if (FPlan.Gsm) {
      if (FPos + KRGsm::BlockBytes > len) {
        Done();
        continue;
      }
      FDecoder->DecodeBlock(FCurrent->lpData + FPos, FGsmStage);
      FPos += KRGsm::BlockBytes;
      FSpan = reinterpret_cast<const uint8_t*>(FGsmStage);
      FSpanBytes = sizeof(FGsmStage);
      // The block is decoded: the buffer is no longer needed once it was the last one.
      if (FPos + KRGsm::BlockBytes > len) {
        TWaveHdr* hdr = FCurrent;
        FCurrent = nullptr;
        hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        FCallback->Post(TWaveMsg::WOM_DONE, hdr, FSource);
      }
    } else {
      const uint32_t usable = len - len % FPlan.FrameBytes();
      if (FPos >= usable) {
        Done();
        continue;
      }
      FSpan = FCurrent->lpData + FPos;
      FSpanBytes = usable - FPos;
      FPos = usable;
    }
  }
  return true;
}

void TPlaybackDrainer::Pull(uint8_t* Frames, uint32_t Count) {
  const float gain = KRWave::GetSessionGain();
  uint32_t bytes = Count * FPlan.FrameBytes();
  while (bytes > 0) {
    if (!NextSamples()) {
      FillSilence(Frames, bytes, FPlan.BytesPerSample);
      FUnderrun.fetch_add(bytes / FPlan.FrameBytes(), std::memory_order_relaxed);
      return;
    }
    const uint32_t take = std::min(bytes, FSpanBytes);
    CopyWithGain(Frames, FSpan, take, FPlan.BytesPerSample, gain);
    Frames += take;
    bytes -= take;
    FSpan += take;
    FSpanBytes -= take;
    // A PCM buffer is done once its last byte has gone to the device.
    if (FSpanBytes == 0 && FCurrent && !FPlan.Gsm)
      Done();
  }
}

void TPlaybackDrainer::Reset() {
  if (FCurrent)
    Done();
  while (TWaveHdr* hdr = FQueue.Pop()) {
    FCurrent = hdr;
    Done();
  }
  FSpan = nullptr;
  FSpanBytes = 0;
  if (FDecoder)
    FDecoder->Reset();
}
