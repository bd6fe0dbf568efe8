// The part of a device that every backend shares: the queue of buffers the owner has handed
// over, and the copy (and, for GSM, the conversion) between those buffers and the frames the
// sound hardware delivers or wants. A backend calls Feed/Pull from its clock (a real-time
// callback or a timer) and Reset/AddBuffer/Write from the owner's thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "KRGsm610.h"
#include "KRTypes.h"
#include "KRWaveQueue.h"
#include "KRWaveTypes.h"

// What a device must deliver or accept for a format.
struct TWaveFramePlan {
  bool Gsm = false;
  uint16_t Channels = 1;        // of the device frames (GSM: 1)
  uint16_t BytesPerSample = 2;  // of the device frames: 1 (8-bit unsigned) or 2 (16-bit)
  uint32_t Rate = 8000;
  uint32_t FrameBytes() const { return Channels * BytesPerSample; }
  // Bytes of a buffer that one step fills or drains: a frame, or a GSM block.
  uint32_t UnitBytes() const { return Gsm ? KRGsm::BlockBytes : FrameBytes(); }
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
  uint32_t FGsmStaged = 0;
  std::atomic<uint64_t> FDropped{0};
};

class TPlaybackDrainer {
 public:
  TPlaybackDrainer(const TWaveFramePlan& Plan, TWaveMessageQueue* Callback, const void* Source);

  uint32_t Write(TWaveHdr* Hdr);
  // Fills Count frames in the device format; silence where no buffer is queued.
  void Pull(uint8_t* Frames, uint32_t Count);
  void Reset();
  uint64_t GetUnderrunFrames() const { return FUnderrun.load(std::memory_order_relaxed); }

 private:
  bool NextSamples();
  void Done();

  TWaveFramePlan FPlan;
  TWaveMessageQueue* FCallback;
  const void* FSource;
  THeaderRing FQueue;
  TWaveHdr* FCurrent = nullptr;
  uint32_t FPos = 0;
  // What the current buffer has left to play, in device-format bytes: a span of its own data
  // (PCM) or of the decoded block (GSM).
  const uint8_t* FSpan = nullptr;
  uint32_t FSpanBytes = 0;
  std::unique_ptr<TGsm610Decoder> FDecoder;
  int16_t FGsmStage[KRGsm::SamplesPerBlock] = {};
  std::atomic<uint64_t> FUnderrun{0};
};

// Copies samples, scaled by Gain (0.0 to 1.0); BytesPerSample 1 is 8-bit unsigned.
void CopyWithGain(uint8_t* Dst, const uint8_t* Src, uint32_t Bytes, uint16_t BytesPerSample,
                  float Gain);
// Fills with the format's silence.
void FillSilence(uint8_t* Dst, uint32_t Bytes, uint16_t BytesPerSample);
