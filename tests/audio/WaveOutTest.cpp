// Playback component on a hand-stepped virtual device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AudioTestUtil.h"
#include "KRWaveOut.h"
#include "wave/KRGsm610.h"

using namespace kavrel_test;

namespace {

class WaveOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Queue.Handler = [this](TWaveMsg Msg, TWaveHdr* Hdr) {
      switch (Msg) {
        case TWaveMsg::WOM_OPEN:
          WaveOut.DoWaveOutOpen();
          break;
        case TWaveMsg::WOM_DONE:
          WaveOut.DoWaveOutDone(Hdr);
          break;
        case TWaveMsg::WOM_CLOSE:
          WaveOut.DoWaveOutClose();
          break;
        default:
          break;
      }
    };
    WaveOut.SetWindowHandle(&Queue);
    WaveOut.SetDeviceID(Out.ID);
    WaveOut.OnActive = [this](bool Active) { ActiveEvents.push_back(Active); };
    WaveOut.OnErrorMessage = [this](const QString& Text, const QString& Caption) {
      Messages.push_back(Caption + "|" + Text);
    };
  }
  void TearDown() override { KRWave::SetSessionGain(1.0f); }

  void PlayBlock(uint8_t Fill = 0xC0, int Size = 80) {
    std::vector<uint8_t> block(Size, Fill);
    WaveOut.Play(block.data(), Size);
  }
  void Drain(uint32_t Frames) {
    ASSERT_TRUE(Out.Device->Step(Frames));
    Queue.DeliverPending();
  }

  std::vector<bool> ActiveEvents;
  std::vector<QString> Messages;
  std::vector<int16_t> Played;
  TManualOut Out = MakeManualOut(&Played);
  TManualQueue Queue;
  TKRWaveOut WaveOut;
};

TEST_F(WaveOutTest, PlayIsAcceptedBeforeTheOpenNotification) {
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  EXPECT_TRUE(WaveOut.GetActive());
  EXPECT_TRUE(ActiveEvents.empty());
  PlayBlock();
  EXPECT_EQ(WaveOut.GetBufferCount(), 1);
  Queue.DeliverPending();
  EXPECT_EQ(ActiveEvents, std::vector<bool>{true});
  Drain(80);
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
}

TEST_F(WaveOutTest, PlayIgnoresEmptyBlocksAndClosedOrClosingDevice) {
  PlayBlock();  // closed
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  PlayBlock(0x80, 0);
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  WaveOut.Close();  // closing until the close notification
  PlayBlock();
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  EXPECT_EQ(Out.Device->GetPlayedFrames(), 0u);
}

TEST_F(WaveOutTest, OverrunLimitDropsWhileTooManyWait) {
  WaveOut.SetLimitOverrun(2);
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  for (int expected : {1, 2, 3}) {
    PlayBlock();
    EXPECT_EQ(WaveOut.GetBufferCount(), expected);
  }
  PlayBlock();  // dropped
  EXPECT_EQ(WaveOut.GetBufferCount(), 3);
  Drain(80);  // one done
  EXPECT_EQ(WaveOut.GetBufferCount(), 2);
  PlayBlock();
  EXPECT_EQ(WaveOut.GetBufferCount(), 3);
  // Exactly the accepted blocks reach the device.
  Drain(10 * 80);
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  EXPECT_EQ(std::count(Played.begin(), Played.end(), int16_t(0x40 << 8)), 4 * 80);
}

TEST_F(WaveOutTest, WithoutLimitEveryBlockIsQueued) {
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  for (int i = 0; i < 50; ++i) PlayBlock();
  EXPECT_EQ(WaveOut.GetBufferCount(), 50);
}

TEST_F(WaveOutTest, MemoryIsBoundedInBytesWhateverArrives) {
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);  // 8000 bytes a second
  Queue.DeliverPending();
  EXPECT_EQ(WaveOut.MaxBlockBytes(), 8000u);
  // A peer's megabyte block is cut to the longest buffer of the format, one second.
  PlayBlock(0xC0, 1 << 20);
  EXPECT_EQ(WaveOut.GetBufferCount(), 1);
  EXPECT_EQ(WaveOut.GetQueuedBytes(), 8000u);
  // A flood faster than real time stops at the byte bound, far below a block per slot.
  for (int i = 0; i < 200; ++i) PlayBlock(0xC0, 1 << 20);
  EXPECT_LE(WaveOut.GetQueuedBytes(), WaveOut.QueueLimitBytes());
  EXPECT_LE(WaveOut.QueueLimitBytes(), 2u * (8000 * 300 / 1000 + 8000));
  EXPECT_LE(WaveOut.GetBufferCount(), 3);
  // Once played, blocks are taken again.
  for (int i = 0; i < 10 && WaveOut.GetBufferCount() > 0; ++i) Drain(8000);
  EXPECT_EQ(WaveOut.GetQueuedBytes(), 0u);
  PlayBlock();
  EXPECT_EQ(WaveOut.GetQueuedBytes(), 80u);
}

// Opus packets claim their length in their first byte, whatever their size: one byte may say
// 60 ms. The queue is bounded by what the packets decode to.
TEST_F(WaveOutTest, OpusQueueIsBoundedByTheTimeItsPacketsLast) {
  WaveOut.Open(FormatOf(TCodec::OPUS16, 16, 1, 60).Wave);  // 16 kHz: 960 samples in 60 ms
  Queue.DeliverPending();
  const uint8_t Claims60Ms = 3 << 3;  // a frame of 60 ms, empty (the decoder conceals it)
  for (int i = 0; i < 500; ++i) WaveOut.Play(&Claims60Ms, 1);
  // Twice the 300 ms ceiling and one longest packet: 720 ms, not the 30 s that came.
  EXPECT_EQ(WaveOut.QueueLimitFrames(), 2u * 16 * (300 + 60));
  EXPECT_EQ(WaveOut.GetBufferCount(), 12);
  EXPECT_EQ(WaveOut.GetQueuedFrames(), 12u * 960);
  EXPECT_EQ(WaveOut.GetDroppedBlocks(), 488u);
  EXPECT_EQ(WaveOut.GetQueuedBytes(), 12u);  // the byte bound alone would have taken them all
  // What the device has played through makes room again.
  Drain(4 * 960);
  WaveOut.Play(&Claims60Ms, 1);
  EXPECT_LE(WaveOut.GetQueuedFrames(), WaveOut.QueueLimitFrames());
  EXPECT_EQ(WaveOut.GetDroppedBlocks(), 488u);
}

// A stream's packets all last as long as its first (its sender's encoder makes one length);
// another length, or one no encoder here makes, is dropped and counted. Another sender's
// stream (NewStream) brings its own length.
TEST_F(WaveOutTest, OpusStreamTakesOnlyPacketsOfItsOwnLength) {
  constexpr uint8_t Ms10 = 0 << 3, Ms20 = 1 << 3, Ms60 = 3 << 3;
  constexpr uint8_t Ms2_5 = 16 << 3;        // a length Opus has but our encoders never make
  constexpr uint8_t Ms120 = (3 << 3) | 1;   // two 60 ms frames in one packet
  constexpr uint8_t Broken = (3 << 3) | 3;  // says a frame count follows, and none does
  constexpr uint8_t NewStream = 0xFF;       // not a packet: the next sender's stream begins
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Packets;
    int Taken;
    uint64_t Misfits;
  };
  const TCase Cases[] = {
      {"one length throughout", {Ms20, Ms20, Ms20}, 3, 0},
      {"other lengths within a stream", {Ms20, Ms60, Ms20, Ms10}, 2, 2},
      {"lengths no encoder here makes", {Ms2_5, Ms120, Broken, Ms60}, 1, 3},
      {"another sender's stream has its own length", {Ms20, NewStream, Ms60, Ms60, Ms20}, 3, 1},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    WaveOut.Open(FormatOf(TCodec::OPUS16, 16, 1, 20).Wave);
    const uint64_t Before = WaveOut.GetMisfitBlocks();
    for (uint8_t Packet : C.Packets) {
      if (Packet == NewStream)
        WaveOut.NewStream();
      else
        WaveOut.Play(&Packet, 1);
    }
    EXPECT_EQ(WaveOut.GetBufferCount(), C.Taken);
    EXPECT_EQ(WaveOut.GetMisfitBlocks() - Before, C.Misfits);
    WaveOut.Close();
    Queue.DeliverPending();
    ASSERT_FALSE(WaveOut.GetActive());
  }
}

TEST_F(WaveOutTest, RefusedOpenIsReportedOnceWithItsCaption) {
  Out.Device->SetRefuse(32);
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0], QStringLiteral("Error|Cannot open Audio Output Device!\n\r"
                                        "Unsupported audio format."));
  EXPECT_FALSE(WaveOut.GetActive());
  Queue.DeliverPending();
  EXPECT_TRUE(ActiveEvents.empty());
}

TEST_F(WaveOutTest, CloseReturnsEveryBlockThenReportsOnce) {
  WaveOut.Close();  // closed: nothing
  EXPECT_TRUE(Queue.Seen.empty());
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  Queue.DeliverPending();
  for (int i = 0; i < 5; ++i) PlayBlock();
  WaveOut.Close();
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  EXPECT_TRUE(WaveOut.GetActive());  // until the close notification
  // Reopening before the close notification does nothing.
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  Queue.DeliverPending();
  EXPECT_FALSE(WaveOut.GetActive());
  EXPECT_EQ(ActiveEvents, (std::vector<bool>{true, false}));
  EXPECT_EQ(std::count(Queue.Seen.begin(), Queue.Seen.end(), TWaveMsg::WOM_DONE), 5);
  EXPECT_EQ(Queue.Seen.back(), TWaveMsg::WOM_CLOSE);
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
  // And now it opens again.
  WaveOut.Open(FormatOf(TCodec::PCM8).Wave);
  EXPECT_TRUE(WaveOut.GetActive());
}

TEST_F(WaveOutTest, DestroyingWithBlocksQueuedLeavesNothingBehind) {
  {
    TKRWaveOut local;
    local.SetWindowHandle(&Queue);
    local.SetDeviceID(Out.ID);
    local.Open(FormatOf(TCodec::PCM8).Wave);
    std::vector<uint8_t> block(80, 1);
    local.Play(block.data(), 80);
    local.Play(block.data(), 80);
  }
  EXPECT_FALSE(Out.Device->IsOpen());
  EXPECT_EQ(Queue.PendingCount(), 0u);
}

TEST_F(WaveOutTest, SamplesReachTheDeviceScaledBySessionGain) {
  WaveOut.Open(FormatOf(TCodec::PCM8, 16).Wave);
  std::vector<int16_t> block(80);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 400 - 16000);
  WaveOut.Play(block.data(), 160);
  Drain(80);
  EXPECT_EQ(Played, block);

  Played.clear();
  KRWave::SetSessionGain(0.5f);
  WaveOut.Play(block.data(), 160);
  Drain(80);
  ASSERT_EQ(Played.size(), block.size());
  for (size_t i = 0; i < block.size(); ++i) EXPECT_NEAR(Played[i], block[i] / 2, 1) << i;
}

TEST_F(WaveOutTest, GsmBlocksAreDecodedOnTheWayOut) {
  // Two blocks of a tone, encoded here, must come out as the decoder makes them.
  std::vector<int16_t> pcm(2 * KRGsm::SamplesPerBlock);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
  std::vector<uint8_t> blocks(2 * KRGsm::BlockBytes + 10);  // a stray tail is ignored
  TGsm610Encoder encoder;
  encoder.EncodeBlock(pcm.data(), blocks.data());
  encoder.EncodeBlock(pcm.data() + KRGsm::SamplesPerBlock, blocks.data() + KRGsm::BlockBytes);
  std::vector<int16_t> expected(pcm.size());
  TGsm610Decoder decoder;
  decoder.DecodeBlock(blocks.data(), expected.data());
  decoder.DecodeBlock(blocks.data() + KRGsm::BlockBytes, expected.data() + KRGsm::SamplesPerBlock);

  WaveOut.Open(FormatOf(TCodec::GSM610_8).Wave);
  WaveOut.Play(blocks.data(), static_cast<int>(blocks.size()));
  Drain(2 * KRGsm::SamplesPerBlock);
  EXPECT_EQ(Played, expected);
  EXPECT_EQ(WaveOut.GetBufferCount(), 0);
}

}  // namespace
