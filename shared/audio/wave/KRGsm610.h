// GSM 06.10 in the Microsoft wave framing (format tag 0x0031): one 65-byte block carries two
// GSM frames, that is 320 samples of 16-bit mono PCM. The coders keep the speech state across
// blocks, so one stream needs one encoder or decoder from start to end.
#pragma once

#include <cstdint>

struct gsm_state;

namespace KRGsm {
inline constexpr int SamplesPerBlock = 320;
inline constexpr int BlockBytes = 65;
}  // namespace KRGsm

class TGsm610Encoder {
 public:
  TGsm610Encoder();
  ~TGsm610Encoder();
  TGsm610Encoder(const TGsm610Encoder&) = delete;
  TGsm610Encoder& operator=(const TGsm610Encoder&) = delete;

  // Pcm: SamplesPerBlock samples; Block: BlockBytes bytes.
  void EncodeBlock(const int16_t* Pcm, uint8_t* Block);
  // Forgets the speech state, as at the start of a new stream.
  void Reset();

 private:
  gsm_state* FState = nullptr;
};

class TGsm610Decoder {
 public:
  TGsm610Decoder();
  ~TGsm610Decoder();
  TGsm610Decoder(const TGsm610Decoder&) = delete;
  TGsm610Decoder& operator=(const TGsm610Decoder&) = delete;

  // Block: BlockBytes bytes; Pcm: SamplesPerBlock samples.
  void DecodeBlock(const uint8_t* Block, int16_t* Pcm);
  void Reset();

 private:
  gsm_state* FState = nullptr;
};
