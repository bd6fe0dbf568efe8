#include "KRGsm610.h"

#include <gsm.h>

#include <new>
#include <stdexcept>

namespace {

constexpr int FrameSamples = KRGsm::SamplesPerBlock / 2;
// In the WAV49 packing the encoder writes 32 bytes and then 33 (the first frame's last four
// bits lead the second), while the decoder consumes 33 and then 32.
constexpr int EncodeSecondFrameOffset = 32;
constexpr int DecodeSecondFrameOffset = 33;

gsm_state* CreateWav49State() {
  gsm_state* state = gsm_create();
  if (!state)
    throw std::bad_alloc();
  int on = 1;
  if (gsm_option(state, GSM_OPT_WAV49, &on) < 0) {
    gsm_destroy(state);
    throw std::runtime_error("libgsm was built without the WAV49 packing");
  }
  return state;
}

// Both halves of a block must start at frame index 0, whatever happened before.
void StartBlock(gsm_state* state) {
  int index = 0;
  gsm_option(state, GSM_OPT_FRAME_INDEX, &index);
}

}  // namespace

TGsm610Encoder::TGsm610Encoder() : FState(CreateWav49State()) {}

TGsm610Encoder::~TGsm610Encoder() {
  gsm_destroy(FState);
}

void TGsm610Encoder::EncodeBlock(const int16_t* Pcm, uint8_t* Block) {
  static_assert(sizeof(gsm_signal) == sizeof(int16_t));
  StartBlock(FState);
  // libgsm only reads the samples; its prototype merely lacks the const.
  auto* pcm = const_cast<gsm_signal*>(reinterpret_cast<const gsm_signal*>(Pcm));
  gsm_encode(FState, pcm, Block);
  gsm_encode(FState, pcm + FrameSamples, Block + EncodeSecondFrameOffset);
}

void TGsm610Encoder::Reset() {
  gsm_state* fresh = CreateWav49State();
  gsm_destroy(FState);
  FState = fresh;
}

TGsm610Decoder::TGsm610Decoder() : FState(CreateWav49State()) {}

TGsm610Decoder::~TGsm610Decoder() {
  gsm_destroy(FState);
}

void TGsm610Decoder::DecodeBlock(const uint8_t* Block, int16_t* Pcm) {
  StartBlock(FState);
  auto* block = const_cast<gsm_byte*>(Block);
  auto* pcm = reinterpret_cast<gsm_signal*>(Pcm);
  gsm_decode(FState, block, pcm);
  gsm_decode(FState, block + DecodeSecondFrameOffset, pcm + FrameSamples);
}

void TGsm610Decoder::Reset() {
  gsm_state* fresh = CreateWav49State();
  gsm_destroy(FState);
  FState = fresh;
}
