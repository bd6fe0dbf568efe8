/*
 * Holds the codec table and derives from it the device wave format, the capture buffer size, and
 * the texts that describe a format to users and peers. TKRCodec keeps a current and a pending
 * value for each setting. SetActive(true) freezes the current values. SetActive(false) replays the
 * pending values through the setters, so the clamping rules apply to them. GetACMWaveFormat must
 * run before GetBufferSize, because the size is taken from the format it stores.
 */
#include "KRCodec.h"

#include <cmath>
#include <iterator>
#include <optional>

#include "KRProtocol.h"
#include "wave/KROpus.h"

namespace {

// CodecInfo indexes this table by the enum's value, so the rows must stay in enum order; the
// static_assert checks only the count.
constexpr TCodecInfo Codecs[] = {
    {TCodec::PCM8, "PCM8", "PCM 8", 8000, false, ""},
    {TCodec::PCM11, "PCM11", "PCM 11", 11025, false, ""},
    {TCodec::PCM22, "PCM22", "PCM 22", 22050, false, ""},
    {TCodec::PCM44, "PCM44", "PCM 44.1", 44100, false, ""},
    {TCodec::GSM610_8, "GSM610_8", "GSM 8", 8000, true, "Transfer rate: 1.8 kB/s"},
    {TCodec::GSM610_11, "GSM610_11", "GSM 11", 11025, true, "Transfer rate: 2.2 kB/s"},
    {TCodec::GSM610_22, "GSM610_22", "GSM 22", 22050, true, "Transfer rate: 5.2 kB/s"},
    {TCodec::OPUS8, "OPUS8", "Opus 8", 8000, false, "", true},
    {TCodec::OPUS16, "OPUS16", "Opus 16", 16000, false, "", true},
    {TCodec::OPUS48, "OPUS48", "Opus 48", 48000, false, "", true},
};
static_assert(std::size(Codecs) == CodecCount);

// A GSM 6.10 block packs 320 samples into 65 bytes.
constexpr uint16_t GsmBlockAlign = 65;
constexpr uint16_t GsmSamplesPerBlock = 320;

// Opus is mono whatever the channel setting says; its texts say so, so that the peer that
// adopts them offers no channel choice.
QString BuildCodecMessage(TCodec Codec, uint8_t Channels, uint8_t BitsPerSample, uint16_t Kbps) {
  const bool Opus = IsOpusCodec(Codec);
  // Non-Opus messages carry an empty rate field.
  return KRProtocol::CodecCommand(CodecToString(Codec), Opus ? 1 : Channels, BitsPerSample,
                                  Opus ? KRProtocol::RateField(Kbps) : QString());
}

// Windows MulDiv for non-negative operands: 64-bit product, halves rounded up.
uint32_t MulDiv(uint32_t Number, uint32_t Numerator, uint32_t Denominator) {
  const uint64_t product = uint64_t(Number) * Numerator;
  // Example: MulDiv(20, 1625, 1000) = (32500 + 500) / 1000 = 33.
  return uint32_t((product + Denominator / 2) / Denominator);
}

}  // namespace

const TCodecInfo* CodecInfo(TCodec Codec) {
  const auto index = static_cast<size_t>(Codec);
  return index < std::size(Codecs) ? &Codecs[index] : nullptr;
}

bool IsGsmCodec(TCodec Codec) {
  const TCodecInfo* info = CodecInfo(Codec);
  return info && info->IsGsm;
}

bool IsOpusCodec(TCodec Codec) {
  const TCodecInfo* info = CodecInfo(Codec);
  return info && info->IsOpus;
}

QString CodecToString(TCodec Codec) {
  const TCodecInfo* info = CodecInfo(Codec);
  return info ? QString::fromLatin1(info->WireName) : QString();
}

TCodec StringToCodec(const QString& Name) {
  for (const TCodecInfo& info : Codecs)
    if (Name == QLatin1StringView(info.WireName))
      return info.Codec;
  // An unknown or empty name falls back to PCM8.
  return TCodec::PCM8;
}

void TKRCodec::SetCodec(TCodec Value) {
  // Each setter records the pending value and, when inactive, the current one too.
  FCodecNew = Value;
  if (!FActive)
    FCodec = Value;
}

void TKRCodec::SetOpusKbps(uint16_t Value) {
  Value = KROpus::ClampKbps(Value);
  FOpusKbpsNew = Value;
  if (!FActive)
    FOpusKbps = Value;
}

TCodec TKRCodec::PlayableCodec(TCodec Codec) const {
  return IsOpusCodec(Codec) && !FOpusAllowed ? TCodec::PCM8 : Codec;
}

void TKRCodec::SetBitsPerSample(uint8_t Value) {
  // A value such as 12 passes through unchanged.
  Value = Value < 8 ? 8 : (Value > 16 ? 16 : Value);
  FBitsPerSampleNew = Value;
  if (!FActive)
    FBitsPerSample = Value;
}

void TKRCodec::SetChannels(uint8_t Value) {
  // Example: 0 gives 1, and 3 gives 2.
  Value = Value <= 1 ? 1 : 2;
  FChannelsNew = Value;
  if (!FActive)
    FChannels = Value;
}

void TKRCodec::SetDeviceID(uint32_t Value) {
  FDeviceIDNew = Value;
  if (!FActive)
    FDeviceID = Value;
}

void TKRCodec::SetBufferCount(uint8_t Value) {
  Value = Value < 2 ? 2 : Value;
  FBufferCountNew = Value;
  if (!FActive)
    FBufferCount = Value;
}

void TKRCodec::SetBufferLength(uint16_t Value) {
  // No upper bound is applied here; MaxBufferLength is only the settings' limit.
  Value = Value < MinBufferLength ? MinBufferLength : Value;
  FBufferLengthNew = Value;
  if (!FActive)
    FBufferLength = Value;
}

uint32_t TKRCodec::GetSamplesPerSec() const {
  const TCodecInfo* info = CodecInfo(PlayableCodec(FCodec));
  return info ? info->SamplesPerSec : 8000;
}

TACMWaveFormat TKRCodec::GetACMWaveFormat() {
  TACMWaveFormat format = {};
  // Codec, bits and channels go through their readers; the rate always follows the current
  // codec. The device reads this at open, when both agree.
  if (const TCodecInfo* info = CodecInfo(PlayableCodec(GetCodec()))) {
    const uint32_t rate = GetSamplesPerSec();
    format.wfx.nSamplesPerSec = rate;
    if (info->IsOpus) {
      format.wfx.wFormatTag = WAVE_FORMAT_OPUS;
      format.wfx.nChannels = 1;
      format.wfx.nBlockAlign = 1;
      // Example: 24 kb/s gives 3000 bytes per second.
      format.wfx.nAvgBytesPerSec = uint32_t(GetOpusKbps()) * 1000 / 8;
      format.wfx.wBitsPerSample = 16;
      format.wfx.cbSize = sizeof(format.wSamplesPerBlock);
      // Example: OPUS48 with a 20 ms frame gives 48 * 20 = 960 samples.
      format.wSamplesPerBlock = uint16_t(rate / 1000 * KROpus::RoundFrameMs(FBufferLength));
    } else if (info->IsGsm) {
      format.wfx.wFormatTag = WAVE_FORMAT_GSM610;
      format.wfx.nChannels = 1;
      format.wfx.nBlockAlign = GsmBlockAlign;
      // Example: 8000 Hz gives 8000 / 320 * 65 = 1625, and 11025 Hz gives 2239 after rounding.
      format.wfx.nAvgBytesPerSec =
          uint32_t(std::lround(double(rate) / GsmSamplesPerBlock * GsmBlockAlign));
      format.wfx.wBitsPerSample = 0;
      format.wfx.cbSize = sizeof(format.wSamplesPerBlock);
      format.wSamplesPerBlock = GsmSamplesPerBlock;
    } else {
      format.wfx.wFormatTag = WAVE_FORMAT_PCM;
      format.wfx.nChannels = GetChannels();
      // Example: 16-bit stereo gives 4 bytes per frame, and 176400 bytes per second at 44100 Hz.
      format.wfx.nBlockAlign = uint16_t(GetChannels() * GetBitsPerSample() / 8);
      format.wfx.nAvgBytesPerSec = rate * format.wfx.nBlockAlign;
      format.wfx.wBitsPerSample = GetBitsPerSample();
    }
  }
  FACMWaveFormat = format;
  return format;
}

uint32_t TKRCodec::GetBufferSize() const {
  // Packets vary in size; the buffer holds the largest.
  if (FACMWaveFormat.wfx.wFormatTag == WAVE_FORMAT_OPUS)
    return KROpus::MaxPacketBytes;
  // Uses the current buffer length in milliseconds.
  uint32_t size = MulDiv(FBufferLength, FACMWaveFormat.wfx.nAvgBytesPerSec, 1000);
  const uint32_t align = FACMWaveFormat.wfx.nBlockAlign;
  // Rounds up to a whole block. Example: GSM 8 at 20 ms gives 33 bytes, which becomes 65.
  if (align > 1 && size % align != 0)
    size += align - size % align;
  return size;
}

QString TKRCodec::GetCodecText() const {
  const TCodecInfo* info = CodecInfo(PlayableCodec(FCodec));
  if (!info)
    return QString();
  const QString label = QString::fromLatin1(info->Label);
  if (info->IsOpus)
    return QStringLiteral("%1 kHz mono %2 kb/s").arg(label).arg(FOpusKbps);
  if (info->IsGsm)
    return QStringLiteral("%1 kHz mono").arg(label);
  const QString channels = FChannels == 2 ? QStringLiteral("stereo") : QStringLiteral("mono");
  // The two-argument arg fills %1 and %2, and the last arg fills %3, for example "PCM 44.1 kHz
  // stereo 16 bit".
  return QStringLiteral("%1 kHz %2 %3 bit").arg(label, channels).arg(FBitsPerSample);
}

QString TKRCodec::GetCodecMessage() const {
  return BuildCodecMessage(PlayableCodec(FCodec), FChannels, FBitsPerSample, FOpusKbps);
}

QString TKRCodec::GetNewCodecMessage() const {
  // The pending codec is used as set and is not mapped through PlayableCodec.
  return BuildCodecMessage(FCodecNew, FChannelsNew, FBitsPerSampleNew, FOpusKbpsNew);
}

QString TKRCodec::GetTransferRate(TCodec ACodec, uint8_t ABitsPerSample, uint8_t AChannels,
                                  uint16_t AOpusKbps) {
  const TCodecInfo* info = CodecInfo(ACodec);
  if (!info)
    return QString();
  if (info->IsOpus) {
    // Example: 24 kb/s gives 24000 / 8 / 1024 = 2.9 kB/s.
    const double rate = KROpus::ClampKbps(AOpusKbps) * 1000.0 / 8.0 / 1024.0;
    return QStringLiteral("Transfer rate: %1 kB/s").arg(rate, 0, 'f', 1);
  }
  if (info->IsGsm)
    return QString::fromLatin1(info->TransferText);
  const uint32_t bytesPerSample = ABitsPerSample == 16 ? 2 : 1;
  // Example: 44100 Hz with 16-bit stereo gives 172 kB/s, and PCM 8 mono gives 8.
  const double rate = double(info->SamplesPerSec) * bytesPerSample * AChannels / 1024.0;
  return QStringLiteral("Transfer rate: %1 kB/s").arg(std::lround(rate));
}

bool TKRCodec::CodecRequest(const QString& Command, bool ChangeAllowed) {
  Q_UNUSED(ChangeAllowed);
  if (!FUserChosenCodec)
    return false;
  // Starts from the current values, not the pending ones, so fields missing from the command keep
  // them.
  TCodec codec = FCodec;
  uint8_t bits = FBitsPerSample;
  uint8_t channels = FChannels;
  uint16_t kbps = FOpusKbps;
  const uint8_t count = FBufferCount;
  const uint16_t length = FBufferLength;

  // A command with none of the C, M or B fields is ignored, even when it carries R.
  if (!Command.contains(u"C:") && !Command.contains(u"M:") && !Command.contains(u"B:"))
    return false;
  if (const auto value = KRProtocol::ReadField(Command, u"C"))
    codec = StringToCodec(*value);
  if (const auto value = KRProtocol::ReadField(Command, u"M")) {
    // Only the first character counts.
    if (value->front() == u'1')
      channels = 1;
    else if (value->front() == u'2')
      channels = 2;
  }
  if (const auto value = KRProtocol::ReadField(Command, u"B")) {
    // Only exactly "8" or "16" is accepted; any other value leaves bits as they were.
    if (*value == QLatin1String("8"))
      bits = 8;
    else if (*value == QLatin1String("16"))
      bits = 16;
  }

  // The bit rate travels with an Opus name only.
  if (const auto value = KRProtocol::ReadField(Command, u"R"); value && IsOpusCodec(codec)) {
    bool ok = false;
    const int asked = value->toInt(&ok);
    if (ok)
      kbps = KROpus::ClampKbps(asked);
  }

  // The change is judged against the current values. While active, a request that matches them
  // changes nothing, even when it differs from the pending values.
  if (codec == FCodec && bits == FBitsPerSample && channels == FChannels && count == FBufferCount &&
      length == FBufferLength && kbps == FOpusKbps)
    return false;
  // While active, these setters change only the pending values.
  SetCodec(codec);
  SetOpusKbps(kbps);
  SetBitsPerSample(bits);
  SetChannels(channels);
  SetBufferCount(count);
  SetBufferLength(length);
  return true;
}

void TKRCodec::SetActive(bool Value) {
  if (Value == FActive)
    return;
  FActive = Value;
  // Activation only freezes the current values.
  if (Value)
    return;
  // FActive is now false, so each setter writes both the pending and the current value.
  SetDeviceID(FDeviceIDNew);
  SetCodec(FCodecNew);
  SetOpusKbps(FOpusKbpsNew);
  SetBitsPerSample(FBitsPerSampleNew);
  SetChannels(FChannelsNew);
  SetBufferCount(FBufferCountNew);
  SetBufferLength(FBufferLengthNew);
}
