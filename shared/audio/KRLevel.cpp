/*
 * Tracks the peak and clipping of audio blocks between Take calls. Add turns each block into PCM
 * samples, decoding GSM blocks with a decoder it keeps, and folds each measured level into the
 * running figure through Merge.
 */
#include "KRLevel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KRCodec.h"
#include "wave/KRGsm610.h"

TLevelMeter::TLevelMeter() = default;
TLevelMeter::~TLevelMeter() = default;

TLevel TLevelMeter::Measure16(const int16_t* Samples, uint32_t Count) {
  int Largest = 0;
  for (uint32_t I = 0; I < Count; ++I) Largest = std::max(Largest, std::abs(int(Samples[I])));
  // Either end of the range counts as clipped: a clipped wave is flat at +32767 or -32768.
  return {std::min(1.0f, float(Largest) / 32767.0f), Largest >= 32767};
}

TLevel TLevelMeter::Measure8(const uint8_t* Samples, uint32_t Count) {
  int Largest = 0;
  // Eight-bit samples are unsigned around 128, so both 0 and 255 count as clipped.
  for (uint32_t I = 0; I < Count; ++I) Largest = std::max(Largest, std::abs(int(Samples[I]) - 128));
  return {std::min(1.0f, float(Largest) / 127.0f), Largest >= 127};
}

void TLevelMeter::Merge(const TLevel& Level) {
  FLevel.Peak = std::max(FLevel.Peak, Level.Peak);
  FLevel.Clipped = FLevel.Clipped || Level.Clipped;
}

void TLevelMeter::Add(const TKRCodec& Codec, const void* Buffer, uint32_t Size) {
  if (!Buffer || Size == 0)
    return;
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  if (IsGsmCodec(Codec.GetCodec())) {
    // The decoder is kept, so its state carries from block to block.
    if (!FGsm)
      FGsm = std::make_unique<TGsm610Decoder>();
    int16_t Pcm[KRGsm::SamplesPerBlock];
    // A trailing partial GSM block is skipped.
    for (uint32_t At = 0; At + KRGsm::BlockBytes <= Size; At += KRGsm::BlockBytes) {
      FGsm->DecodeBlock(Bytes + At, Pcm);
      Merge(Measure16(Pcm, KRGsm::SamplesPerBlock));
    }
    return;
  }
  if (Codec.GetBitsPerSample() == 16) {
    // The block need not be aligned for int16_t: measure a copy in small steps.
    int16_t Step[256];
    for (uint32_t At = 0; At + 1 < Size;) {
      // Example: Size 1001 is measured as 256 and then 244 samples; the last odd byte is ignored.
      const uint32_t Count = std::min<uint32_t>((Size - At) / 2, 256);
      std::memcpy(Step, Bytes + At, Count * 2);
      Merge(Measure16(Step, Count));
      At += Count * 2;
    }
    return;
  }
  Merge(Measure8(Bytes, Size));
}

TLevel TLevelMeter::Take() {
  const TLevel Level = FLevel;
  FLevel = {};
  return Level;
}
