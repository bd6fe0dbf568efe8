// Broken, hostile and idle clients against the real server: each is ended or survives as
// designed, and the server keeps serving the clients that behave.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QTemporaryDir>
#include <memory>

#include "RobustServer.h"

using namespace kavrel_robust;

namespace {

class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Server = std::make_unique<TServer>(Dir.path());
    Port = FreePort();
  }

  // A connection that has logged in as TEST and had its codec block.
  std::unique_ptr<TRawSocket> LoggedIn(const char* Source = "127.0.0.1") {
    auto S = std::make_unique<TRawSocket>(Port, Source);
    EXPECT_TRUE(S->Connected());
    EXPECT_TRUE(S->SendCommand(LoginText("TEST", "qoxa")));
    EXPECT_TRUE(S->WaitFrames(1));
    EXPECT_TRUE(S->FirstIs(CodecPCM8));
    return S;
  }
  // The client keeps getting audio: N more frames arrive.
  static bool Flows(TRawSocket& S, size_t N = 20) { return S.WaitFrames(S.Frames.size() + N); }

  QTemporaryDir Dir;
  std::unique_ptr<TServer> Server;
  quint16 Port = 0;
};

TEST_F(AbuseTest, ImpossibleLengthsEndTheConnectionOddFramesAreSurvived) {
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  auto Bystander = LoggedIn();

  const QByteArray NoPrefix = QString(75, u'x').toUtf8().repeated(2);
  struct TCase {
    const char* Name;
    bool LogInFirst;
    QByteArray Bytes;
    bool Ends;
  };
  const TCase Cases[] = {
      {"negative length", false, Header(-1) + "abcd", true},
      {"smallest length", false, Header(INT32_MIN), true},
      {"one byte over the limit", false, Header((1 << 20) + 1), true},
      {"largest length, logged in", true, Header(INT32_MAX) + QByteArray(4096, 'a'), true},
      {"negative length, logged in", true, Header(-150), true},
      {"length at the limit", false, Header(1 << 20) + QByteArray(1 << 20, '\x55'), false},
      {"empty frames", false, Header(0).repeated(1000), false},
      {"almost commands", false,
       Header(149) + QByteArray(149, ' ') + Header(151) + QByteArray(151, ' '), false},
      {"block without the prefix", false, Header(150) + NoPrefix, false},
      {"audio at the limit, logged in", true, Header(1 << 20) + QByteArray(1 << 20, '\x80'), false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto S = C.LogInFirst ? LoggedIn() : std::make_unique<TRawSocket>(Port);
    ASSERT_TRUE(S->Connected());
    ASSERT_TRUE(S->Send(C.Bytes) || C.Ends);
    if (C.Ends) {
      EXPECT_TRUE(S->WaitClosed());
    } else if (!C.LogInFirst) {
      // The framing is intact: a login right after is read and answered.
      ASSERT_TRUE(S->SendCommand(LoginText("TEST", "qoxa")));
      EXPECT_TRUE(S->WaitFrames(1));
      EXPECT_TRUE(S->FirstIs(CodecPCM8));
    } else {
      EXPECT_TRUE(Flows(*S));
    }
    EXPECT_TRUE(Flows(*Bystander));
  }
  // The first stranger's fault is told in full (the ones after it within 10 s are summed);
  // a user's always is.
  EXPECT_TRUE(Server->Log().contains("invalid frame length -1"));
  EXPECT_TRUE(Server->Log().contains("invalid frame length -150"));

  // A frame cut off by the client's close, at every point of its header and body.
  for (int Cut : {1, 3, 4, 5, 80, 153}) {
    SCOPED_TRACE(Cut);
    TRawSocket S(Port);
    ASSERT_TRUE(S.Send(KRWire::BuildCommandFrame(LoginText("TEST", "qoxa")).left(Cut)));
  }
  EXPECT_TRUE(Flows(*Bystander));
  auto Late = LoggedIn();
  EXPECT_TRUE(Flows(*Late));
  EXPECT_FALSE(Bystander->BadFraming);
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(AbuseTest, FloodsOfCommandBlocksAreReadThroughAndTheServerStaysUsable) {
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  auto Bystander = LoggedIn();

  // Before its login a connection may only log in: thousands of commands change nothing, and
  // the login behind them is still read.
  QByteArray Anonymous;
  for (int I = 0; I < 5000; ++I)
    for (const char* T : {"KAVREL||P:1||", "KAVREL||E:1||", "KAVREL||C:PCM44||M:2||B:16||"})
      Anonymous += KRWire::BuildCommandFrame(QString::fromLatin1(T));
  TRawSocket Early(Port);
  ASSERT_TRUE(Early.Send(Anonymous));
  ASSERT_TRUE(Early.SendCommand(LoginText("TEST", "qoxa")));
  ASSERT_TRUE(Early.WaitFrames(1));
  EXPECT_TRUE(Early.FirstIs(CodecPCM8));  // the codec requests did not take effect

  // A logged-in client switching echo, PTT and the codec thousands of times in one burst.
  QByteArray Burst;
  for (int I = 0; I < 5000; ++I)
    for (const char* T : {"KAVREL||E:1||", "KAVREL||E:0||", "KAVREL||P:1||", "KAVREL||P:0||",
                          "KAVREL||C:PCM11||M:1||B:8||"})
      Burst += KRWire::BuildCommandFrame(QString::fromLatin1(T));
  ASSERT_TRUE(Early.Send(Burst));
  EXPECT_TRUE(Flows(Early, 50));
  EXPECT_TRUE(Flows(*Bystander, 50));
  // With two users nobody may change the shared format: no answers came.
  for (size_t I = 1; I < Early.Frames.size(); ++I)
    ASSERT_NE(Early.Frames[I].size(), KRWire::CommandBlockSize) << I;

  EXPECT_TRUE(Server->Running());
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
  EXPECT_TRUE(Bystander->WaitClosed());
  EXPECT_TRUE(Bystander->LastIs(Goodbye));
}

TEST_F(AbuseTest, RepeatedLoginsOnALoggedInConnectionHoldUpNobody) {
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  auto Alone = LoggedIn();
  // Each checked login costs a password derivation on the server's one event loop (tens of
  // milliseconds); thousands in a row must not be checked at all, or the codec answer behind
  // them (and everyone's audio) would wait for minutes.
  ASSERT_TRUE(Alone->Send(KRWire::BuildCommandFrame(LoginText("TEST", "qoxa")).repeated(3000)));
  ASSERT_TRUE(Alone->SendCommand("KAVREL||C:PCM11||M:1||B:8||"));
  const QByteArray Answer = KRWire::BuildCommandBlock("KAVREL||C:PCM11||M:1||B:8||");
  ASSERT_TRUE(Eventually([&] {
    Alone->Pump(10);
    return std::find(Alone->Frames.begin(), Alone->Frames.end(), Answer) != Alone->Frames.end();
  }));
  EXPECT_TRUE(Flows(*Alone));
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(AbuseTest, IdleConnectionsPileUpNeitherBlockLoginsAndCloseAfterTenSeconds) {
  constexpr int Idle = 500;
  // The test and the server (which inherits the limit) each hold one descriptor per connection.
  rlimit Files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Files), 0);
  if (Files.rlim_cur < 4 * Idle) {
    Files.rlim_cur = std::min<rlim_t>(Files.rlim_max, 4 * Idle);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Files), 0);
  }
  ASSERT_GE(Files.rlim_cur, rlim_t(2 * Idle + 100)) << "the hard descriptor limit is too low";

  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  auto Before = LoggedIn();
  std::vector<std::unique_ptr<TRawSocket>> Silent;
  for (int I = 0; I < Idle; ++I) {
    Silent.push_back(std::make_unique<TRawSocket>(Port));
    ASSERT_TRUE(Silent.back()->Connected()) << I;
    // Every fifth starts a login and never finishes it.
    const QByteArray Login = KRWire::BuildCommandFrame(LoginText("TEST", "qoxa"));
    if (I % 5 == 0) {
      ASSERT_TRUE(Silent.back()->Send(Login.left(20)));
    }
  }
  auto After = LoggedIn();
  EXPECT_TRUE(Flows(*Before, 50));
  EXPECT_TRUE(Flows(*After, 50));

  // Each idle connection is closed by the server (10 s after it came), without a word.
  for (auto& S : Silent) {
    ASSERT_TRUE(S->WaitClosed(30000));
    EXPECT_TRUE(S->Frames.empty());
  }
  // Logged-in clients are not subject to that and still get audio.
  EXPECT_TRUE(Flows(*Before));
  EXPECT_TRUE(Flows(*After));
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(AbuseTest, PasswordGuessingFromOneAddressIsThrottledOthersStillLogIn) {
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  // Refused with the one refusal block, then closed.
  const auto Refused = [&](const char* Source, const QString& Password) {
    TRawSocket S(Port, Source);
    return S.SendCommand(LoginText("TEST", Password)) && S.WaitFrames(1) && S.FirstIs(Refusal) &&
           S.WaitClosed() && S.Frames.size() == 1;
  };
  for (int I = 0; I < 5; ++I) {
    EXPECT_TRUE(Refused("127.0.0.1", QStringLiteral("guess%1").arg(I))) << I;
  }
  // Now even the right password is refused from that address, with the same refusal.
  EXPECT_TRUE(Refused("127.0.0.1", QStringLiteral("qoxa")));

  // Another address is not held to that, and its own failure is counted apart.
  auto Other = LoggedIn("127.0.0.2");
  EXPECT_TRUE(Flows(*Other));
  EXPECT_TRUE(Refused("127.0.0.3", QStringLiteral("guess")));
  auto Third = LoggedIn("127.0.0.3");
  EXPECT_TRUE(Flows(*Third));
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

}  // namespace
