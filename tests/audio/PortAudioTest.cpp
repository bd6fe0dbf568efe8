// The PortAudio backend against a real-time device without sound hardware: a JACK server
// with its dummy driver (8 kHz, 10 ms periods), started here under a name of its own so that
// parallel runs do not meet.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>

#include <csignal>
#endif

#include "AudioTestUtil.h"
#include "KRWaveIn.h"
#include "KRWaveOut.h"
#include "TestUtil.h"

using namespace kavrel_test;

namespace {

// Fixture sharing one jackd process across the whole suite; a failed start is recorded in
// JackError rather than aborting, so every test then fails in SetUp with the reason instead of
// running against no device.
class PortAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name carries the process id, so parallel runs each get their own server; the JACK
    // variables point clients at that server and keep them from starting another one.
    const QString name = QStringLiteral("kavrel-test-%1").arg(QCoreApplication::applicationPid());
    qputenv("JACK_DEFAULT_SERVER", name.toUtf8());
    qputenv("JACK_NO_START_SERVER", "1");
    Jack = new QProcess;
    Jack->setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_LINUX
    // A test run that is killed (or halted by a sanitizer) takes its server with it.
    Jack->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    // 80-frame periods at 8000 Hz give the 10 ms periods; -C 2 and -P 2 give the dummy driver two
    // capture and two playback channels.
    Jack->start(QStringLiteral("jackd"), {"-n", name, "--no-realtime", "-d", "dummy", "-r", "8000",
                                          "-p", "80", "-C", "2", "-P", "2"});
    if (!Jack->waitForStarted(10000)) {
      JackError = "jackd could not be started: " + Jack->errorString().toStdString();
      return;
    }
    // PortAudio sees JACK only if the server is up when it initialises.
    const bool up = WaitFor(
        [] {
          // Also true once jackd has exited, so a crashed server ends the wait at once instead of
          // after 20 s; the check after the wait tells the two cases apart.
          return Jack->state() != QProcess::Running ||
                 (KRWave::RescanDevices() && KRWave::DeviceCount(TWaveDirection::Input) > 0);
        },
        20000);
    if (!up || Jack->state() != QProcess::Running)
      JackError = "jackd did not come up: " + Jack->readAll().toStdString();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(KRWave::Shutdown());  // while the server is still there
    if (Jack) {
      Jack->terminate();
      // A server that ignores terminate within 10 s is killed; the last wait reaps it before the
      // QProcess is deleted.
      if (!Jack->waitForFinished(10000))
        Jack->kill();
      Jack->waitForFinished(5000);
      delete Jack;
      Jack = nullptr;
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    if (!JackError.empty())
      FAIL() << JackError;
    QString error;
    // On failure the message lists every input name, so a renamed JACK port shows up in the log.
    ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Input, "system", InID, error))
        << error.toStdString() << " among "
        << KRWave::DeviceList(TWaveDirection::Input).join(", ").toStdString();
    ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Output, "system", OutID, error));
  }

  static inline QProcess* Jack = nullptr;
  static inline std::string JackError;
  uint32_t InID = 0, OutID = 0;
};

// Hands each queued message to the wave object it concerns; a message whose target is null, or
// which has no case here (such as WIM_OPEN), is dropped.
class TRouterQueue : public TWaveMessageQueue {
 public:
  TKRWaveIn* In = nullptr;
  TKRWaveOut* Out = nullptr;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) override {
    if (Msg == TWaveMsg::WIM_DATA && In)
      In->DoWaveInBufferFull(Hdr);
    else if (Msg == TWaveMsg::WOM_OPEN && Out)
      Out->DoWaveOutOpen();
    else if (Msg == TWaveMsg::WOM_DONE && Out)
      Out->DoWaveOutDone(Hdr);
    else if (Msg == TWaveMsg::WOM_CLOSE && Out)
      Out->DoWaveOutClose();
  }
};

TEST_F(PortAudioTest, JackDeviceIsListedAndFoundByNameOrNumber) {
  const QStringList inputs = KRWave::DeviceList(TWaveDirection::Input);
  EXPECT_EQ(inputs.value(0), QStringLiteral("Default device (0)"));
  EXPECT_TRUE(inputs.contains(QStringLiteral("system (%1)").arg(InID)));
  uint32_t id = 99;
  QString error;
  // A plain number is taken as a device id: "0" resolves to the default device, while "99" is
  // expected to be refused.
  EXPECT_TRUE(KRWave::ResolveDevice(TWaveDirection::Input, "0", id, error));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(KRWave::ResolveDevice(TWaveDirection::Input, "99", id, error));
}

TEST_F(PortAudioTest, CaptureDeliversBuffersAtTheCodecsRate) {
  struct TCase {
    TCodec Codec;
    uint8_t Bits;
  };
  for (const TCase c :
       {TCase{TCodec::PCM8, 8}, TCase{TCodec::PCM8, 16}, TCase{TCodec::GSM610_8, 16}}) {
    // Combines codec and bit depth into one number, so each case's failures carry a distinct
    // label.
    SCOPED_TRACE(static_cast<int>(c.Codec) * 100 + c.Bits);
    TRouterQueue queue;
    TKRWaveIn waveIn;
    queue.In = &waveIn;
    std::vector<int> sizes;
    std::vector<QString> errors;
    waveIn.OnBufferFull = [&](void*, int Size) { sizes.push_back(Size); };
    waveIn.OnException = [&](const QString& T) { errors.push_back(T); };
    const TFormat f = FormatOf(c.Codec, c.Bits);
    waveIn.SetWindowHandle(&queue);
    waveIn.SetDeviceID(InID);
    waveIn.SetBufferSize(f.BufferSize);
    waveIn.SetNumBuffers(3);
    QElapsedTimer clock;
    clock.start();
    waveIn.Open(f.Wave);
    // errors[0] is only evaluated when the assertion fails, which means the vector is then
    // non-empty.
    ASSERT_TRUE(errors.empty()) << errors[0].toStdString();
    ASSERT_TRUE(waveIn.GetActive());
    // About a second of audio.
    const size_t wanted = c.Codec == TCodec::GSM610_8 ? 25 : 100;
    ASSERT_TRUE(WaitFor([&] { return sizes.size() >= wanted; }, 30000)) << sizes.size();
    const double seconds = clock.elapsed() / 1000.0;
    waveIn.Close();
    for (int s : sizes) EXPECT_EQ(s, static_cast<int>(f.BufferSize));
    // Paced by the device clock: never faster than real time (a loaded machine is only slower).
    const double audioSeconds = double(sizes.size()) * f.BufferSize / f.Wave.wfx.nAvgBytesPerSec;
    EXPECT_LE(audioSeconds, seconds * 1.5 + 0.1);
  }
}

TEST_F(PortAudioTest, RateTheDeviceCannotRunIsRefused) {
  TRouterQueue queue;
  TKRWaveIn waveIn;
  std::vector<QString> errors;
  waveIn.OnException = [&](const QString& T) { errors.push_back(T); };
  waveIn.SetWindowHandle(&queue);
  waveIn.SetDeviceID(InID);
  // Exactly one error is expected, and the device must stay inactive.
  waveIn.Open(FormatOf(TCodec::PCM11).Wave);  // JACK runs at 8 kHz only here
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].startsWith("Cannot open Audio Input Device!\n\r"));
  EXPECT_FALSE(waveIn.GetActive());
}

TEST_F(PortAudioTest, PlayedBlocksComeBackDone) {
  for (TCodec codec : {TCodec::PCM8, TCodec::GSM610_8}) {
    SCOPED_TRACE(static_cast<int>(codec));
    TRouterQueue queue;
    TKRWaveOut waveOut;
    queue.Out = &waveOut;
    int opened = 0;
    // A true argument adds 1 and a false one adds 0, so this counts only activations.
    waveOut.OnActive = [&](bool A) { opened += A; };
    waveOut.OnErrorMessage = [](const QString& T, const QString&) {
      ADD_FAILURE() << T.toStdString();
    };
    waveOut.SetWindowHandle(&queue);
    waveOut.SetDeviceID(OutID);
    const TFormat f = FormatOf(codec, 16);
    waveOut.Open(f.Wave);
    ASSERT_TRUE(waveOut.GetActive());
    std::vector<uint8_t> block(f.BufferSize, 0);
    // All 20 blocks are queued before any comes back; GetBufferCount drops as WOM_DONE messages
    // reach DoWaveOutDone.
    for (int i = 0; i < 20; ++i) waveOut.Play(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(waveOut.GetBufferCount(), 20);
    ASSERT_TRUE(WaitFor([&] { return waveOut.GetBufferCount() == 0; }, 30000))
        << waveOut.GetBufferCount();
    EXPECT_EQ(opened, 1);
    waveOut.Close();
    // The close finishes through WOM_CLOSE, so the loop waits for it before the queue and the
    // waveOut go out of scope.
    ASSERT_TRUE(WaitFor([&] { return !waveOut.GetActive(); }, 10000));
  }
}

}  // namespace
