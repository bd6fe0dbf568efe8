#include <gtest/gtest.h>

#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include "About.h"
#include "DataModuleServer.h"
#include "KRSettings.h"
#include "ServerMainForm.h"
#include "ServerSettingsDlg.h"
#include "ServerSettingsFrames.h"
#include "TestUtil.h"

namespace {

quint16 FreePort() {
  QTcpServer Probe;
  Probe.listen(QHostAddress::Any);
  return Probe.serverPort();
}

// The main window on a data module with a settings file and an autostart folder of its own.
class ServerMainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    FOldConfigHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", Dir.filePath("config").toUtf8());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override {
    Form.reset();
    DM.reset();
    TSettingsStore::SetFileName(QString());
    qputenv("XDG_CONFIG_HOME", FOldConfigHome);
  }
  // Settings stored before the window starts, as a user's earlier run left them.
  void Store(bool AutoStart, int Port) {
    TDMServer Earlier;
    Earlier.IniRead();
    Earlier.SetAutoStart(AutoStart);
    Earlier.KRServer.AudioPort = static_cast<uint16_t>(Port);
    ASSERT_TRUE(Earlier.IniWrite());
    FStored = true;
  }
  // Without stored settings the server would start on the default port, which a server or
  // test running beside this one may hold: its "in use" message would then cover the line
  // the tests look at.
  void Start() {
    if (!FStored)
      Store(true, FreePort());
    DM = std::make_unique<TDMServer>();
    Form = std::make_unique<TServerMainForm>(*DM);
    Form->FormActivate();
    ASSERT_TRUE(kavrel_test::WaitFor([this] { return !Form->StartTimer.isActive(); }));
  }

  QTemporaryDir Dir;
  QByteArray FOldConfigHome;
  bool FStored = false;
  std::unique_ptr<TDMServer> DM;
  std::unique_ptr<TServerMainForm> Form;
};

TEST_F(ServerMainFormTest, PTTLampFollowsThePortStatus) {
  Start();
  EXPECT_TRUE(Form->PTTShape->isHidden()) << "no port configured";
  EXPECT_FALSE(Form->TransmitAction->isVisible());

  struct TCase {
    TPTTStatus Status;
    QColor Lamp;
    const char* Hint;
    bool Enabled, Checked;
  };
  const TCase Cases[] = {
      {TPTTStatus::pttWaiting, QColor(255, 127, 0), "PTT waiting", false, false},
      {TPTTStatus::pttOff, QColor(0, 128, 0), "PTT off", true, false},
      {TPTTStatus::pttOn, QColor(255, 0, 0), "PTT on", true, true},
  };
  for (const TCase& C : Cases) {
    Form->DoPTTStatus(C.Status);
    EXPECT_FALSE(Form->PTTShape->isHidden()) << C.Hint;
    EXPECT_FALSE(Form->PTTLabel->isHidden()) << C.Hint;
    EXPECT_TRUE(Form->TransmitAction->isVisible()) << C.Hint;
    EXPECT_EQ(Form->PTTShape->GetBrushColor(), C.Lamp) << C.Hint;
    EXPECT_EQ(Form->PTTShape->toolTip(), C.Hint);
    EXPECT_EQ(Form->TransmitAction->isEnabled(), C.Enabled) << C.Hint;
    EXPECT_EQ(Form->TransmitAction->isChecked(), C.Checked) << C.Hint;
  }
  Form->DoPTTStatus(TPTTStatus::pttNone);
  EXPECT_TRUE(Form->PTTShape->isHidden());
  EXPECT_TRUE(Form->TransmitButton->isHidden());
  EXPECT_EQ(Form->PTTShape->toolTip(), "PTT n/a");
}

// A CAT radio's frequency and mode beside the lamp, the full reading in the hint; nothing
// while it is not known.
TEST_F(ServerMainFormTest, TheRadiosFrequencyShowsWhileKnown) {
  Start();
  EXPECT_TRUE(Form->RigLabel->isHidden());
  TRigState State;
  State.Frequency = 14074000;
  State.Mode = "USB";
  Form->DoRigState(State);
  EXPECT_FALSE(Form->RigLabel->isHidden());
  EXPECT_EQ(Form->RigLabel->text(), "14.074 USB");
  EXPECT_EQ(Form->RigLabel->toolTip(), "14.074000 MHz USB");
  Form->DoRigState(TRigState());
  EXPECT_TRUE(Form->RigLabel->isHidden());
}

TEST_F(ServerMainFormTest, AMessageCoversTheUsersTextUntilItsTimerEnds) {
  Start();
  Form->DoKRServerException("first");
  Form->DoKRServerException("second");
  EXPECT_TRUE(Form->UsersLabel->isHidden());
  EXPECT_TRUE(Form->MessageTimer.isActive());
  const QString Text = Form->MessageLabel->text();
  EXPECT_TRUE(QTime::fromString(Text.left(8), "hh:mm:ss").isValid()) << Text.toStdString();
  EXPECT_EQ(Text.mid(8), " second");

  Form->MessageTimerTimer();
  EXPECT_FALSE(Form->UsersLabel->isHidden());
  EXPECT_TRUE(Form->MessageLabel->text().isEmpty());
  EXPECT_FALSE(Form->MessageTimer.isActive());
}

TEST_F(ServerMainFormTest, ThePlaybackBufferSharesTheUsersLineWhilePlaying) {
  Start();
  EXPECT_TRUE(Form->PlayoutLabel->isHidden()) << "nothing plays yet";
  const TPlayoutStats Playing{true, 60, 62.4, 120, 340, 2, 15};
  const QString FewUsers = "Users: DL1ABC";
  QString ManyUsers = "Users:";
  for (int I = 0; I < 30; ++I) ManyUsers += QStringLiteral(" DL%1ABC").arg(I);

  Form->DoKRServerConnectedUsers(1, FewUsers);
  Form->ShowPlayout(Playing);
  EXPECT_FALSE(Form->PlayoutLabel->isHidden());
  EXPECT_EQ(Form->PlayoutLabel->text(), "Buffer 62/60 ms");
  EXPECT_EQ(Form->PlayoutLabel->toolTip(),
            "Concealed 120 ms, drained 340 ms, 2 gaps, speed +15 ppm");
  EXPECT_EQ(Form->PlayoutLabel->geometry().right(), Form->CodecLabel->geometry().right())
      << "right-aligned like the codec";
  EXPECT_EQ(Form->UsersLabel->text(), FewUsers);
  EXPECT_TRUE(Form->UsersLabel->toolTip().isEmpty());

  // Users who would run into the figures give way, with the whole list in their tooltip.
  Form->DoKRServerConnectedUsers(30, ManyUsers);
  EXPECT_LT(Form->UsersLabel->geometry().right(), Form->PlayoutLabel->x());
  EXPECT_EQ(Form->UsersLabel->toolTip(), ManyUsers);
  const int Shortened = Form->UsersLabel->width();

  // A message covers the line; the figures come back with the users when it ends.
  Form->DoKRServerException("trouble");
  EXPECT_TRUE(Form->PlayoutLabel->isHidden());
  Form->ShowPlayout(Playing);
  EXPECT_TRUE(Form->PlayoutLabel->isHidden()) << "still under the message";
  Form->MessageTimerTimer();
  EXPECT_FALSE(Form->PlayoutLabel->isHidden());

  // The stream ends: the users have the whole line again.
  Form->ShowPlayout({});
  EXPECT_TRUE(Form->PlayoutLabel->isHidden());
  EXPECT_GT(Form->UsersLabel->width(), Shortened);
  EXPECT_LE(Form->UsersLabel->geometry().right(), Form->CodecLabel->geometry().right());

  // Fed by the once-a-second traffic: a server that is not active plays nothing.
  Form->ShowPlayout(Playing);
  Form->DoKRServerNetworkTraffic("0.0 kb/s", "0.0 kb/s");
  EXPECT_TRUE(Form->PlayoutLabel->isHidden());
}

TEST_F(ServerMainFormTest, AutoStartNeedsAPort) {
  Store(true, 0);
  Start();
  EXPECT_FALSE(DM->KRServer.GetActive());
  EXPECT_EQ(Form->ActiveLabel->text(), "Server not active");
  EXPECT_EQ(Form->CodecLabel->text(), DM->KRAudioIn.GetCodec().GetCodecText());
}

TEST_F(ServerMainFormTest, AStartOnATakenPortLeavesTheButtonDownUntilPressedAgain) {
  QTcpServer Taken;
  ASSERT_TRUE(Taken.listen(QHostAddress::Any));
  Store(false, Taken.serverPort());
  Start();

  Form->ServerAction->trigger();
  EXPECT_TRUE(Form->ServerAction->isChecked());
  EXPECT_EQ(Form->ServerAction->toolTip(), "Stop Server");
  EXPECT_EQ(Form->ActiveLabel->text(), "Server not active");
  EXPECT_EQ(Form->PortLabel->text(), QStringLiteral("Port %1").arg(Taken.serverPort()));
  // Why, where the users would be, in red, and for as long as it holds.
  const QString Reason =
      QStringLiteral("port %1 is in use by another program").arg(Taken.serverPort());
  EXPECT_EQ(Form->UsersLabel->text(), "P" + Reason.mid(1));
  EXPECT_EQ(Form->UsersLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(Form->ActiveLabel->toolTip(), Reason);
  Form->MessageTimerTimer();
  EXPECT_EQ(Form->UsersLabel->text(), "P" + Reason.mid(1));

  Form->ServerAction->trigger();
  EXPECT_FALSE(Form->ServerAction->isChecked());
  EXPECT_EQ(Form->ServerAction->toolTip(), "Start Server");
  EXPECT_FALSE(DM->KRServer.GetActive());
  EXPECT_EQ(Form->UsersLabel->text(), "no users connected") << "stopped by the user";
}

// Whether something listens on Port, as ss would show it: nobody else can bind it.
bool Listened(quint16 Port) {
  QTcpServer Probe;
  return !Probe.listen(QHostAddress::Any, Port) &&
         Probe.serverError() == QAbstractSocket::AddressInUseError;
}

TEST_F(ServerMainFormTest, ThePortShownIsTheOneListenedOnUntilTheNextStart) {
  const quint16 First = FreePort();
  quint16 Second = FreePort();
  while (Second == First) Second = FreePort();
  Store(false, First);
  Start();
  Form->ServerAction->trigger();
  ASSERT_TRUE(DM->KRServer.GetActive());
  ASSERT_TRUE(Listened(First));

  // The settings dialog's OK changes the port while the server runs.
  QTimer::singleShot(0, Form.get(), [&] {
    auto* Dlg = Form->findChild<TServerSettingsDlg*>();
    ASSERT_NE(Dlg, nullptr);
    Dlg->FrameGeneral->PortEdit->setText(QString::number(Second));
    Dlg->OKButtonClick();
  });
  Form->SettingsAction->trigger();
  EXPECT_EQ(DM->KRServer.AudioPort, Second);
  EXPECT_TRUE(Listened(First));
  EXPECT_FALSE(Listened(Second));
  EXPECT_EQ(Form->PortLabel->text(), QStringLiteral("Port %1").arg(First));
  EXPECT_EQ(Form->PortLabel->toolTip(),
            QStringLiteral("Listening on port %1; port %2 applies at the next start")
                .arg(First)
                .arg(Second));

  // Stopped, it shows the port the next start takes; started, that one is listened on.
  Form->ServerAction->trigger();
  EXPECT_EQ(Form->PortLabel->text(), QStringLiteral("Port %1").arg(Second));
  Form->ServerAction->trigger();
  ASSERT_TRUE(DM->KRServer.GetActive());
  EXPECT_TRUE(Listened(Second));
  EXPECT_EQ(Form->PortLabel->text(), QStringLiteral("Port %1").arg(Second));
  EXPECT_EQ(Form->PortLabel->toolTip(), QStringLiteral("Listening on port %1").arg(Second));
}

TEST_F(ServerMainFormTest, DialogsOpenInTheMiddleOfTheWindowsScreen) {
  Start();
  // A first start: the small window in the screen's corner.
  Form->move(0, 0);
  Form->show();
  const QRect Screen = Form->screen()->availableGeometry();
  QRect Settings, About;
  QTimer::singleShot(0, Form.get(), [&] {
    auto* Dlg = Form->findChild<TServerSettingsDlg*>();
    ASSERT_NE(Dlg, nullptr);
    Settings = Dlg->frameGeometry();
    Dlg->reject();
  });
  Form->SettingsAction->trigger();
  QTimer::singleShot(0, Form.get(), [&] {
    auto* Dlg = Form->findChild<TAboutForm*>();
    ASSERT_NE(Dlg, nullptr);
    About = Dlg->frameGeometry();
    Dlg->reject();
  });
  Form->AboutAction->trigger();
  for (const QRect& R : {Settings, About}) {
    EXPECT_LE((R.center() - Screen.center()).manhattanLength(), 2)
        << R.x() << "," << R.y() << " " << R.width() << "x" << R.height();
  }
}

TEST_F(ServerMainFormTest, BringToFrontShowsTheWindowFromTheTrayOrMinimized) {
  Start();
  Form->hide();  // as when minimized to the tray
  Form->TrayIconClick();
  EXPECT_TRUE(Form->isVisible());
  EXPECT_FALSE(Form->TrayIcon.isVisible());

  Form->setWindowState(Qt::WindowMinimized);
  Form->TrayIconClick();
  EXPECT_FALSE(Form->isMinimized());
}

}  // namespace
