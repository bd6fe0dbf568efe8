/*
 * Translates the codec page's radio selections into TCodec values and back, and keeps the page
 * consistent. Only the codec group has its own click handler: it rebuilds the sample-rate choices
 * and enables or disables bits, channels and bit rate. The other groups and the bit-rate box just
 * raise the change event. ApplyTo reads the selection into a TKRCodec. Show writes one into the
 * selection and runs through the same click handler, and ShowTransferRate builds the rate text
 * from the current choices.
 */
#include "AudioCodecs.h"

#include <algorithm>
#include <cstdlib>

#include "KRCodec.h"
#include "wave/KROpus.h"

namespace {

// Item indexes in the codec group; PCM is item 0.
constexpr int GsmItem = 1;
constexpr int OpusItem = 2;
constexpr int PcmRateCount = 4;
constexpr int GsmRateCount = 3;
constexpr int OpusRateCount = 3;

// Indexed by sample-rate item, so each table's order and length must match its codec's list of
// rate names.
const TCodec PcmCodecs[PcmRateCount] = {TCodec::PCM8, TCodec::PCM11, TCodec::PCM22, TCodec::PCM44};
const TCodec GsmCodecs[GsmRateCount] = {TCodec::GSM610_8, TCodec::GSM610_11, TCodec::GSM610_22};
const TCodec OpusCodecs[OpusRateCount] = {TCodec::OPUS8, TCodec::OPUS16, TCodec::OPUS48};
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

QStringList TAudioCodecsFrame::OpusSampleRates() {
  return {QStringLiteral("8 kHz"), QStringLiteral("16 kHz"), QStringLiteral("48 kHz")};
}

const std::vector<uint16_t>& TAudioCodecsFrame::OpusBitRates() {
  // Built once on first use; BitRateItemOf and the combo box both index into it.
  static const std::vector<uint16_t> Rates = {12, 16, 20, 24, 32, 40, 48, 64};
  return Rates;
}

// Each codec checks against its own rate count: codec 1 with rate item 3 gives nullopt, because
// GSM offers three rates. An item of -1 (nothing selected) also gives nullopt.
std::optional<TCodec> TAudioCodecsFrame::ChosenCodec(int CodecItem, int RateItem) {
  if (CodecItem == 0 && RateItem >= 0 && RateItem < PcmRateCount)
    return PcmCodecs[RateItem];
  if (CodecItem == GsmItem && RateItem >= 0 && RateItem < GsmRateCount)
    return GsmCodecs[RateItem];
  if (CodecItem == OpusItem && RateItem >= 0 && RateItem < OpusRateCount)
    return OpusCodecs[RateItem];
  return std::nullopt;
}

// Any codec that is neither GSM nor Opus maps to the PCM item.
int TAudioCodecsFrame::CodecItemOf(TCodec Codec) {
  return IsGsmCodec(Codec) ? GsmItem : IsOpusCodec(Codec) ? OpusItem : 0;
}

// These are positions in each codec's list, not frequencies: OPUS16 shares item 1 with PCM11.
int TAudioCodecsFrame::RateItemOf(TCodec Codec) {
  switch (Codec) {
    case TCodec::PCM8:
    case TCodec::GSM610_8:
    case TCodec::OPUS8:
      return 0;
    case TCodec::PCM11:
    case TCodec::GSM610_11:
    case TCodec::OPUS16:
      return 1;
    case TCodec::PCM22:
    case TCodec::GSM610_22:
    case TCodec::OPUS48:
      return 2;
    case TCodec::PCM44:
      return 3;
  }
  // Reached only for a value outside the listed enumerators; it falls back to the first rate.
  return 0;
}

uint8_t TAudioCodecsFrame::BitsOf(int Item) {
  // Item 1 gives 16 bits; any other item, including -1, gives 8.
  return Item == 1 ? 16 : 8;
}

TAudioCodecsFrame::TAudioCodecsFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Audio Codecs"), Parent) {
  CodecRadioGroup = new TRadioGroup(
      QStringLiteral(" Co&dec "),
      {QStringLiteral("PCM (uncompressed)"), QStringLiteral("GSM 6.10 (compressed) (only mono)"),
       QStringLiteral("Opus (compressed) (only mono)")},
      this);
  CodecRadioGroup->setGeometry(8, 31, 337, 85);
  SampleRateRadioGroup = new TRadioGroup(QStringLiteral(" Sample &rate "), PcmSampleRates(), this);
  SampleRateRadioGroup->setGeometry(8, 124, 105, 109);
  BPSRadioGroup = new TRadioGroup(QStringLiteral(" &Bits per sample "),
                                  {QStringLiteral("8 bit"), QStringLiteral("16 bit")}, this);
  BPSRadioGroup->setGeometry(135, 124, 97, 63);
  ChannelsRadioGroup = new TRadioGroup(QStringLiteral(" C&hannels "),
                                       {QStringLiteral("mono"), QStringLiteral("stereo")}, this);
  ChannelsRadioGroup->setGeometry(248, 124, 97, 63);
  // The page starts as PCM, 8 kHz, 8 bit, mono.
  for (TRadioGroup* G : {CodecRadioGroup, SampleRateRadioGroup, BPSRadioGroup, ChannelsRadioGroup})
    G->SetItemIndex(0);

  TransferRateLabel = new QLabel(QStringLiteral("Transfer rate"), this);
  TransferRateLabel->setGeometry(135, 197, 200, 13);
  BitRateLabel = new QLabel(QStringLiteral("Opus bit ra&te"), this);
  BitRateLabel->setGeometry(135, 224, 90, 13);
  BitRateComboBox = new QComboBox(this);
  for (uint16_t Kbps : OpusBitRates())
    BitRateComboBox->addItem(QStringLiteral("%1 kb/s").arg(Kbps), Kbps);
  // The nearest offered rate is chosen, so a default missing from the list still selects an entry.
  BitRateComboBox->setCurrentIndex(BitRateItemOf(KROpus::DefaultKbps));
  BitRateComboBox->setGeometry(230, 220, 115, 21);
  BitRateLabel->setBuddy(BitRateComboBox);
  BitRateLabel->setEnabled(false);  // PCM is chosen at first
  BitRateComboBox->setEnabled(false);
  UserChosenCodecCheckBox = new QCheckBox(QStringLiteral("&Remote user may change Codec"), this);
  // At least 182 pixels wide, or wider if the font needs it.
  UserChosenCodecCheckBox->setGeometry(
      8, 275, std::max(182, UserChosenCodecCheckBox->sizeHint().width()), 20);

  setTabOrder(CodecRadioGroup, SampleRateRadioGroup);
  setTabOrder(SampleRateRadioGroup, BPSRadioGroup);
  setTabOrder(BPSRadioGroup, ChannelsRadioGroup);
  setTabOrder(ChannelsRadioGroup, BitRateComboBox);
  setTabOrder(BitRateComboBox, UserChosenCodecCheckBox);

  CodecRadioGroup->OnClick = [this](void* Sender) { CodecRadioGroupClick(Sender); };
  for (TRadioGroup* G : {SampleRateRadioGroup, BPSRadioGroup, ChannelsRadioGroup})
    G->OnClick = [this](void* Sender) { CodecChanged(Sender); };
  // activated fires only on a user's choice, so Show setting the index does not raise the change
  // event.
  QObject::connect(BitRateComboBox, &QComboBox::activated, this,
                   [this] { CodecChanged(BitRateComboBox); });
}

// Picks the nearest entry by absolute difference; a tie keeps the lower rate because only a
// strictly smaller difference replaces Best. For example, 28 is 4 away from both 24 and 32 and
// gives 24; 100 gives 64.
int TAudioCodecsFrame::BitRateItemOf(uint16_t Kbps) {
  const std::vector<uint16_t>& Rates = OpusBitRates();
  int Best = 0;
  for (int i = 0; i < int(Rates.size()); ++i)
    if (std::abs(Rates[i] - Kbps) < std::abs(Rates[Best] - Kbps))
      Best = i;
  return Best;
}

uint16_t TAudioCodecsFrame::ChosenKbps() const {
  // With nothing selected the data is invalid and this reads 0.
  return static_cast<uint16_t>(BitRateComboBox->currentData().toUInt());
}

void TAudioCodecsFrame::CodecChanged(void* Sender) {
  Raise(FOnCodecChange, Sender);
}

void TAudioCodecsFrame::CodecRadioGroupClick(void* Sender) {
  // Read before SetItems replaces the choices, so the old position can be restored afterwards.
  const int Remembered = SampleRateRadioGroup->GetItemIndex();
  const bool Gsm = CodecRadioGroup->GetItemIndex() == GsmItem;
  const bool Opus = CodecRadioGroup->GetItemIndex() == OpusItem;
  SampleRateRadioGroup->SetItems(Gsm    ? GsmSampleRates()
                                 : Opus ? OpusSampleRates()
                                        : PcmSampleRates());
  SampleRateRadioGroup->resize(SampleRateRadioGroup->width(), RebuiltSampleRateHeight);
  // For example, PCM at 44.1 kHz (item 3) switched to GSM, which has three items: min(3, 2) gives
  // item 2, 22 kHz. A remembered -1 stays unselected.
  SampleRateRadioGroup->SetItemIndex(
      std::min(Remembered, SampleRateRadioGroup->GetItemCount() - 1));
  // The rate text stays empty until ShowTransferRate runs again.
  TransferRateLabel->clear();
  // Bits and channels are enabled only for PCM; both tests come to "codec item 0" with three
  // codecs.
  BPSRadioGroup->setEnabled(CodecRadioGroup->GetItemIndex() == 0);
  ChannelsRadioGroup->setEnabled(!Gsm && !Opus);
  BitRateComboBox->setEnabled(Opus);
  BitRateLabel->setEnabled(Opus);
  // The original Sender is passed on, so a listener sees which control caused the change.
  CodecChanged(Sender);
}

void TAudioCodecsFrame::ApplyTo(TKRCodec& Codec) const {
  // A rate item that fits no codec leaves Codec's codec as it was. Bits, channels and bit rate are
  // written either way, even for codecs that ignore them.
  if (const auto Chosen =
          ChosenCodec(CodecRadioGroup->GetItemIndex(), SampleRateRadioGroup->GetItemIndex()))
    Codec.SetCodec(*Chosen);
  Codec.SetBitsPerSample(BitsOf(BPSRadioGroup->GetItemIndex()));
  // Channel item 0 gives 1 channel and item 1 gives 2.
  Codec.SetChannels(static_cast<uint8_t>(ChannelsRadioGroup->GetItemIndex() + 1));
  Codec.SetOpusKbps(ChosenKbps());
}

void TAudioCodecsFrame::Show(const TKRCodec& Codec) {
  CodecRadioGroup->SetItemIndex(CodecItemOf(Codec.GetCodec()));
  // This must come before the rate is selected: the click rebuilds the rate list and clamps its
  // selection, which would overwrite a rate set earlier. It also raises the change event.
  CodecRadioGroupClick(CodecRadioGroup);
  SampleRateRadioGroup->SetItemIndex(RateItemOf(Codec.GetCodec()));
  // Any bit depth other than 16 is shown as 8 bit.
  BPSRadioGroup->SetItemIndex(Codec.GetBitsPerSample() == 16 ? 1 : 0);
  ChannelsRadioGroup->SetItemIndex(Codec.GetChannels() - 1);
  // A stored rate that is not offered shows as the nearest one.
  BitRateComboBox->setCurrentIndex(BitRateItemOf(Codec.GetOpusKbps()));
}

void TAudioCodecsFrame::ShowTransferRate() {
  // With no valid codec and rate pair, the text is worked out for PCM8.
  const TCodec Codec = ChosenCodec(CodecRadioGroup->GetItemIndex(),
                                   SampleRateRadioGroup->GetItemIndex())
                           .value_or(TCodec::PCM8);
  const uint8_t Bits = BitsOf(BPSRadioGroup->GetItemIndex());
  const uint8_t Channels = static_cast<uint8_t>(ChannelsRadioGroup->GetItemIndex() + 1);
  TransferRateLabel->setText(TKRCodec::GetTransferRate(Codec, Bits, Channels, ChosenKbps()));
}
