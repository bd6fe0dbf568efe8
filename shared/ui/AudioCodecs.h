// The settings page for the audio format: codec, sample rate, bits per sample and channels,
// with the rules that keep them consistent (GSM 06.10 is mono, 16 bits, at most 22 kHz; Opus
// is mono, with a bit rate of its own).
//
// The selection stands for these settings:
//   codec item 0 (PCM) with sample-rate item 0..3  ->  PCM8, PCM11, PCM22, PCM44
//   codec item 1 (GSM) with sample-rate item 0..2  ->  GSM610_8, GSM610_11, GSM610_22
//   codec item 2 (Opus) with sample-rate item 0..2 ->  OPUS8, OPUS16, OPUS48
//   bits item 0 -> 8, item 1 -> 16; channels item + 1.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <optional>
#include <vector>

#include "KRTypes.h"
#include "RadioGroup.h"
#include "SettingsPage.h"

class TKRCodec;

class TAudioCodecsFrame : public TSettingsPage {
 public:
  explicit TAudioCodecsFrame(QWidget* Parent = nullptr);

  // Sample-rate choices of each codec.
  static QStringList PcmSampleRates();
  static QStringList GsmSampleRates();
  static QStringList OpusSampleRates();
  // The Opus bit rates offered, kb/s; the item nearest to a value.
  static const std::vector<uint16_t>& OpusBitRates();
  static int BitRateItemOf(uint16_t Kbps);
  uint16_t ChosenKbps() const;

  // The codec a codec and sample-rate item stand for; nullopt for a rate the codec does not
  // have.
  static std::optional<TCodec> ChosenCodec(int CodecItem, int RateItem);
  static int CodecItemOf(TCodec Codec);
  static int RateItemOf(TCodec Codec);
  static uint8_t BitsOf(int Item);
  // The chosen codec (kept when the rate item fits none), bits and channels into Codec.
  void ApplyTo(TKRCodec& Codec) const;
  // Shows Codec's codec (offering its rates, as a click on it would), rate, bits and
  // channels.
  void Show(const TKRCodec& Codec);
  // The transfer rate of what is chosen now.
  void ShowTransferRate();

  // Click of the sample-rate, bits and channels groups.
  void CodecChanged(void* Sender);
  // Click of the codec group: offers the sample rates of the chosen codec, keeping the
  // selected rate where it still exists (else the highest), and enables bits and channels
  // for PCM only, the bit rate for Opus only. Their selections stay while disabled: the codecs
  // that do not use them ignore them.
  void CodecRadioGroupClick(void* Sender);

  void SetOnCodecChange(TNotifyEvent Value) { FOnCodecChange = std::move(Value); }

  TRadioGroup* CodecRadioGroup;
  TRadioGroup* SampleRateRadioGroup;
  TRadioGroup* BPSRadioGroup;
  TRadioGroup* ChannelsRadioGroup;
  QLabel* TransferRateLabel;
  QLabel* BitRateLabel;
  QComboBox* BitRateComboBox;  // enabled for Opus only
  QCheckBox* UserChosenCodecCheckBox;

 private:
  TNotifyEvent FOnCodecChange;
};
