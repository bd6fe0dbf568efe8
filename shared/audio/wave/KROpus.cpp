/*
 * Wraps libopus for this system's mono packets. Helpers clamp the bit rate, round a buffer length
 * to an allowed packet duration and keep packets off the command length. The encoder uses the
 * low-delay transform mode at a fixed complexity, without FEC or DTX. The decoder fills a failed
 * packet with concealment of that packet's stated length, so the stream's timing holds. Errors at
 * creation throw through Check.
 */
#include "KROpus.h"

#include <opus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace KROpus {

uint16_t ClampKbps(int Kbps) {
  // Settings outside the offered range clamp to its ends: 8 becomes 12, and 100 becomes 64.
  return static_cast<uint16_t>(std::clamp<int>(Kbps, MinKbps, MaxKbps));
}

uint16_t RoundFrameMs(uint32_t Ms) {
  uint16_t best = FrameMs[0];
  for (uint16_t d : FrameMs)
    if (std::abs(int(d) - int(Ms)) < std::abs(int(best) - int(Ms)))
      best = d;
  return best;
}

uint32_t KeepOffCommandLength(uint8_t* Packet, uint32_t Size, uint32_t Capacity) {
  if (Size != ForbiddenPacketBytes)
    return Size;
  // Padding grows the packet in place by one byte, so the buffer needs room for Size + 1. If there
  // is no room, or libopus refuses, 0 tells the caller to send nothing.
  if (Size + 1 > Capacity || opus_packet_pad(Packet, static_cast<opus_int32>(Size),
                                             static_cast<opus_int32>(Size + 1)) != OPUS_OK)
    return 0;
  return Size + 1;
}

}  // namespace KROpus

namespace {

void Check(int Error, const char* What) {
  if (Error == OPUS_ALLOC_FAIL)
    throw std::bad_alloc();
  if (Error != OPUS_OK)
    throw std::runtime_error(std::string("Opus ") + What + ": " + opus_strerror(Error));
}

}  // namespace

TOpusEncoder::TOpusEncoder(uint32_t Rate, uint32_t FrameSamples, uint16_t Kbps)
    : FFrameSamples(FrameSamples) {
  int error = OPUS_OK;
  // The transform coder alone: it keeps the waveform (CW, data modes and voice alike; the
  // speech coder models speech and scores below GSM on waveform measures), costs a third of
  // the speech coder's CPU and adds the least delay (see bench/codec_quality).
  FState = opus_encoder_create(static_cast<opus_int32>(Rate), 1,
                               OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  Check(error, "encoder");
  opus_encoder_ctl(FState, OPUS_SET_BITRATE(KROpus::ClampKbps(Kbps) * 1000));
  opus_encoder_ctl(FState, OPUS_SET_COMPLEXITY(KROpus::Complexity));
  // The link is TCP: nothing is lost on the way, only late, so in-band redundancy would only
  // cost bits.
  opus_encoder_ctl(FState, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(FState, OPUS_SET_DTX(0));
}

TOpusEncoder::~TOpusEncoder() {
  opus_encoder_destroy(FState);
}

uint32_t TOpusEncoder::Encode(const int16_t* Pcm, uint8_t* Packet, uint32_t Capacity) {
  // opus_encode's output cap is the smaller of the caller's room and the largest possible packet;
  // the same room then bounds the padding.
  const opus_int32 room = static_cast<opus_int32>(std::min(Capacity, KROpus::MaxPacketBytes));
  opus_int32 n = opus_encode(FState, Pcm, static_cast<int>(FFrameSamples), Packet, room);
  // libopus reports errors as negative counts; both those and zero mean there is no packet.
  if (n <= 0)
    return 0;
  return KROpus::KeepOffCommandLength(Packet, static_cast<uint32_t>(n),
                                      static_cast<uint32_t>(room));
}

void TOpusEncoder::Reset() {
  opus_encoder_ctl(FState, OPUS_RESET_STATE);
}

TOpusDecoder::TOpusDecoder(uint32_t Rate) : FRate(Rate) {
  int error = OPUS_OK;
  FState = opus_decoder_create(static_cast<opus_int32>(Rate), 1, &error);
  Check(error, "decoder");
}

TOpusDecoder::~TOpusDecoder() {
  opus_decoder_destroy(FState);
}

uint32_t TOpusDecoder::PacketSamples(const uint8_t* Packet, uint32_t Size, uint32_t Rate) {
  if (!Packet || Size == 0)
    return 0;
  const int n = opus_packet_get_nb_samples(Packet, static_cast<opus_int32>(Size),
                                           static_cast<opus_int32>(Rate));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t TOpusDecoder::Decode(const uint8_t* Packet, uint32_t Size, int16_t* Pcm,
                              uint32_t MaxSamples) {
  if (Packet && Size > 0) {
    const int n = opus_decode(FState, Packet, static_cast<opus_int32>(Size), Pcm,
                              static_cast<int>(MaxSamples), 0);
    if (n > 0)
      return static_cast<uint32_t>(n);
  }
  // Concealment takes whole 2.5 ms steps.
  const uint32_t step = FRate / 400;
  // At 48 kHz the step is 120 samples. A 20 ms packet that fails to decode gives 960 concealed
  // samples. An unreadable one gives min(MaxSamples, 2880), so a MaxSamples of 1000 is trimmed to
  // 960.
  uint32_t lost = PacketSamples(Packet, Size, FRate);
  if (lost == 0 || lost > MaxSamples)
    lost = std::min<uint32_t>(MaxSamples, FRate * KROpus::LongestFrameMs / 1000);
  lost -= lost % step;
  if (lost == 0)
    return 0;
  Conceal(Pcm, lost);
  return lost;
}

void TOpusDecoder::Conceal(int16_t* Pcm, uint32_t Samples) {
  // Null data asks libopus for concealment; if even that fails, silence keeps the promised sample
  // count.
  if (opus_decode(FState, nullptr, 0, Pcm, static_cast<int>(Samples), 0) < 0)
    std::memset(Pcm, 0, Samples * sizeof(int16_t));
}

void TOpusDecoder::Reset() {
  opus_decoder_ctl(FState, OPUS_RESET_STATE);
}
