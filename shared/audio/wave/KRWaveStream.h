// The part of a device that every backend shares: the queue of buffers the owner has handed
// over, and the copy (and, for GSM, the conversion) between those buffers and the frames the
// sound hardware delivers or wants. A backend calls Feed/Pull from its clock (a real-time
// callback or a timer) and Reset/AddBuffer/Write from the owner's thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "KRGsm610.h"
#include "KROpus.h"
#include "KRTypes.h"
#include "KRWaveQueue.h"
#include "KRWaveTypes.h"

// What a device must deliver or accept for a format.
struct TWaveFramePlan {
  bool Gsm = false;
  bool Opus = false;  // one packet per buffer, of OpusFrame samples (capture)
  uint32_t OpusFrame = 0;
  uint16_t OpusKbps = KROpus::DefaultKbps;
  uint16_t Channels = 1;        // of the device frames (GSM: 1)
  uint16_t BytesPerSample = 2;  // of the device frames: 1 (8-bit unsigned) or 2 (16-bit)
  uint32_t Rate = 8000;
  uint32_t FrameBytes() const { return Channels * BytesPerSample; }
  // Bytes of a buffer that one step fills or drains: a frame, a GSM block, or room for an Opus
  // packet.
  uint32_t UnitBytes() const {
    return Opus ? KROpus::MaxPacketBytes : Gsm ? KRGsm::BlockBytes : FrameBytes();
  }
};

// NoError and the plan, or BadFormat for a format no device here can take.
uint32_t PlanFormat(const TACMWaveFormat& Format, TWaveFramePlan& Plan);

// Single producer, single consumer, fixed size: the owner's thread pushes, the device's
// clock pops (and the owner's thread after the clock has stopped).
class THeaderRing {
 public:
  static constexpr size_t Capacity = 1024;
  bool Push(TWaveHdr* Hdr);
  TWaveHdr* Pop();

 private:
  TWaveHdr* FSlots[Capacity] = {};
  std::atomic<size_t> FHead{0}, FTail{0};
};

int64_t SteadyNowNs();

class TCaptureFiller {
 public:
  TCaptureFiller(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback, const void* Source);
  // The first 8 bytes of every completed buffer get its completion time (SteadyNowNs, little
  // endian), so a receiver far down the line can tell how old the audio is.
  void SetStamp(bool Stamp) { FStamp = Stamp; }

  uint32_t AddBuffer(TWaveHdr* Hdr);
  // Frames in the device format of the plan.
  void Feed(const uint8_t* Frames, uint32_t Count);
  // Frames still to be fed before the buffer being filled (or the next queued one) is handed
  // on; 0 when no buffer is queued. Called on the thread that feeds.
  uint32_t FramesToFill();
  void Reset();
  uint64_t GetDroppedFrames() const { return FDropped.load(std::memory_order_relaxed); }

 private:
  void FillPcm(const uint8_t* Frames, uint32_t Count);
  void FillGsm(const int16_t* Samples, uint32_t Count);
  void FillOpus(const int16_t* Samples, uint32_t Count);
  bool TakeBuffer();
  void Complete();

  TWaveFramePlan FPlan;
  TWaveMessageQueue* FCallback;
  const void* FSource;
  THeaderRing FQueue;
  TWaveHdr* FCurrent = nullptr;
  uint32_t FFill = 0;
  bool FStamp = false;
  std::unique_ptr<TGsm610Encoder> FEncoder;
  int16_t FGsmStage[KRGsm::SamplesPerBlock] = {};
  uint32_t FStaged = 0;
  std::unique_ptr<TOpusEncoder> FOpusEncoder;
  std::vector<int16_t> FOpusStage;  // one packet's samples
  std::atomic<uint64_t> FDropped{0};
};

struct SpeexResamplerState_;

// The playback side: the owner's buffers go through an adaptive buffer to the device.
//
// Buffers are decoded into a short look-ahead stage, and from there into the stream the device
// hears. Where the owner asks for the delay to come down, frames are left out: a whole stretch
// where the audio is quiet, otherwise a skip of whole periods cross-faded over a few ms. When
// the queue runs dry after playing, the last period is repeated and faded out instead of a cut
// to silence (with Opus, the decoder makes up what follows instead), and the audio that comes
// back is faded in from it. A resampler plays slightly
// faster or slower when the owner says the sender's clock differs from the device's; at the
// nominal speed the samples pass unaltered.
//
// Everything from Pull on runs on the device's clock and neither locks nor allocates; the owner
// talks to it only through atomics (Write, SetCommand, GetCounters).
class TPlaybackDrainer {
 public:
  TPlaybackDrainer(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback, const void* Source);
  ~TPlaybackDrainer();
  TPlaybackDrainer(const TPlaybackDrainer&) = delete;
  TPlaybackDrainer& operator=(const TPlaybackDrainer&) = delete;

  uint32_t Write(TWaveHdr* Hdr);
  // Fills Count frames in the device format. StartNs is when the first of them is heard (a
  // buffer's TimeNs is worked out from it); 0 means now. Ahead: the device asks for them
  // before they are due, as a sound card's period does, so they must be queued by then; a
  // clock that moves what has come due since its last step asks for none ahead.
  void Pull(uint8_t* Frames, uint32_t Count, int64_t StartNs = 0, bool Ahead = false);
  // Returns every buffer (owner's thread, with the clock stopped).
  void Reset();
  void SetCommand(const TPlayoutCommand& Command);
  TPlayoutCounters GetCounters() const;
  uint64_t GetUnderrunFrames() const { return FUnderrun.load(std::memory_order_relaxed); }

 private:
  struct TPending {
    TWaveHdr* Hdr;
    uint64_t Start, End;  // its frames in the stage's numbering
    bool Heard;
  };

  // Stage (look-ahead of received frames)
  uint32_t StageFrames() const { return static_cast<uint32_t>(FStageWrite - FStageRead); }
  int16_t* StageAt(uint64_t Frame) { return &FStage[(Frame % FStageCapacity) * FPlan.Channels]; }
  const int16_t* StageLinear(uint32_t Frames);
  void Refill();
  void Advance(uint32_t Count, bool Heard);
  void PostDone(TWaveHdr* Hdr);

  // The stream the device hears, before the resampler
  // Fills the clean stream up to Need frames from the queue; when the queue runs out, makes up
  // (conceals) only up to Must.
  void FillClean(uint32_t Need, uint32_t Must);
  void Conceal(uint32_t Count);
  void ConcealOpus(uint32_t Count);
  // Made-up frames played, counted as the dry spell's.
  void AppendConcealed(const int16_t* Frames, uint32_t Count);
  // Ends the dry spell once it has lasted long enough to be the stream's end.
  void EndIdleSpell();
  void Recover();
  bool TryDrain();
  void AppendClean(const int16_t* Frames, uint32_t Count);
  void Remember(const int16_t* Frames, uint32_t Count);
  int16_t ConcealSample(uint64_t T, uint32_t Sample) const;

  // Out to the device
  void Produce(int16_t* Out, uint32_t Count);
  void Engage();

  TWaveFramePlan FPlan;
  TWaveMessageQueue* FCallback;
  const void* FSource;
  THeaderRing FQueue;
  std::unique_ptr<TGsm610Decoder> FDecoder;
  int16_t FGsmStage[KRGsm::SamplesPerBlock] = {};
  std::unique_ptr<TOpusDecoder> FOpusDecoder;
  std::vector<int16_t> FOpusPcm;        // one decoded packet (or one step of concealment)
  uint32_t FOpusMax = 0;                // samples of the longest packet
  uint32_t FOpusStep = 0;               // samples of one concealment step
  uint32_t FOpusConcealMax = 0;         // concealment beyond this is silence: the stream has paused
  uint32_t FOpusLeft = 0, FOpusAt = 0;  // made-up samples not yet used, and where they start

  // Sizes in frames, fixed at construction from the rate.
  uint32_t FStageCapacity, FLookahead, FCleanCapacity, FHistoryFrames;
  uint32_t FFade, FMinSkip, FMaxSkip, FQuietSkip, FConcealFade, FMinPeriod, FMaxPeriod;
  uint32_t FDrainSpacing, FPatience, FIdleAfter;

  std::vector<int16_t> FStage;  // ring
  uint64_t FStageRead = 0, FStageWrite = 0;
  std::vector<int16_t> FLinear;  // a wrapped stretch of the stage made contiguous
  TWaveHdr* FCurrent = nullptr;  // being staged
  uint32_t FPos = 0;
  std::vector<TPending> FPending;  // ring, staged buffers not yet heard to their end
  size_t FPendingHead = 0, FPendingCount = 0;

  std::vector<int16_t> FClean;  // linear FIFO: what the device hears next
  uint32_t FCleanHead = 0, FCleanCount = 0;
  std::vector<int16_t> FHistory;  // ring of the last frames heard
  uint64_t FHistoryWritten = 0;
  std::vector<int16_t> FScratch;
  std::vector<int16_t> FOut;

  bool FPlayed = false;  // audio was heard since the open or the last idle spell
  bool FDry = false;
  uint64_t FDryAt = 0;         // frames made up in this dry spell so far
  uint32_t FPeriod = 0;        // of the repeated stretch
  std::vector<int16_t> FLoop;  // the repeated stretch (one period)
  double FLevel = 0;           // running mean square of what was heard
  uint64_t FSinceDrain = 0;    // frames heard since the last skip
  uint64_t FWaiting = 0;       // frames heard while a drain waited for a quiet stretch

  SpeexResamplerState_* FResampler = nullptr;
  uint32_t FFilterLatency = 0;
  bool FEngaged = false;
  std::atomic<uint32_t> FLatency{0};
  int32_t FAppliedPpm = 0;
  int64_t FOutNs = 0;  // when the frame being produced is heard
  uint32_t FOutIndex = 0;

  std::atomic<uint64_t> FDrainTotal{0};
  std::atomic<bool> FUrgent{false};
  std::atomic<int32_t> FRatePpm{0};
  std::atomic<uint32_t> FStartDelay{0};
  uint32_t FHolding = 0;  // silence still to play before a stream's first frame
  bool FHoldTaken = false;
  std::atomic<uint64_t> FConsumed{0}, FDryFrames{0}, FDrained{0}, FConcealed{0};
  std::atomic<uint32_t> FGaps{0};
  std::atomic<uint64_t> FUnderrun{0};
  std::atomic<uint64_t> FOutput{0};
  std::atomic<uint32_t> FAhead{0};
};

// Copies samples, scaled by Gain (0.0 to 1.0); BytesPerSample 1 is 8-bit unsigned.
void CopyWithGain(uint8_t* Dst, const uint8_t* Src, uint32_t Bytes, uint16_t BytesPerSample,
                  float Gain);
// Fills with the format's silence.
void FillSilence(uint8_t* Dst, uint32_t Bytes, uint16_t BytesPerSample);
