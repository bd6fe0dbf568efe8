// A listener whose network goes quiet for a while, against the real server: once it reads
// again it must hear the present, not the seconds it missed, in whatever codec it switched to.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "RobustServer.h"

using namespace kavrel_robust;

namespace {

qint64 SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The probe source stamps each buffer's capture time (steady clock, which this process
// shares) into its first 8 bytes.
qint64 Stamp(const QByteArray& Frame) {
  return qFromLittleEndian<qint64>(Frame.constData());
}

// The client logs in at 44.1 kHz stereo 16-bit, whose 200 ms would hold a whole stall of
// 8-bit mono at 8 kHz, then switches to the latter: only if the server's bound follows the
// codec does the stall's past stay out. A codec request sent during the stall is answered.
TEST(OutageTest, ListenerBackFromAStallHearsRecentAudioInTheCodecItChose) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  TServer Server(Dir.path());
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server.Serve(Port, "virtual:probe")) << Server.Log().toStdString();

  constexpr int Body = 80;                  // 10 ms of 8-bit mono at 8 kHz
  constexpr int Bound = 8000 * 200 / 1000;  // 200 ms of it
  constexpr int FrameBytes = Body + 4;
  TRawSocket S(Port, "127.0.0.1", 4096);
  ASSERT_TRUE(S.Connected());
  ASSERT_TRUE(S.SendCommand(LoginText("TEST", "qoxa", "PCM44", 2, 16)));
  ASSERT_TRUE(S.WaitFrames(1));
  ASSERT_TRUE(S.FirstIs("KAVREL||C:PCM44||M:2||B:16||"));
  ASSERT_TRUE(S.WaitFrames(3));  // audio at the first codec's rate flows
  ASSERT_EQ(S.Frames.back().size(), 1764);
  ASSERT_TRUE(S.SendCommand("KAVREL||C:PCM8||M:1||B:8||"));
  const QByteArray Answer = KRWire::BuildCommandBlock(CodecPCM8);
  ASSERT_TRUE(Eventually([&] {
    S.Pump(10);
    return S.Frames.back().size() == Body;
  }));
  const size_t ReadBefore = S.Frames.size();

  // Three seconds (24 kB of audio) without reading; the request in the middle of it.
  QThread::msleep(1500);
  ASSERT_TRUE(S.SendCommand("KAVREL||C:PCM8||M:1||B:8||"));
  QThread::msleep(1500);

  int AlreadyThere = 0;
  ASSERT_EQ(::ioctl(S.Fd(), FIONREAD, &AlreadyThere), 0);
  const qint64 Resumed = SteadyNs();
  ASSERT_TRUE(Eventually([&] {
    S.Pump(10);
    return S.Frames.back().size() == Body && Stamp(S.Frames.back()) > Resumed;
  }));
  EXPECT_FALSE(S.BadFraming);

  qint64 PastBytes = 0;
  int Answers = 0;
  for (size_t I = ReadBefore; I < S.Frames.size(); ++I) {
    const QByteArray& F = S.Frames[I];
    if (F == Answer)
      ++Answers;
    else if (F.size() == Body && Stamp(F) < Resumed)
      PastBytes += FrameBytes;
  }
  EXPECT_EQ(Answers, 1) << "the request sent during the stall was not answered";
  // What had reached the client already cannot be taken back; of the rest, the bound and
  // the frame that may exceed it, plus a few buffers captured as the reading resumed.
  EXPECT_LE(PastBytes, AlreadyThere + Bound + 4 * FrameBytes)
      << AlreadyThere << " bytes were waiting at the client";
  EXPECT_EQ(Server.Stop(), 0) << Server.Log().toStdString();
}

}  // namespace
