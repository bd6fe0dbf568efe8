/*
 * Tests TKRCodec: its defaults, how each setter clamps, how settings written while active wait for
 * the close, and the wave format, buffer size, text and transfer rate each codec gives. The codec
 * names and command messages are checked too, with requests built by Command and carried through a
 * KRWire command block by AfterWire, as a peer would send and read them. OutOfTable checks that
 * every lookup gives an empty or zero result for a codec outside the table. Each test builds its
 * own codecs, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include <array>

#include "KRCodec.h"
#include "KRWire.h"

namespace {

// CodecCount is one past the last codec, so casting it gives a value no table entry holds.
const TCodec OutOfTable = static_cast<TCodec>(CodecCount);

// The fields by value: the record is packed, and binding its members to references would
// read them misaligned.
std::array<uint32_t, 8> Fields(const TACMWaveFormat& f) {
  return {f.wfx.wFormatTag,  f.wfx.nChannels,      f.wfx.nSamplesPerSec, f.wfx.nAvgBytesPerSec,
          f.wfx.nBlockAlign, f.wfx.wBitsPerSample, f.wfx.cbSize,         f.wSamplesPerBlock};
}

QString Command(const QString& Text) {
  return KRWire::Prefix() + Text;
}

// What the peer's codec reader gets from a text that travelled as one command block.
QString AfterWire(const QString& Text) {
  // Builds a block from the text and decodes it again, so a test sees any padding or cutting the
  // wire applies.
  const QByteArray block = KRWire::BuildCommandBlock(Text);
  return KRWire::DecodeCommandBlock(block.constData(), block.size()).value();
}

TEST(CodecTest, FreshObjectHasTheDefaults) {
  TKRCodec codec;
  EXPECT_EQ(codec.GetCodec(), TCodec::PCM8);
  EXPECT_EQ(codec.GetBitsPerSample(), 8);
  EXPECT_EQ(codec.GetChannels(), 1);
  EXPECT_EQ(codec.GetBufferCount(), 4);
  EXPECT_EQ(codec.GetBufferLength(), 10);
  EXPECT_EQ(codec.GetDeviceID(), 0u);
  EXPECT_TRUE(codec.GetUserChosenCodec());
  EXPECT_FALSE(codec.GetActive());
  // The 8000 Hz rate follows from the default PCM8 codec.
  EXPECT_EQ(codec.GetSamplesPerSec(), 8000u);
  EXPECT_EQ(codec.GetCodecText(), "PCM 8 kHz mono 8 bit");
}

// Bits below 8 become 8, 12 and 16 stay, anything above 16 becomes 16; channels of 0 or 1 become 1
// and anything above 1 becomes 2; a buffer count below 2 becomes 2 and up to 255 stays.
TEST(CodecTest, WritersClampTheirValues) {
  struct Case {
    uint8_t In, Bits, Channels, Count;
  } cases[] = {
      {0, 8, 1, 2},    {1, 8, 1, 2},    {2, 8, 2, 2},    {4, 8, 2, 4},
      {12, 12, 2, 12}, {16, 16, 2, 16}, {24, 16, 2, 24}, {255, 16, 2, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.In));
    TKRCodec codec;
    codec.SetBitsPerSample(c.In);
    codec.SetChannels(c.In);
    codec.SetBufferCount(c.In);
    EXPECT_EQ(codec.GetBitsPerSample(), c.Bits);
    EXPECT_EQ(codec.GetChannels(), c.Channels);
    EXPECT_EQ(codec.GetBufferCount(), c.Count);
  }
  TKRCodec codec;
  // A length below 10 ms is raised to 10, while 5000 is kept; the device ID takes the full 32-bit
  // range.
  codec.SetBufferLength(5);
  EXPECT_EQ(codec.GetBufferLength(), 10);
  codec.SetBufferLength(5000);
  EXPECT_EQ(codec.GetBufferLength(), 5000);
  codec.SetDeviceID(0xFFFFFFFF);
  EXPECT_EQ(codec.GetDeviceID(), 0xFFFFFFFFu);
}

TEST(CodecTest, WhileActiveChangesWaitForTheClose) {
  TKRCodec codec;
  codec.SetActive(true);
  const QString message = codec.GetCodecMessage();

  codec.SetCodec(TCodec::GSM610_11);
  // Pending values are still clamped: 4 bits reads back as 8 and 5 channels as 2.
  codec.SetBitsPerSample(4);
  codec.SetChannels(5);
  codec.SetDeviceID(3);
  codec.SetBufferCount(0);
  codec.SetBufferLength(40);

  // Readers of the four device settings show what was written...
  EXPECT_EQ(codec.GetCodec(), TCodec::GSM610_11);
  EXPECT_EQ(codec.GetBitsPerSample(), 8);
  EXPECT_EQ(codec.GetChannels(), 2);
  EXPECT_EQ(codec.GetDeviceID(), 3u);
  // ...while everything describing the open device stays.
  EXPECT_EQ(codec.GetBufferCount(), 4);
  EXPECT_EQ(codec.GetBufferLength(), 10);
  EXPECT_EQ(codec.GetSamplesPerSec(), 8000u);
  EXPECT_EQ(codec.GetCodecText(), "PCM 8 kHz mono 8 bit");
  EXPECT_EQ(codec.GetCodecMessage(), message);
  EXPECT_TRUE(codec.GetNewCodecMessage().startsWith("KAVREL||C:GSM610_11||M:2||B:8||"));

  codec.SetActive(true);  // no change: still pending
  EXPECT_EQ(codec.GetSamplesPerSec(), 8000u);

  codec.SetActive(false);
  EXPECT_EQ(codec.GetCodec(), TCodec::GSM610_11);
  EXPECT_EQ(codec.GetChannels(), 2);
  EXPECT_EQ(codec.GetDeviceID(), 3u);
  EXPECT_EQ(codec.GetBufferCount(), 2);
  EXPECT_EQ(codec.GetBufferLength(), 40);
  // Only at the close do the buffer settings apply, with count 0 clamped to 2, and GSM610_11 gives
  // 11025 Hz; its text says mono although 2 channels were written.
  EXPECT_EQ(codec.GetSamplesPerSec(), 11025u);
  EXPECT_EQ(codec.GetCodecText(), "GSM 11 kHz mono");
  EXPECT_EQ(codec.GetCodecMessage(), codec.GetNewCodecMessage());
}

// For PCM the average byte rate is rate × channels × bytes per sample, e.g. 44100 × 2 × 2 = 176400
// with a block of 4. GSM always has one channel and tag 0x31, with 65-byte blocks of 320 samples:
// 8000 / 320 × 65 = 1625, and 11025 / 320 × 65 = 2239.45 gives 2239.
TEST(CodecTest, WaveFormatPerCodec) {
  struct Case {
    TCodec Codec;
    uint8_t Channels, Bits;
    TACMWaveFormat Expected;
  } cases[] = {
      {TCodec::PCM8, 1, 8, {{1, 1, 8000, 8000, 1, 8, 0}, 0}},
      {TCodec::PCM11, 1, 16, {{1, 1, 11025, 22050, 2, 16, 0}, 0}},
      {TCodec::PCM22, 2, 8, {{1, 2, 22050, 44100, 2, 8, 0}, 0}},
      {TCodec::PCM44, 2, 16, {{1, 2, 44100, 176400, 4, 16, 0}, 0}},
      {TCodec::GSM610_8, 1, 16, {{0x31, 1, 8000, 1625, 65, 0, 2}, 320}},
      {TCodec::GSM610_11, 1, 8, {{0x31, 1, 11025, 2239, 65, 0, 2}, 320}},
      {TCodec::GSM610_22, 2, 16, {{0x31, 1, 22050, 4479, 65, 0, 2}, 320}},
      {OutOfTable, 2, 16, {{0, 0, 0, 0, 0, 0, 0}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Codec));
    TKRCodec codec;
    codec.SetCodec(c.Codec);
    codec.SetChannels(c.Channels);
    codec.SetBitsPerSample(c.Bits);
    EXPECT_EQ(Fields(codec.GetACMWaveFormat()), Fields(c.Expected));
  }
}

// The size is bytes per second × length / 1000, rounded to nearest, then raised to whole blocks.
// PCM11 16-bit mono: 22050 × 10 / 1000 = 220.5 → 221 → 222 for 2-byte blocks. GSM610_8 at 41 ms:
// 66.6 → 67 → 130, two 65-byte blocks. PCM44 at 65535 ms multiplies past 32 bits: 11560374 →
// 11560376, a multiple of 4.
TEST(CodecTest, BufferSizeRoundsLikeMulDivAndAlignsToBlocks) {
  struct Case {
    TCodec Codec;
    uint8_t Channels, Bits;
    uint16_t Length;
    uint32_t Size;
  } cases[] = {
      {TCodec::PCM8, 1, 8, 10, 80},
      {TCodec::PCM11, 1, 16, 10, 222},
      {TCodec::PCM22, 2, 8, 10, 442},
      {TCodec::PCM44, 2, 16, 10, 1764},
      {TCodec::PCM11, 1, 8, 10, 110},
      {TCodec::PCM11, 1, 8, 20, 221},
      {TCodec::GSM610_8, 1, 8, 10, 65},
      {TCodec::GSM610_22, 1, 8, 100, 455},
      {TCodec::GSM610_8, 1, 8, 40, 65},
      {TCodec::GSM610_8, 1, 8, 41, 130},
      {TCodec::PCM44, 2, 16, 65535, 11560376},
      {OutOfTable, 1, 8, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Codec) << " " << c.Length << " ms");
    TKRCodec codec;
    codec.SetCodec(c.Codec);
    codec.SetChannels(c.Channels);
    codec.SetBitsPerSample(c.Bits);
    codec.SetBufferLength(c.Length);
    codec.GetACMWaveFormat();
    EXPECT_EQ(codec.GetBufferSize(), c.Size);
  }
}

// PCM text gives rate, channels and bits, with 44.1 for PCM44; GSM text always says mono and gives
// no bits.
TEST(CodecTest, CodecText) {
  struct Case {
    TCodec Codec;
    uint8_t Channels, Bits;
    const char* Text;
  } cases[] = {
      {TCodec::PCM8, 1, 8, "PCM 8 kHz mono 8 bit"},
      {TCodec::PCM11, 2, 16, "PCM 11 kHz stereo 16 bit"},
      {TCodec::PCM22, 1, 12, "PCM 22 kHz mono 12 bit"},
      {TCodec::PCM44, 2, 16, "PCM 44.1 kHz stereo 16 bit"},
      {TCodec::GSM610_8, 2, 16, "GSM 8 kHz mono"},
      {TCodec::GSM610_11, 1, 8, "GSM 11 kHz mono"},
      {TCodec::GSM610_22, 1, 8, "GSM 22 kHz mono"},
      {OutOfTable, 1, 8, ""},
  };
  for (const Case& c : cases) {
    TKRCodec codec;
    codec.SetCodec(c.Codec);
    codec.SetChannels(c.Channels);
    codec.SetBitsPerSample(c.Bits);
    EXPECT_EQ(codec.GetCodecText(), c.Text);
  }
}

// PCM rates are in 1024-byte kB, rounded: 32000 B/s → 31, 44100 → 43, 176400 → 172.
TEST(CodecTest, TransferRate) {
  // Per codec: 8 bit mono, 8 bit stereo, 16 bit mono, 16 bit stereo.
  const struct {
    TCodec Codec;
    int Rates[4];
  } pcm[] = {
      {TCodec::PCM8, {8, 16, 16, 31}},
      {TCodec::PCM11, {11, 22, 22, 43}},
      {TCodec::PCM22, {22, 43, 43, 86}},
      {TCodec::PCM44, {43, 86, 86, 172}},
  };
  for (const auto& c : pcm) {
    // The index picks the column: 0 and 1 are 8 bit, 2 and 3 are 16 bit, and even indexes are
    // mono.
    const int got[4] = {0, 1, 2, 3};
    for (int i : got) {
      const uint8_t bits = i < 2 ? 8 : 16;
      const uint8_t channels = i % 2 + 1;
      EXPECT_EQ(TKRCodec::GetTransferRate(c.Codec, bits, channels),
                QStringLiteral("Transfer rate: %1 kB/s").arg(c.Rates[i]))
          << int(c.Codec) << " " << int(bits) << " bit " << int(channels) << " ch";
    }
  }
  // Any width other than 16 counts as one byte.
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::PCM8, 12, 1), "Transfer rate: 8 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::GSM610_8, 16, 2), "Transfer rate: 1.8 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::GSM610_11, 8, 1), "Transfer rate: 2.2 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(TCodec::GSM610_22, 16, 2), "Transfer rate: 5.2 kB/s");
  EXPECT_EQ(TKRCodec::GetTransferRate(OutOfTable, 16, 2), "");
}

// Every codec name reads back to its codec. Names must match exactly, in case and spacing;
// anything else, partial names included, reads as PCM8.
TEST(CodecTest, WireNames) {
  for (int i = 0; i < CodecCount; ++i) {
    const auto c = static_cast<TCodec>(i);
    EXPECT_EQ(StringToCodec(CodecToString(c)), c) << i;
  }
  EXPECT_EQ(CodecToString(TCodec::PCM44), "PCM44");
  EXPECT_EQ(CodecToString(TCodec::GSM610_22), "GSM610_22");
  EXPECT_EQ(CodecToString(OutOfTable), "");
  for (const char* name : {"", "pcm11", "gsm610_8", "PCM11 ", " GSM610_8", "PCM", "GSM610_"})
    EXPECT_EQ(StringToCodec(QString::fromLatin1(name)), TCodec::PCM8) << name;
  EXPECT_TRUE(IsGsmCodec(TCodec::GSM610_8));
  EXPECT_FALSE(IsGsmCodec(TCodec::PCM44));
  EXPECT_FALSE(IsGsmCodec(OutOfTable));
  EXPECT_EQ(CodecInfo(OutOfTable), nullptr);
}

// The message is the command text padded to 150 characters, and a peer that applies it after the
// wire ends with the same message.
TEST(CodecTest, CodecMessagesArePaddedCommandTexts) {
  TKRCodec codec;
  codec.SetCodec(TCodec::PCM11);
  codec.SetChannels(2);
  codec.SetBitsPerSample(16);
  const QString message = codec.GetCodecMessage();
  EXPECT_EQ(message, KRWire::PadCommand("KAVREL||C:PCM11||M:2||B:16||"));
  EXPECT_EQ(message.size(), 150);
  EXPECT_EQ(message, codec.GetNewCodecMessage());

  // A message read back by a peer reproduces the settings.
  TKRCodec peer;
  EXPECT_TRUE(peer.CodecRequest(AfterWire(message), true));
  EXPECT_EQ(peer.GetCodecMessage(), message);
}

// Each request is applied to a codec set to PCM22, stereo, 16 bit.
TEST(CodecTest, CodecRequestReadsTheFields) {
  struct Case {
    const char* Fields;
    bool Changed;
    TCodec Codec;
    uint8_t Channels, Bits;
  } cases[] = {
      {"C:PCM22||M:2||B:16||", false, TCodec::PCM22, 2, 16},
      {"C:GSM610_8||M:1||B:8||", true, TCodec::GSM610_8, 1, 8},
      {"U:DL1ABC||P:secret||C:PCM44||M:2||B:16||", true, TCodec::PCM44, 2, 16},
      {"C:NOPE||M:2||B:16||", true, TCodec::PCM8, 2, 16},
      {"C:||M:1||B:16||", true, TCodec::PCM22, 1, 16},
      {"C:PCM44", false, TCodec::PCM22, 2, 16},
      {"C:PCM22||M:3||B:16||", false, TCodec::PCM22, 2, 16},
      {"C:PCM22||M:12||B:16||", true, TCodec::PCM22, 1, 16},
      {"C:PCM22||M:||B:16||", false, TCodec::PCM22, 2, 16},
      {"C:PCM22||M:2||B:12||", false, TCodec::PCM22, 2, 16},
      {"C:PCM22||M:2||B:8||", true, TCodec::PCM22, 2, 8},
      {"C:PCM22||M:2||B:8", false, TCodec::PCM22, 2, 16},
      {"C:PCM22||M:2||B:088||", false, TCodec::PCM22, 2, 16},
      {"B:8||", true, TCodec::PCM22, 2, 8},
      {"P:1||", false, TCodec::PCM22, 2, 16},
      {"I:hello||", false, TCodec::PCM22, 2, 16},
      {"", false, TCodec::PCM22, 2, 16},
      // The first "C:" wins, even inside another field's value.
      {"U:X||P:aC:GSM610_22||C:PCM8||M:2||B:16||", true, TCodec::GSM610_22, 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fields);
    TKRCodec codec;
    codec.SetCodec(TCodec::PCM22);
    codec.SetChannels(2);
    codec.SetBitsPerSample(16);
    // Changed is true only when a field actually alters a setting; an unknown codec name still
    // counts, since it falls back to PCM8.
    EXPECT_EQ(codec.CodecRequest(Command(QString::fromLatin1(c.Fields)), true), c.Changed);
    EXPECT_EQ(codec.GetCodec(), c.Codec);
    EXPECT_EQ(codec.GetChannels(), c.Channels);
    EXPECT_EQ(codec.GetBitsPerSample(), c.Bits);
  }
}

TEST(CodecTest, GrantedRequestFromDefaultsThenRepeated) {
  TKRCodec codec;
  const QString request = AfterWire(Command("C:GSM610_8||M:1||B:8||"));
  EXPECT_TRUE(codec.CodecRequest(request, true));
  EXPECT_EQ(codec.GetCodec(), TCodec::GSM610_8);
  // Repeating the same request changes nothing, so it returns false.
  EXPECT_FALSE(codec.CodecRequest(request, true));
}

TEST(CodecTest, LongestLoginLosesTheBitsField) {
  // 76 characters before padding: the closing "||" of B falls off the block.
  const QString login = Command(QStringLiteral("U:%1||P:%2||C:GSM610_22||M:1||B:16||")
                                    .arg(QString(20, 'A'), QString(16, 'p')));
  // The length is asserted so the case lands exactly where the block cuts off the bits field.
  ASSERT_EQ(login.size(), 76);
  TKRCodec codec;
  EXPECT_TRUE(codec.CodecRequest(AfterWire(login), true));
  EXPECT_EQ(codec.GetCodec(), TCodec::GSM610_22);
  // With the bits field lost, the width stays at its default of 8.
  EXPECT_EQ(codec.GetBitsPerSample(), 8);
}

// With the user's choice turned off, the request is refused and all three settings keep their
// defaults.
TEST(CodecTest, RequestRefusedWhenTheUserChoosesNot) {
  TKRCodec codec;
  codec.SetUserChosenCodec(false);
  EXPECT_FALSE(codec.CodecRequest(Command("C:GSM610_22||M:2||B:16||"), true));
  EXPECT_EQ(codec.GetCodec(), TCodec::PCM8);
  EXPECT_EQ(codec.GetChannels(), 1);
  EXPECT_EQ(codec.GetBitsPerSample(), 8);
}

TEST(CodecTest, GrantedRequestWhileActiveIsPending) {
  TKRCodec codec;
  codec.SetActive(true);
  codec.SetBufferLength(50);
  codec.SetBufferCount(8);
  EXPECT_TRUE(codec.CodecRequest(Command("C:PCM44||M:2||B:16||"), true));
  // The granted request is pending while active: the codec reads back as PCM44, but the rate and
  // current message still describe the open PCM8 device.
  EXPECT_EQ(codec.GetCodec(), TCodec::PCM44);
  EXPECT_EQ(codec.GetSamplesPerSec(), 8000u);
  EXPECT_TRUE(codec.GetCodecMessage().startsWith("KAVREL||C:PCM8||M:1||B:8||"));
  EXPECT_TRUE(codec.GetNewCodecMessage().startsWith("KAVREL||C:PCM44||M:2||B:16||"));

  // The request also put the pending buffer settings back to the current ones.
  codec.SetActive(false);
  EXPECT_EQ(codec.GetSamplesPerSec(), 44100u);
  EXPECT_EQ(codec.GetBufferLength(), 10);
  EXPECT_EQ(codec.GetBufferCount(), 4);
}

}  // namespace
