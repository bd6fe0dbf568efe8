// The audio component with the real notification router on the event loop.
#include <gtest/gtest.h>

#include "AudioTestUtil.h"
#include "AudioVolume.h"
#include "KRAudio.h"
#include "KRCallbackRouter.h"
#include "TestUtil.h"

using namespace kavrel_test;

namespace {

// Each test gets a capture and a playback TKRAudio on fresh virtual devices that the test steps by
// hand, with the router carrying their notifications on the event loop; the vectors record what
// the hooks report.
class AudioTest : public ::testing::Test {
 protected:
  // The component type is set before Prepare, and each codec's device ID then points at the device
  // MakeManualIn or MakeManualOut registered for this test. Capture errors arrive through
  // OnException and playback errors through OnErrorMessage, whose second text is dropped; both
  // land in Errors.
  void SetUp() override {
    AudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
    AudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
    AudioIn.Prepare();
    AudioOut.Prepare();
    AudioIn.GetCodec().SetDeviceID(In.ID);
    AudioOut.GetCodec().SetDeviceID(Out.ID);
    AudioIn.OnActive = [this](bool A) { InActive.push_back(A); };
    AudioOut.OnActive = [this](bool A) { OutActive.push_back(A); };
    AudioIn.OnException = [this](const QString& T) { Errors.push_back(T); };
    AudioOut.OnErrorMessage = [this](const QString& T, const QString&) { Errors.push_back(T); };
    // Each captured block's bytes are copied, so block sizes can be checked after the call
    // returns.
    AudioIn.OnAudioData = [this](void* Data, uint32_t Size) {
      auto* p = static_cast<uint8_t*>(Data);
      Data_.emplace_back(p, p + Size);
    };
  }

  std::vector<bool> InActive, OutActive;
  std::vector<QString> Errors;
  std::vector<std::vector<uint8_t>> Data_;
  TManualIn In = MakeManualIn();
  TManualOut Out = MakeManualOut();
  TKRAudio AudioIn, AudioOut;
  // The router takes pointers to both audio objects, so it is declared after them: members are
  // built in declaration order and destroyed in reverse.
  TKRCallbackRouter Router{&AudioIn, &AudioOut};
};

// For these types Prepare makes no wave device, so Play and Open must leave everything inactive
// with no buffers.
TEST_F(AudioTest, ComponentsWithoutADeviceDoNothing) {
  for (auto type :
       {TAudioComponentType::actNone, TAudioComponentType::acmTest, TAudioComponentType::ASIOOut}) {
    TKRAudio audio;
    audio.SetAudioComponent(type);
    audio.Prepare();
    EXPECT_FALSE(audio.KRWaveIn);
    EXPECT_FALSE(audio.KRWaveOut);
    uint8_t block[4] = {};
    audio.Play(block, 4);
    audio.Open();
    EXPECT_FALSE(audio.GetActive());
    EXPECT_FALSE(audio.GetCodec().GetActive());
    EXPECT_EQ(audio.GetBufferCount(), 0u);
  }
}

TEST_F(AudioTest, CaptureRunsThroughTheRouterUntilClosed) {
  AudioIn.SetActive(true);
  EXPECT_EQ(InActive, std::vector<bool>{true});
  EXPECT_TRUE(AudioIn.GetActive());
  EXPECT_TRUE(AudioIn.GetCodec().GetActive());
  EXPECT_EQ(AudioIn.KRWaveIn->GetBufferCount(), 3u);  // always three

  // The default format is PCM 8 kHz mono 8 bit with 10 ms buffers: 8000 × 1 × 10 / 1000 = 80 bytes
  // per block, so 400 frames give five blocks and the first must hold 80 bytes.
  In.Device->Step(5 * 80);
  ASSERT_TRUE(WaitFor([this] { return Data_.size() >= 3; }));
  EXPECT_EQ(Data_[0].size(), 80u);

  // A format change while capturing waits for the close.
  AudioIn.GetCodec().SetBitsPerSample(16);
  // Closing applies the pending width, so the codec reads 16 bits once inactive.
  AudioIn.SetActive(false);
  EXPECT_EQ(InActive, (std::vector<bool>{true, false}));
  EXPECT_FALSE(AudioIn.GetCodec().GetActive());
  EXPECT_EQ(AudioIn.GetCodec().GetBitsPerSample(), 16);
  const size_t seen = Data_.size();
  In.Device->Step(80);  // closed: goes nowhere
  // The pause lets any stray notification through the event loop before the count is compared.
  Spin(50);
  EXPECT_EQ(Data_.size(), seen);

  // Reopened at once, with the new format.
  AudioIn.Open();
  EXPECT_TRUE(AudioIn.GetActive());
  In.Device->Step(80);
  ASSERT_TRUE(WaitFor([&] { return Data_.size() > seen; }));
  // With 16 bits the same 10 ms block is 8000 × 2 × 10 / 1000 = 160 bytes.
  EXPECT_EQ(Data_.back().size(), 160u);
}

// A paced device hands on its notifications from its own clock tick, so a handler may close
// the very device whose tick called it.
TEST_F(AudioTest, PacedCaptureMayBeClosedFromItsOwnBuffer) {
  In.Device->SetPaced(true);
  int captured = 0;
  AudioIn.OnAudioData = [&](void*, uint32_t) {
    ++captured;
    AudioIn.Close();
  };
  // Two rounds show that a device closed from inside its own handler starts again and delivers
  // exactly one more block; the pause after each checks nothing follows the close.
  for (int round = 1; round <= 2; ++round) {
    AudioIn.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return captured == round; }));
    Spin(40);
    EXPECT_EQ(captured, round);
    EXPECT_FALSE(AudioIn.GetActive());
    EXPECT_FALSE(In.Device->IsStarted());
  }
}

// The refusal must produce exactly one error and leave both the component and its codec inactive.
TEST_F(AudioTest, RefusedCaptureReportsOnceAndStaysInactive) {
  In.Device->SetRefuse(32);
  AudioIn.Open();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_TRUE(Errors[0].startsWith("Cannot open Audio Input Device!\n\r"));
  EXPECT_FALSE(AudioIn.GetActive());
  EXPECT_FALSE(AudioIn.GetCodec().GetActive());
}

TEST_F(AudioTest, PlaybackBecomesActiveOnlyWithItsOpenNotification) {
  // Playback reports false at once and turns active only when the open notification comes back
  // through the router.
  AudioOut.SetActive(true);
  EXPECT_EQ(OutActive, std::vector<bool>{false});
  EXPECT_FALSE(AudioOut.GetActive());
  EXPECT_FALSE(AudioOut.GetCodec().GetActive());
  ASSERT_TRUE(WaitFor([this] { return AudioOut.GetActive(); }));

  uint8_t block[80] = {};
  AudioOut.SetLimitOverrun(1);  // applies to the open device at once
  for (int i = 0; i < 4; ++i) AudioOut.Play(block, sizeof block);
  EXPECT_EQ(AudioOut.GetBufferCount(), 2u);
  // Consuming both queued 80-byte blocks should bring the buffer count to zero.
  Out.Device->Step(2 * 80);
  ASSERT_TRUE(WaitFor([this] { return AudioOut.GetBufferCount() == 0; }));

  // GetActive drops at once, but the device close finishes later; the test waits for both the
  // device and KRWaveOut before opening again.
  AudioOut.Close();
  EXPECT_FALSE(AudioOut.GetActive());
  ASSERT_TRUE(
      WaitFor([this] { return !Out.Device->IsOpen() && !AudioOut.KRWaveOut->GetActive(); }));
  // Once the close is through, it reopens.
  AudioOut.Open();
  ASSERT_TRUE(WaitFor([this] { return AudioOut.GetActive(); }));
}

TEST_F(AudioTest, RefusedPlaybackGoesToTheReporter) {
  Out.Device->SetRefuse(4);
  AudioOut.Open();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0], QStringLiteral("Cannot open Audio Output Device!\n\r"
                                      "The specified resource is already in use."));
  // The pause lets a late open notification arrive, if any; the output must still be inactive.
  Spin(30);
  EXPECT_FALSE(AudioOut.GetActive());
}

// In the 8-bit stereo case each byte pair is left then right, so copying left gives {1,2,3,4,5} →
// {1,1,3,3,5}, and the odd trailing byte is untouched. At 16 bits a frame is four bytes: {1,2,3,4}
// → {1,2,1,2}, and a trailing half frame stays. The mixer goes by bits and channels, not the
// codec, except that mono, GSM and 12-bit data come back unchanged.
TEST_F(AudioTest, ChannelMixerCopiesOneSideOverTheOther) {
  struct TCase {
    const char* Name;
    TCodec Codec;
    uint8_t Bits;
    uint8_t Channels;
    bool Left, Right;
    std::vector<uint8_t> In, Out;
  };
  const std::vector<TCase> cases = {
      {"8 bit left", TCodec::PCM8, 8, 2, true, false, {1, 2, 3, 4, 5}, {1, 1, 3, 3, 5}},
      {"8 bit right", TCodec::PCM8, 8, 2, false, true, {1, 2, 3, 4, 5}, {2, 2, 4, 4, 5}},
      {"16 bit left",
       TCodec::PCM22,
       16,
       2,
       true,
       false,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 1, 2, 5, 6, 5, 6}},
      {"16 bit right",
       TCodec::PCM22,
       16,
       2,
       false,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {3, 4, 3, 4, 7, 8, 7, 8}},
      {"16 bit both",
       TCodec::PCM22,
       16,
       2,
       true,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"16 bit partial pair",
       TCodec::PCM8,
       16,
       2,
       true,
       false,
       {1, 2, 3, 4, 5, 6},
       {1, 2, 1, 2, 5, 6}},
      {"mono", TCodec::PCM8, 16, 1, true, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"GSM", TCodec::GSM610_11, 16, 2, true, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"12 bit", TCodec::PCM8, 12, 2, true, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKRAudio audio;
    audio.GetCodec().SetCodec(c.Codec);
    audio.GetCodec().SetBitsPerSample(c.Bits);
    audio.GetCodec().SetChannels(c.Channels);
    std::vector<uint8_t> data = c.In;
    audio.ChannelMixer(data.data(), static_cast<uint32_t>(data.size()), c.Left, c.Right);
    EXPECT_EQ(data, c.Out);
  }
}

// Setting the volume sets the session gain; values above 1 or below 0 are ignored, leaving 0.5.
// Selecting the index equal to the count fails, and selecting the device already selected returns
// false.
TEST(AudioVolumeTest, SessionVolumeIsTheGainOfOurPlayback) {
  TAudioVolume volume;
  EXPECT_TRUE(volume.GetReady());
  EXPECT_FALSE(volume.GetWindowXPMode());
  volume.SetVolume(0.5f);
  EXPECT_FLOAT_EQ(volume.GetVolume(), 0.5f);
  EXPECT_FLOAT_EQ(KRWave::GetSessionGain(), 0.5f);
  for (float bad : {1.5f, -0.1f}) volume.SetVolume(bad);
  EXPECT_FLOAT_EQ(volume.GetVolume(), 0.5f);
  volume.SetVolume(1.0f);

  EXPECT_FALSE(volume.SelectAudioDevice(volume.GetAudioDeviceCount()));
  if (volume.GetAudioDeviceCount() > 0) {
    EXPECT_TRUE(volume.SelectAudioDevice(0));
    EXPECT_FALSE(volume.SelectAudioDevice(0));
  }
}

}  // namespace
