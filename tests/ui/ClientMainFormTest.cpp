/*
 * Drives the client's main window on top of a data module, each test with its own settings file in
 * a temporary directory. Start builds the module and then the form, activates the form and waits
 * until its start timer has stopped, so checks run after start-up; tests that need the window on
 * screen show it themselves. Most tests call the form's handlers directly with chosen input and
 * then check labels, colors, tool tips, actions and the engine state held in the module. The
 * settings tests read the stored file back to see what was written.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include "ChannelPictures.h"
#include "ClientMainForm.h"
#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRSettings.h"
#include "TestUtil.h"

namespace {

// The main window on a data module with a settings file of the test's own.
class ClientMainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    // Set before any module is built, so every settings read and write in the test goes to this
    // file.
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override {
    // The form was built on the module, so it is destroyed first; the empty file name then undoes
    // SetUp.
    Form.reset();
    DM.reset();
    TSettingsStore::SetFileName(QString());
  }
  void Start() {
    DM = std::make_unique<TDMClient>();
    Form = std::make_unique<TClientMainForm>(*DM);
    Form->FormActivate();
    // Waiting until StartTimer is no longer active means the start-up work it drives is done
    // before any check.
    ASSERT_TRUE(kavrel_test::WaitFor([this] { return !Form->StartTimer.isActive(); }));
  }
  void SetPlayback(TCodec Codec, uint8_t Channels) {
    DM->KRAudioOut.GetCodec().SetCodec(Codec);
    DM->KRAudioOut.GetCodec().SetChannels(Channels);
    // Turning both channels on gives each playback case the same starting point before the channel
    // picture is checked.
    Form->BothChannelsAction->trigger();
  }
  QColor TextColor(QWidget* W) const { return W->palette().color(QPalette::WindowText); }

  QTemporaryDir Dir;
  std::unique_ptr<TDMClient> DM;
  std::unique_ptr<TClientMainForm> Form;
};

// A server's texts reach the message line as plain text on one line: no escape sequence, no
// line break, no markup is acted upon.
TEST_F(ClientMainFormTest, ServerTextsAreShownPlainAndOnOneLine) {
  Start();
  Form->DoKRClientNetworkMessage(
      QStringLiteral("\x1b]0;owned\x07Net\x1b[2J\r\nnight <img src=\"/etc/x\"><b>73</b>\u202e"));
  const QString Expected = QStringLiteral("]0;ownedNet[2J night <img src=\"/etc/x\"><b>73</b>");
  EXPECT_EQ(Form->MessageLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(Form->MessageLabel->toolTip(), "<p>" + Expected.toHtmlEscaped() + "</p>");
  // The label may shorten a long text, so its shown text minus the last character only has to be a
  // start of Expected; the tool tip holds the whole text, escaped.
  EXPECT_TRUE(Expected.startsWith(Form->MessageLabel->text().chopped(1)) ||
              Form->MessageLabel->text() == Expected)
      << Form->MessageLabel->text().toStdString();
}

TEST_F(ClientMainFormTest, SwapActsOnlyOnStereoAndLeavesTheOtherChannel) {
  Start();
  SetPlayback(TCodec::PCM22, 1);
  // With one channel there is nothing to exchange, so a swap leaves both channels on.
  EXPECT_EQ(Form->GetChannelsPicture(), ChannelPictures::Mono);
  Form->SwapChannelsAction->trigger();
  EXPECT_TRUE(DM->KRClient.GetChannelLeft());
  EXPECT_TRUE(DM->KRClient.GetChannelRight());

  // GSM is played as one channel whatever is stored with it.
  SetPlayback(TCodec::GSM610_22, 2);
  EXPECT_EQ(Form->GetChannelsPicture(), ChannelPictures::Mono);
  Form->SwapChannelsAction->trigger();
  EXPECT_TRUE(DM->KRClient.GetChannelLeft());
  EXPECT_TRUE(DM->KRClient.GetChannelRight());

  SetPlayback(TCodec::PCM22, 2);
  EXPECT_EQ(Form->GetChannelsPicture(), ChannelPictures::Both);
  // From both on, the first swap leaves only the right channel and the next one only the left,
  // each time shown in the picture and the buttons.
  Form->SwapChannelsAction->trigger();
  EXPECT_FALSE(DM->KRClient.GetChannelLeft());
  EXPECT_TRUE(DM->KRClient.GetChannelRight());
  EXPECT_EQ(Form->GetChannelsPicture(), ChannelPictures::RightOnly);
  EXPECT_TRUE(Form->LeftChannelButton->isChecked()) << "down while the left channel is off";
  EXPECT_FALSE(Form->RightChannelButton->isChecked());

  Form->SwapChannelsAction->trigger();
  EXPECT_TRUE(DM->KRClient.GetChannelLeft());
  EXPECT_FALSE(DM->KRClient.GetChannelRight());
  EXPECT_EQ(Form->GetChannelsPicture(), ChannelPictures::LeftOnly);

  // The left channel is the only one on: the engine keeps it.
  Form->LeftChannelAction->trigger();
  EXPECT_TRUE(DM->KRClient.GetChannelLeft());
  EXPECT_FALSE(Form->LeftChannelButton->isChecked()) << "the button shows the engine";
}

TEST_F(ClientMainFormTest, OneKeyShortcutsWorkInTheWindow) {
  Start();
  SetPlayback(TCodec::PCM11, 2);
  Form->show();
  Form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  // Moving the volume with the mouse must not take the keys away.
  QTest::mouseClick(Form->WaveOutTrackBar, Qt::LeftButton);

  // S, B, R, L, M and Escape act with no modifier; S from both on leaves only the right channel,
  // as the swap action does.
  QTest::keyClick(Form.get(), Qt::Key_S);
  EXPECT_FALSE(DM->KRClient.GetChannelLeft());
  QTest::keyClick(Form.get(), Qt::Key_B);
  EXPECT_TRUE(DM->KRClient.GetChannelLeft());
  EXPECT_TRUE(DM->KRClient.GetChannelRight());
  QTest::keyClick(Form.get(), Qt::Key_R);
  EXPECT_FALSE(DM->KRClient.GetChannelRight());
  QTest::keyClick(Form.get(), Qt::Key_L);
  EXPECT_TRUE(DM->KRClient.GetChannelLeft()) << "the only channel on stays on";
  EXPECT_FALSE(Form->LeftChannelButton->isChecked());
  QTest::keyClick(Form.get(), Qt::Key_R);
  EXPECT_TRUE(DM->KRClient.GetChannelRight());
  QTest::keyClick(Form.get(), Qt::Key_M);
  EXPECT_TRUE(DM->KRClient.Mute);
  EXPECT_TRUE(Form->MuteButton->isChecked());
  QTest::keyClick(Form.get(), Qt::Key_M);
  EXPECT_FALSE(DM->KRClient.Mute);
  // With no transmission running, Escape leaves transmit off and the window open.
  QTest::keyClick(Form.get(), Qt::Key_Escape);
  EXPECT_FALSE(DM->KRClient.GetTransmit());
  EXPECT_TRUE(Form->isVisible()) << "Escape only ends a transmission";
}

TEST_F(ClientMainFormTest, TheBufferCountTurnsRedAtTheOverrunLimit) {
  Start();
  struct TCase {
    uint16_t Limit;
    const char* Count;
    bool Red;
  };
  // A limit of 0 makes the count red from 10 up; any other limit makes it red from that limit up,
  // so 5 turns red at 5 and 20 leaves 12 green. An empty count stays green.
  const TCase Cases[] = {
      {0, "0", false}, {0, "9", false}, {0, "10", true},   {0, "25", true},
      {5, "4", false}, {5, "5", true},  {20, "12", false}, {0, "", false},
  };
  for (const TCase& C : Cases) {
    DM->KRAudioOut.SetLimitOverrun(C.Limit);
    Form->DoKRClientBufferCount(C.Count);
    EXPECT_EQ(Form->BufferLabel->text(), C.Count);
    // Exact colors: pure red at or above the limit, pure green below it.
    EXPECT_EQ(TextColor(Form->BufferLabel), C.Red ? QColor(255, 0, 0) : QColor(0, 255, 0))
        << "limit " << C.Limit << ", count " << C.Count;
  }
}

TEST_F(ClientMainFormTest, ThePlaybackBufferShowsWhilePlayingAboveTheBacklogCount) {
  Start();
  EXPECT_TRUE(Form->PlayoutLabel->isHidden()) << "nothing plays yet";
  struct TCase {
    TPlayoutStats Stats;
    const char* Text;  // nullptr: hidden
    const char* Hint;
  };
  // The label shows the third field over the second, rounded to whole ms: 62.4 over 60 gives
  // 62/60, and 39.5 over 40.5 gives 40/41. The hint uses the singular for one gap and signs the
  // speed except at 0.
  const TCase Cases[] = {
      {{true, 60, 62.4, 120, 340, 2, 15},
       "Buffer 62/60 ms",
       "Concealed 120 ms, drained 340 ms, 2 gaps, speed +15 ppm"},
      {{true, 40.5, 39.5, 0, 0, 1, -230},
       "Buffer 40/41 ms",
       "Concealed 0 ms, drained 0 ms, 1 gap, speed -230 ppm"},
      {{true, 2000, 1999.6, 65000, 120000, 4000, 0},
       "Buffer 2000/2000 ms",
       "Concealed 65000 ms, drained 120000 ms, 4000 gaps, speed 0 ppm"},
      {{false, 60, 62, 120, 340, 2, 15}, nullptr, ""},
  };
  // A case whose first field is false must hide the label, so neither text nor hint is checked for
  // it.
  for (const TCase& C : Cases) {
    Form->ShowPlayout(C.Stats);
    ASSERT_EQ(Form->PlayoutLabel->isHidden(), C.Text == nullptr) << C.Hint;
    if (!C.Text)
      continue;
    EXPECT_EQ(Form->PlayoutLabel->text(), C.Text);
    EXPECT_TRUE(Form->PlayoutLabel->toolTip().contains(C.Hint)) << C.Hint;
    // Clear of the channel picture, the buttons and the backlog count, inside the panel.
    const QRect R = Form->PlayoutLabel->geometry();
    // The label must clear the channel picture, the settings button and the backlog count and fit
    // in the top panel, even with the widest texts of the third case.
    EXPECT_GT(R.left(), Form->ChannelsImage->geometry().right()) << C.Text;
    EXPECT_LT(R.bottom(), Form->BufferLabel->y()) << C.Text;
    EXPECT_GT(R.top(), Form->SettingsButton->geometry().bottom()) << C.Text;
    EXPECT_TRUE(Form->TopPanel->rect().contains(R)) << C.Text;
  }

  // Fed by the once-a-second count: with no connection there is nothing to show, and the
  // count and its alarm go on as before.
  Form->ShowPlayout(Cases[0].Stats);
  DM->KRAudioOut.SetLimitOverrun(5);
  // After the label was shown, a buffer count hides it again since no connection is up; the count
  // and its red alarm, 7 against a limit of 5, are unaffected.
  Form->DoKRClientBufferCount("7");
  EXPECT_TRUE(Form->PlayoutLabel->isHidden());
  EXPECT_EQ(Form->BufferLabel->text(), "7");
  EXPECT_EQ(TextColor(Form->BufferLabel), QColor(255, 0, 0));
}

TEST(ClientMainFormRuntimeTest, ConnectedTimeShowsHoursAndMinutesWithinADay) {
  struct TCase {
    qint64 Seconds;
    const char* Text;
  };
  // Seconds are cut to whole minutes and wrap after a day: 59 s is 00:00 and 90300 s, 25 h 5 min,
  // is 01:05; a negative span shows as 00:00.
  const TCase Cases[] = {
      {0, "00:00"},         {59, "00:00"},
      {61, "00:01"},        {(23 * 60 + 59) * 60 + 59, "23:59"},
      {24 * 3600, "00:00"}, {(25 * 60 + 5) * 60, "01:05"},
      {-5, "00:00"},  // a clock set back
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TClientMainForm::RuntimeText(C.Seconds), C.Text) << C.Seconds;
}

TEST_F(ClientMainFormTest, WithoutAnActiveServerAutoConnectDoesNothing) {
  {
    // A first module stores slot 0 as inactive with auto connect on, and goes out of scope before
    // Start reads the file.
    TDMClient Earlier;
    Earlier.IniRead();
    TRemoteBaseParameter Entry = Earlier.GetRemoteBase(0);
    Entry.Active = false;
    Earlier.SetRemoteBase(0, Entry);
    Earlier.SetAutoConnect(true);
    ASSERT_TRUE(Earlier.IniWrite());
  }
  Start();
  // With no active server there is no valid connection, so neither connecting nor transmitting is
  // offered.
  EXPECT_FALSE(DM->GetValidConnection());
  EXPECT_FALSE(Form->ConnectAction->isEnabled());
  EXPECT_EQ(Form->HostLabel->text(), "no host set");
  EXPECT_EQ(Form->ConnectStatusLabel->text(), "disconnected");
  EXPECT_EQ(DM->KRClient.GetConnectionStatus(), TConnectionStatus::cNone);
  EXPECT_FALSE(Form->TransmitAction->isEnabled());
}

TEST_F(ClientMainFormTest, TheFootSwitchLampFollowsThePortStatus) {
  Start();
  EXPECT_TRUE(Form->PTTShape->isHidden()) << "no port configured";
  struct TCase {
    TPTTStatus Status;
    QColor Lamp;
    const char* Hint;
  };
  const TCase Cases[] = {
      {TPTTStatus::pttOff, QColor(0, 128, 0), "PTT off"},
      {TPTTStatus::pttOn, QColor(255, 0, 0), "PTT on"},
      {TPTTStatus::pttWaiting, QColor(255, 127, 0), "PTT waiting"},
  };
  for (const TCase& C : Cases) {
    Form->DoDMClientPTTStatus(C.Status);
    EXPECT_FALSE(Form->PTTShape->isHidden()) << C.Hint;
    EXPECT_FALSE(Form->PTTLabel->isHidden()) << C.Hint;
    // Each status has its own lamp color and a tool tip that starts with its name; pttNone hides
    // lamp and label again.
    EXPECT_EQ(Form->PTTShape->GetBrushColor(), C.Lamp) << C.Hint;
    EXPECT_TRUE(Form->PTTShape->toolTip().startsWith(C.Hint)) << C.Hint;
  }
  Form->DoDMClientPTTStatus(TPTTStatus::pttNone);
  EXPECT_TRUE(Form->PTTShape->isHidden());
  EXPECT_TRUE(Form->PTTLabel->isHidden());
}

TEST_F(ClientMainFormTest, TheVolumeBarShowsTheEngineWithoutRoundingIt) {
  Start();
  // NoFocus keeps the slider from taking the keys the window's shortcuts use, which
  // OneKeyShortcutsWorkInTheWindow checks after a click on it.
  EXPECT_EQ(Form->WaveOutTrackBar->focusPolicy(), Qt::NoFocus);
  Form->WaveOutTrackBar->setValue(8);
  // The slider has 32 steps: 8 of 32 is 0.25.
  EXPECT_FLOAT_EQ(DM->KRClient.GetAudioOutVolume(), 0.25f);

  // A volume set elsewhere shows at the next runtime tick and stays as it was set.
  DM->KRClient.SetAudioOutVolume(0.3f);
  Form->DoRuntimeTimer();
  // 0.3 is 9.6 steps and shows as 10; the engine keeps 0.3, so moving the slider to show it writes
  // nothing back.
  EXPECT_EQ(Form->WaveOutTrackBar->value(), 10);
  EXPECT_FLOAT_EQ(DM->KRClient.GetAudioOutVolume(), 0.3f);
  // Halves go to the even step.
  DM->KRClient.SetAudioOutVolume(0.5f / 32 * 5);  // 2.5 steps
  Form->DoRuntimeTimer();
  // So 2, not 3.
  EXPECT_EQ(Form->WaveOutTrackBar->value(), 2);
}

TEST_F(ClientMainFormTest, APlaybackDeviceThatWillNotOpenIsToldInTheMessageLine) {
  Start();
  Form->show();
  // Every codec answer of the server may try again: no box per attempt.
  for (int Attempt = 0; Attempt < 3; ++Attempt)
    Form->DoReport({TProgramCore::PlaybackSource,
                    "Cannot open Audio Output Device!\n\rThe format is not supported.",
                    TSeverity::Error});
  // Lets a box that would open through the event loop appear before the check.
  QCoreApplication::processEvents();
  EXPECT_TRUE(Form->findChildren<QMessageBox*>().isEmpty());
  // The "\n\r" between the two sentences becomes one space in the tool tip.
  EXPECT_EQ(Form->MessageLabel->toolTip(),
            "<p>Cannot open Audio Output Device! The format is not supported.</p>");
  EXPECT_FALSE(Form->MessageLabel->text().isEmpty());
}

TEST_F(ClientMainFormTest, TheVolumeIsStoredOnceTheSliderRestsAndComesBack) {
  Start();
  Form->WaveOutTrackBar->setValue(8);
  Form->WaveOutTrackBar->setValue(12);
  // The value is written only once the slider rests, so the test polls the file: 12 of 32 steps is
  // 0.375, stored as 38.
  ASSERT_TRUE(kavrel_test::WaitFor([&] {
    QFile Stored(TSettingsStore::FileName());
    return Stored.open(QIODevice::ReadOnly) && Stored.readAll().contains("Volume=38");
  }));
  // The next start (killed in between: no close) has it back.
  Form.reset();
  DM.reset();
  Start();
  EXPECT_EQ(Form->WaveOutTrackBar->value(), 12);
  // Read back, 38 gives 0.38, which is 12.16 steps and shows as 12.
  EXPECT_NEAR(DM->KRClient.GetAudioOutVolume(), 0.38f, 1e-6);
}

TEST_F(ClientMainFormTest, BringToFrontShowsTheWindowFromTheTrayOrMinimized) {
  Start();
  Form->hide();  // as when minimized to the tray
  Form->TrayIconClick();
  EXPECT_TRUE(Form->isVisible());
  // Showing the window from the tray hides the tray icon.
  EXPECT_FALSE(Form->TrayIcon.isVisible());

  Form->setWindowState(Qt::WindowMinimized);
  Form->TrayIconClick();
  EXPECT_FALSE(Form->isMinimized());
}

TEST_F(ClientMainFormTest, ClosingStoresTheSettingsAndThePlacement) {
  Start();
  DM->SetAutoConnect(true);
  bool Closed = false;
  // OnClosed lets the test see that the close went through.
  Form->OnClosed = [&] { Closed = true; };
  Form->show();
  Form->close();
  EXPECT_TRUE(Closed);

  TDMClient Reread;
  Reread.IniRead();
  // A setting changed in the module after start is written on close, as a fresh module reading the
  // file shows.
  EXPECT_TRUE(Reread.GetAutoConnect());
  QFile Stored(TSettingsStore::FileName());
  ASSERT_TRUE(Stored.open(QIODevice::ReadOnly));
  EXPECT_TRUE(Stored.readAll().contains("ClientMainForm=")) << "the window's placement";
}

}  // namespace
