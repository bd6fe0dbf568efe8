// The virtual backend and the device texts the programs' command lines use.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>

#include "AudioTestUtil.h"
#include "KRWaveIn.h"
#include "KRWaveOut.h"
#include "TestUtil.h"
#include "wave/KRWaveStream.h"

using namespace kavrel_test;

namespace {

// Each text is resolved for its direction. Success must come with an empty error, and failure must
// come with an explanation. A resolved device then reports the text itself as its product name.
// Silence, tone and probe only resolve for capture, and null only for playback. A wav text
// resolves both ways, but capture needs the file to exist.
TEST(VirtualDeviceTest, DeviceTextsResolveOrExplain) {
  struct TCase {
    TWaveDirection Direction;
    const char* Text;
    bool Ok;
  };
  const TCase cases[] = {
      {TWaveDirection::Input, "virtual:silence", true},
      {TWaveDirection::Input, "virtual:tone:440", true},
      {TWaveDirection::Input, "virtual:probe", true},
      {TWaveDirection::Input, "virtual:tone:abc", false},
      {TWaveDirection::Input, "virtual:null", false},
      {TWaveDirection::Input, "virtual:wav:/nonexistent/x.wav", false},
      {TWaveDirection::Output, "virtual:null", true},
      // Named in full, however long.
      {TWaveDirection::Output, "virtual:wav:/tmp/a-recording-whose-name-is-long.wav", true},
      {TWaveDirection::Output, "virtual:silence", false},
      {TWaveDirection::Input, "no such device", false},
      {TWaveDirection::Output, "4000000", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    uint32_t id = 0;
    QString error;
    EXPECT_EQ(KRWave::ResolveDevice(c.Direction, c.Text, id, error), c.Ok);
    // The error text is the only explanation a caller gets, so it is filled exactly when
    // resolution fails.
    EXPECT_EQ(error.isEmpty(), c.Ok);
    if (c.Ok) {
      TWaveDeviceCaps caps;
      ASSERT_TRUE(KRWave::GetDeviceCaps(c.Direction, id, caps));
      // The product name matches the full text, so the long wav path in the table must come back
      // uncut.
      EXPECT_EQ(caps.ProductName, QString(c.Text));
    }
  }
}

// Records what a wav sink wrote by playing through one, then captures it back with a wav
// source: the file must hold exactly the samples, in a form the source reads.
TEST(VirtualDeviceTest, WavRecorderAndWavSourceRoundTrip) {
  // The directory and the recording inside it are removed when the test ends.
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.wav");
  uint32_t outId = 0;
  QString error;
  // Playback resolution succeeds before the file exists; the sink creates it.
  ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Output, "virtual:wav:" + path, outId, error));
  auto out = KRVirtualWave::Output(outId);
  // Unpaced, the device only moves when Step is called, so the test decides exactly how many
  // frames reach the file.
  out->SetPaced(false);

  TManualQueue queue;
  TKRWaveOut waveOut;
  // The close notification has to reach the component too; the file is read back only after it has
  // been delivered.
  queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WOM_DONE)
      waveOut.DoWaveOutDone(Hdr);
    if (Msg == TWaveMsg::WOM_CLOSE)
      waveOut.DoWaveOutClose();
  };
  waveOut.SetWindowHandle(&queue);
  waveOut.SetDeviceID(outId);
  waveOut.Open(FormatOf(TCodec::PCM8, 16, 2).Wave);
  // 200 samples make 100 stereo frames. The values i*97-9000 run from -9000 to 10303, so a lost,
  // repeated or reordered sample shows up in the comparison.
  std::vector<int16_t> samples(2 * 100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 97 - 9000);
  // Play takes bytes: 200 samples of 2 bytes each is 400.
  waveOut.Play(samples.data(), static_cast<int>(samples.size() * 2));
  // Plays exactly the 100 queued frames, no more.
  out->Step(100);
  waveOut.Close();
  queue.DeliverPending();

  // The same id variable is reused; after this call it holds the capture device for the recorded
  // file.
  ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Input, "virtual:wav:" + path, outId, error))
      << error.toStdString();
  auto in = KRVirtualWave::Input(outId);
  in->SetPaced(false);
  TKRWaveIn waveIn;
  std::vector<int16_t> back;
  queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WIM_DATA)
      waveIn.DoWaveInBufferFull(Hdr);
  };
  waveIn.OnBufferFull = [&](void* Data, int Size) {
    auto* p = static_cast<int16_t*>(Data);
    back.insert(back.end(), p, p + Size / 2);
  };
  waveIn.SetWindowHandle(&queue);
  waveIn.SetDeviceID(outId);
  // 400 bytes is 100 frames of 2 channels at 2 bytes per sample.
  waveIn.SetBufferSize(400);  // 100 stereo frames
  waveIn.Open(FormatOf(TCodec::PCM8, 16, 2).Wave);
  // The file holds 100 frames, so 200 frames means the source reaches the end once and starts
  // over, filling two buffers.
  in->Step(200);  // twice round the loop
  queue.DeliverPending();
  ASSERT_EQ(back.size(), 400u);
  EXPECT_EQ(std::vector<int16_t>(back.begin(), back.begin() + 200), samples);
  EXPECT_EQ(std::vector<int16_t>(back.begin() + 200, back.end()), samples);
}

// A recorder reopened in another format (a codec change) keeps what it has and goes on in the
// file's own format: one valid file, first part untouched, the rest converted.
TEST(VirtualDeviceTest, WavRecorderKeepsOneFileAcrossFormatChanges) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rec.wav");
  const auto sink = MakeWavSink(path);
  std::vector<int16_t> first(2 * 100);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int16_t>(i * 97 - 9000);
  // The first Begin fixes the file's format: stereo at 8 kHz. Every later part is converted to it.
  sink->Begin(2, 8000);
  sink->Write(first.data(), 100, 2);
  sink->Flush();
  struct TPart {
    uint16_t Channels;
    uint32_t Rate;
    uint32_t Frames;
    int16_t Value;
    uint32_t FileFrames;  // what it becomes at 8 kHz
  };
  const TPart parts[] = {
      {1, 16000, 400, 1200, 200}, {2, 4000, 50, -700, 100}, {2, 8000, 30, 5, 30}};
  for (const TPart& part : parts) {
    sink->Begin(part.Channels, part.Rate);
    const std::vector<int16_t> block(size_t(part.Frames) * part.Channels, part.Value);
    sink->Write(block.data(), part.Frames, part.Channels);
    sink->Flush();
  }

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  ASSERT_GE(bytes.size(), 44);
  // Reads size bytes at offset at as a little-endian unsigned number.
  const auto word = [&](int at, int size) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
  };
  // Offsets 22, 24 and 40 are the channel count, sample rate and data size of the canonical
  // 44-byte WAV header.
  EXPECT_EQ(word(22, 2), 2u);     // channels
  EXPECT_EQ(word(24, 4), 8000u);  // rate
  const uint32_t data = word(40, 4);
  // The header's data size must agree with the bytes actually written after the last flush.
  ASSERT_EQ(qsizetype(data), bytes.size() - 44);
  std::vector<int16_t> samples(data / 2);
  std::memcpy(samples.data(), bytes.constData() + 44, data);
  ASSERT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 200), first);
  size_t at = 200;
  for (const TPart& part : parts) {
    SCOPED_TRACE(part.Rate);
    // Converted lengths may differ by a frame at the block's end.
    size_t n = 0;
    while (at + n < samples.size() && samples[at + n] == part.Value) ++n;
    // Each part fills both file channels, so it expects 2*FileFrames samples, with a tolerance of
    // two samples (one frame). For the first part that is 400 ± 2.
    EXPECT_NEAR(double(n), 2.0 * part.FileFrames, 2.0);
    at += n;
  }
  // Nothing may follow the last part.
  EXPECT_EQ(at, samples.size());
}

TEST(VirtualDeviceTest, ProbeStampsEachBufferWithItsCaptureTime) {
  TManualIn in = MakeManualIn(MakeProbeSource());
  TManualQueue queue;
  TKRWaveIn waveIn;
  std::vector<int64_t> stamps;
  queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WIM_DATA)
      waveIn.DoWaveInBufferFull(Hdr);
  };
  waveIn.OnBufferFull = [&](void* Data, int Size) {
    ASSERT_GE(Size, 8);
    int64_t t = 0;
    // Takes the first 8 bytes as a little-endian 64-bit value. The loop runs from byte 7 down to
    // 0, so byte 0 ends up lowest.
    for (int i = 7; i >= 0; --i) t = (t << 8) | static_cast<uint8_t*>(Data)[i];
    stamps.push_back(t);
  };
  waveIn.SetWindowHandle(&queue);
  waveIn.SetDeviceID(in.ID);
  waveIn.SetBufferSize(80);
  // The clock is read before Open, so both stamps must fall between this value and the final
  // reading.
  const int64_t before = SteadyNowNs();
  waveIn.Open(FormatOf(TCodec::PCM8).Wave);
  in.Device->Step(80);
  in.Device->Step(80);
  queue.DeliverPending();
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_GE(stamps[0], before);
  // Stamps never go backwards from one buffer to the next.
  EXPECT_GE(stamps[1], stamps[0]);
  EXPECT_LE(stamps[1], SteadyNowNs());
}

TEST(VirtualDeviceTest, PacedDeviceDeliversOnItsOwn) {
  uint32_t id = 0;
  QString error;
  // A device resolved from a text is paced by default, so no Step call is made anywhere in this
  // test.
  ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Input, "virtual:tone:700", id, error));
  TManualQueue queue;
  TKRWaveIn waveIn;
  int buffers = 0;
  queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WIM_DATA)
      waveIn.DoWaveInBufferFull(Hdr);
  };
  waveIn.OnBufferFull = [&](void*, int) { ++buffers; };
  waveIn.SetWindowHandle(&queue);
  waveIn.SetDeviceID(id);
  waveIn.SetBufferSize(80);
  waveIn.Open(FormatOf(TCodec::PCM8).Wave);
  // Passes only if the device fills buffers by itself before the wait gives up.
  EXPECT_TRUE(WaitFor([&] { return buffers >= 10; }, 20000));
  // Stops the paced device before the component and the queue go out of scope.
  waveIn.Close();
}

TEST(VirtualDeviceTest, OneOpenPerDevice) {
  TManualIn in = MakeManualIn();
  TManualQueue queue;
  const TACMWaveFormat format = FormatOf(TCodec::PCM8).Wave;
  std::unique_ptr<TWaveInHandle> first, second;
  // While the first handle lives, both a query and a second open report the device as allocated.
  ASSERT_EQ(KRWave::OpenIn(in.ID, format, &queue, first), KRWaveResult::NoError);
  EXPECT_EQ(KRWave::QueryIn(in.ID, format), KRWaveResult::Allocated);
  EXPECT_EQ(KRWave::OpenIn(in.ID, format, &queue, second), KRWaveResult::Allocated);
  // Releasing the handle frees the device, as the next query shows.
  first.reset();
  EXPECT_EQ(KRWave::QueryIn(in.ID, format), KRWaveResult::NoError);
  // A capture number is no playback device.
  EXPECT_EQ(KRWave::QueryOut(in.ID, format), KRWaveResult::BadDeviceID);
}

}  // namespace

namespace {

// A chunk is a four-byte id, a little-endian 32-bit size and the body. The size may differ from
// the body length, which lets cases declare sizes the file does not hold, and no pad byte is
// added.
QByteArray Chunk(const QByteArray& Id, const QByteArray& Body, uint32_t Size) {
  QByteArray C = Id;
  for (int I = 0; I < 4; ++I) C += char(Size >> (8 * I));
  return C + Body;
}
QByteArray Chunk(const QByteArray& Id, const QByteArray& Body) {
  return Chunk(Id, Body, uint32_t(Body.size()));
}
// The RIFF size field is left as zero; the plain case expects such a file to load.
QByteArray Wave(const QByteArray& Chunks) {
  return "RIFF" + QByteArray(4, '\0') + "WAVE" + Chunks;
}
// PCM, mono, 8 kHz, 16 bits.
const QByteArray Fmt = Chunk("fmt ", QByteArray::fromHex("01000100401f0000803e000002001000"));

}  // namespace

TEST(VirtualDeviceTest, WavSourceWalksOddChunksWithoutRunningAway) {
  // Five 16-bit little-endian samples, valued 1 to 5.
  const QByteArray Samples = QByteArray::fromHex("01000200030004000500");
  struct TCase {
    const char* Name;
    QByteArray File;
    // The frame count the source should loop over, taken from the bytes actually present. In the
    // case running past the end, the declared 1000 bytes shrink to the 10 present, which is 5
    // frames.
    size_t Frames;  // 0: refused
  };
  const TCase Cases[] = {
      {"plain", Wave(Fmt + Chunk("data", Samples)), 5},
      {"odd chunk with its pad byte",
       Wave(Chunk("LIST", "abc") + '\0' + Fmt + Chunk("data", Samples)), 5},
      {"data running past the end", Wave(Fmt + Chunk("data", Samples, 1000)), 5},
      // A data chunk before the format is skipped; a size near 4 GiB once wrapped the walk
      // round to a negative position (or back onto itself, for ever).
      {"huge data before the format", Wave(Chunk("data", Samples, 0xFFFFFFF8u) + Fmt), 0},
      {"2 GiB data before the format", Wave(Chunk("data", Samples, 0x80000000u) + Fmt), 0},
      {"huge chunk before the format", Wave(Chunk("junk", "", 0xFFFFFFFFu) + Fmt), 0},
      {"no format", Wave(Chunk("data", Samples)), 0},
      {"half a sample", Wave(Fmt + Chunk("data", "\x01")), 0},
  };
  QTemporaryDir Dir;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const QString Path = Dir.filePath("x.wav");
    QFile F(Path);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
    F.write(C.File);
    F.close();
    QString Error;
    const auto Source = MakeWavSource(Path, Error);
    // A source must exist exactly when the case expects frames.
    ASSERT_EQ(Source != nullptr, C.Frames > 0) << Error.toStdString();
    if (!Source)
      continue;
    std::vector<int16_t> Out(2 * C.Frames);
    // Asks for twice the frames, as mono at 8 kHz, the same form Fmt declares.
    Source->Read(Out.data(), uint32_t(Out.size()), 1, 8000);
    EXPECT_EQ(Out[0], 1);
    // The first sample reappears right after the last real frame, so the source wraps at the data
    // it has rather than at the declared size.
    EXPECT_EQ(Out[C.Frames], 1);  // round again
  }
}
