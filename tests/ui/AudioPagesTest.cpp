/*
 * Tests for the audio pages. The fixture records the sender of each codec-change callback. Click
 * presses a radio button as a user would, while SetItemIndex changes a choice without a callback.
 * The tests cover the sample rates each codec offers, which controls it disables, Opus bit rates,
 * and the buffer spin edits' limits.
 */
#include <gtest/gtest.h>

#include "AudioBuffers.h"
#include "AudioCodecs.h"
#include "KRCodec.h"

namespace {

class AudioCodecsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    Page.SetOnCodecChange([this](void* Sender) { Senders.push_back(Sender); });
  }

  // A click as the user makes it: only enabled choices react.
  static void Click(TRadioGroup* Group, int Item) { Group->Button(Item)->click(); }

  TAudioCodecsFrame Page;
  std::vector<void*> Senders;
};

TEST_F(AudioCodecsPage, SwitchingToGsmFallsBackTo22kHzAndBackToPcmKeepsIt) {
  Click(Page.SampleRateRadioGroup, 3);  // 44.1 kHz
  Click(Page.CodecRadioGroup, 1);       // GSM
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItems(), TAudioCodecsFrame::GsmSampleRates());
  // Index 2 is the GSM fallback chosen when 44.1 kHz is not offered.
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItemIndex(), 2);
  EXPECT_EQ(Page.SampleRateRadioGroup->height(), 87);
  EXPECT_TRUE(Page.TransferRateLabel->text().isEmpty()) << "cleared for the handler to fill";

  Click(Page.CodecRadioGroup, 0);  // PCM
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItems(), TAudioCodecsFrame::PcmSampleRates());
  // Returning to PCM keeps index 2 rather than going back to the earlier 44.1 kHz choice.
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItemIndex(), 2);
}

TEST_F(AudioCodecsPage, GsmDisablesBitsAndChannelsButKeepsTheirSelections) {
  Click(Page.BPSRadioGroup, 1);
  Click(Page.ChannelsRadioGroup, 1);
  Click(Page.CodecRadioGroup, 1);
  EXPECT_FALSE(Page.BPSRadioGroup->isEnabled());
  EXPECT_FALSE(Page.ChannelsRadioGroup->isEnabled());
  EXPECT_EQ(Page.BPSRadioGroup->GetItemIndex(), 1);
  EXPECT_EQ(Page.ChannelsRadioGroup->GetItemIndex(), 1);

  Click(Page.CodecRadioGroup, 0);
  EXPECT_TRUE(Page.BPSRadioGroup->isEnabled());
  EXPECT_TRUE(Page.ChannelsRadioGroup->isEnabled());
}

TEST_F(AudioCodecsPage, EveryClickRaisesOneChangeWithTheClickedGroupAsSender) {
  TRadioGroup* const Groups[] = {Page.CodecRadioGroup, Page.SampleRateRadioGroup,
                                 Page.BPSRadioGroup, Page.ChannelsRadioGroup};
  for (TRadioGroup* G : Groups) {
    Senders.clear();
    // Each click raises exactly one change, naming the clicked group.
    Click(G, 1);
    Click(G, 0);
    ASSERT_EQ(Senders.size(), 2u) << G->title().toStdString();
    EXPECT_EQ(Senders[0], G);
    EXPECT_EQ(Senders[1], G);
  }
  // Setting a choice in code is not a click.
  Senders.clear();
  Page.SampleRateRadioGroup->SetItemIndex(3);
  Page.CodecRadioGroup->SetItemIndex(1);
  EXPECT_TRUE(Senders.empty());
}

TEST_F(AudioCodecsPage, OpusOffersItsRatesAndABitRateAndIsMono) {
  Click(Page.ChannelsRadioGroup, 1);
  EXPECT_FALSE(Page.BitRateComboBox->isEnabled());
  Click(Page.CodecRadioGroup, 2);  // Opus
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItems(), TAudioCodecsFrame::OpusSampleRates());
  EXPECT_TRUE(Page.BitRateComboBox->isEnabled());
  EXPECT_FALSE(Page.BPSRadioGroup->isEnabled());
  EXPECT_FALSE(Page.ChannelsRadioGroup->isEnabled());
  Click(Page.SampleRateRadioGroup, 1);
  Senders.clear();
  Page.BitRateComboBox->setCurrentIndex(TAudioCodecsFrame::BitRateItemOf(40));
  // setCurrentIndex emits no activated signal, so the test emits it as a user's choice would.
  emit Page.BitRateComboBox->activated(Page.BitRateComboBox->currentIndex());
  EXPECT_EQ(Senders, std::vector<void*>{Page.BitRateComboBox});
  Page.ShowTransferRate();
  // 40 kbit/s is 5000 bytes per second, and 5000 / 1024 ≈ 4.9.
  EXPECT_EQ(Page.TransferRateLabel->text(), "Transfer rate: 4.9 kB/s");

  TKRCodec Codec;
  Page.ApplyTo(Codec);
  // Opus with the second rate chosen maps to the 16 kHz codec.
  EXPECT_EQ(Codec.GetCodec(), TCodec::OPUS16);
  EXPECT_EQ(Codec.GetOpusKbps(), 40);

  // Shown again from a stored setting; a bit rate between the choices shows the nearest.
  Codec.SetCodec(TCodec::OPUS48);
  Codec.SetOpusKbps(30);
  Page.Show(Codec);
  EXPECT_EQ(Page.CodecRadioGroup->GetItemIndex(), 2);
  EXPECT_EQ(Page.SampleRateRadioGroup->GetItemIndex(), 2);
  // 30 lies between the choices, and 32 is the nearest one shown.
  EXPECT_EQ(Page.ChosenKbps(), 32);
}

TEST(AudioBuffersPage, SpinEditsKeepTheirRangesAndSteps) {
  TAudioBuffersFrame Page;
  QSpinBox* Length = Page.BufferLengthEdit;
  EXPECT_EQ(Length->value(), 10);
  Length->stepDown();
  // 10 is the minimum. Steps are 10, and 995 plus one step clamps to the maximum of 1000.
  EXPECT_EQ(Length->value(), 10);
  Length->stepUp();
  EXPECT_EQ(Length->value(), 20);
  Length->setValue(995);
  Length->stepUp();
  EXPECT_EQ(Length->value(), 1000);

  QSpinBox* Overrun = Page.OverrunEdit;
  Overrun->stepDown();
  EXPECT_EQ(Overrun->value(), 0);
  Overrun->setValue(250);
  // 100 is the overrun maximum, so 250 is clamped.
  EXPECT_EQ(Overrun->value(), 100);
}

}  // namespace
