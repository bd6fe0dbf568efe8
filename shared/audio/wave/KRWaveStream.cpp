/*
 * Plans a wave format and implements the two real-time halves of a device. TCaptureFiller copies
 * or encodes captured frames into the owner's queued buffers and posts each full one;
 * TPlaybackDrainer turns written buffers into the continuous stream a device pulls. Buffers go
 * from the owner's thread to the audio thread through a single-producer, single-consumer
 * THeaderRing and come back as notifications on the message queue. The drainer decodes buffers
 * into a stage and copies the stage into a clean stream, leaving out frames the owner asks to
 * drain and concealing gaps; once a rate correction is asked for, the clean stream runs through a
 * speex resampler. Commands and counters cross threads as atomics, and Reset on either half
 * expects the audio callback to be stopped.
 */
#include "KRWaveStream.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "KRPlayoutDsp.h"
#include "KRWaveDevice.h"

// The rate is checked first for every tag, from 1000 to 192000 Hz; only a listed tag with its own
// rules passes.
uint32_t PlanFormat(const TACMWaveFormat& Format, TWaveFramePlan& Plan) {
  const TWaveFormatEx& wfx = Format.wfx;
  if (wfx.nSamplesPerSec < 1000 || wfx.nSamplesPerSec > 192000)
    return KRWaveResult::BadFormat;
  Plan.Rate = wfx.nSamplesPerSec;
  if (wfx.wFormatTag == WAVE_FORMAT_PCM) {
    // nBlockAlign must equal the frame size exactly: 16-bit stereo needs 2*16/8 = 4 bytes, 8-bit
    // mono 1.
    if ((wfx.wBitsPerSample != 8 && wfx.wBitsPerSample != 16) ||
        (wfx.nChannels != 1 && wfx.nChannels != 2) ||
        wfx.nBlockAlign != wfx.nChannels * wfx.wBitsPerSample / 8)
      return KRWaveResult::BadFormat;
    Plan.Gsm = false;
    Plan.Channels = wfx.nChannels;
    Plan.BytesPerSample = wfx.wBitsPerSample / 8;
    return KRWaveResult::NoError;
  }
  if (wfx.wFormatTag == WAVE_FORMAT_OPUS) {
    const uint32_t rate = wfx.nSamplesPerSec;
    if (wfx.nChannels != 1 ||
        (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000))
      return KRWaveResult::BadFormat;
    bool allowed = false;
    // The block must be a whole allowed frame length at this rate: at 16000 Hz and a 20 ms frame
    // that is 16*20 = 320 samples.
    for (uint16_t ms : KROpus::FrameMs)
      allowed = allowed || Format.wSamplesPerBlock == rate / 1000 * ms;
    if (!allowed)
      return KRWaveResult::BadFormat;
    Plan.Opus = true;
    Plan.Gsm = false;
    Plan.Channels = 1;
    Plan.BytesPerSample = 2;
    Plan.OpusFrame = Format.wSamplesPerBlock;
    // nAvgBytesPerSec gives the bitrate: 4000 bytes/s is 32 kbps before clamping.
    Plan.OpusKbps = KROpus::ClampKbps(int(wfx.nAvgBytesPerSec * 8 / 1000));
    return KRWaveResult::NoError;
  }
  if (wfx.wFormatTag == WAVE_FORMAT_GSM610) {
    // A GSM format must have exactly the codec's block size and samples per block; its plan stages
    // mono 16-bit PCM for the codec.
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

// Only the owner's thread pushes. Indexes only grow, so tail minus head is the fill even when
// size_t wraps; the ring is full at Capacity.
bool THeaderRing::Push(TWaveHdr* Hdr) {
  const size_t tail = FTail.load(std::memory_order_relaxed);
  if (tail - FHead.load(std::memory_order_acquire) == Capacity)
    return false;
  FSlots[tail % Capacity] = Hdr;
  FTail.store(tail + 1, std::memory_order_release);
  return true;
}

// Only the audio thread pops; the release store lets the producer reuse the slot.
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

// A gain of 1 or more copies unchanged and never boosts; below that it scales in Q15: 0.5 gives q
// = 16384 and a 16-bit 1000 becomes 500. 8-bit samples are unsigned around 128, so they are
// centred first, and a gain at or below 0 gives silence.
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

// Silence is 0x80 for unsigned 8-bit samples and 0 for 16-bit.
void FillSilence(uint8_t* Dst, uint32_t Bytes, uint16_t BytesPerSample) {
  std::memset(Dst, BytesPerSample == 1 ? 0x80 : 0, Bytes);
}

// ---- capture ----

TCaptureFiller::TCaptureFiller(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback,
                               const void* Source)
    : FPlan(Plan), FCallback(Callback), FSource(Source) {
  // The encoders and the Opus staging frame are allocated here, on the owner's thread, so Feed
  // needs no allocation.
  if (FPlan.Gsm)
    FEncoder = std::make_unique<TGsm610Encoder>();
  if (FPlan.Opus) {
    FOpusEncoder = std::make_unique<TOpusEncoder>(FPlan.Rate, FPlan.OpusFrame, FPlan.OpusKbps);
    FOpusStage.resize(FPlan.OpusFrame);
  }
}

// The buffer is marked queued with nothing recorded before it is pushed; a full ring gives NoMem.
uint32_t TCaptureFiller::AddBuffer(TWaveHdr* Hdr) {
  if (!Hdr || !Hdr->lpData)
    return KRWaveResult::InvalidParam;
  if (!(Hdr->dwFlags & WHDR_PREPARED))
    return KRWaveResult::Unprepared;
  Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  Hdr->dwBytesRecorded = 0;
  return FQueue.Push(Hdr) ? KRWaveResult::NoError : KRWaveResult::NoMem;
}

// Loops so that buffers too small are posted back one after another until a usable one or none
// remains; false means no buffer, and callers then drop the audio.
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

// Leaves FCurrent null, so the next TakeBuffer pops a new buffer.
void TCaptureFiller::Complete() {
  TWaveHdr* hdr = FCurrent;
  FCurrent = nullptr;
  hdr->dwBytesRecorded = FFill;
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  hdr->TimeNs = SteadyNowNs();
  // An Opus packet would not survive the stamp.
  if (FStamp && !FPlan.Opus && FFill >= sizeof(int64_t)) {
    const int64_t t = hdr->TimeNs;
    for (int i = 0; i < 8; ++i) hdr->lpData[i] = static_cast<uint8_t>(uint64_t(t) >> (8 * i));
  }
  FCallback->Post(TWaveMsg::WIM_DATA, hdr, FSource);
}

// Frames the current buffer can still take, popping one if needed: a 1002-byte buffer with 4-byte
// frames and 400 bytes filled takes (1002 - 2 - 400) / 4 = 150.
uint32_t TCaptureFiller::FramesToFill() {
  if (!TakeBuffer())
    return 0;
  const uint32_t length = FCurrent->dwBufferLength;
  if (FPlan.Opus)
    return FPlan.OpusFrame - FStaged;
  if (!FPlan.Gsm) {
    const uint32_t frameBytes = FPlan.FrameBytes();
    return (length - length % frameBytes - FFill) / frameBytes;
  }
  // The buffer is handed on once no further block fits.
  const uint32_t blocks = (length - FFill) / KRGsm::BlockBytes;
  // The blocks still free, in samples, less what already waits in the stage.
  return blocks * KRGsm::SamplesPerBlock - FStaged;
}

void TCaptureFiller::Feed(const uint8_t* Frames, uint32_t Count) {
  if (FPlan.Opus)
    FillOpus(reinterpret_cast<const int16_t*>(Frames), Count);
  else if (FPlan.Gsm)
    FillGsm(reinterpret_cast<const int16_t*>(Frames), Count);
  else
    FillPcm(Frames, Count);
}

// Fills whole frames only; bytes past a buffer's last whole frame stay unused, and the buffer is
// posted once its whole frames are full. With no buffer the remaining frames count as dropped.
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

// Samples collect in the stage until a block is full; only then is a buffer needed, so a missing
// buffer drops exactly one block and staging goes on.
void TCaptureFiller::FillGsm(const int16_t* Samples, uint32_t Count) {
  while (Count > 0) {
    const uint32_t take = std::min<uint32_t>(Count, KRGsm::SamplesPerBlock - FStaged);
    std::memcpy(FGsmStage + FStaged, Samples, take * sizeof(int16_t));
    FStaged += take;
    Samples += take;
    Count -= take;
    if (FStaged < KRGsm::SamplesPerBlock)
      return;
    FStaged = 0;
    if (!TakeBuffer()) {
      FDropped.fetch_add(KRGsm::SamplesPerBlock, std::memory_order_relaxed);
      continue;
    }
    FEncoder->EncodeBlock(FGsmStage, FCurrent->lpData + FFill);
    FFill += KRGsm::BlockBytes;
    // Posted as soon as the next block would not fit, so the recorded count is always a whole
    // number of blocks.
    if (FFill + KRGsm::BlockBytes > FCurrent->dwBufferLength)
      Complete();
  }
}

// One packet per buffer, handed on at once.
void TCaptureFiller::FillOpus(const int16_t* Samples, uint32_t Count) {
  // Each full frame is encoded straight into the buffer, which is posted with the packet's size as
  // its recorded bytes.
  while (Count > 0) {
    const uint32_t take = std::min<uint32_t>(Count, FPlan.OpusFrame - FStaged);
    std::memcpy(FOpusStage.data() + FStaged, Samples, take * sizeof(int16_t));
    FStaged += take;
    Samples += take;
    Count -= take;
    if (FStaged < FPlan.OpusFrame)
      return;
    FStaged = 0;
    if (!TakeBuffer()) {
      FDropped.fetch_add(FPlan.OpusFrame, std::memory_order_relaxed);
      continue;
    }
    FFill = FOpusEncoder->Encode(FOpusStage.data(), FCurrent->lpData, FCurrent->dwBufferLength);
    Complete();
  }
}

// The partial buffer is posted with what it holds, every queued buffer comes back empty, and
// staged samples and codec state are dropped, so a restart begins clean.
void TCaptureFiller::Reset() {
  if (FCurrent)
    Complete();
  while (TWaveHdr* hdr = FQueue.Pop()) {
    FCurrent = hdr;
    FFill = 0;
    Complete();
  }
  FStaged = 0;
  if (FEncoder)
    FEncoder->Reset();
  if (FOpusEncoder)
    FOpusEncoder->Reset();
}

// ---- playback ----

namespace {

constexpr uint32_t MaxPullChunk = 1024;  // frames produced per step of a pull
// Marks a pending buffer whose end on the stage is not yet known, so Advance never passes it.
constexpr uint64_t NoEnd = ~uint64_t(0);
constexpr uint32_t RatioDen = 65521;  // the largest prime below 2^16

// Frames in a duration, rounded and at least 1: Ms(48000, 2.5) = 120, Ms(8000, 0.01) = 1.
uint32_t Ms(uint32_t Rate, double Milliseconds) {
  return std::max<uint32_t>(1, static_cast<uint32_t>(Rate * Milliseconds / 1000.0 + 0.5));
}

// A quality whose filter delays the sound by at most about a millisecond: the resampler only
// ever corrects by a fraction of a percent, so a short filter is transparent enough.
int ResamplerQuality(uint32_t Rate) {
  // Takes the highest quality whose half-length fits in a millisecond of frames: at 8000 Hz only
  // 4000 and 8000 pass, giving 1; at 48000 Hz all pass, giving 4.
  static constexpr int HalfLength[] = {4, 8, 16, 24, 32};
  int quality = 0;
  for (int q = 0; q < 5; ++q)
    if (HalfLength[q] * 1000u <= Rate)
      quality = q;
  return quality;
}

// Converts the 16-bit mix to the device's width with a gain clamped to 0..1 in Q15; at full gain
// 16-bit is a plain copy, and 8-bit keeps the top byte offset to unsigned, so -32768 becomes 0 and
// 32767 becomes 255.
void ToDevice(uint8_t* Dst, const int16_t* Src, uint32_t Samples, uint16_t BytesPerSample,
              float Gain) {
  const int32_t q = static_cast<int32_t>(std::clamp(Gain, 0.0f, 1.0f) * 32768.0f + 0.5f);
  if (BytesPerSample == 2) {
    if (q >= 32768) {
      std::memcpy(Dst, Src, Samples * 2);
      return;
    }
    for (uint32_t i = 0; i < Samples; ++i) {
      const auto s = static_cast<int16_t>((Src[i] * q) >> 15);
      std::memcpy(Dst + 2 * i, &s, 2);
    }
    return;
  }
  for (uint32_t i = 0; i < Samples; ++i) {
    const int32_t s = q >= 32768 ? Src[i] : (Src[i] * q) >> 15;
    Dst[i] = static_cast<uint8_t>((s >> 8) + 128);
  }
}

}  // namespace

// Every buffer and the resampler are sized and created here from the rate, so Pull and its helpers
// never allocate. At 48000 Hz the lookahead is 2400 + 240 + 1 = 2641 frames, and the stage holds
// two of them plus the largest decoded unit.
TPlaybackDrainer::TPlaybackDrainer(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback,
                                   const void* Source)
    : FPlan(Plan), FCallback(Callback), FSource(Source) {
  if (FPlan.Gsm)
    FDecoder = std::make_unique<TGsm610Decoder>();
  const uint32_t rate = FPlan.Rate;
  if (FPlan.Opus) {
    FOpusDecoder = std::make_unique<TOpusDecoder>(rate);
    FOpusMax = rate * KROpus::LongestFrameMs / 1000;
    FOpusStep = rate / 100;
    FOpusConcealMax = Ms(rate, 500);
    FOpusPcm.resize(FOpusMax);
  }
  const uint16_t ch = FPlan.Channels;
  FFade = std::max<uint32_t>(8, Ms(rate, 5));
  FMinSkip = Ms(rate, 2.5);
  FMaxSkip = Ms(rate, 20);
  FQuietSkip = Ms(rate, 50);
  FConcealFade = Ms(rate, 40);
  FMinPeriod = Ms(rate, 2.5);
  FMaxPeriod = Ms(rate, 20);
  FDrainSpacing = Ms(rate, 40);
  FPatience = Ms(rate, 200);
  FIdleAfter = Ms(rate, 10000);
  FLookahead = FQuietSkip + FFade + 1;
  FStageCapacity = 2 * FLookahead + std::max<uint32_t>(KRGsm::SamplesPerBlock, FOpusMax);
  FHistoryFrames = FMaxPeriod * 2 + 64;
  FCleanCapacity = 4 * MaxPullChunk + FQuietSkip + FFade;
  FStage.resize(size_t(FStageCapacity) * ch);
  FLinear.resize(size_t(FStageCapacity) * ch);
  FClean.resize(size_t(FCleanCapacity) * ch);
  FHistory.resize(size_t(FHistoryFrames) * ch);
  FLoop.resize(size_t(FMaxPeriod) * ch);
  FScratch.resize(size_t(std::max(FHistoryFrames, MaxPullChunk) + 256) * ch * 2);
  FOut.resize(size_t(MaxPullChunk) * ch);
  FPending.resize(THeaderRing::Capacity + 1);

  int err = 0;
  // Created at (RatioDen+1)/RatioDen rather than 1/1, so it starts off the exact-unity case that
  // Produce avoids.
  FResampler = speex_resampler_init_frac(ch, RatioDen + 1, RatioDen, rate, rate,
                                         ResamplerQuality(rate), &err);
  if (FResampler) {
    // Run it once here, so that nothing it sets up on first use happens on the audio thread.
    std::vector<int16_t> in(size_t(64) * ch), out(size_t(128) * ch);
    spx_uint32_t inLen = 64, outLen = 128;
    speex_resampler_process_interleaved_int(FResampler, in.data(), &inLen, out.data(), &outLen);
    speex_resampler_reset_mem(FResampler);
    // Its input latency in frames is added to buffer times while the resampler is engaged and is
    // then the latency counter.
    FFilterLatency = static_cast<uint32_t>(speex_resampler_get_input_latency(FResampler));
  }
}

TPlaybackDrainer::~TPlaybackDrainer() {
  if (FResampler)
    speex_resampler_destroy(FResampler);
}

// An empty buffer may lack data; it is queued anyway and comes back done at the next Refill.
// TimeNs is cleared, so it stays 0 for a buffer of which nothing is heard.
uint32_t TPlaybackDrainer::Write(TWaveHdr* Hdr) {
  if (!Hdr || (!Hdr->lpData && Hdr->dwBufferLength))
    return KRWaveResult::InvalidParam;
  if (!(Hdr->dwFlags & WHDR_PREPARED))
    return KRWaveResult::Unprepared;
  Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  Hdr->TimeNs = 0;
  return FQueue.Push(Hdr) ? KRWaveResult::NoError : KRWaveResult::NoMem;
}

// Written by the owner, read by the audio thread at its next pull; each field is stored on its
// own, so a pull may see a command only partly applied. The rate correction is clamped to ±5000
// ppm.
void TPlaybackDrainer::SetCommand(const TPlayoutCommand& Command) {
  FDrainTotal.store(Command.DrainTotal, std::memory_order_relaxed);
  FUrgent.store(Command.Urgent, std::memory_order_relaxed);
  FRatePpm.store(std::clamp(Command.RatePpm, -5000, 5000), std::memory_order_relaxed);
  FStartDelay.store(Command.StartDelay, std::memory_order_relaxed);
}

// Consumed is loaded with acquire, pairing with the release add in Advance.
TPlayoutCounters TPlaybackDrainer::GetCounters() const {
  TPlayoutCounters c;
  c.Consumed = FConsumed.load(std::memory_order_acquire);
  c.DryFrames = FDryFrames.load(std::memory_order_relaxed);
  c.Drained = FDrained.load(std::memory_order_relaxed);
  c.Concealed = FConcealed.load(std::memory_order_relaxed);
  c.Gaps = FGaps.load(std::memory_order_relaxed);
  c.LatencyFrames = FLatency.load(std::memory_order_relaxed);
  c.Output = FOutput.load(std::memory_order_relaxed);
  c.Period = FAhead.load(std::memory_order_relaxed);
  return c;
}

// Flags change before the post, so the owner finds the buffer done when the notification arrives.
void TPlaybackDrainer::PostDone(TWaveHdr* Hdr) {
  Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  FCallback->Post(TWaveMsg::WOM_DONE, Hdr, FSource);
}

// ---- the stage ----

void TPlaybackDrainer::Refill() {
  const uint16_t ch = FPlan.Channels;
  // Decodes written buffers into the stage until it holds FLookahead frames, so drain and recovery
  // can look that far ahead; it returns early when no buffer is queued or the next unit would not
  // fit.
  while (StageFrames() < FLookahead) {
    if (!FCurrent) {
      FCurrent = FQueue.Pop();
      if (!FCurrent)
        return;
      FPos = 0;
      // Each buffer taken is recorded with its stage start; its end stays NoEnd until its last
      // frame is staged.
      FPending[(FPendingHead + FPendingCount) % FPending.size()] = {FCurrent, FStageWrite, NoEnd,
                                                                    false};
      ++FPendingCount;
    }
    TPending& entry = FPending[(FPendingHead + FPendingCount - 1) % FPending.size()];
    const uint32_t len = FCurrent->dwBufferLength;
    const uint32_t space = FStageCapacity - StageFrames();
    bool finished;
    if (FPlan.Opus) {
      // A whole packet at a time; one that does not decode is made up by the decoder.
      if (len > 0) {
        // The largest packet must fit whole, as a decode cannot stop midway.
        if (space < FOpusMax)
          return;
        const uint32_t n = FOpusDecoder->Decode(FCurrent->lpData, len, FOpusPcm.data(), FOpusMax);
        for (uint32_t i = 0; i < n; ++i) *StageAt(FStageWrite++) = FOpusPcm[i];
      }
      FPos = len;
      finished = true;
    } else if (FPlan.Gsm) {
      // Trailing bytes shorter than a block are ignored, so a buffer smaller than a block finishes
      // with nothing staged.
      finished = FPos + KRGsm::BlockBytes > len;
      if (!finished) {
        if (space < KRGsm::SamplesPerBlock)
          return;
        FDecoder->DecodeBlock(FCurrent->lpData + FPos, FGsmStage);
        FPos += KRGsm::BlockBytes;
        for (uint32_t i = 0; i < KRGsm::SamplesPerBlock; ++i)
          *StageAt(FStageWrite++) = FGsmStage[i];
        finished = FPos + KRGsm::BlockBytes > len;
      }
    } else {
      const uint32_t frameBytes = FPlan.FrameBytes();
      // Whole frames left: a 1002-byte 16-bit stereo buffer has 250, and after FPos 400 there are
      // 150; the min keeps an FPos past the last whole frame from going below zero.
      const uint32_t left =
          (len - len % frameBytes - std::min(FPos, len - len % frameBytes)) / frameBytes;
      const uint32_t take = std::min(left, space);
      const uint8_t* src = FCurrent->lpData + FPos;
      for (uint32_t f = 0; f < take; ++f) {
        int16_t* dst = StageAt(FStageWrite++);
        // 16-bit frames are copied directly; unsigned 8-bit becomes signed 16-bit, so 0 gives
        // -32768, 128 gives 0 and 255 gives 32512.
        if (FPlan.BytesPerSample == 2)
          std::memcpy(dst, src + f * frameBytes, frameBytes);
        else
          for (uint16_t c = 0; c < ch; ++c)
            dst[c] = static_cast<int16_t>((src[f * ch + c] - 128) << 8);
      }
      FPos += take * frameBytes;
      finished = take == left;
      if (!finished)
        return;  // the stage is full
    }
    if (finished) {
      entry.End = FStageWrite;
      FCurrent = nullptr;
      // With zero frames moved this only hands on buffers whose end is already behind the read
      // position, such as an empty one.
      Advance(0, false);  // an empty buffer is done at once
    }
  }
}

// Gives Frames contiguous frames from the read position, straight from the stage or, when they
// wrap past its end, copied into FLinear; the pointer lasts until the next call, and Frames must
// not exceed the stage.
const int16_t* TPlaybackDrainer::StageLinear(uint32_t Frames) {
  const uint32_t at = static_cast<uint32_t>(FStageRead % FStageCapacity);
  if (at + Frames <= FStageCapacity)
    return &FStage[size_t(at) * FPlan.Channels];
  const uint32_t first = FStageCapacity - at;
  const uint16_t ch = FPlan.Channels;
  std::memcpy(FLinear.data(), &FStage[size_t(at) * ch], size_t(first) * ch * 2);
  std::memcpy(FLinear.data() + size_t(first) * ch, FStage.data(), size_t(Frames - first) * ch * 2);
  return FLinear.data();
}

// Moves the stage's read position past Count frames, heard or left out, and hands on the
// buffers that are behind it. A buffer's TimeNs is when its first heard frame reaches the ear.
void TPlaybackDrainer::Advance(uint32_t Count, bool Heard) {
  const uint64_t from = FStageRead;
  FStageRead += Count;
  FConsumed.fetch_add(Count, std::memory_order_release);
  while (FPendingCount > 0) {
    TPending& e = FPending[FPendingHead];
    // A buffer's time is set once, at its first heard frame: ahead of this pull's start by the
    // frames already output, those waiting in the clean stream, its offset in this span and the
    // filter delay; 480 frames ahead at 48000 Hz put it 10 ms after FOutNs.
    if (Heard && !e.Heard && e.Start < FStageRead && e.End > from) {
      e.Heard = true;
      const uint64_t offset = std::max(e.Start, from) - from;
      const uint64_t ahead = FOutIndex + FCleanCount + offset + (FEngaged ? FFilterLatency : 0);
      e.Hdr->TimeNs = FOutNs + int64_t(ahead * 1000000000ull / FPlan.Rate);
    }
    // Buffers are handed on in order; one whose end is still ahead holds back the ones after it.
    if (e.End > FStageRead)
      break;
    PostDone(e.Hdr);
    FPendingHead = (FPendingHead + 1) % FPending.size();
    --FPendingCount;
  }
}

// ---- the stream the device hears ----

void TPlaybackDrainer::AppendClean(const int16_t* Frames, uint32_t Count) {
  const uint16_t ch = FPlan.Channels;
  // Compacts only when the tail would run past the end, moving the waiting frames to the front;
  // frames beyond the free space are not appended.
  if (FCleanHead + FCleanCount + Count > FCleanCapacity) {
    std::memmove(FClean.data(), FClean.data() + size_t(FCleanHead) * ch,
                 size_t(FCleanCount) * ch * 2);
    FCleanHead = 0;
  }
  const uint32_t n = std::min(Count, FCleanCapacity - FCleanCount);
  int16_t* at = FClean.data() + size_t(FCleanHead + FCleanCount) * ch;
  // A null source appends silence.
  if (Frames)
    std::memcpy(at, Frames, size_t(n) * ch * 2);
  else
    std::memset(at, 0, size_t(n) * ch * 2);
  FCleanCount += n;
  // Everything appended, silence and concealment included, goes into the history used for the
  // period search and for priming the resampler.
  Remember(at, n);
}

void TPlaybackDrainer::Remember(const int16_t* Frames, uint32_t Count) {
  const uint16_t ch = FPlan.Channels;
  for (uint32_t f = 0; f < Count; ++f) {
    std::memcpy(&FHistory[size_t(FHistoryWritten % FHistoryFrames) * ch], Frames + f * ch, ch * 2);
    ++FHistoryWritten;
  }
  if (Count > 0) {
    // The level moves toward each chunk's energy by the chunk's share of two seconds: 960 frames
    // at 48000 Hz move it 1% of the way.
    const double weight = std::min(1.0, Count / (2.0 * FPlan.Rate));
    FLevel += weight * (KRPlayoutDsp::Energy(Frames, Count, ch) - FLevel);
  }
}

// Repeats the last period of history, fading linearly to silence over FConcealFade frames: with a
// fade of 1920, frame 959 plays at 1 - 960/1921, about half; without a period, or past the fade,
// it is silence.
int16_t TPlaybackDrainer::ConcealSample(uint64_t T, uint32_t Sample) const {
  if (FPeriod == 0 || T >= FConcealFade)
    return 0;
  const float gain = 1.0f - float(T + 1) / float(FConcealFade + 1);
  return static_cast<int16_t>(FLoop[size_t(T % FPeriod) * FPlan.Channels + Sample] * gain);
}

// The decoder continues the stream from what it decoded last, one step at a time; a step's
// samples not needed now are played first when the audio comes back, as the decoder carries
// on from their end. After a while the stream counts as paused and plays silence.
void TPlaybackDrainer::ConcealOpus(uint32_t Count) {
  // Set up once per gap; later calls carry on the same gap.
  if (!FDry) {
    FDry = true;
    FDryAt = 0;
    FOpusLeft = 0;
  }
  while (Count > 0) {
    if (FOpusLeft == 0) {
      // Real concealment only for the first FOpusConcealMax frames of a gap, silence after.
      if (FDryAt < FOpusConcealMax)
        FOpusDecoder->Conceal(FOpusPcm.data(), FOpusStep);
      else
        std::fill_n(FOpusPcm.data(), FOpusStep, int16_t(0));
      FOpusLeft = FOpusStep;
      FOpusAt = 0;
    }
    const uint32_t n = std::min(Count, FOpusLeft);
    AppendConcealed(FOpusPcm.data() + FOpusAt, n);
    FOpusAt += n;
    FOpusLeft -= n;
    Count -= n;
  }
  EndIdleSpell();
}

void TPlaybackDrainer::Conceal(uint32_t Count) {
  if (FOpusDecoder) {
    ConcealOpus(Count);
    return;
  }
  const uint16_t ch = FPlan.Channels;
  // On a gap's first call a pitch period is sought in the history, which needs FMinPeriod plus a
  // window of twice that (360 frames at 48000 Hz); with less the period stays 0 and the gap is
  // silent.
  if (!FDry) {
    FDry = true;
    FDryAt = 0;
    FPeriod = 0;
    const uint64_t known = std::min<uint64_t>(FHistoryWritten, FHistoryFrames);
    const uint32_t window = FMinPeriod * 2;
    if (known >= FMinPeriod + window) {
      // The longest lag leaves a full window before it.
      const uint32_t maxLag = std::min<uint32_t>(FMaxPeriod, uint32_t(known) - window);
      // The history made contiguous, oldest first.
      int16_t* h = FScratch.data();
      for (uint64_t i = 0; i < known; ++i)
        std::memcpy(h + i * ch,
                    &FHistory[size_t((FHistoryWritten - known + i) % FHistoryFrames) * ch], ch * 2);
      const int16_t* end = h + known * ch;
      FPeriod = KRPlayoutDsp::BestPeriod(end, FMinPeriod, maxLag, window, ch);
      // The loop is the last FPeriod frames of history.
      std::memcpy(FLoop.data(), end - size_t(FPeriod) * ch, size_t(FPeriod) * ch * 2);
    }
  }
  while (Count > 0) {
    const uint32_t n = std::min<uint32_t>(Count, MaxPullChunk);
    int16_t* out = FScratch.data();
    for (uint32_t f = 0; f < n; ++f)
      for (uint16_t c = 0; c < ch; ++c) out[f * ch + c] = ConcealSample(FDryAt + f, c);
    AppendConcealed(out, n);
    Count -= n;
  }
  EndIdleSpell();
}

void TPlaybackDrainer::AppendConcealed(const int16_t* Frames, uint32_t Count) {
  AppendClean(Frames, Count);
  FDryAt += Count;
  FDryFrames.fetch_add(Count, std::memory_order_relaxed);
  FUnderrun.fetch_add(Count, std::memory_order_relaxed);
}

// Once a gap has lasted more than FIdleAfter frames, the next audio is a fresh start: the start
// delay is taken again, and since FDry is cleared without Recover the gap is not counted as
// concealed.
void TPlaybackDrainer::EndIdleSpell() {
  if (FDryAt <= FIdleAfter)
    return;
  // Not a gap any more: the stream has ended. What comes next starts afresh.
  FDry = false;
  FPlayed = false;
  FHoldTaken = false;
  FOpusLeft = 0;
}

// Ends a gap: the concealed frames are added and one gap is counted.
void TPlaybackDrainer::Recover() {
  if (FOpusDecoder) {
    // The decoder went on from the end of its last step: what is left of it joins seamlessly.
    const uint32_t n = std::min(FOpusLeft, FCleanCapacity - FCleanCount);
    AppendClean(FOpusPcm.data() + FOpusAt, n);
    FOpusLeft = 0;
    FConcealed.fetch_add(FDryAt, std::memory_order_relaxed);
    FGaps.fetch_add(1, std::memory_order_relaxed);
    FDry = false;
    return;
  }
  const uint16_t ch = FPlan.Channels;
  // Cross-fades from the concealment, continued where it stopped, into up to FFade staged frames,
  // so the return has no step; those frames count as heard.
  const uint32_t m = std::min(FFade, StageFrames());
  const int16_t* x = StageLinear(m);
  int16_t* from = FScratch.data();
  int16_t* out = from + size_t(m) * ch;
  for (uint32_t f = 0; f < m; ++f)
    for (uint16_t c = 0; c < ch; ++c) from[f * ch + c] = ConcealSample(FDryAt + f, c);
  KRPlayoutDsp::CrossFade(out, from, x, m, ch);
  Advance(m, true);
  AppendClean(out, m);
  FConcealed.fetch_add(FDryAt, std::memory_order_relaxed);
  FGaps.fetch_add(1, std::memory_order_relaxed);
  FDry = false;
}

// Leaves out frames the owner wants drained: a quiet stretch whenever there is one, a skip of
// whole periods once none came for a while (or at once when urgent). False when it left
// nothing out now.
bool TPlaybackDrainer::TryDrain() {
  // The budget is what remains of the owner's running total; nothing happens once the drained
  // count has caught up.
  const uint64_t total = FDrainTotal.load(std::memory_order_relaxed);
  const uint64_t drained = FDrained.load(std::memory_order_relaxed);
  if (total <= drained)
    return false;
  const uint64_t budget = total - drained;
  const bool urgent = FUrgent.load(std::memory_order_relaxed);
  const uint32_t avail = StageFrames();
  // Needs more than a fade's worth staged, as each cut fades in over FFade frames after the skip.
  if (avail <= FFade + 1)
    return false;
  const uint16_t ch = FPlan.Channels;
  uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>({budget, FQuietSkip, avail - FFade}));
  const int16_t* x = StageLinear(std::min(avail, skip + FFade));
  // Quiet means at most a tenth of the running level, with a floor of 1e4.
  const double quietLevel = std::max(1.0e4, FLevel / 10.0);
  const bool quiet = KRPlayoutDsp::Energy(x, skip + FFade, ch) <= quietLevel;
  if (!quiet) {
    // Without a quiet stretch a cut waits until FPatience frames have played while draining and
    // FDrainSpacing since the last drain, unless urgent.
    if (!urgent && (FWaiting < FPatience || FSinceDrain < FDrainSpacing))
      return false;
    const uint32_t most = static_cast<uint32_t>(
        std::min<uint64_t>({budget, urgent ? FQuietSkip : FMaxSkip, avail - FFade}));
    if (most < FMinSkip)
      return false;
    x = StageLinear(most + FFade);
    // BestSkip picks the cut length between FMinSkip and most.
    skip = KRPlayoutDsp::BestSkip(x, FMinSkip, most, FFade, ch);
  }
  int16_t* out = FScratch.data();
  KRPlayoutDsp::CrossFade(out, x, x + size_t(skip) * ch, FFade, ch);
  // The first fade's worth is heard (fading out), the skip is not, the next fade's worth is
  // heard (fading in).
  Advance(std::min(FFade, skip), true);
  if (skip > FFade)
    Advance(skip - FFade, false);
  Advance(FFade, true);
  AppendClean(out, FFade);
  // Only the skipped frames count as drained: the clean stream gets FFade cross-faded frames in
  // place of skip + FFade staged ones.
  FDrained.fetch_add(skip, std::memory_order_relaxed);
  FSinceDrain = 0;
  FWaiting = 0;
  return true;
}

// Tops the clean stream up to Need frames and guarantees Must when the stage runs dry: after the
// stream has played the shortfall is concealed, before it is silence counted only as underrun.
// Need is capped so a fade's worth of room always remains.
void TPlaybackDrainer::FillClean(uint32_t Need, uint32_t Must) {
  Need = std::min(Need, FCleanCapacity - FFade);
  Must = std::min(Must, Need);
  while (FCleanCount < Need) {
    Refill();
    if (StageFrames() == 0) {
      if (FCleanCount >= Must)
        return;
      if (FPlayed) {
        Conceal(Must - FCleanCount);
      } else {
        FUnderrun.fetch_add(Must - FCleanCount, std::memory_order_relaxed);
        AppendClean(nullptr, Must - FCleanCount);
      }
      return;
    }
    // Staged audio after a gap fades back in first.
    if (FDry) {
      Recover();
      continue;
    }
    if (!FPlayed) {
      // A stream starts after the delay its link is known to need, not at the first gap.
      if (!FHoldTaken) {
        FHolding = FStartDelay.load(std::memory_order_relaxed);
        FHoldTaken = true;
      }
      // The hold is silence appended before the first real frame, in chunks no larger than asked
      // for.
      if (FHolding > 0) {
        const uint32_t n = std::min(FHolding, Need - FCleanCount);
        AppendClean(nullptr, n);
        FHolding -= n;
        continue;
      }
    }
    if (TryDrain())
      continue;
    uint32_t take = std::min(StageFrames(), Need - FCleanCount);
    const bool draining =
        FDrainTotal.load(std::memory_order_relaxed) > FDrained.load(std::memory_order_relaxed);
    if (draining)
      take = std::min(take, FMinSkip);  // look for a quiet stretch often
    const int16_t* x = StageLinear(take);
    Advance(take, true);
    AppendClean(x, take);
    FPlayed = true;
    FSinceDrain += take;
    if (draining)
      FWaiting += take;
  }
}

// ---- out to the device ----

void TPlaybackDrainer::Engage() {
  const uint16_t ch = FPlan.Channels;
  speex_resampler_reset_mem(FResampler);
  // Primed with what was just heard and started on the next frame, the resampled stream
  // continues the plain one without a step.
  // The history runs ahead of what was heard by what still waits in the clean stream.
  const uint64_t heard = FHistoryWritten - std::min<uint64_t>(FHistoryWritten, FCleanCount);
  // The priming is bounded by the frames heard, by 2*latency - 1, and by the history not still
  // waiting in the clean stream.
  const uint32_t prime = static_cast<uint32_t>(std::min<uint64_t>(
      {heard, 2 * FFilterLatency - 1, FHistoryFrames - std::min(FHistoryFrames, FCleanCount)}));
  if (prime > 0) {
    int16_t* in = FScratch.data();
    int16_t* out = in + size_t(prime) * ch;
    for (uint32_t i = 0; i < prime; ++i)
      std::memcpy(in + i * ch, &FHistory[size_t((heard - prime + i) % FHistoryFrames) * ch],
                  ch * 2);
    spx_uint32_t inLen = prime, outLen = prime + 16;
    speex_resampler_process_interleaved_int(FResampler, in, &inLen, out, &outLen);
  }
  speex_resampler_skip_zeros(FResampler);
  FEngaged = true;
  FAppliedPpm = 0;
  // From now on the latency counter reports the filter delay.
  FLatency.store(FFilterLatency, std::memory_order_relaxed);
}

// Engages the resampler when a rate correction first appears after playback has started; once
// engaged it stays so until Reset, even at 0 ppm.
void TPlaybackDrainer::Produce(int16_t* Out, uint32_t Count) {
  const uint16_t ch = FPlan.Channels;
  const int32_t ppm = FRatePpm.load(std::memory_order_relaxed);
  if (!FEngaged && ppm != 0 && FResampler && FPlayed && !FDry)
    Engage();
  if (FEngaged && ppm != FAppliedPpm) {
    // The library keeps its position as a fraction of the denominator and scales it over to
    // a new one in 32 bits: a denominator above 65535 overflows there, and the library then
    // keeps its old speed (and, reducing the fraction, reads outside its table). A fixed prime
    // below that is never reduced; it steps the speed by 15 ppm.
    // Never exactly 1/1 either: the library then drops its fractional position, a jump of up
    // to a sample.
    auto num = static_cast<uint32_t>(RatioDen + std::lround(ppm * double(RatioDen) / 1e6));
    // E.g. +100 ppm gives 65521 + 7 = 65528 and -100 gives 65514; a return to 0 ppm would give
    // 65521 exactly and becomes 65522.
    if (num == RatioDen)
      num = RatioDen + 1;
    speex_resampler_set_rate_frac(FResampler, num, RatioDen, FPlan.Rate, FPlan.Rate);
    FAppliedPpm = ppm;
  }
  // Unengaged, exactly Count clean frames are copied, which FillClean guarantees through Must.
  if (!FEngaged) {
    FillClean(Count, Count);
    const int16_t* src = FClean.data() + size_t(FCleanHead) * ch;
    std::memcpy(Out, src, size_t(Count) * ch * 2);
    FCleanHead += Count;
    FCleanCount -= Count;
    FOutIndex += Count;
    return;
  }
  uint32_t produced = 0;
  uint32_t stalls = 0;
  // Stops after four calls in a row that produced nothing and pads the rest with silence, so a
  // starving resampler cannot spin the callback.
  while (produced < Count && stalls < 4) {
    // About as many frames as it will take, and a few more each time it takes none.
    // A few frames to spare keep the filter going; only what is owed is made up when the
    // queue has no more, or a short queue would count a gap at every pull.
    const uint32_t owed = Count - produced;
    const uint32_t want = std::min(FCleanCapacity - FFade, owed + 2 + stalls * 16);
    // Only the first attempt limits made-up frames to what is owed; after a stall the extra frames
    // are made up too.
    FillClean(want, stalls == 0 ? owed : want);
    spx_uint32_t inLen = FCleanCount, outLen = Count - produced;
    const int16_t* src = FClean.data() + size_t(FCleanHead) * ch;
    speex_resampler_process_interleaved_int(FResampler, src, &inLen, Out + size_t(produced) * ch,
                                            &outLen);
    FCleanHead += inLen;
    FCleanCount -= inLen;
    produced += outLen;
    FOutIndex += outLen;
    stalls = outLen == 0 ? stalls + 1 : 0;
  }
  if (produced < Count)
    std::memset(Out + size_t(produced) * ch, 0, size_t(Count - produced) * ch * 2);
}

// Called from the device callback: FOutNs and FOutIndex anchor buffer times to this pull's first
// frame, and the work runs in chunks of at most MaxPullChunk frames, the size FOut is made for.
void TPlaybackDrainer::Pull(uint8_t* Frames, uint32_t Count, int64_t StartNs, bool Ahead) {
  if (Ahead && Count > FAhead.load(std::memory_order_relaxed))
    FAhead.store(Count, std::memory_order_relaxed);
  // The session gain is read once per pull.
  const float gain = KRWave::GetSessionGain();
  FOutNs = StartNs ? StartNs : SteadyNowNs();
  FOutIndex = 0;
  const uint16_t ch = FPlan.Channels;
  int16_t* out = FOut.data();
  while (Count > 0) {
    const uint32_t n = std::min(Count, MaxPullChunk);
    Produce(out, n);
    ToDevice(Frames, out, n * ch, FPlan.BytesPerSample, gain);
    Frames += size_t(n) * FPlan.FrameBytes();
    Count -= n;
    FOutput.fetch_add(n, std::memory_order_relaxed);
  }
}

// Hands back every staged and queued buffer with WOM_DONE, drops staged and clean audio and
// returns to the start-of-stream state, so the next buffer takes the start delay again and plays
// unresampled.
void TPlaybackDrainer::Reset() {
  while (FPendingCount > 0) {
    PostDone(FPending[FPendingHead].Hdr);
    FPendingHead = (FPendingHead + 1) % FPending.size();
    --FPendingCount;
  }
  FCurrent = nullptr;
  while (TWaveHdr* hdr = FQueue.Pop()) PostDone(hdr);
  // Moving the read position to the write position empties the stage while keeping the absolute
  // positions that pending entries are measured against.
  FStageRead = FStageWrite;
  FCleanHead = FCleanCount = 0;
  FDry = false;
  FPlayed = false;
  FHolding = 0;
  FHoldTaken = false;
  FEngaged = false;
  FAppliedPpm = 0;
  FLatency.store(0, std::memory_order_relaxed);
  if (FResampler)
    speex_resampler_reset_mem(FResampler);
  if (FDecoder)
    FDecoder->Reset();
  if (FOpusDecoder)
    FOpusDecoder->Reset();
  FOpusLeft = 0;
}
