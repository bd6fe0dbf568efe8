// The peak level of the audio that passes a point of the path, for the windows' meters and
// the logs: the loudest sample since the figure was last taken, and whether any sample hit
// full scale (the sound is clipped there).
#pragma once

#include <cstdint>
#include <memory>

class TKRCodec;
class TGsm610Decoder;

struct TLevel {
  float Peak = 0;  // 0 (silence) to 1 (full scale)
  bool Clipped = false;
};

class TLevelMeter {
 public:
  TLevelMeter();
  ~TLevelMeter();
  TLevelMeter(const TLevelMeter&) = delete;
  TLevelMeter& operator=(const TLevelMeter&) = delete;

  // One block of the stream in Codec's format (8-bit unsigned or 16-bit PCM, or GSM blocks).
  void Add(const TKRCodec& Codec, const void* Buffer, uint32_t Size);
  // The level since the last Take (or the start), and a fresh start.
  TLevel Take();

  // The level of PCM samples alone.
  static TLevel Measure16(const int16_t* Samples, uint32_t Count);
  static TLevel Measure8(const uint8_t* Samples, uint32_t Count);

 private:
  void Merge(const TLevel& Level);

  TLevel FLevel;
  std::unique_ptr<TGsm610Decoder> FGsm;  // made at the first GSM block
};
