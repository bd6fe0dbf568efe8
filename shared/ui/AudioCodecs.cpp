#include "AudioCodecs.h"

#include <algorithm>

#include "KRCodec.h"

namespace {

constexpr int GsmItem = 1;
constexpr int PcmRateCount = 4;
constexpr int GsmRateCount = 3;

const TCodec PcmCodecs[PcmRateCount] = {TCodec::PCM8, TCodec::PCM11, TCodec::PCM22, TCodec::PCM44};
const TCodec GsmCodecs[GsmRateCount] = {TCodec::GSM610_8, TCodec::GSM610_11, TCodec::GSM610_22};
// The sample-rate group's height once its choices were rebuilt, for either codec.
constexpr int RebuiltSampleRateHeight = 87;

}  // namespace

QStringList TAudioCodecsFrame::PcmSampleRates() {
  return {QStringLiteral("8 kHz"), QStringLiteral("11 kHz"), QStringLiteral("22 kHz"),
          QStringLiteral("44.1 kHz")};
}

QStringList TAudioCodecsFrame::GsmSampleRates() {
  return {QStringLiteral("8 kHz"), QStringLiteral("11 kHz"), QStringLiteral("22 kHz")};
}

std::optional<TCodec> TAudioCodecsFrame::ChosenCodec(int CodecItem, int RateItem) {
  if (CodecItem == 0 && RateItem >= 0 && RateItem < PcmRateCount)
    return PcmCodecs[RateItem];
  if (CodecItem == GsmItem && RateItem >= 0 && RateItem < GsmRateCount)
    return GsmCodecs[RateItem];
  return std::nullopt;
}

int TAudioCodecsFrame::CodecItemOf(TCodec Codec) {
  return IsGsmCodec(Codec) ? GsmItem : 0;
}

int TAudioCodecsFrame::RateItemOf(TCodec Codec) {
  switch (Codec) {
    case TCodec::PCM8:
    case TCodec::GSM610_8:
      return 0;
    case TCodec::PCM11:
    case TCodec::GSM610_11:
      return 1;
    case TCodec::PCM22:
    case TCodec::GSM610_22:
      return 2;
    case TCodec::PCM44:
      return 3;
  }
  return 0;
}

uint8_t TAudioCodecsFrame::BitsOf(int Item) {
  return Item == 1 ? 16 : 8;
}

TAudioCodecsFrame::TAudioCodecsFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Audio Codecs"), Parent) {
  CodecRadioGroup = new TRadioGroup(
      QStringLiteral(" Co&dec "),
      {QStringLiteral("PCM (uncompressed)"), QStringLiteral("GSM 6.10 (compressed) (only mono)")},
      this);
  CodecRadioGroup->setGeometry(8, 31, 337, 63);
  SampleRateRadioGroup = new TRadioGroup(QStringLiteral(" Sample &rate "), PcmSampleRates(), this);
  SampleRateRadioGroup->setGeometry(8, 124, 105, 109);
  BPSRadioGroup = new TRadioGroup(QStringLiteral(" &Bits per sample "),
                                  {QStringLiteral("8 bit"), QStringLiteral("16 bit")}, this);
  BPSRadioGroup->setGeometry(135, 124, 97, 63);
  ChannelsRadioGroup = new TRadioGroup(QStringLiteral(" C&hannels "),
                                       {QStringLiteral("mono"), QStringLiteral("stereo")}, this);
  ChannelsRadioGroup->setGeometry(248, 124, 97, 63);
  for (TRadioGroup* G : {CodecRadioGroup, SampleRateRadioGroup, BPSRadioGroup, ChannelsRadioGroup})
    G->SetItemIndex(0);

  TransferRateLabel = new QLabel(QStringLiteral("Transfer rate"), this);
  TransferRateLabel->setGeometry(135, 197, 200, 13);
  UserChosenCodecCheckBox = new QCheckBox(QStringLiteral("&Remote user may change Codec"), this);
  UserChosenCodecCheckBox->setGeometry(
      8, 275, std::max(182, UserChosenCodecCheckBox->sizeHint().width()), 20);

  setTabOrder(CodecRadioGroup, SampleRateRadioGroup);
  setTabOrder(SampleRateRadioGroup, BPSRadioGroup);
  setTabOrder(BPSRadioGroup, ChannelsRadioGroup);
  setTabOrder(ChannelsRadioGroup, UserChosenCodecCheckBox);

  CodecRadioGroup->OnClick = [this](void* Sender) { CodecRadioGroupClick(Sender); };
  for (TRadioGroup* G : {SampleRateRadioGroup, BPSRadioGroup, ChannelsRadioGroup})
    G->OnClick = [this](void* Sender) { CodecChanged(Sender); };
}

void TAudioCodecsFrame::CodecChanged(void* Sender) {
  Raise(FOnCodecChange, Sender);
}

void TAudioCodecsFrame::CodecRadioGroupClick(void* Sender) {
  const int Remembered = SampleRateRadioGroup->GetItemIndex();
  const bool Gsm = CodecRadioGroup->GetItemIndex() == GsmItem;
  SampleRateRadioGroup->SetItems(Gsm ? GsmSampleRates() : PcmSampleRates());
  SampleRateRadioGroup->resize(SampleRateRadioGroup->width(), RebuiltSampleRateHeight);
  SampleRateRadioGroup->SetItemIndex(
      std::min(Remembered, SampleRateRadioGroup->GetItemCount() - 1));
  TransferRateLabel->clear();
  BPSRadioGroup->setEnabled(CodecRadioGroup->GetItemIndex() == 0);
  ChannelsRadioGroup->setEnabled(!Gsm);
  CodecChanged(Sender);
}

void TAudioCodecsFrame::ApplyTo(TKRCodec& Codec) const {
  if (const auto Chosen =
          ChosenCodec(CodecRadioGroup->GetItemIndex(), SampleRateRadioGroup->GetItemIndex()))
    Codec.SetCodec(*Chosen);
  Codec.SetBitsPerSample(BitsOf(BPSRadioGroup->GetItemIndex()));
  Codec.SetChannels(static_cast<uint8_t>(ChannelsRadioGroup->GetItemIndex() + 1));
}

void TAudioCodecsFrame::Show(const TKRCodec& Codec) {
  CodecRadioGroup->SetItemIndex(CodecItemOf(Codec.GetCodec()));
  CodecRadioGroupClick(CodecRadioGroup);
  SampleRateRadioGroup->SetItemIndex(RateItemOf(Codec.GetCodec()));
  BPSRadioGroup->SetItemIndex(Codec.GetBitsPerSample() == 16 ? 1 : 0);
  ChannelsRadioGroup->SetItemIndex(Codec.GetChannels() - 1);
}

void TAudioCodecsFrame::ShowTransferRate() {
  const TCodec Codec = ChosenCodec(CodecRadioGroup->GetItemIndex(),
                                   SampleRateRadioGroup->GetItemIndex())
                           .value_or(TCodec::PCM8);
  const uint8_t Bits = BitsOf(BPSRadioGroup->GetItemIndex());
  const uint8_t Channels = static_cast<uint8_t>(ChannelsRadioGroup->GetItemIndex() + 1);
  TransferRateLabel->setText(TKRCodec::GetTransferRate(Codec, Bits, Channels));
}
