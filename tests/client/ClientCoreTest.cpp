// The client core: what goes wrong below it reaches its one stream of reports, in order.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../audio/AudioTestUtil.h"
#include "ClientCore.h"
#include "ClientTestUtil.h"
#include "KRSettings.h"

using namespace kavrel_test;

namespace {

// Each test gets a fresh settings file in a temporary folder, a fake server, and hand-stepped
// virtual capture and playback devices; Reports keeps every report of the core in the order it
// arrived.
class ClientCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    // The core reads and stores its settings in the test's folder; TearDown clears the name again
    // only after the core is gone.
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
    Core = std::make_unique<TClientCore>();
    // Set before Start, so anything the core reports while starting or opening its ports also
    // lands in Reports.
    Core->OnReport = [this](const TReport& R) { Reports.push_back(R); };
    Core->Start();
    Core->OpenPorts();
    TDMClient& DM = Core->DM();
    DM.KRAudioIn.GetCodec().SetDeviceID(In.ID);
    DM.KRAudioOut.GetCodec().SetDeviceID(Out.ID);
    DM.KRClient.SetHost(QStringLiteral("127.0.0.1"));
    DM.KRClient.SetAudioPort(Server.Port());
    DM.KRClient.SetUser(QStringLiteral("DL1ABC"));
  }
  void TearDown() override {
    // The core goes first, while the settings file name still points into Dir.
    Core.reset();
    TSettingsStore::SetFileName(QString());
  }
  // Waits until the server has received one frame, the login, and the transport says connected;
  // the server sends no codec answer here.
  void LogIn() {
    TKRClient& Client = Core->DM().KRClient;
    Client.Connect();
    ASSERT_TRUE(Server.WaitFrames(1));
    ASSERT_TRUE(WaitFor([&] { return Client.KRClientNetwork.GetConnected(); }, NetWaitMs));
  }

  QTemporaryDir Dir;
  TFakeServer Server;
  TManualIn In = MakeManualIn(MakeSilenceSource());
  TManualOut Out = MakeManualOut();
  std::unique_ptr<TClientCore> Core;
  std::vector<TReport> Reports;
};

TEST_F(ClientCoreTest, AMicrophoneThatCannotOpenIsReportedWhenTransmitting) {
  LogIn();
  // The microphone refuses only after the login, so the failure shows when transmitting opens the
  // capture device, and not while connecting.
  In.Device->SetRefuse(KRWaveResult::BadFormat);
  TKRClient& Client = Core->DM().KRClient;
  Client.SetTransmit(true);
  EXPECT_FALSE(Client.GetTransmit());
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Source, TClientCore::CaptureSource);
  EXPECT_EQ(Reports[0].Severity, TSeverity::Error);
  EXPECT_TRUE(Reports[0].Text.startsWith("Cannot open Audio Input Device!"));

  // Stopping releases everything and stores the settings; nothing more is reported.
  EXPECT_TRUE(Core->Stop());
  // Stop must close the connection, so the server sees its peer go, while the report count stays
  // at one.
  EXPECT_TRUE(Server.WaitPeerClosed());
  EXPECT_EQ(Reports.size(), 1u);
}

TEST_F(ClientCoreTest, APlaybackDeviceThatCannotOpenIsReportedToo) {
  // Playback refuses before the login; the failure shows once the server's codec answer makes the
  // client open playback, and is reported from PlaybackSource.
  Out.Device->SetRefuse(KRWaveResult::BadFormat);
  LogIn();
  Server.Send(QStringLiteral("KAVREL||C:PCM8||M:1||B:8||"));
  ASSERT_TRUE(WaitFor([&] { return !Reports.empty(); }, NetWaitMs));
  EXPECT_EQ(Reports[0].Source, TClientCore::PlaybackSource);
  EXPECT_TRUE(Reports[0].Text.startsWith("Cannot open Audio Output Device!"));
}

}  // namespace
