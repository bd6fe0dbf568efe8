// Opus in this system's framing: one packet per audio frame, mono, 16-bit PCM on the device
// side. A packet lasts 10, 20, 40 or 60 ms. The coders keep state across packets, so one
// stream needs one encoder or decoder from start to end; a lost or late packet is filled in
// by the decoder's own concealment.
#pragma once

#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

namespace KROpus {
// The bit rates the settings offer, in kb/s, and the one a setting outside them means.
inline constexpr uint16_t MinKbps = 12;
inline constexpr uint16_t MaxKbps = 64;
inline constexpr uint16_t DefaultKbps = 24;
uint16_t ClampKbps(int Kbps);
// The packet durations Opus allows; a buffer length rounds to the nearest (60 ms at most).
inline constexpr uint16_t FrameMs[] = {10, 20, 40, 60};
uint16_t RoundFrameMs(uint32_t Ms);
inline constexpr uint32_t LongestFrameMs = 60;
// Room for any packet of up to 60 ms (three 20 ms frames of the largest size and the packet's
// own header), and so the capture buffer size of every Opus format.
inline constexpr uint32_t MaxPacketBytes = 3 * 1275 + 7;
// A body of this length is a command block on the wire: the encoder never hands one on.
inline constexpr uint32_t ForbiddenPacketBytes = 150;
// A packet of that length padded by a byte (which every decoder skips); other packets as
// they are. The new length, or 0 when the padding does not fit Capacity.
uint32_t KeepOffCommandLength(uint8_t* Packet, uint32_t Size, uint32_t Capacity);
// The encoder's effort, 0..10. The decoder's cost does not depend on it; the encoder's grows
// by half from 5 to 10 with nothing measurable gained, and below 5 the spectral distance grows.
// 5 keeps 48 kHz at a few percent of a Raspberry Pi 3 core, which the device callbacks, the
// resampler and the network share (see bench/codec_quality).
inline constexpr int Complexity = 5;
}  // namespace KROpus

class TOpusEncoder {
 public:
  // Rate: 8000, 12000, 16000, 24000 or 48000; FrameSamples: a duration Opus allows.
  TOpusEncoder(uint32_t Rate, uint32_t FrameSamples, uint16_t Kbps);
  ~TOpusEncoder();
  TOpusEncoder(const TOpusEncoder&) = delete;
  TOpusEncoder& operator=(const TOpusEncoder&) = delete;

  uint32_t GetFrameSamples() const { return FFrameSamples; }
  // Pcm: FrameSamples samples; Packet: room for Capacity bytes. Returns the packet's length,
  // never ForbiddenPacketBytes, or 0 when the encoder failed (nothing worth sending).
  uint32_t Encode(const int16_t* Pcm, uint8_t* Packet, uint32_t Capacity);
  // Forgets the signal's history, as at the start of a new stream.
  void Reset();

 private:
  OpusEncoder* FState = nullptr;
  uint32_t FFrameSamples;
};

class TOpusDecoder {
 public:
  explicit TOpusDecoder(uint32_t Rate);
  ~TOpusDecoder();
  TOpusDecoder(const TOpusDecoder&) = delete;
  TOpusDecoder& operator=(const TOpusDecoder&) = delete;

  // Samples a packet decodes to; 0 for a packet that is not valid Opus.
  static uint32_t PacketSamples(const uint8_t* Packet, uint32_t Size, uint32_t Rate);
  // Decodes one packet into Pcm (room for MaxSamples). A packet that does not decode gives
  // its duration (or MaxSamples when that is unknown) made up by concealment instead, so the
  // stream's timing holds. Returns the samples written.
  uint32_t Decode(const uint8_t* Packet, uint32_t Size, int16_t* Pcm, uint32_t MaxSamples);
  // Makes up Samples (a multiple of 2.5 ms, at most 60 ms) that continue what was decoded.
  void Conceal(int16_t* Pcm, uint32_t Samples);
  void Reset();
  uint32_t GetRate() const { return FRate; }

 private:
  OpusDecoder* FState = nullptr;
  uint32_t FRate;
};
