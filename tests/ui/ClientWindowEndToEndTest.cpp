// The client's window, driven by its keys, against the real KavrelServer program on loopback
// (plain port and TLS port).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "ClientMainForm.h"
#include "ClientTestUtil.h"
#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRSettings.h"
#include "wave/KRWaveDevice.h"

using namespace kavrel_test;

namespace {

// Each test gets a temporary folder used as the config home, a headless server process on two free
// loopback ports (plain and TLS), and a client settings file holding one remote entry. The window
// is built later by Open, so a test can rewrite the stored entry before the window reads it.
class ClientWindowEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Port = FreePort();
    TlsPort = FreePort();
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    // Only the child process gets this environment, so the server's files land in the temporary
    // folder and not in the user's config.
    Env.insert("XDG_CONFIG_HOME", Dir.path());
    Server = std::make_unique<TProgram>(KAVREL_SERVER_PROGRAM, Env);
    // The virtual tone input gives the server audio to send, which later shows up as non-zero RX
    // traffic. The null output discards what the client transmits.
    Server->Start({"--headless", "--config", Dir.filePath("server.ini"), "--port",
                   QString::number(Port), "--tls-port", QString::number(TlsPort), "--input-device",
                   "virtual:tone:700", "--output-device", "virtual:null"});
    // The client must not try to connect before the server reports itself active. On failure the
    // server log is printed.
    ASSERT_TRUE(Server->WaitLog("Server active")) << Server->Log.toStdString();

    // The store is redirected before any TDMClient reads it, so Earlier here and DM in Open share
    // the same file.
    TSettingsStore::SetFileName(Dir.filePath("client.ini"));
    TDMClient Earlier;
    // Reading first means the write below keeps whatever was read, with only entry 0 replaced.
    Earlier.IniRead();
    // The server's stock login.
    TRemoteBaseParameter Entry;
    Entry.Hostname = "Loopback";
    Entry.Host = "127.0.0.1";
    Entry.AudioPort = Port;
    Entry.Username = "TEST";
    Entry.Password = "qoxa";
    Entry.Active = true;
    // Entry 0 is the one the window shows: the first test expects its Host in HostLabel.
    Earlier.SetRemoteBase(0, Entry);
    ASSERT_TRUE(Earlier.IniWrite());
  }
  void TearDown() override {
    // The form holds a reference to DM, so it must go first.
    Form.reset();
    DM.reset();
    // An empty name stops later tests from using a file inside this test's deleted temporary
    // folder.
    TSettingsStore::SetFileName(QString());
    if (Server) {
      Server->Process.terminate();
      // The server is expected to exit with code 0 after terminate, so it must shut down cleanly
      // on that request.
      EXPECT_EQ(Server->WaitExit(), 0) << Server->Log.toStdString();
    }
  }
  // Pictures of the window for a person to look at, when KAVREL_SHOTS_DIR names a folder.
  void Shoot(const QString& Name) {
    const QString Folder = qEnvironmentVariable("KAVREL_SHOTS_DIR");
    if (Folder.isEmpty())
      return;
    QDir().mkpath(Folder);
    // Shoot("start") saves to <folder>/client-start.png.
    Form->grab().save(Folder + QStringLiteral("/client-%1.png").arg(Name));
  }
  bool WaitStatus(const QRegularExpression& Pattern) {
    // Polls the status label until Pattern matches. Returns false once NetWaitMs passes without a
    // match.
    return WaitFor([&] { return Pattern.match(Form->ConnectStatusLabel->text()).hasMatch(); },
                   NetWaitMs);
  }

  // Window, data module and virtual devices, ready for a key press.
  void Open() {
    DM = std::make_unique<TDMClient>();
    // DM must exist before the form, which is constructed on a reference to it.
    Form = std::make_unique<TClientMainForm>(*DM);
    Form->show();
    // Key presses and device changes wait until the window is initialized and its start timer has
    // stopped.
    ASSERT_TRUE(WaitFor([this] { return Form->GetInitialized() && !Form->StartTimer.isActive(); }));
    uint32_t Out = 0, In = 0;
    QString Error;
    // The client's devices are switched to virtual ones after initialization, so transmitting and
    // the echo test need no sound hardware.
    ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Output, "virtual:null", Out, Error));
    ASSERT_TRUE(KRWave::ResolveDevice(TWaveDirection::Input, "virtual:silence", In, Error));
    DM->KRAudioOut.GetCodec().SetDeviceID(Out);
    DM->KRAudioIn.GetCodec().SetDeviceID(In);
    Form->activateWindow();
    // keyClick goes to the widget, but the test waits for activation so the window actually has
    // the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  }

  QTemporaryDir Dir;
  quint16 Port = 0;
  quint16 TlsPort = 0;
  std::unique_ptr<TProgram> Server;
  std::unique_ptr<TDMClient> DM;
  std::unique_ptr<TClientMainForm> Form;
};

TEST_F(ClientWindowEndToEndTest, ConnectsShowsTheAudioRunsAnEchoTestAndDisconnectsOnC) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(Form->HostLabel->text(), "127.0.0.1");
  // cNone right after opening shows that showing the window does not connect by itself.
  EXPECT_EQ(DM->KRClient.GetConnectionStatus(), TConnectionStatus::cNone) << "no auto-connect";
  Shoot("start");

  QTest::keyClick(Form.get(), Qt::Key_C);
  ASSERT_TRUE(WaitStatus(QRegularExpression("^connected$")))
      << Form->ConnectStatusLabel->text().toStdString() << "\n"
      << Server->Log.toStdString();
  EXPECT_TRUE(Form->ConnectButton->isChecked());
  EXPECT_EQ(Form->ConnectAction->text(), "&Disconnect");
  EXPECT_EQ(Form->ConnectButton->toolTip(), "Disconnect from Audio Server");
  EXPECT_TRUE(Form->TransmitAction->isEnabled());
  // Bright green marks a connected panel; after disconnecting it turns (0,128,0), as checked
  // below.
  EXPECT_EQ(Form->TopPanel->palette().color(QPalette::WindowText), QColor(0, 255, 0));
  EXPECT_EQ(Form->HostLabel->palette().color(QPalette::WindowText), QColor(0, 255, 0))
      << "the labels take the panel's colour";
  EXPECT_TRUE(DM->RuntimeTimer.isActive()) << "the connected time runs";

  // "RX: 12.3 kB/s" matches and captures 12.3. "RX: 0.0 kB/s" also matches but fails the > 0 test,
  // so the wait lasts until the server's tone actually arrives.
  const QRegularExpression Rate("^RX: (\\d+\\.\\d) kB/s$");
  ASSERT_TRUE(WaitFor(
      [&] {
        const QRegularExpressionMatch M = Rate.match(Form->TrafficRXLabel->text());
        return M.hasMatch() && M.captured(1).toDouble() > 0;
      },
      NetWaitMs))
      << Form->TrafficRXLabel->text().toStdString();
  EXPECT_FALSE(Form->CodecLabel->text().isEmpty());
  EXPECT_EQ(Form->CodecLabel->text(), DM->KRAudioOut.GetCodec().GetCodecText());
  Shoot("connected");

  QTest::keyClick(Form.get(), Qt::Key_E);
  // For example "echo 37 ms". The anchors reject any other status text.
  ASSERT_TRUE(WaitStatus(QRegularExpression("^echo \\d+ ms$")))
      << Form->ConnectStatusLabel->text().toStdString();
  EXPECT_FALSE(Form->TransmitButton->isChecked()) << "the test's transmission ended";
  Shoot("echo");

  QTest::keyClick(Form.get(), Qt::Key_C);
  ASSERT_TRUE(WaitStatus(QRegularExpression("^disconnected$")))
      << Form->ConnectStatusLabel->text().toStdString();
  EXPECT_EQ(Form->RuntimeLabel->text(), "00:00");
  EXPECT_FALSE(Form->ConnectButton->isChecked());
  EXPECT_EQ(Form->ConnectAction->text(), "&Connect");
  EXPECT_FALSE(Form->TransmitAction->isEnabled());
  EXPECT_EQ(Form->TopPanel->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  Shoot("disconnected");
  Form->close();
}

// Trust on first use: the first TLS connection shows the certificate's fingerprint and asks;
// no leaves it unconnected and nothing pinned, yes pins it and connects, and later
// connections ask no more.
TEST_F(ClientWindowEndToEndTest, TheFirstTlsConnectionAsksToTrustTheServersFingerprint) {
  ASSERT_TRUE(Server->WaitLog("certificate SHA256:")) << Server->Log.toStdString();
  const QRegularExpressionMatch Shown =
      QRegularExpression("certificate (SHA256:[0-9A-F:]{95})").match(Server->Log);
  ASSERT_TRUE(Shown.hasMatch()) << Server->Log.toStdString();
  const QString Fingerprint = Shown.captured(1);
  {
    // The entry is switched to TLS before Open, so the window connects securely to the TLS port.
    TDMClient Earlier;
    Earlier.IniRead();
    TRemoteBaseParameter Entry = Earlier.GetRemoteBase(0);
    Entry.Secure = true;
    Entry.AudioPort = TlsPort;
    Earlier.SetRemoteBase(0, Entry);
    ASSERT_TRUE(Earlier.IniWrite());
  }
  Open();
  // The window takes the keys again once a question has gone.
  const auto PressC = [this] {
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    QTest::keyClick(Form.get(), Qt::Key_C);
  };
  // No comes first: it must pin nothing, so that the Yes round is asked the same question again.
  for (const QMessageBox::StandardButton Answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(Answer == QMessageBox::Yes ? "yes" : "no");
    PressC();
    ASSERT_TRUE(WaitFor([&] { return !Form->TlsTrustBox.isNull(); }, NetWaitMs))
        << Form->ConnectStatusLabel->text().toStdString();
    EXPECT_TRUE(Form->TlsTrustBox->text().contains(Fingerprint))
        << Form->TlsTrustBox->text().toStdString();
    // While the question is open, the connection attempt already counts as refused.
    EXPECT_EQ(Form->ConnectStatusLabel->text(), "connection refused");
    Shoot("tls-question");
    Form->TlsTrustBox->button(Answer)->click();
    if (Answer == QMessageBox::No) {
      // Gives a late connection time to appear before checking that none did.
      Spin(300);
      EXPECT_FALSE(DM->KRClient.KRClientNetwork.GetConnected());
      EXPECT_TRUE(DM->GetRemoteBase(0).TlsFingerprint.isEmpty());
    }
  }
  ASSERT_TRUE(WaitStatus(QRegularExpression("^connected$")))
      << Form->ConnectStatusLabel->text().toStdString();
  EXPECT_EQ(DM->GetRemoteBase(0).TlsFingerprint, Fingerprint);
  {
    // A fresh module reading the file shows the fingerprint was written as soon as it was
    // accepted.
    TDMClient Stored;
    Stored.IniRead();
    EXPECT_EQ(Stored.GetRemoteBase(0).TlsFingerprint, Fingerprint) << "stored at once";
  }
  PressC();
  ASSERT_TRUE(WaitStatus(QRegularExpression("^disconnected$")));
  PressC();
  ASSERT_TRUE(WaitStatus(QRegularExpression("^connected$")))
      << Form->ConnectStatusLabel->text().toStdString();
  // The reconnect above matched the pinned fingerprint, so no question box was created.
  EXPECT_TRUE(Form->TlsTrustBox.isNull());
  Form->close();
}

}  // namespace
