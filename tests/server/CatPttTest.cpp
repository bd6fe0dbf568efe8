// PTT by CAT command against real radios of Hamlib's own: its dummy radio (model 1) in this
// process, and a real rigctld serving the dummy on a free local port, asked with rigctl what
// the radio says of its PTT. The keyer is the data module's, as for the serial lines.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "DataModuleServer.h"
#include "FakeRigctld.h"
#include "HamlibPort.h"
#include "KRCallbackRouter.h"
#include "KRSettings.h"
#include "RigctldProcess.h"
#include "ServerTestUtil.h"
#include "TestUtil.h"
#include "wave/KRWaveVirtual.h"

using namespace kavrel_test;

namespace {

class CatPttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
    DM = std::make_unique<TDMServer>();
    DM->OnPTTStatus = [this](TPTTStatus S) { Statuses.push_back(S); };
  }
  void TearDown() override {
    DM.reset();
    TSettingsStore::SetFileName(QString());
  }

  bool WaitStatus(TPTTStatus S, int Ms = 10000) {
    return WaitFor([&] { return DM->GetPTTStatus() == S; }, Ms);
  }
  // The radio's PTT as the radio reports it: over rigctl for rigctld, and for the library
  // through the port's own readings of the dummy (nothing else can reach it in-process).
  std::optional<bool> RadioPtt() {
    if (DM->GetPTTMethod() == TPTTMethod::pmRigctld)
      return Rig.Ptt();
    Spin(20);
    return DM->GetRigState().Ptt;
  }
  bool WaitRadio(bool On, int Ms = 10000) {
    return WaitFor([&] { return RadioPtt() == On; }, Ms);
  }
  void UseRigctld() {
    ASSERT_TRUE(Rig.Start());
    DM->SetPTTMethod(TPTTMethod::pmRigctld);
    DM->SetRigctld(Rig.Address());
  }
  void UseHamlibDummy() {
    DM->SetPTTMethod(TPTTMethod::pmHamlib);
    DM->SetRigModel(1);
  }

  QTemporaryDir Dir;
  TRigctld Rig;
  std::unique_ptr<TDMServer> DM;
  std::vector<TPTTStatus> Statuses;
};

// Every method keys and releases the radio as the radio itself reports, through the keyer's
// own requests, and shows what the radio is tuned to.
TEST_F(CatPttTest, EveryMethodKeysAndReleasesTheRadio) {
  if (!HamlibAvailable())
    GTEST_SKIP() << "built without Hamlib";
  for (const TPTTMethod Method : {TPTTMethod::pmHamlib, TPTTMethod::pmRigctld}) {
    SCOPED_TRACE(PTTMethodText(Method).toStdString());
    DM = std::make_unique<TDMServer>();
    if (Method == TPTTMethod::pmRigctld) {
      UseRigctld();
      // Keyed before the server starts: it leaves the radio receiving.
      ASSERT_TRUE(Rig.KeyFromOutside());
    } else {
      UseHamlibDummy();
    }
    DM->PTTOpen();
    EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);  // not yet there
    ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
    EXPECT_TRUE(WaitRadio(false));
    EXPECT_TRUE(WaitFor([&] { return DM->GetRigState().Frequency > 0; }));
    EXPECT_FALSE(RigStateText(DM->GetRigState()).isEmpty());

    DM->KRServer.OnPTT(true);
    EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttOn);
    EXPECT_TRUE(WaitRadio(true));
    DM->KRServer.OnPTT(false);
    // Key changes come at most every 100 ms.
    EXPECT_TRUE(WaitStatus(TPTTStatus::pttOff));
    EXPECT_TRUE(WaitRadio(false));

    // Quick changes are carried out in order, ending where the keyer ended.
    for (int I = 0; I < 5; ++I) {
      DM->DoPTT(true);
      DM->DoPTT(false);
    }
    DM->DoPTT(true);
    EXPECT_TRUE(WaitRadio(true));
    DM->DoPTT(false);
    EXPECT_TRUE(WaitRadio(false));
    DM.reset();
    Rig.Kill();
  }
}

// The keyer's lead, tail and time-out hold for a CAT radio as for the lines: measured from
// the request to what the radio reports.
TEST_F(CatPttTest, LeadTailAndTimeoutApplyToTheRadio) {
  UseRigctld();
  DM->PTTOpen();
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
  DM->SetPTTLead(600);
  DM->SetPTTTail(600);
  DM->SetPTTTimeout(2);

  QElapsedTimer Clock;
  Clock.start();
  DM->DoPTT(true);
  Spin(200);
  EXPECT_EQ(Rig.Ptt(), false);  // still within the lead
  ASSERT_TRUE(WaitRadio(true));
  const qint64 KeyedAfter = Clock.elapsed();
  EXPECT_GE(KeyedAfter, 600);
  RecordProperty("keyed_after_ms", static_cast<int>(KeyedAfter));

  Clock.restart();
  DM->DoPTT(false);
  Spin(200);
  EXPECT_EQ(Rig.Ptt(), true);  // still within the tail
  ASSERT_TRUE(WaitRadio(false));
  const qint64 ReleasedAfter = Clock.elapsed();
  EXPECT_GE(ReleasedAfter, 600);
  RecordProperty("released_after_ms", static_cast<int>(ReleasedAfter));

  // Held past the time-out: released without a request.
  DM->SetPTTLead(0);
  DM->DoPTT(true);
  ASSERT_TRUE(WaitRadio(true));
  Clock.restart();
  EXPECT_TRUE(WaitRadio(false, 10000));
  RecordProperty("timeout_released_after_ms", static_cast<int>(Clock.elapsed()));
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttOff);
}

// rigctld going away mid-transmission: PTT waits, says why, and is retried; once rigctld is
// back (and even if someone keyed the radio meanwhile) the radio is receiving.
TEST_F(CatPttTest, RigctldGoingAwayWhileKeyedIsReportedRetriedAndLeavesTheRadioReceiving) {
  UseRigctld();
  DM->PTTOpen();
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
  DM->DoPTT(true);
  ASSERT_TRUE(WaitRadio(true));

  Rig.Kill();
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttWaiting));
  EXPECT_FALSE(DM->GetPTT());
  EXPECT_TRUE(DM->GetPTTErrorText().contains("rigctld at " + Rig.Address()))
      << DM->GetPTTErrorText().toStdString();
  // A key request meanwhile keys nothing.
  DM->DoPTT(true);
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
  // Still retried after a few refused attempts.
  Spin(2 * TDMServer::PTTOpenRetryMs + 500);
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
  EXPECT_TRUE(DM->GetPTTErrorText().contains("refused")) << DM->GetPTTErrorText().toStdString();

  ASSERT_TRUE(Rig.Start());
  ASSERT_TRUE(Rig.KeyFromOutside());
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff, 3 * TDMServer::PTTOpenRetryMs));
  EXPECT_TRUE(WaitRadio(false));
  DM->DoPTT(true);
  EXPECT_TRUE(WaitRadio(true));
}

// Stopping while keyed releases the radio on the way out, whichever way it is reached: the
// rigctld port, and the library's own network model speaking to the same rigctld.
TEST_F(CatPttTest, StoppingWhileKeyedReleasesTheRadio) {
  ASSERT_TRUE(Rig.Start());
  struct TCase {
    TPTTMethod Method;
    int Model;
  };
  for (const TCase& C : {TCase{TPTTMethod::pmRigctld, 0}, TCase{TPTTMethod::pmHamlib, 2}}) {
    if (C.Method == TPTTMethod::pmHamlib && !HamlibAvailable())
      continue;
    SCOPED_TRACE(PTTMethodText(C.Method).toStdString());
    DM = std::make_unique<TDMServer>();
    DM->SetPTTMethod(C.Method);
    DM->SetRigctld(Rig.Address());
    DM->SetRigModel(C.Model);
    DM->SetRigPort(Rig.Address());
    DM->SetPTTTail(5000);  // a tail does not hold the radio on the way out
    DM->PTTOpen();
    ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
    DM->DoPTT(true);
    ASSERT_TRUE(WaitFor([&] { return Rig.Ptt() == true; }));
    DM.reset();
    EXPECT_TRUE(WaitFor([&] { return Rig.Ptt() == false; }));
  }
}

// A peer that floods the rigctld port is dropped at once, whatever it floods with, and
// reported once: the reconnects that follow meet the same flood and say the same.
TEST_F(CatPttTest, AFloodingPeerIsDroppedAndTriedAgainWithTheSameReason) {
  struct TCase {
    TFakeRigctld::TMode Mode;
    const char* Reason;
  };
  for (const TCase& C : {TCase{TFakeRigctld::TMode::FloodLines, "more lines than any answer"},
                         TCase{TFakeRigctld::TMode::FloodLine, "answer line too long"}}) {
    SCOPED_TRACE(C.Reason);
    TFakeRigctld Fake;
    Fake.SetMode(C.Mode);
    DM = std::make_unique<TDMServer>();
    DM->PTTLine().SetRetryMs(200);
    DM->SetPTTMethod(TPTTMethod::pmRigctld);
    DM->SetRigctld(Fake.Address());
    DM->PTTOpen();
    ASSERT_TRUE(WaitFor([&] { return DM->GetPTTErrorText().contains(C.Reason); }))
        << DM->GetPTTErrorText().toStdString();
    const QString First = DM->GetPTTErrorText();
    ASSERT_TRUE(WaitFor([&] { return Fake.Connections >= 3; }));
    EXPECT_EQ(DM->GetPTTErrorText(), First);
    EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
    DM.reset();
  }
}

// The radio's release is told as "off" only once the radio has carried it out. A radio that
// falls silent while keyed leaves the release unconfirmed, which is said, and then the link is
// declared lost.
TEST_F(CatPttTest, PttOffIsToldOnlyOnceTheRadioConfirmsIt) {
  TFakeRigctld Fake;
  std::vector<TReport> Reports;
  DM->KRServer.OnKeyingReport = [&](const TReport& R) { Reports.push_back(R); };
  std::vector<bool> RadioAtOff;  // what the radio said of itself whenever "off" was told
  DM->OnPTTStatus = [&](TPTTStatus S) {
    Statuses.push_back(S);
    if (S == TPTTStatus::pttOff)
      RadioAtOff.push_back(Fake.Ptt);
  };
  DM->SetPTTMethod(TPTTMethod::pmRigctld);
  DM->SetRigctld(Fake.Address());
  DM->PTTOpen();
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
  DM->DoPTT(true);
  ASSERT_TRUE(WaitFor([&] { return Fake.Ptt; }));
  DM->DoPTT(false);
  ASSERT_TRUE(WaitFor([&] { return RadioAtOff.size() == 2; }));
  EXPECT_EQ(RadioAtOff, (std::vector<bool>{false, false}));
  EXPECT_TRUE(Reports.empty());

  Spin(TDMServer::MinKeyIntervalMs);
  DM->DoPTT(true);
  ASSERT_TRUE(WaitFor([&] { return Fake.Ptt; }));
  Fake.SetMode(TFakeRigctld::TMode::Silent);
  Statuses.clear();
  Spin(TDMServer::MinKeyIntervalMs);
  DM->DoPTT(false);
  EXPECT_FALSE(DM->GetPTT());  // the keyer itself is done with it
  ASSERT_TRUE(WaitFor([&] { return !Reports.empty(); }));
  EXPECT_EQ(Reports[0].Text, "PTT off sent, the radio has not confirmed");
  EXPECT_TRUE(Statuses.empty());
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttWaiting, 2 * TCatPort::DefaultAnswerMs));
  EXPECT_TRUE(DM->GetPTTErrorText().contains("no answer")) << DM->GetPTTErrorText().toStdString();
  EXPECT_EQ(Statuses, std::vector<TPTTStatus>{TPTTStatus::pttWaiting});
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_TRUE(Reports[1].Text.startsWith(TDMServer::LinkLostText)) << Reports[1].Text.toStdString();
}

// What reaches the radio of the clients' audio: samples other than silence (a client's PCM8
// bytes of 'a' decode to none).
class TVoiceSink : public TSampleSink {
 public:
  explicit TVoiceSink(std::shared_ptr<std::atomic<uint64_t>> Voiced) : FVoiced(std::move(Voiced)) {}
  void Write(const int16_t* In, uint32_t Frames, uint16_t Channels) override {
    *FVoiced += static_cast<uint64_t>(
        std::count_if(In, In + size_t(Frames) * Channels, [](int16_t S) { return S != 0; }));
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> FVoiced;
};

// A rigctld that dies while a client keys: that client, and no other, is told the radio is not
// keyed and why, the log says so, and no raw socket warning comes from the lost link. Its audio
// is not played into the unkeyed radio until it keys again.
TEST_F(CatPttTest, TheKeyingClientIsToldWhenTheRadioLinkIsLost) {
  static QStringList Warnings;
  Warnings.clear();
  const QtMessageHandler Before = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& Text) { Warnings << Text; });
  auto Voiced = std::make_shared<std::atomic<uint64_t>>(0);
  auto Capture = std::make_shared<TVirtualWaveIn>(QStringLiteral("radio"), MakeSilenceSource());
  auto Playback = std::make_shared<TVirtualWaveOut>(QStringLiteral("radio in"),
                                                    std::make_unique<TVoiceSink>(Voiced));
  const uint32_t InId = KRVirtualWave::RegisterInput(Capture);
  const uint32_t OutId = KRVirtualWave::RegisterOutput(Playback);
  DM->KRAudioIn.GetCodec().SetDeviceID(InId);
  DM->Open();
  DM->KRAudioOut.GetCodec().SetDeviceID(OutId);
  auto Router = std::make_unique<TKRCallbackRouter>(&DM->KRAudioIn, &DM->KRAudioOut);
  {
    TFakeRigctld Fake;
    std::vector<TReport> Reports;
    DM->KRServer.OnKeyingReport = [&](const TReport& R) { Reports.push_back(R); };
    DM->SetPTTMethod(TPTTMethod::pmRigctld);
    DM->SetRigctld(Fake.Address());
    DM->SetKeyingSilence(0);
    DM->PTTOpen();
    ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff)) << DM->GetPTTErrorText().toStdString();
    DM->KRServer.AudioPort = 0;
    DM->KRServer.GetAuthentication().SetCredentials(
        {QStringLiteral("ALPHA"), QStringLiteral("BRAVO")},
        TKRAuthentication::MakeVerifier(QStringLiteral("secret"), 8));
    DM->KRServer.SetActive(true);
    const auto Port = static_cast<quint16>(DM->KRServer.GetServerSocket().GetBoundPort());
    ASSERT_NE(Port, 0);
    TRawClient Alpha(Port), Bravo(Port);
    for (auto [Client, Name] : {std::pair{&Alpha, "ALPHA"}, std::pair{&Bravo, "BRAVO"}}) {
      ASSERT_TRUE(Client->WaitConnected());
      Client->Send(LoginCommand(QString::fromLatin1(Name), QStringLiteral("secret")));
      ASSERT_TRUE(Client->WaitFrames(1));
    }
    ASSERT_TRUE(
        WaitFor([&] { return DM->KRServer.GetServerSocket().GetConnectedUsersCount() == 2; }));
    const TKRServerSessions& Sessions = DM->KRServer.GetServerSocket().GetSessions();
    const auto Talk = [&] {
      for (int I = 0; I < 3; ++I) Alpha.SendAudio(QByteArray(80, 'a'));
    };
    Alpha.Send(QStringLiteral("KAVREL||P:1||"));
    ASSERT_TRUE(WaitFor([&] { return Fake.Ptt; }));

    Fake.Kill();
    const QByteArray Told = CommandBody(KRProtocol::InfoCommand(TDMServer::LinkLostText));
    ASSERT_TRUE(WaitFor([&] {
      const auto Commands = Alpha.Commands();
      return std::find(Commands.begin(), Commands.end(), Told) != Commands.end();
    }));
    EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_TRUE(Reports[0].Text.startsWith(TDMServer::LinkLostText));
    EXPECT_TRUE(Reports[0].Text.contains("rigctld")) << Reports[0].Text.toStdString();
    EXPECT_FALSE(Sessions.PTTOwner());

    // Its audio now is dropped before the radio, as another user's would be; Bravo, who keyed
    // nothing, is told nothing.
    Talk();
    ASSERT_TRUE(WaitFor([&] { return Sessions.GetDroppedAudio() == 3; }));
    EXPECT_EQ(Bravo.Commands().size(), 1u);  // its codec block alone

    // A new key makes it the holder again, and its audio is played (into a radio that is not
    // there yet: the key waits for the link).
    Alpha.Send(QStringLiteral("KAVREL||P:1||"));
    ASSERT_TRUE(WaitFor([&] { return Sessions.PTTOwner().has_value(); }));
    EXPECT_EQ(*Voiced, 0u);
    Talk();
    EXPECT_TRUE(WaitFor([&] { return *Voiced > 0; })) << Warnings.join('\n').toStdString();
    EXPECT_EQ(Sessions.GetDroppedAudio(), 3u);
    EXPECT_EQ(Bravo.Commands().size(), 1u);
    DM->KRServer.SetActive(false);
  }
  qInstallMessageHandler(Before);
  EXPECT_FALSE(Warnings.join('\n').contains("QSocketNotifier"))
      << Warnings.join('\n').toStdString();
  DM.reset();  // its devices post to the router until they are gone
  Router.reset();
  KRVirtualWave::Unregister(InId);
  KRVirtualWave::Unregister(OutId);
}

// A CAT method with nothing to reach is not configured; a rigctld that is not there, or an
// address that is none, waits with the reason; choosing the serial lines again puts them back.
TEST_F(CatPttTest, UnconfiguredOrUnreachableRadiosAndSwitchingBack) {
  DM->SetPTTMethod(TPTTMethod::pmHamlib);
  DM->PTTOpen();
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttNone);

  DM->SetPTTMethod(TPTTMethod::pmRigctld);
  DM->SetRigctld("127.0.0.1:" + QString::number(FreeLocalPort()));
  DM->PTTClose();
  DM->PTTOpen();
  ASSERT_TRUE(WaitFor([&] { return DM->GetPTTErrorText().contains("refused"); }))
      << DM->GetPTTErrorText().toStdString();
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);

  DM->SetRigctld("localhost:99999");
  DM->PTTClose();
  DM->PTTOpen();
  ASSERT_TRUE(WaitFor([&] { return DM->GetPTTErrorText().contains("no rigctld address"); }))
      << DM->GetPTTErrorText().toStdString();

  DM->SetPTTMethod(TPTTMethod::pmSerialLines);
  DM->PTTClose();
  DM->PTTOpen();
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttNone);  // no serial port named
}

TEST(RigctldAddressTest, HostAndPortAreReadOrRefused) {
  struct TCase {
    const char* Text;
    bool Ok;
    const char* Host;
    quint16 Port;
  };
  const TCase Cases[] = {
      {"localhost:4532", true, "localhost", 4532},
      {" 192.168.1.5:7000 ", true, "192.168.1.5", 7000},
      {"shack-pi", true, "shack-pi", DefaultRigctldPort},
      {"[::1]:4533", true, "::1", 4533},
      {"::1", true, "::1", DefaultRigctldPort},
      {"[::1]", true, "::1", DefaultRigctldPort},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:abc", false, "", 0},
      {":4532", false, "", 0},
      {"", false, "", 0},
      {"a:b:c", false, "", 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    QString Host, Error;
    quint16 Port = 0;
    EXPECT_EQ(ParseRigctldAddress(C.Text, Host, Port, &Error), C.Ok);
    if (C.Ok) {
      EXPECT_EQ(Host, C.Host);
      EXPECT_EQ(Port, C.Port);
    } else {
      EXPECT_FALSE(Error.isEmpty());
    }
  }
}

TEST(HamlibModelsTest, TheLibrarysModelsAreListedByMaker) {
  if (!HamlibAvailable())
    GTEST_SKIP() << "built without Hamlib";
  const QList<THamlibModel> Models = HamlibModels();
  ASSERT_GT(Models.size(), 100);
  const auto Dummy = std::find_if(Models.begin(), Models.end(),
                                  [](const THamlibModel& M) { return M.Model == 1; });
  ASSERT_NE(Dummy, Models.end());
  EXPECT_EQ(Dummy->Name, "Dummy");
  for (qsizetype I = 1; I < Models.size(); ++I)
    EXPECT_LE(QString::compare(Models[I - 1].Maker, Models[I].Maker, Qt::CaseInsensitive), 0);
}

}  // namespace
