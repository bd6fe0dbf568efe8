// The server engine over real loopback sockets, with hand-stepped virtual sound devices: a
// test decides when a capture buffer fills, so every frame on the wire is accounted for.
#include <gtest/gtest.h>

#include <QLocale>
#include <memory>
#include <string>
#include <vector>

#include "KRAudio.h"
#include "KRCallbackRouter.h"
#include "KRServer.h"
#include "ServerTestUtil.h"
#include "wave/KROpus.h"
#include "wave/KRWaveVirtual.h"

using namespace kavrel_test;

namespace {

const QString Password = QStringLiteral("secret");

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    In.SetAudioComponent(TAudioComponentType::actWaveIn);
    Out.SetAudioComponent(TAudioComponentType::actWaveOut);
    Out.Prepare();
    In.Prepare();
    Router = std::make_unique<TKRCallbackRouter>(&In, &Out);

    Capture = std::make_shared<TVirtualWaveIn>(QStringLiteral("radio"), MakeToneSource(700));
    Capture->SetPaced(false);
    In.GetCodec().SetDeviceID(KRVirtualWave::RegisterInput(Capture));
    Playback = std::make_shared<TVirtualWaveOut>(QStringLiteral("radio in"), MakeNullSink());
    Playback->SetPaced(false);
    Out.GetCodec().SetDeviceID(KRVirtualWave::RegisterOutput(Playback));

    Server.SetAudioInput(&In);
    Server.SetAudioOutput(&Out);
    Server.AudioPort = 0;  // any free port
    // Few rounds: what a check costs is not what these tests are about.
    Server.GetAuthentication().SetCredentials({QStringLiteral("ALPHA"), QStringLiteral("BRAVO")},
                                              TKRAuthentication::MakeVerifier(Password, 8));
    Server.OnServerActive = [this](bool A) { Log(A ? "Active:1" : "Active:0"); };
    Server.OnAudioActive = [this](bool A) { Log(A ? "AudioActive:1" : "AudioActive:0"); };
    Server.OnCodecChange = [this](void* Sender) {
      EXPECT_EQ(Sender, &Server);
      Log("CodecChange");
    };
    Server.OnConnectedUsers = [this](int N, const QString& Text) {
      Log("Users:" + std::to_string(N) + ":" + Text.toStdString());
    };
    Server.OnPTT = [this](bool A) { Log(A ? "PTT:1" : "PTT:0"); };
    Server.OnNetworkTraffic = [this](const QString& R, const QString& T) {
      Traffic.emplace_back(R, T);
    };
  }

  void TearDown() override {
    // Devices post to the router until they are gone.
    In.KRWaveIn.reset();
    Out.KRWaveOut.reset();
    Router.reset();
    KRVirtualWave::Unregister(In.GetCodec().GetDeviceID());
    KRVirtualWave::Unregister(Out.GetCodec().GetDeviceID());
  }

  void Log(const std::string& Event) { Events.push_back(Event); }
  size_t Count(const std::string& Event) const {
    return std::count(Events.begin(), Events.end(), Event);
  }

  void Start() {
    Server.SetActive(true);
    ASSERT_TRUE(Server.GetServerSocket().GetActive());
    Events.clear();
  }

  std::unique_ptr<TRawClient> Connect() {
    auto C =
        std::make_unique<TRawClient>(static_cast<quint16>(Server.GetServerSocket().GetBoundPort()));
    EXPECT_TRUE(C->WaitConnected());
    return C;
  }

  // Logs in and waits for the codec block.
  std::unique_ptr<TRawClient> LoggedIn(const QString& User, const QString& Codec = "PCM8",
                                       int Channels = 1, int Bits = 8,
                                       const QString& Extra = QString()) {
    auto C = Connect();
    const int Before = Server.GetServerSocket().GetConnectedUsersCount();
    C->Send(LoginCommand(User, Password, Codec, Channels, Bits) + Extra);
    EXPECT_TRUE(C->WaitFrames(1));
    EXPECT_TRUE(
        WaitFor([&] { return Server.GetServerSocket().GetConnectedUsersCount() == Before + 1; },
                NetWaitMs));
    return C;
  }

  // One full capture buffer, delivered to the engine now.
  void CaptureBuffer(uint32_t Frames) {
    ASSERT_TRUE(Capture->Step(Frames));
    Router->DeliverPending();
  }

  void WaitForEvent(const std::string& Event) {
    EXPECT_TRUE(WaitFor([&] { return Count(Event) > 0; }, NetWaitMs)) << Event;
  }

  TKRAudio In;
  TKRAudio Out;
  TKRServer Server;
  std::unique_ptr<TKRCallbackRouter> Router;
  std::shared_ptr<TVirtualWaveIn> Capture;
  std::shared_ptr<TVirtualWaveOut> Playback;
  std::vector<std::string> Events;
  std::vector<std::pair<QString, QString>> Traffic;
};

TEST_F(ServerEngineTest, FirstLoginSettlesTheCodecAndLaterLoginsGetTheCodecInUse) {
  Start();
  auto A = LoggedIn("ALPHA", "PCM11", 1, 16);
  EXPECT_EQ(A->Frames[0], CommandBody("KAVREL||C:PCM11||M:1||B:16||"));
  EXPECT_TRUE(Server.GetAudioActive());
  EXPECT_TRUE(In.GetActive());
  EXPECT_EQ(Count("CodecChange"), 1u);

  // 10 ms of 11 025 Hz 16-bit mono: one buffer of 222 bytes becomes one frame.
  CaptureBuffer(111);
  ASSERT_TRUE(A->WaitFrames(2));
  EXPECT_EQ(A->Frames[1].size(), 222);

  auto B = LoggedIn("BRAVO", "GSM610_8");
  EXPECT_EQ(B->Frames[0], CommandBody("KAVREL||C:PCM11||M:1||B:16||"));
  EXPECT_EQ(Count("CodecChange"), 1u);
  EXPECT_EQ(In.GetCodec().GetCodec(), TCodec::PCM11);
}

TEST_F(ServerEngineTest, CodecRequestIsGrantedOnlyWhileOneUserIsLoggedIn) {
  Start();
  auto A = LoggedIn("ALPHA");
  A->Send("KAVREL||C:PCM22||M:2||B:16||");
  ASSERT_TRUE(A->WaitFrames(2));
  EXPECT_EQ(A->Frames[1], CommandBody("KAVREL||C:PCM22||M:2||B:16||"));
  EXPECT_EQ(Count("CodecChange"), 2u);
  EXPECT_TRUE(Server.GetAudioActive());

  auto B = LoggedIn("BRAVO");
  B->Send("KAVREL||C:PCM8||M:1||B:8||");
  // Commands of one connection are handled in order: once the PTT command is seen, the codec
  // request before it has been dealt with.
  B->Send("KAVREL||P:0||");
  WaitForEvent("PTT:0");
  EXPECT_EQ(In.GetCodec().GetCodec(), TCodec::PCM22);
  EXPECT_EQ(Count("CodecChange"), 2u);
  Spin(200);
  EXPECT_EQ(B->Commands().size(), 1u);  // the login's codec block only
}

class ServerEngineBroadcastTest : public ServerEngineTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(ServerEngineBroadcastTest, CapturedAudioDuringPTTGoesOutOnlyWhenBroadcastOnTX) {
  Server.BroadcastAudioOnTX = GetParam();
  Start();
  auto A = LoggedIn("ALPHA");
  A->Send("KAVREL||P:1||");
  WaitForEvent("PTT:1");
  for (int I = 0; I < 3; ++I) CaptureBuffer(80);
  A->Send("KAVREL||P:0||");
  WaitForEvent("PTT:0");
  CaptureBuffer(80);
  // Frames leave in order: when the one captured after the release is in, so is every
  // earlier one that was sent at all.
  const size_t Expected = GetParam() ? 4 : 1;
  ASSERT_TRUE(WaitFor([&] { return A->AudioCount() >= Expected; }, NetWaitMs));
  Spin(100);
  EXPECT_EQ(A->AudioCount(), Expected);
}

INSTANTIATE_TEST_SUITE_P(BroadcastOnTX, ServerEngineBroadcastTest, ::testing::Bool());

TEST_F(ServerEngineTest, ListenersHearTheRadioAgainWhenTheTransmissionIsEndedForTheClient) {
  Start();
  auto A = LoggedIn("ALPHA");
  auto B = LoggedIn("BRAVO");
  A->Send("KAVREL||P:1||");
  WaitForEvent("PTT:1");
  CaptureBuffer(80);
  // What the PTT time-out does: the keying client never released.
  Server.EndTransmission();
  CaptureBuffer(80);
  ASSERT_TRUE(WaitFor([&] { return B->AudioCount() >= 1; }, NetWaitMs));
  Spin(100);
  EXPECT_EQ(B->AudioCount(), 1u);
}

// A keying client that falls silent (frozen, or its link gone without a close) is unkeyed with
// a warning that says whose and how long, and the listeners hear the radio again.
TEST_F(ServerEngineTest, SilentKeyingClientIsUnkeyedWithAWarningAndListenersHearAgain) {
  Server.GetServerSocket().SetKeyingSilenceLimit(300);
  std::vector<TReport> Reports;
  Server.OnKeyingReport = [&](const TReport& Report) { Reports.push_back(Report); };
  Start();
  auto A = LoggedIn("ALPHA");
  auto B = LoggedIn("BRAVO");
  A->Send("KAVREL||P:1||");
  WaitForEvent("PTT:1");
  CaptureBuffer(80);
  WaitForEvent("PTT:0");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Source, TKRServer::KeyingSource);
  EXPECT_EQ(Reports[0].Severity, TSeverity::Warning);
  EXPECT_EQ(Reports[0].Text, "PTT released: no audio from ALPHA at 127.0.0.1 for 0.3 s");
  CaptureBuffer(80);
  ASSERT_TRUE(WaitFor([&] { return B->AudioCount() >= 1; }, NetWaitMs));
  Spin(100);
  EXPECT_EQ(B->AudioCount(), 1u);
}

TEST_F(ServerEngineTest, EmptyCapturedBufferIsNeitherSentNorCounted) {
  Start();
  auto A = LoggedIn("ALPHA");
  char Bytes[5] = {1, 2, 3, 4, 5};
  In.OnAudioData(nullptr, 0);
  In.OnAudioData(Bytes, 0);
  In.OnAudioData(Bytes, sizeof Bytes);
  ASSERT_TRUE(A->WaitFrames(2));
  EXPECT_EQ(A->Frames[1], QByteArray(Bytes, sizeof Bytes));
}

TEST_F(ServerEngineTest, ReceivedAudioIsPlayedAndCountedAsOneSecondsRate) {
  Start();
  auto A = LoggedIn("ALPHA");
  // One frame cannot straddle two one-second windows.
  A->SendAudio(QByteArray(1536, '\x80'));
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::any_of(Traffic.begin(), Traffic.end(),
                           [](const auto& T) { return T.first == "1.5 kB/s"; });
      },
      NetWaitMs));
  EXPECT_TRUE(Out.GetActive());
}

TEST_F(ServerEngineTest, FrameThatCannotBePlayedIsNotCounted) {
  Playback->SetRefuse(KRWaveResult::Allocated);
  std::vector<QString> Errors;
  Server.OnPlaybackReport = [&](const TReport& Report) { Errors.push_back(Report.Text); };
  Start();
  auto A = LoggedIn("ALPHA");
  A->SendAudio(QByteArray(1536, '\x80'));
  A->Send("KAVREL||P:0||");
  WaitForEvent("PTT:0");  // the frame before it has been handled
  EXPECT_FALSE(Errors.empty());
  const size_t Reports = Traffic.size();
  ASSERT_TRUE(WaitFor([&] { return Traffic.size() >= Reports + 2; }, NetWaitMs));
  for (const auto& T : Traffic) EXPECT_EQ(T.first, "0.0 kB/s");
}

TEST_F(ServerEngineTest, PlaybackThatWillNotOpenIsReportedOnceRetriedQuietlyAndItsRecoveryTold) {
  Playback->SetRefuse(KRWaveResult::Allocated);
  std::vector<TReport> Reports;
  Server.OnPlaybackReport = [&](const TReport& Report) { Reports.push_back(Report); };
  std::vector<QString> Shown;  // what the component itself would show, a box each
  Out.OnErrorMessage = [&](const QString& Text, const QString&) { Shown.push_back(Text); };
  Server.PlaybackRetryMs = 200;
  Start();
  auto A = LoggedIn("ALPHA");
  for (int I = 0; I < 50; ++I) A->SendAudio(QByteArray(80, '\x80'));
  A->Send("KAVREL||P:0||");
  WaitForEvent("PTT:0");  // every frame before it has been handled
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Severity, TSeverity::Error);
  EXPECT_EQ(Reports[0].Source, TKRServer::PlaybackSource);
  EXPECT_TRUE(Reports[0].Text.startsWith("Cannot open Audio Output Device!"));
  EXPECT_TRUE(Shown.empty());

  // The device comes back: audio plays again within a retry interval, and that is told once.
  Playback->SetRefuse(0);
  ASSERT_TRUE(WaitFor(
      [&] {
        A->SendAudio(QByteArray(80, '\x80'));
        Spin(20);
        return Out.GetActive();
      },
      NetWaitMs));
  Spin(100);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1].Severity, TSeverity::Info);
  EXPECT_TRUE(Shown.empty());
}

TEST_F(ServerEngineTest, StopReportsZeroTrafficOnceAndClosesBothDevices) {
  Start();
  auto A = LoggedIn("ALPHA");
  A->SendAudio(QByteArray(320, '\x80'));
  CaptureBuffer(80);
  ASSERT_TRUE(WaitFor([&] { return Out.GetActive() && A->AudioCount() == 1; }, NetWaitMs));
  Traffic.clear();
  Server.SetActive(false);
  ASSERT_EQ(Traffic.size(), 1u);
  EXPECT_EQ(Traffic[0], std::make_pair(QString("0.0 kB/s"), QString("0.0 kB/s")));
  EXPECT_FALSE(In.GetActive());
  EXPECT_FALSE(Server.GetAudioActive());
  EXPECT_FALSE(Server.GetActive());
  EXPECT_TRUE(A->WaitClosed());
}

TEST_F(ServerEngineTest, LastUserLeavingStopsCaptureBeforeTheCountAndKeepsPlayback) {
  Start();
  auto A = LoggedIn("ALPHA");
  A->SendAudio(QByteArray(80, '\x80'));
  ASSERT_TRUE(WaitFor([&] { return Out.GetActive(); }, NetWaitMs));
  Events.clear();
  A->Socket.disconnectFromHost();
  WaitForEvent("PTT:0");
  const std::vector<std::string> Expected = {"AudioActive:0", "Users:0:no users connected",
                                             "PTT:0"};
  EXPECT_EQ(Events, Expected);
  EXPECT_FALSE(In.GetActive());
  EXPECT_TRUE(Out.GetActive());
}

TEST_F(ServerEngineTest, CaptureThatCannotOpenLeavesAudioInactiveButAdmitsTheUser) {
  Capture->SetRefuse(KRWaveResult::Allocated);
  std::vector<QString> Errors;
  Server.OnException = [&](const QString& Text) { Errors.push_back(Text); };
  Start();
  auto A = LoggedIn("ALPHA");
  EXPECT_EQ(A->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:8||"));
  EXPECT_FALSE(Server.GetAudioActive());
  EXPECT_EQ(Count("AudioActive:1"), 0u);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_TRUE(Errors[0].startsWith("Cannot open Audio Input Device!"));
}

// One decimal after a point and no grouping, whatever the locale: a grouped figure whose
// comma became a dot read as "1.234.5".
TEST(ServerEngineRate, RateTextHasOneDecimalPointAndNoGrouping) {
  const QLocale Saved;
  struct TCase {
    uint32_t Bytes;
    const char* Text;
  };
  const TCase Cases[] = {
      {0, "0.0 kB/s"},
      {1536, "1.5 kB/s"},
      {1023, "1.0 kB/s"},
      {1234 * 1024 + 512, "1234.5 kB/s"},
      {1245 * 1024 + 100, "1245.1 kB/s"},
      {0xFFFFFFFFu, "4194304.0 kB/s"},
  };
  for (const QLocale& Locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
                                QLocale(QLocale::German, QLocale::Germany)}) {
    QLocale::setDefault(Locale);
    for (const TCase& C : Cases)
      EXPECT_EQ(TKRServer::FormatRate(C.Bytes), C.Text) << Locale.name().toStdString();
  }
  QLocale::setDefault(Saved);
}

// Opus goes only to clients that named it: an existing client never names it, so while one
// is logged in capture runs as PCM8, and the Opus clients there are told; when it leaves they
// get their Opus back. The existing client sees exactly the texts it always saw.
TEST_F(ServerEngineTest, OpusOnlyWhileEveryListenerNamedIt) {
  Server.CodecHoldOffMs = 0;  // back to Opus at once; the hold-off has a test of its own
  Start();
  auto IsOpusFrame = [](const QByteArray& F, uint32_t Rate, uint32_t Samples) {
    return TOpusDecoder::PacketSamples(reinterpret_cast<const uint8_t*>(F.constData()),
                                       uint32_t(F.size()), Rate) == Samples;
  };
  const QString OpusAnswer = "KAVREL||C:OPUS16||M:1||B:16||R:32||O:1||";
  auto A = LoggedIn("ALPHA", "OPUS16", 1, 16, "R:32||");
  EXPECT_EQ(A->Frames[0], CommandBody(OpusAnswer));
  CaptureBuffer(160);
  ASSERT_TRUE(A->WaitFrames(2));
  EXPECT_TRUE(IsOpusFrame(A->Frames[1], 16000, 160));

  auto B = LoggedIn("BRAVO", "GSM610_8");
  EXPECT_EQ(B->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:16||"));
  ASSERT_TRUE(A->WaitFrames(3));
  EXPECT_EQ(A->Frames[2], CommandBody("KAVREL||C:PCM8||M:1||B:16||O:1||"));
  EXPECT_EQ(In.GetCodec().GetCodec(), TCodec::OPUS16);  // the setting stays
  CaptureBuffer(80);
  ASSERT_TRUE(B->WaitFrames(2));
  ASSERT_TRUE(A->WaitFrames(4));
  EXPECT_EQ(B->Frames[1].size(), 160);  // 10 ms of 8 kHz 16-bit PCM
  EXPECT_EQ(A->Frames[3], B->Frames[1]);

  // A second Opus client does not change that; the existing one leaving does.
  auto C = LoggedIn("ALPHA", "OPUS8", 1, 16);
  EXPECT_EQ(C->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:16||O:1||"));
  B->Socket.disconnectFromHost();
  ASSERT_TRUE(A->WaitFrames(5));
  EXPECT_EQ(A->Frames[4], CommandBody(OpusAnswer));
  ASSERT_TRUE(C->WaitFrames(2));
  EXPECT_EQ(C->Frames[1], CommandBody(OpusAnswer));
  CaptureBuffer(160);
  ASSERT_TRUE(C->WaitFrames(3));
  EXPECT_TRUE(IsOpusFrame(C->Frames[2], 16000, 160));
  EXPECT_TRUE(Server.GetAudioActive());
}

// A server set to Opus that does not let users choose still sends an existing client PCM8;
// the client that names Opus later, alone, gets it by a codec request.
TEST_F(ServerEngineTest, OpusSettingMeetsAnExistingClientFirst) {
  In.GetCodec().SetCodec(TCodec::OPUS48);
  In.GetCodec().SetUserChosenCodec(false);
  Start();
  auto B = LoggedIn("BRAVO", "PCM22", 2, 16);
  EXPECT_EQ(B->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:8||"));
  CaptureBuffer(80);
  ASSERT_TRUE(B->WaitFrames(2));
  EXPECT_EQ(B->Frames[1].size(), 80);
  B->Socket.disconnectFromHost();
  ASSERT_TRUE(
      WaitFor([&] { return Server.GetServerSocket().GetConnectedUsersCount() == 0; }, NetWaitMs));

  In.GetCodec().SetUserChosenCodec(true);
  auto A = LoggedIn("ALPHA");
  EXPECT_EQ(A->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:8||"));
  A->Send("KAVREL||C:OPUS48||M:1||B:16||R:20||");
  ASSERT_TRUE(A->WaitFrames(2));
  EXPECT_EQ(A->Frames[1], CommandBody("KAVREL||C:OPUS48||M:1||B:16||R:20||O:1||"));
}

// A user without Opus logging in and out again and again costs the Opus listener one switch
// to PCM8, not one per visit: capture returns to Opus only once that user has been gone for
// the hold-off, and no captured buffer is lost at either switch.
TEST_F(ServerEngineTest, CaptureReturnsToOpusOnlyAfterTheHoldOff) {
  int64_t Now = 1'000'000;
  Server.SetClock([&] { return Now; });
  Start();
  const QString OpusAnswer = "KAVREL||C:OPUS16||M:1||B:16||R:32||O:1||";
  const QString PcmAnswer = "KAVREL||C:PCM8||M:1||B:16||O:1||";
  auto A = LoggedIn("ALPHA", "OPUS16", 1, 16, "R:32||");
  size_t Captured = 0;
  auto Capture = [&](uint32_t Frames) {
    CaptureBuffer(Frames);
    ++Captured;
  };
  for (int I = 0; I < 10; ++I) {
    auto B = LoggedIn("BRAVO", "PCM8");
    EXPECT_EQ(B->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:16||"));
    Capture(80);  // 10 ms of PCM8 for both
    ASSERT_TRUE(B->WaitFrames(2));
    B->Socket.disconnectFromHost();
    ASSERT_TRUE(
        WaitFor([&] { return Server.GetServerSocket().GetConnectedUsersCount() == 1; }, NetWaitMs));
    Now += 100;
  }
  const int64_t LastLeft = Now - 100;
  std::vector<QByteArray> Expected = {CommandBody(OpusAnswer), CommandBody(PcmAnswer)};
  EXPECT_EQ(A->Commands(), Expected);
  EXPECT_EQ(Count("CodecChange"), 2u);  // the first login's and the one switch

  Now = LastLeft + TKRServer::DefaultCodecHoldOffMs - 1;
  Capture(80);
  Spin(50);  // a switch that came too early would be under way now
  EXPECT_EQ(A->Commands(), Expected);

  Now = LastLeft + TKRServer::DefaultCodecHoldOffMs;
  Capture(80);  // still PCM8; it tells the engine that the return is due
  ASSERT_TRUE(WaitFor([&] { return A->Commands().size() == 3; }, NetWaitMs));
  EXPECT_EQ(A->Commands()[2], CommandBody(OpusAnswer));
  EXPECT_EQ(Count("CodecChange"), 3u);
  Capture(160);  // 10 ms of Opus at 16 kHz
  ASSERT_TRUE(WaitFor([&] { return A->AudioCount() == Captured; }, NetWaitMs));
  EXPECT_EQ(
      TOpusDecoder::PacketSamples(reinterpret_cast<const uint8_t*>(A->Frames.back().constData()),
                                  uint32_t(A->Frames.back().size()), 16000),
      160u);
}

// What the transmitter gets: the keyer's audio, or without a keyer the first talker's; echo
// goes back to whoever asked for it, keyer or not, and never reaches the radio.
struct TVoiceCase {
  const char* Name;
  bool AlphaKeys, AlphaEcho, BravoEcho;
  size_t Played, AlphaEchoes, BravoEchoes;
  uint64_t Dropped;
};

class ServerEngineVoiceTest : public ServerEngineTest,
                              public ::testing::WithParamInterface<TVoiceCase> {};

TEST_P(ServerEngineVoiceTest, OneVoiceAtATimeReachesTheTransmitter) {
  const TVoiceCase& C = GetParam();
  Start();
  auto A = LoggedIn("ALPHA");
  auto B = LoggedIn("BRAVO");
  if (C.AlphaEcho)
    A->Send("KAVREL||E:1||");
  if (C.BravoEcho)
    B->Send("KAVREL||E:1||");
  if (C.AlphaKeys) {
    A->Send("KAVREL||P:1||");
    WaitForEvent("PTT:1");
  }
  const auto& Sessions = Server.GetServerSocket().GetSessions();
  auto Handled = [&] {
    return Out.GetBufferCount() + A->AudioCount() + B->AudioCount() + Sessions.GetDroppedAudio();
  };
  // Alpha talks first, then Bravo: 3 frames of 10 ms each.
  for (auto* Talker : {A.get(), B.get()}) {
    const size_t Before = Handled();
    for (int I = 0; I < 3; ++I) Talker->SendAudio(QByteArray(80, Talker == A.get() ? 'a' : 'b'));
    ASSERT_TRUE(WaitFor([&] { return Handled() == Before + 3; }, NetWaitMs));
  }
  // The echoes that are due have come back; a short while more shows no others follow.
  EXPECT_TRUE(
      WaitFor([&] { return A->AudioCount() >= C.AlphaEchoes && B->AudioCount() >= C.BravoEchoes; },
              NetWaitMs));
  Spin(50);
  EXPECT_EQ(Out.GetBufferCount(), C.Played);
  EXPECT_EQ(A->AudioCount(), C.AlphaEchoes);
  EXPECT_EQ(B->AudioCount(), C.BravoEchoes);
  EXPECT_EQ(Sessions.GetDroppedAudio(), C.Dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Voices, ServerEngineVoiceTest,
    ::testing::Values(
        TVoiceCase{"KeyerIsPlayedOtherDropped", true, false, false, 3, 0, 0, 3},
        TVoiceCase{"OthersEchoComesBackWhileAKeys", true, false, true, 3, 0, 3, 0},
        TVoiceCase{"KeyerInEchoModeHearsItselfOtherDropped", true, true, false, 0, 3, 0, 3},
        TVoiceCase{"WithoutKeyerFirstTalkerHasTheFloor", false, false, false, 3, 0, 0, 3},
        TVoiceCase{"EchoAskerNeverTakesTheFloor", false, true, false, 3, 3, 0, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A logged-in user who does not key sends one-byte Opus packets that each claim 60 ms, faster
// than real time, while the keyer does the same: the other's are dropped before the playback,
// and the keyer's fill the queue only to its bound in time, not to a minute of audio.
TEST_F(ServerEngineTest, PlaybackHoldsAtMostItsBoundInTimeWhateverThePacketsClaim) {
  Out.GetCodec().SetCodec(TCodec::OPUS16);
  std::vector<TReport> Reports;
  Server.OnPlaybackReport = [&](const TReport& Report) { Reports.push_back(Report); };
  Start();
  auto A = LoggedIn("ALPHA", "OPUS16", 1, 16);
  auto B = LoggedIn("BRAVO", "OPUS16", 1, 16);
  A->Send("KAVREL||P:1||");
  WaitForEvent("PTT:1");
  const QByteArray Claims60Ms(1, char(3 << 3));
  for (int I = 0; I < 500; ++I) {
    A->SendAudio(Claims60Ms);
    B->SendAudio(Claims60Ms);
  }
  const auto& Sessions = Server.GetServerSocket().GetSessions();
  ASSERT_TRUE(WaitFor([&] { return Sessions.GetDroppedAudio() == 500; }, NetWaitMs));
  const TKRWaveOut& Device = *Out.KRWaveOut;
  ASSERT_TRUE(WaitFor([&] { return Device.GetBufferCount() + Device.GetDroppedBlocks() == 500; },
                      NetWaitMs));
  // 720 ms at 16 kHz: twice the 300 ms ceiling and one longest packet.
  EXPECT_EQ(Device.QueueLimitFrames(), 2u * 16 * (300 + 60));
  EXPECT_LE(Device.GetQueuedFrames(), Device.QueueLimitFrames());
  EXPECT_EQ(Device.GetBufferCount(), 12);

  // The keyer's stream is one of 60 ms packets now: a 20 ms one within it is dropped.
  A->SendAudio(QByteArray(1, char(1 << 3)));
  ASSERT_TRUE(WaitFor([&] { return Device.GetMisfitBlocks() == 1; }, NetWaitMs));

  // The owner hears of it in a line for each kind, not a line per frame.
  ASSERT_TRUE(WaitFor([&] { return Reports.size() >= 2; }, NetWaitMs));
  EXPECT_EQ(Reports.size(), 2u);
  const auto Told = [&](const char* Text) {
    return std::count_if(Reports.begin(), Reports.end(), [&](const TReport& R) {
      return R.Severity == TSeverity::Warning && R.Source == TKRServer::PlaybackSource &&
             R.Text.contains(Text);
    });
  };
  EXPECT_EQ(Told("not played: their users did not have the transmitter"), 1);
  EXPECT_EQ(Told("not played: beyond what the playback buffer holds"), 1);
}

}  // namespace
