// Capture component on a hand-stepped virtual device: the test decides when each buffer
// fills and when each notification is delivered.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioTestUtil.h"
#include "KRWaveIn.h"
#include "wave/KRGsm610.h"

using namespace kavrel_test;

namespace {

class WaveInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Queue.Handler = [this](TWaveMsg Msg, TWaveHdr* Hdr) {
      if (Tamper)
        Tamper(Msg, Hdr);
      if (Msg == TWaveMsg::WIM_DATA)
        WaveIn.DoWaveInBufferFull(Hdr);
    };
    WaveIn.SetWindowHandle(&Queue);
    WaveIn.SetDeviceID(In.ID);
    WaveIn.OnActive = [this](bool Active) { ActiveEvents.push_back(Active); };
    WaveIn.OnException = [this](const QString& Text) { Errors.push_back(Text); };
    WaveIn.OnBufferFull = [this](void* Data, int Size) {
      auto* p = static_cast<uint8_t*>(Data);
      Buffers.emplace_back(p, p + Size);
    };
  }

  void Open(const TFormat& F, uint8_t NumBuffers = 3) {
    WaveIn.SetBufferSize(F.BufferSize);
    WaveIn.SetNumBuffers(NumBuffers);
    WaveIn.Open(F.Wave);
  }
  // Records Frames frames and delivers what the device posted.
  void Record(uint32_t Frames) {
    ASSERT_TRUE(In.Device->Step(Frames));
    Queue.DeliverPending();
  }

  // Declared before the component, which still reports while it is destroyed.
  std::function<void(TWaveMsg, TWaveHdr*)> Tamper;
  std::vector<bool> ActiveEvents;
  std::vector<QString> Errors;
  std::vector<std::vector<uint8_t>> Buffers;
  TManualIn In = MakeManualIn();
  TManualQueue Queue;
  TKRWaveIn WaveIn;
};

TEST_F(WaveInTest, OpenStartsAndEveryFilledBufferIsHandedOnAndRequeued) {
  const TFormat f = FormatOf(TCodec::PCM8);  // 80 bytes = 80 frames
  Open(f);
  EXPECT_TRUE(WaveIn.GetActive());
  EXPECT_EQ(ActiveEvents, std::vector<bool>{true});
  EXPECT_EQ(WaveIn.GetBufferCount(), 3u);
  EXPECT_NE(WaveIn.GetHandle(), 0u);
  // Ten buffers through a ring of three: only possible if each is requeued.
  for (int i = 0; i < 10; ++i) Record(80);
  ASSERT_EQ(Buffers.size(), 10u);
  for (const auto& b : Buffers) EXPECT_EQ(b.size(), 80u);
  // A 1 kHz tone in 8-bit unsigned samples swings around 128.
  const auto [lo, hi] = std::minmax_element(Buffers[3].begin(), Buffers[3].end());
  EXPECT_LT(*lo, 100);
  EXPECT_GT(*hi, 156);
  EXPECT_TRUE(Errors.empty());

  // Already open: nothing happens.
  WaveIn.Open(f.Wave);
  EXPECT_EQ(ActiveEvents.size(), 1u);
  EXPECT_EQ(WaveIn.GetBufferCount(), 3u);
}

TEST_F(WaveInTest, SizeAndCountCannotChangeWhileOpen) {
  Open(FormatOf(TCodec::PCM8));
  WaveIn.SetBufferSize(1000);
  WaveIn.SetNumBuffers(10);
  EXPECT_EQ(WaveIn.GetBufferSize(), 80u);
  EXPECT_EQ(WaveIn.GetNumBuffers(), 3);
  Record(80);
  ASSERT_EQ(Buffers.size(), 1u);
  EXPECT_EQ(Buffers[0].size(), 80u);
}

TEST_F(WaveInTest, RefusedFormatReportsItsTextAndStaysClosed) {
  struct TCase {
    uint32_t Code;
    const char* Text;
  };
  const TCase cases[] = {
      {32, "Unsupported audio format."},
      {4, "The specified resource is already in use."},
      {2, "The specified resource does not exist."},
      {999, "Unknown error raised (code #999)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    Errors.clear();
    ActiveEvents.clear();
    In.Device->SetRefuse(c.Code);
    Open(FormatOf(TCodec::PCM8));
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0], QStringLiteral("Cannot open Audio Input Device!\n\r") + c.Text);
    EXPECT_TRUE(ActiveEvents.empty());
    EXPECT_FALSE(WaveIn.GetActive());
    EXPECT_EQ(WaveIn.GetBufferCount(), 0u);
  }
}

TEST_F(WaveInTest, AFormatNoDeviceCanTakeIsRefused) {
  TFormat f = FormatOf(TCodec::PCM8);
  f.Wave.wfx.wBitsPerSample = 12;
  Open(f);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0],
            QStringLiteral("Cannot open Audio Input Device!\n\rUnsupported audio format."));
  EXPECT_FALSE(WaveIn.GetActive());
}

TEST_F(WaveInTest, FailedStartReportsAndReleasesTheDevice) {
  In.Device->SetStartFailure(4);
  Open(FormatOf(TCodec::PCM8));
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], QStringLiteral("Cannot start Audio Input Device! \n\r"
                                      "The specified resource is already in use."));
  EXPECT_EQ(ActiveEvents, std::vector<bool>{false});
  EXPECT_FALSE(WaveIn.GetActive());
  EXPECT_FALSE(In.Device->IsOpen());
  EXPECT_EQ(WaveIn.GetBufferCount(), 0u);
  EXPECT_EQ(WaveIn.GetHandle(), 0u);

  // The device is free again for the next attempt.
  In.Device->SetStartFailure(0);
  Open(FormatOf(TCodec::PCM8));
  EXPECT_TRUE(WaveIn.GetActive());
}

TEST_F(WaveInTest, EmptyBufferIsRequeuedWithoutEvent) {
  Open(FormatOf(TCodec::PCM8));
  Tamper = [](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WIM_DATA)
      Hdr->dwBytesRecorded = 0;
  };
  Record(80);
  EXPECT_TRUE(Buffers.empty());
  Tamper = nullptr;
  // All three buffers are still in the ring.
  Record(3 * 80);
  EXPECT_EQ(Buffers.size(), 3u);
}

TEST_F(WaveInTest, CloseReleasesOnceAndLateDataTouchesNothing) {
  Open(FormatOf(TCodec::PCM8));
  Record(80);
  In.Device->Step(40);  // half a buffer at the device when it closes
  WaveIn.Close();
  EXPECT_FALSE(WaveIn.GetActive());
  EXPECT_EQ(WaveIn.GetBufferCount(), 0u);
  EXPECT_EQ(WaveIn.GetHandle(), 0u);
  EXPECT_EQ(ActiveEvents, (std::vector<bool>{true, false}));
  // What the reset returned died with the device: nothing is left to deliver.
  EXPECT_EQ(Queue.PendingCount(), 0u);
  Queue.DeliverPending();
  EXPECT_EQ(Buffers.size(), 1u);

  // A notification for a header that is no longer ours is looked up, not read.
  TWaveHdr stranger;
  stranger.lpData = nullptr;
  stranger.dwBytesRecorded = 12345;
  WaveIn.DoWaveInBufferFull(&stranger);
  EXPECT_EQ(Buffers.size(), 1u);

  WaveIn.Close();
  EXPECT_EQ(ActiveEvents, (std::vector<bool>{true, false}));
}

TEST_F(WaveInTest, ReopenAtOnceGetsOnlyFreshBuffers) {
  const TFormat f = FormatOf(TCodec::PCM8);
  Open(f);
  In.Device->Step(80);  // posted, not yet delivered
  WaveIn.Close();
  Open(f);
  Queue.DeliverPending();
  EXPECT_TRUE(Buffers.empty());
  Record(80);
  EXPECT_EQ(Buffers.size(), 1u);
}

TEST_F(WaveInTest, HandlerThatThrowsKeepsTheRingFull) {
  Open(FormatOf(TCodec::PCM8));
  WaveIn.OnBufferFull = [](void*, int) { throw std::runtime_error("handler"); };
  for (int i = 0; i < 3; ++i) {
    In.Device->Step(80);
    EXPECT_THROW(Queue.DeliverPending(), std::runtime_error);
  }
  int count = 0;
  WaveIn.OnBufferFull = [&count](void*, int) { ++count; };
  Record(3 * 80);
  EXPECT_EQ(count, 3);
}

TEST_F(WaveInTest, GsmBuffersHoldWholeEncodedBlocks) {
  struct TCase {
    uint32_t BufferSize;
    uint32_t Expected;
  };
  // 65 = one block; 100 holds one whole block; 130 two.
  for (const TCase c : {TCase{65, 65}, TCase{100, 65}, TCase{130, 130}}) {
    SCOPED_TRACE(c.BufferSize);
    Buffers.clear();
    TFormat f = FormatOf(TCodec::GSM610_8);
    ASSERT_EQ(f.Wave.wfx.wFormatTag, WAVE_FORMAT_GSM610);
    f.BufferSize = c.BufferSize;
    Open(f);
    Record(4 * KRGsm::SamplesPerBlock);
    ASSERT_FALSE(Buffers.empty());
    EXPECT_EQ(Buffers[0].size(), c.Expected);
    WaveIn.Close();
  }
  // The blocks carry the tone: decoded, the second block has real energy.
  TGsm610Decoder decoder;
  int16_t pcm[KRGsm::SamplesPerBlock];
  decoder.DecodeBlock(Buffers[0].data(), pcm);
  decoder.DecodeBlock(Buffers[0].data() + KRGsm::BlockBytes, pcm);
  double energy = 0;
  for (int16_t s : pcm) energy += double(s) * s;
  EXPECT_GT(std::sqrt(energy / KRGsm::SamplesPerBlock), 3000.0);
}

}  // namespace
