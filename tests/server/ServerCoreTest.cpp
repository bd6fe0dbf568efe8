// The server core: the rules that need the settings, and one stream of reports.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "KRSettings.h"
#include "ServerCore.h"
#include "ServerTestUtil.h"
#include "wave/KRWaveVirtual.h"

using namespace kavrel_test;

namespace {

TEST(ServerCoreTest, LoginsUseTheListAtStartAndAPlaybackFailureIsReportedOnce) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  // Settings go to a file in a throwaway directory, so the test never reads or writes the user's
  // own settings.
  TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  auto Playback = std::make_shared<TVirtualWaveOut>(QStringLiteral("radio in"), MakeNullSink());
  // Every attempt to open playback now fails, so each audio frame the server receives fails to
  // play.
  Playback->SetRefuse(KRWaveResult::Allocated);
  auto Capture = std::make_shared<TVirtualWaveIn>(QStringLiteral("radio"), MakeSilenceSource());
  {
    // Core lives in the inner block so it is destroyed before the settings file name is reset at
    // the end.
    TServerCore Core;
    std::vector<TReport> Reports;
    Core.OnReport = [&](const TReport& R) { Reports.push_back(R); };
    Core.Start();
    Core.OpenPorts();
    TDMServer& DM = Core.DM();
    DM.KRAudioIn.GetCodec().SetDeviceID(KRVirtualWave::RegisterInput(Capture));
    DM.KRAudioOut.GetCodec().SetDeviceID(KRVirtualWave::RegisterOutput(Playback));
    DM.KRServer.AudioPort = 0;
    DM.SetUsers({QStringLiteral("ALPHA")});
    DM.SetPassword(QStringLiteral("secret"));
    Core.SetServerActive(true);
    const auto Port = static_cast<quint16>(DM.KRServer.GetServerSocket().GetBoundPort());
    ASSERT_NE(Port, 0);

    TRawClient Stock(Port);
    ASSERT_TRUE(Stock.WaitConnected());
    // TEST is not in the list passed to SetUsers, so this login is refused and the server closes
    // the connection.
    Stock.Send(LoginCommand(QStringLiteral("TEST"), QStringLiteral("qoxa")));
    ASSERT_TRUE(Stock.WaitClosed());
    TRawClient Alpha(Port);
    ASSERT_TRUE(Alpha.WaitConnected());
    Alpha.Send(LoginCommand(QStringLiteral("ALPHA"), QStringLiteral("secret")));
    ASSERT_TRUE(Alpha.WaitFrames(1));

    // Twenty frames means twenty failed plays, yet only one playback report is expected below.
    for (int I = 0; I < 20; ++I) Alpha.SendAudio(QByteArray(80, '\x80'));
    Alpha.Send(QStringLiteral("KAVREL||P:1||"));
    // The stock login's refusal is the server's own report; the playback's comes once.
    const auto Playback = [&] {
      std::vector<TReport> Found;
      for (const TReport& R : Reports)
        if (R.Source == TServerCore::PlaybackSource)
          Found.push_back(R);
      return Found;
    };
    // One client left means the refused connection has closed; the wait also needs the first
    // playback report.
    ASSERT_TRUE(WaitFor(
        [&] {
          return DM.KRServer.GetServerSocket().GetClientInfos().size() == 1 && !Playback().empty();
        },
        NetWaitMs));
    // Time for any repeated playback or other report to arrive before the counts are checked.
    Spin(200);
    ASSERT_EQ(Playback().size(), 1u);
    EXPECT_EQ(Playback()[0].Severity, TSeverity::Error);
    EXPECT_EQ(Reports.size(), 2u);

    EXPECT_TRUE(Core.Stop());
    EXPECT_TRUE(Alpha.WaitClosed());
    KRVirtualWave::Unregister(DM.KRAudioIn.GetCodec().GetDeviceID());
    KRVirtualWave::Unregister(DM.KRAudioOut.GetCodec().GetDeviceID());
  }
  // Cleared before Dir is destroyed at the end of the test, so later tests do not use the deleted
  // directory.
  TSettingsStore::SetFileName(QString());
}

}  // namespace
