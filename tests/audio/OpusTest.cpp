// Opus: its place in the codec table and the negotiation texts, the coder pair, and the
// playback side's use of the decoder on a dry queue and on garbage.
#include <gtest/gtest.h>
#include <opus.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "AudioTestUtil.h"
#include "KRCodec.h"
#include "KRProtocol.h"
#include "KRWire.h"
#include "wave/KROpus.h"
#include "wave/KRWaveQueue.h"
#include "wave/KRWaveStream.h"

namespace {

std::array<uint32_t, 8> Fields(const TACMWaveFormat& f) {
  return {f.wfx.wFormatTag,  f.wfx.nChannels,      f.wfx.nSamplesPerSec, f.wfx.nAvgBytesPerSec,
          f.wfx.nBlockAlign, f.wfx.wBitsPerSample, f.wfx.cbSize,         f.wSamplesPerBlock};
}

QString AfterWire(const QString& Text) {
  const QByteArray block = KRWire::BuildCommandBlock(Text);
  return KRWire::DecodeCommandBlock(block.constData(), block.size()).value();
}

std::vector<int16_t> Tone(uint32_t Rate, uint32_t Samples, double Hz, double Amplitude = 8000) {
  std::vector<int16_t> out(Samples);
  for (uint32_t i = 0; i < Samples; ++i)
    out[i] = static_cast<int16_t>(Amplitude * std::sin(2 * M_PI * Hz * i / Rate));
  return out;
}

double Rms(const int16_t* X, size_t N) {
  double sum = 0;
  for (size_t i = 0; i < N; ++i) sum += double(X[i]) * X[i];
  return N ? std::sqrt(sum / N) : 0;
}

TEST(OpusCodecTest, NamesRatesAndFormats) {
  struct Case {
    TCodec Codec;
    const char* Name;
    uint16_t BufferLength, Kbps;
    TACMWaveFormat Expected;
  } cases[] = {
      // The buffer length rounds to the nearest packet duration Opus allows, 60 ms at most.
      {TCodec::OPUS8, "OPUS8", 10, 24, {{0x704F, 1, 8000, 3000, 1, 16, 2}, 80}},
      {TCodec::OPUS8, "OPUS8", 25, 12, {{0x704F, 1, 8000, 1500, 1, 16, 2}, 160}},
      {TCodec::OPUS16, "OPUS16", 30, 64, {{0x704F, 1, 16000, 8000, 1, 16, 2}, 320}},
      {TCodec::OPUS16, "OPUS16", 45, 16, {{0x704F, 1, 16000, 2000, 1, 16, 2}, 640}},
      {TCodec::OPUS48, "OPUS48", 100, 24, {{0x704F, 1, 48000, 3000, 1, 16, 2}, 2880}},
      {TCodec::OPUS48, "OPUS48", 1000, 32, {{0x704F, 1, 48000, 4000, 1, 16, 2}, 2880}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodecToString(c.Codec), c.Name);
    EXPECT_EQ(StringToCodec(c.Name), c.Codec);
    EXPECT_TRUE(IsOpusCodec(c.Codec));
    TKRCodec codec;
    codec.SetCodec(c.Codec);
    codec.SetChannels(2);  // Opus is mono whatever the setting
    codec.SetBufferLength(c.BufferLength);
    codec.SetOpusKbps(c.Kbps);
    EXPECT_EQ(Fields(codec.GetACMWaveFormat()), Fields(c.Expected));
    EXPECT_EQ(codec.GetBufferSize(), KROpus::MaxPacketBytes);
    TWaveFramePlan plan;
    EXPECT_EQ(PlanFormat(codec.GetACMWaveFormat(), plan), 0u);
    EXPECT_TRUE(plan.Opus);
    EXPECT_EQ(plan.OpusFrame, c.Expected.wSamplesPerBlock);
    EXPECT_EQ(plan.OpusKbps, c.Kbps);
  }
  EXPECT_FALSE(IsOpusCodec(TCodec::GSM610_8));
  EXPECT_EQ(StringToCodec("opus16"), TCodec::PCM8);  // exact, as every name
}

TEST(OpusCodecTest, BitRateIsClampedAndShown) {
  TKRCodec codec;
  codec.SetCodec(TCodec::OPUS16);
  for (auto [in, out] : {std::pair{0, 12}, {11, 12}, {12, 12}, {40, 40}, {64, 64}, {65, 64}}) {
    codec.SetOpusKbps(static_cast<uint16_t>(in));
    EXPECT_EQ(codec.GetOpusKbps(), out) << in;
  }
  codec.SetOpusKbps(24);
  EXPECT_EQ(codec.GetCodecText(), "Opus 16 kHz mono 24 kb/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::OPUS48, 16, 2, 24), "Transfer rate: 2.9 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::OPUS8, 8, 1, 64), "Transfer rate: 7.8 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::OPUS8, 8, 1, 100), "Transfer rate: 7.8 kB/s");
}

// The texts both ways: R travels with an Opus name only, and an answer applied on the other
// side gives the same format and bit rate.
TEST(OpusCodecTest, NegotiationTexts) {
  TKRCodec server;
  server.SetCodec(TCodec::OPUS48);
  server.SetOpusKbps(40);
  server.SetBitsPerSample(16);
  server.SetChannels(2);
  const QString answer = server.GetCodecMessage();
  EXPECT_EQ(answer.trimmed(), "KAVREL||C:OPUS48||M:1||B:16||R:40||");

  TKRCodec client;
  EXPECT_TRUE(client.CodecRequest(AfterWire(answer), true));
  EXPECT_EQ(client.GetCodec(), TCodec::OPUS48);
  EXPECT_EQ(client.GetOpusKbps(), 40);
  EXPECT_FALSE(client.CodecRequest(AfterWire(answer), true));

  // A change of the bit rate alone is a change.
  EXPECT_TRUE(client.CodecRequest(AfterWire("KAVREL||C:OPUS48||M:1||B:16||R:20||"), true));
  EXPECT_EQ(client.GetOpusKbps(), 20);
  // A bit rate that is no number leaves it; one out of range is held to it.
  EXPECT_FALSE(client.CodecRequest(AfterWire("KAVREL||C:OPUS48||M:1||B:16||R:x||"), true));
  EXPECT_TRUE(client.CodecRequest(AfterWire("KAVREL||C:OPUS48||M:1||B:16||R:999||"), true));
  EXPECT_EQ(client.GetOpusKbps(), KROpus::MaxKbps);

  // The other codecs' texts are exactly as they always were.
  server.SetCodec(TCodec::GSM610_8);
  EXPECT_EQ(server.GetCodecMessage().trimmed(), "KAVREL||C:GSM610_8||M:2||B:16||");
  // The login of the longest name and password loses R, which then keeps its value.
  const QString login = KRProtocol::LoginCommand(QString(20, 'U'), QString(16, 'p'), "OPUS16", 1,
                                                 16, KRProtocol::RateField(48));
  TKRCodec capture;
  capture.SetOpusKbps(32);
  EXPECT_TRUE(capture.CodecRequest(AfterWire(login), true));
  EXPECT_EQ(capture.GetCodec(), TCodec::OPUS16);
  EXPECT_EQ(capture.GetOpusKbps(), 32);
}

// Where the peer has not shown it speaks Opus, the device runs PCM8 and the answer says so;
// the setting itself stays Opus (it is what the settings file keeps).
TEST(OpusCodecTest, NotAllowedRunsAsPcm8) {
  TKRCodec codec;
  codec.SetCodec(TCodec::OPUS16);
  codec.SetBitsPerSample(16);
  codec.SetOpusAllowed(false);
  EXPECT_EQ(codec.GetCodec(), TCodec::OPUS16);
  EXPECT_EQ(Fields(codec.GetACMWaveFormat()), Fields({{1, 1, 8000, 16000, 2, 16, 0}, 0}));
  EXPECT_EQ(codec.GetSamplesPerSec(), 8000u);
  EXPECT_EQ(codec.GetCodecMessage().trimmed(), "KAVREL||C:PCM8||M:1||B:16||");
  EXPECT_EQ(codec.GetCodecText(), "PCM 8 kHz mono 16 bit");
  codec.SetOpusAllowed(true);
  EXPECT_EQ(codec.GetACMWaveFormat().wfx.wFormatTag, WAVE_FORMAT_OPUS);
}

TEST(OpusCoderTest, RoundTripKeepsATone) {
  for (uint32_t rate : {8000u, 16000u, 48000u})
    for (uint16_t ms : KROpus::FrameMs) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << ms << " ms");
      const uint32_t frame = rate / 1000 * ms;
      TOpusEncoder encoder(rate, frame, 24);
      TOpusDecoder decoder(rate);
      const std::vector<int16_t> in = Tone(rate, rate, 440);
      std::vector<int16_t> out;
      std::vector<uint8_t> packet(KROpus::MaxPacketBytes);
      std::vector<int16_t> pcm(rate * KROpus::LongestFrameMs / 1000);
      for (uint32_t at = 0; at + frame <= in.size(); at += frame) {
        const uint32_t n = encoder.Encode(&in[at], packet.data(), uint32_t(packet.size()));
        ASSERT_GT(n, 0u);
        EXPECT_NE(n, KROpus::ForbiddenPacketBytes);
        EXPECT_EQ(TOpusDecoder::PacketSamples(packet.data(), n, rate), frame);
        const uint32_t got = decoder.Decode(packet.data(), n, pcm.data(), uint32_t(pcm.size()));
        ASSERT_EQ(got, frame);
        out.insert(out.end(), pcm.begin(), pcm.begin() + got);
      }
      // After the coder's start-up the level is the tone's.
      const size_t skip = rate / 5;
      EXPECT_NEAR(Rms(&out[skip], out.size() - skip), 8000 / std::sqrt(2.0), 800);
    }
}

// A 150-byte body would be read as a command block. Constant bit rate at 20 kb/s in 60 ms
// packets makes exactly such packets; the padding keeps them off that length and decodes to
// the very same samples.
TEST(OpusCoderTest, NoPacketHasTheCommandBlockLength) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  const std::vector<int16_t> in = Tone(16000, 960, 300);
  std::vector<uint8_t> packet(400);
  const int n = opus_encode(enc, in.data(), 960, packet.data(), 400);
  opus_encoder_destroy(enc);
  ASSERT_EQ(n, 150);
  std::vector<uint8_t> padded = packet;
  EXPECT_EQ(KROpus::KeepOffCommandLength(padded.data(), 150, 400), 151u);
  EXPECT_EQ(KROpus::KeepOffCommandLength(padded.data(), 151, 400), 151u);
  EXPECT_EQ(KROpus::KeepOffCommandLength(packet.data(), 150, 150), 0u);  // no room

  TOpusDecoder a(16000), b(16000);
  std::vector<int16_t> pa(960), pb(960);
  ASSERT_EQ(a.Decode(packet.data(), 150, pa.data(), 960), 960u);
  ASSERT_EQ(b.Decode(padded.data(), 151, pb.data(), 960), 960u);
  EXPECT_EQ(pa, pb);
}

// ---- the playback side ----

struct TPackets {
  std::vector<std::vector<uint8_t>> Data;
  std::vector<TWaveHdr> Headers;
  void Add(const uint8_t* P, uint32_t N) { Data.emplace_back(P, P + N); }
  // Headers for the packets from First on; the vectors stay put from here.
  void Write(TPlaybackDrainer& Drainer, size_t First, size_t Last) {
    Headers.resize(Data.size());
    for (size_t i = First; i < Last; ++i) {
      Headers[i] = TWaveHdr{};
      Headers[i].lpData = Data[i].data();
      Headers[i].dwBufferLength = uint32_t(Data[i].size());
      Headers[i].dwFlags = WHDR_PREPARED;
      ASSERT_EQ(Drainer.Write(&Headers[i]), 0u);
    }
  }
};

TWaveFramePlan OpusPlan(uint32_t Rate, uint32_t Ms) {
  TWaveFramePlan plan;
  plan.Opus = true;
  plan.Rate = Rate;
  plan.OpusFrame = Rate / 1000 * Ms;
  return plan;
}

std::vector<int16_t> PullAll(TPlaybackDrainer& D, uint32_t Frames, uint32_t Step) {
  std::vector<int16_t> out(Frames);
  for (uint32_t at = 0; at < Frames; at += Step)
    D.Pull(reinterpret_cast<uint8_t*>(&out[at]), std::min(Step, Frames - at));
  return out;
}

// When the queue runs dry the decoder goes on with the voice for a while (where the rest of
// the system fades a repeated period out), and a stream that resumes is heard again whole.
TEST(OpusPlaybackTest, DryQueueIsConcealedByTheDecoder) {
  constexpr uint32_t Rate = 16000, Frame = 320;
  TOpusEncoder encoder(Rate, Frame, 24);
  const std::vector<int16_t> tone = Tone(Rate, Rate * 2, 500);
  TPackets packets;
  std::vector<uint8_t> buf(KROpus::MaxPacketBytes);
  for (uint32_t at = 0; at + Frame <= tone.size(); at += Frame)
    packets.Add(buf.data(), encoder.Encode(&tone[at], buf.data(), uint32_t(buf.size())));

  kavrel_test::TCollector queue;
  TPlaybackDrainer drainer(OpusPlan(Rate, 20), &queue, &queue);
  packets.Write(drainer, 0, 40);  // 800 ms, then nothing for 200 ms
  const std::vector<int16_t> heard = PullAll(drainer, Rate, 160);
  const uint32_t dryFrom = Rate * 800 / 1000;
  // The first 20 ms of the gap still carry most of the tone's level; silence would be 0. The
  // decoder keeps it up beyond the 40 ms in which a repeated period fades out.
  const double level = Rms(&heard[dryFrom - Rate / 10], Rate / 10);
  EXPECT_GT(Rms(&heard[dryFrom], Rate / 50), 0.3 * level);
  EXPECT_GT(Rms(&heard[dryFrom + Rate / 20], Rate / 50), 0.02 * level);
  EXPECT_GT(drainer.GetCounters().DryFrames, 0u);

  packets.Write(drainer, 40, packets.Data.size());
  const std::vector<int16_t> after = PullAll(drainer, Rate / 2, 160);
  EXPECT_EQ(drainer.GetCounters().Gaps, 1u);
  EXPECT_NEAR(Rms(&after[Rate / 10], Rate / 5), 8000 / std::sqrt(2.0), 1200);
  drainer.Reset();
}

// Garbage as packets: every one is handed back, nothing crashes, and the device is fed its
// frames all along (invalid packets are made up by concealment, empty ones take no time).
TEST(OpusPlaybackTest, GarbagePacketsAreSurvived) {
  std::mt19937 rng(7);
  for (uint32_t rate : {8000u, 48000u}) {
    TPackets packets;
    for (int i = 0; i < 200; ++i) {
      std::vector<uint8_t> junk(rng() % 600);
      for (auto& b : junk) b = uint8_t(rng());
      packets.Add(junk.data(), uint32_t(junk.size()));
    }
    kavrel_test::TCollector queue;
    TPlaybackDrainer drainer(OpusPlan(rate, 20), &queue, &queue);
    packets.Write(drainer, 0, packets.Data.size());
    PullAll(drainer, rate * 20, rate / 100);
    drainer.Reset();
    queue.DeliverPending();
    EXPECT_EQ(queue.Done.size(), packets.Data.size());
  }
}

}  // namespace
