// Faults around the real server: a client that stops reading, a keying client that is killed,
// and the server itself stopped or killed under its clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "KRSettings.h"
#include "KRTypes.h"
#include "PtyShim.h"
#include "RobustServer.h"

using namespace kavrel_robust;

namespace {

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Server = std::make_unique<TServer>(Dir.path());
    // ASan keeps freed memory back for a while (256 MiB by default), which would hide what
    // the server really holds; a small quarantine still catches use after free.
    QProcessEnvironment& Env = Server->Environment();
    const QString Asan = Env.value("ASAN_OPTIONS");
    Env.insert("ASAN_OPTIONS", (Asan.isEmpty() ? QString() : Asan + ':') + "quarantine_size_mb=8");
    Port = FreePort();
    TSettingsStore::SetFileName(Server->ConfigFile());
  }
  void TearDown() override {
    Server.reset();
    TSettingsStore::SetFileName(QString());
  }

  std::unique_ptr<TRawSocket> LoggedIn(const QString& Login = LoginText("TEST", "qoxa"),
                                       int ReceiveBuffer = 0) {
    auto S = std::make_unique<TRawSocket>(Port, "127.0.0.1", ReceiveBuffer);
    EXPECT_TRUE(S->Connected());
    EXPECT_TRUE(S->SendCommand(Login));
    EXPECT_TRUE(S->WaitFrames(1));
    EXPECT_TRUE(!S->Frames.empty() && S->Frames[0].size() == KRWire::CommandBlockSize);
    return S;
  }
  static bool Flows(TRawSocket& S, size_t N = 20) { return S.WaitFrames(S.Frames.size() + N); }

  QTemporaryDir Dir;
  std::unique_ptr<TServer> Server;
  quint16 Port = 0;
};

// Capture time stamped by the probe source into the first 8 bytes of each buffer.
qint64 Stamp(const QByteArray& Frame) {
  return qFromLittleEndian<qint64>(Frame.constData());
}

TEST_F(FaultTest, ClientThatStopsReadingLosesWholeFramesOthersFlowMemoryStaysBounded) {
  ASSERT_TRUE(Server->Serve(Port, "virtual:probe")) << Server->Log().toStdString();
  // 44.1 kHz stereo 16-bit: 1764-byte frames, 100 a second, to each of 21 clients.
  constexpr int FrameSize = 1764;
  std::vector<std::unique_ptr<TRawSocket>> Readers;
  Readers.push_back(LoggedIn(LoginText("TEST", "qoxa", "PCM44", 2, 16)));
  ASSERT_TRUE(Readers[0]->FirstIs("KAVREL||C:PCM44||M:2||B:16||"));
  auto Stalled = LoggedIn(LoginText("TEST", "qoxa"), 4096);
  for (int I = 1; I < 20; ++I) Readers.push_back(LoggedIn());
  const auto PumpReaders = [&] {
    for (auto& R : Readers) R->Pump(0);
  };

  // The stalled client reads nothing from here on while the others read 300 frames each.
  const qint64 RssBefore = Server->RssKb();
  ASSERT_GT(RssBefore, 0);
  std::vector<size_t> Had;
  for (auto& R : Readers) Had.push_back(R->Frames.size());
  ASSERT_TRUE(Eventually(
      [&] {
        PumpReaders();
        for (size_t I = 0; I < Readers.size(); ++I)
          if (Readers[I]->Frames.size() < Had[I] + 300)
            return false;
        return true;
      },
      60000));

  // Its own echo piles up on it too: 128 MiB in large frames, then 16 MiB in small ones
  // (which fill every buffer on the way), echoed to a client that never reads.
  ASSERT_TRUE(Stalled->SendCommand("KAVREL||E:1||"));
  qint64 RssMax = 0;
  for (const auto& [Size, Total] : {std::pair{32 << 10, 128 << 20}, std::pair{1 << 10, 16 << 20}}) {
    const QByteArray Batch = KRWire::BuildFrame(QByteArray(Size, '\x11')).repeated(16);
    for (int Sent = 0; Sent < Total; Sent += 16 * Size) {
      ASSERT_TRUE(Stalled->Send(Batch)) << Sent;
      PumpReaders();
      RssMax = std::max(RssMax, Server->RssKb());
    }
  }
  ASSERT_TRUE(Stalled->SendCommand("KAVREL||E:0||"));
  // Stalled a while longer, so that some audio is surely lost.
  for (auto& R : Readers) EXPECT_TRUE(Flows(*R, 100));
  RssMax = std::max(RssMax, Server->RssKb());
  EXPECT_LT(RssMax - RssBefore, 48 * 1024) << "VmRSS " << RssBefore << " -> " << RssMax << " kB";

  // Reading again until it has caught up (the probe stamps steady-clock time, which this
  // process shares), it gets whole frames only, with a gap where frames were dropped.
  const qint64 Resumed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  ASSERT_TRUE(Eventually(
      [&] {
        PumpReaders();
        Stalled->Pump(10);
        const QByteArray& Last = Stalled->Frames.back();
        return Last.size() == FrameSize && Stamp(Last) > Resumed;
      },
      60000));
  EXPECT_FALSE(Stalled->BadFraming);
  qint64 Gap = 0, Previous = 0;
  for (size_t I = 1; I < Stalled->Frames.size(); ++I) {
    const QByteArray& F = Stalled->Frames[I];
    if (F.size() == 32 * 1024 || F.size() == 1024)
      continue;  // an echo
    ASSERT_EQ(F.size(), FrameSize) << I;
    if (Previous)
      Gap = std::max(Gap, Stamp(F) - Previous);
    Previous = Stamp(F);
  }
  EXPECT_GT(Gap, 500'000'000) << "no frames were dropped";
  for (auto& R : Readers) {
    EXPECT_FALSE(R->BadFraming);
    EXPECT_TRUE(Flows(*R));
  }
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(FaultTest, LongCaptureBuffersLargerThanTheSendBoundStillReachTheClients) {
  // The settings offer buffers up to 1000 ms: at 44.1 kHz stereo 16-bit that is 176 kB a
  // frame, more than a connection may queue. Such a frame still goes out when nothing waits.
  {
    auto View = TSettingsStore::Open();
    View->WriteInteger(KavrelKey + "Server\\AudioInput", "BufferLength", 500);
    ASSERT_TRUE(View->Commit());
  }
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  auto C = LoggedIn(LoginText("TEST", "qoxa", "PCM44", 2, 16));
  ASSERT_TRUE(C->FirstIs("KAVREL||C:PCM44||M:2||B:16||"));
  ASSERT_TRUE(C->WaitFrames(4)) << Server->Log().toStdString();
  for (size_t I = 1; I < C->Frames.size(); ++I) EXPECT_EQ(C->Frames[I].size(), 88200) << I;
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(FaultTest, KilledKeyingClientReleasesPTTWhileAnotherUserStays) {
  using namespace kavrel_test;
  TPtyLines Lines(Dir.filePath("lines"), false);
  TPtyPair Pair;
  ASSERT_TRUE(Pair.Start(Dir.path()));
  {
    auto View = TSettingsStore::Open();
    const QString PTT = KavrelKey + "Server\\PTT";
    View->WriteString(PTT, "Port", Pair.PortA());
    View->WriteInteger(PTT, "RTSPin", static_cast<int>(TPinType::pinPTT));
    View->WriteInteger(PTT, "DTRPin", static_cast<int>(TPinType::pinPTT));
    View->WriteInteger(PTT, "Timeout", 600);  // only the close may release it here
    ASSERT_TRUE(View->Commit());
  }
  Server->Environment() = WithPtyShim(Server->Environment(), Lines.FileName());
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  ASSERT_TRUE(Server->WaitLog("PTT off")) << Server->Log().toStdString();
  const QString Slave = Pair.SlaveA();
  const auto Keyed = [&] { return (Lines.Get(Slave) & (TIOCM_RTS | TIOCM_DTR)) != 0; };

  auto Stayer = LoggedIn();
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    auto Keyer = LoggedIn();
    ASSERT_TRUE(Keyer->SendCommand("KAVREL||P:1||"));
    ASSERT_TRUE(Eventually(Keyed));

    // The connection now belongs to a child process alone; the child is killed.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      for (;;) pause();
    }
    Keyer->Close();
    EXPECT_TRUE(Keyed());
    ASSERT_EQ(kill(Child, SIGKILL), 0);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(Eventually([&] { return !Keyed(); }));
    // Key changes within a second share one line, so the rounds are not counted: the log's
    // last word on keying is "off".
    EXPECT_TRUE(Eventually([&] {
      const QStringList Keying =
          Server->Log().split('\n').filter(QRegularExpression("PTT (on|off)"));
      return !Keying.isEmpty() && Keying.last().contains("PTT off");
    })) << Server->Log().toStdString();
    // The other user stays and hears the radio again.
    EXPECT_TRUE(Flows(*Stayer));
  }
  EXPECT_TRUE(Server->Log().contains("Users: TEST"));
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
  EXPECT_FALSE(Keyed());
}

TEST_F(FaultTest, ClientsSeeTheShutdownAndLogInAgainAfterARestartOrACrash) {
  for (const bool Crash : {false, true}) {
    SCOPED_TRACE(Crash ? "killed" : "stopped");
    ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
    std::vector<std::unique_ptr<TRawSocket>> Clients;
    for (int I = 0; I < 5; ++I) Clients.push_back(LoggedIn());
    auto Idle = std::make_unique<TRawSocket>(Port);  // connected, not yet logged in
    for (auto& C : Clients) ASSERT_TRUE(Flows(*C));

    if (Crash) {
      Server->Kill();
    } else {
      ASSERT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
    }
    for (auto& C : Clients) {
      ASSERT_TRUE(C->WaitClosed());
      EXPECT_FALSE(C->BadFraming);
      // A stop says goodbye to every logged-in client; a crash cannot.
      EXPECT_EQ(C->LastIs(Goodbye), !Crash);
    }
    ASSERT_TRUE(Idle->WaitClosed());

    // Restarted on the same port at once; every client comes back.
    ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
    for (auto& C : Clients) {
      C = LoggedIn();
      EXPECT_TRUE(C->FirstIs(CodecPCM8));
    }
    for (auto& C : Clients) EXPECT_TRUE(Flows(*C));
    ASSERT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
  }
}

}  // namespace
