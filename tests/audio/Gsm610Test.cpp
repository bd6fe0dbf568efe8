/*
 * Checks the GSM 06.10 coder against ffmpeg, which has its own decoder. Blocks encoded here go
 * into a WAV file in the Microsoft framing, and ffmpeg's gsm_ms decoder must produce exactly the
 * same samples as the local decoder. In the other direction, blocks from ffmpeg's libgsm_ms
 * encoder are decoded here and compared the same way. The ffmpeg tests are skipped when ffmpeg is
 * not on the path, and a last test checks that Reset makes each coder act like a new one.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <numbers>
#include <vector>

#include "GsmWavFile.h"
#include "wave/KRGsm610.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr int Rate = 8000;
// At 320 samples per block and 8000 Hz, 75 blocks make 24000 samples, which is three seconds.
constexpr int Blocks = 75;  // three seconds
constexpr int SampleCount = Blocks * KRGsm::SamplesPerBlock;

// Sample i is the sine at phase 2π·f·i/Rate, rounded, so a 1000 Hz tone repeats every 8 samples;
// the default amplitude of 10000 stays well within int16.
Samples Tone(double Frequency, double Amplitude = 10000) {
  Samples pcm(SampleCount);
  for (int i = 0; i < SampleCount; ++i)
    pcm[i] =
        int16_t(std::lround(Amplitude * std::sin(2 * std::numbers::pi * Frequency * i / Rate)));
  return pcm;
}

QByteArray EncodeAll(TGsm610Encoder& Encoder, const Samples& Pcm) {
  // The integer division keeps only whole blocks, so a tail shorter than one block is never
  // encoded.
  QByteArray blocks(Pcm.size() / KRGsm::SamplesPerBlock * KRGsm::BlockBytes, '\0');
  for (qsizetype b = 0; b * KRGsm::BlockBytes < blocks.size(); ++b)
    Encoder.EncodeBlock(Pcm.data() + b * KRGsm::SamplesPerBlock,
                        reinterpret_cast<uint8_t*>(blocks.data()) + b * KRGsm::BlockBytes);
  return blocks;
}

Samples DecodeAll(TGsm610Decoder& Decoder, const QByteArray& Blocks) {
  // Only whole blocks are decoded; any bytes after the last full block are ignored.
  Samples pcm(Blocks.size() / KRGsm::BlockBytes * KRGsm::SamplesPerBlock);
  for (size_t b = 0; b * KRGsm::SamplesPerBlock < pcm.size(); ++b)
    Decoder.DecodeBlock(
        reinterpret_cast<const uint8_t*>(Blocks.constData()) + b * KRGsm::BlockBytes,
        pcm.data() + b * KRGsm::SamplesPerBlock);
  return pcm;
}

// Signal-to-noise ratio in dB, skipping the first block while the coder settles.
double SnrDb(const Samples& Reference, const Samples& Got) {
  double signal = 0, noise = 0;
  // The sum starts after the first block and stops at the end of the shorter vector.
  for (size_t i = KRGsm::SamplesPerBlock; i < Reference.size() && i < Got.size(); ++i) {
    signal += double(Reference[i]) * Reference[i];
    noise += (double(Reference[i]) - Got[i]) * (double(Reference[i]) - Got[i]);
  }
  // Clamping the noise to at least 1 keeps the logarithm finite when the match is bit-exact; a 30
  // dB result means the noise energy is at most a thousandth of the signal's.
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

// Runs ffmpeg to its end; its standard output on success.
std::optional<QByteArray> Ffmpeg(const QStringList& Args) {
  QProcess process;
  // -nostdin stops ffmpeg from waiting on input, and -v error limits stderr to the errors that are
  // reported on failure.
  process.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error"} + Args);
  // A timeout after 120 s, a crash or a nonzero exit code each count as failure; ADD_FAILURE
  // records it without ending the test, and the caller decides what to do.
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    ADD_FAILURE() << "ffmpeg " << Args.join(' ').toStdString() << ": "
                  << process.readAllStandardError().toStdString();
    return std::nullopt;
  }
  return process.readAllStandardOutput();
}

// ffmpeg's own GSM decoder, independent of libgsm.
std::optional<Samples> FfmpegDecode(const QString& Wav) {
  const auto out = Ffmpeg({"-c:a", "gsm_ms", "-i", Wav, "-f", "s16le", "-"});
  if (!out)
    return std::nullopt;
  // Each sample is two little-endian bytes, so an odd trailing byte is dropped.
  Samples pcm(out->size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = qFromLittleEndian<int16_t>(out->constData() + 2 * i);
  return pcm;
}

class Gsm610FfmpegTest : public testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
      GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(FDir.isValid());
  }
  QString Path(const char* Name) const { return FDir.filePath(QString::fromLatin1(Name)); }

  QTemporaryDir FDir;
};

TEST_F(Gsm610FfmpegTest, OurBlocksDecodeBitExactlyElsewhere) {
  const Samples tone = Tone(1000);
  TGsm610Encoder encoder;
  const QByteArray blocks = EncodeAll(encoder, tone);
  ASSERT_TRUE(GsmWav::WriteGsmWav(Path("ours.wav"), blocks));

  TGsm610Decoder decoder;
  const Samples ours = DecodeAll(decoder, blocks);
  const auto theirs = FfmpegDecode(Path("ours.wav"));
  ASSERT_TRUE(theirs);
  // The sizes are compared first, so a length mismatch is reported on its own before the bit-exact
  // comparison.
  ASSERT_EQ(theirs->size(), ours.size());
  EXPECT_TRUE(*theirs == ours);
  EXPECT_GE(SnrDb(tone, ours), 30.0);
}

TEST_F(Gsm610FfmpegTest, TheirBlocksDecodeWithOurDecoder) {
  const auto encoders = Ffmpeg({"-hide_banner", "-encoders"});
  ASSERT_TRUE(encoders);
  if (!encoders->contains("libgsm_ms"))
    GTEST_SKIP() << "this ffmpeg has no libgsm_ms encoder";

  const Samples tone = Tone(1000);
  QFile raw(Path("tone.raw"));
  ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
  // The raw file holds the samples in host byte order, and ffmpeg reads it back as s16le.
  raw.write(reinterpret_cast<const char*>(tone.data()), qsizetype(tone.size() * 2));
  raw.close();
  ASSERT_TRUE(Ffmpeg({"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", Path("tone.raw"), "-c:a",
                      "libgsm_ms", Path("theirs.wav")}));

  const auto wav = GsmWav::ReadWav(Path("theirs.wav"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->FormatTag, WAVE_FORMAT_GSM610);
  EXPECT_EQ(wav->BlockAlign, KRGsm::BlockBytes);
  EXPECT_EQ(wav->SamplesPerBlock, KRGsm::SamplesPerBlock);
  // The check is at-least rather than equal, so any extra blocks ffmpeg writes are allowed; they
  // are decoded too, and SnrDb stops at the tone's length.
  ASSERT_GE(wav->Data.size(), Blocks * KRGsm::BlockBytes);

  TGsm610Decoder decoder;
  const Samples ours = DecodeAll(decoder, wav->Data);
  EXPECT_GE(SnrDb(tone, ours), 30.0);
  const auto theirs = FfmpegDecode(Path("theirs.wav"));
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), ours.size());
  EXPECT_TRUE(*theirs == ours);
}

TEST(Gsm610Test, ResetStartsAFreshStream) {
  const Samples first = Tone(700), second = Tone(1300, 6000);
  // This copy lets the test confirm afterwards that encoding left the input unchanged.
  const Samples input = second;

  TGsm610Encoder fresh, used;
  const QByteArray expected = EncodeAll(fresh, second);
  // The used encoder first codes a different tone, so after Reset it must reproduce the new
  // encoder's blocks byte for byte.
  EncodeAll(used, first);
  used.Reset();
  EXPECT_EQ(EncodeAll(used, second), expected);
  EXPECT_TRUE(second == input);  // the encoder only reads its input

  TGsm610Decoder freshDecoder, usedDecoder;
  const Samples decoded = DecodeAll(freshDecoder, expected);
  // These blocks exist only to give the decoder some history before Reset; their content does not
  // matter.
  DecodeAll(usedDecoder, EncodeAll(fresh, first));
  usedDecoder.Reset();
  EXPECT_TRUE(DecodeAll(usedDecoder, expected) == decoded);
}

}  // namespace
