/*
 * Tests the server settings dialog on a data module whose defaults SetUp writes to a temporary
 * settings file. Each test edits the pages' widgets directly, presses OK or Cancel, and then
 * checks the module in memory and often the file too. When OK finds an entry it cannot use, it
 * shows a message, keeps the dialog open on the offending page, and applies nothing. Cancel
 * applies nothing either. The list of present serial ports is fixed, so PTT port choices and their
 * combo box indices do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <QCompleter>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>

#include "DataModuleServer.h"
#include "HamlibPort.h"
#include "KRAuthentication.h"
#include "KRSettings.h"
#include "ServerSettingsDlg.h"

namespace {

// A data module on a settings file and an autostart folder of the test's own, with a fixed
// list of present serial ports.
class ServerSettingsDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    // Saved here and restored in TearDown, because qputenv changes the whole test process.
    FOldConfigHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", Dir.filePath("config").toUtf8());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
    // Index 0 of the port combo box is "no port", so index 1 is always one of these two ports.
    SetPresentSerialPortsSource([] { return QStringList{"ttyS0", "ttyUSB0"}; });
    DM = std::make_unique<TDMServer>();
    DM->IniRead();
    // Writing the defaults right away gives StoredFile a baseline to compare against. It also
    // fixes the defaults the tests expect: port 4000 and the single user TEST.
    ASSERT_TRUE(DM->IniWrite());
  }
  void TearDown() override {
    DM.reset();
    // An empty function stops later tests from seeing this fixed port list.
    SetPresentSerialPortsSource({});
    TSettingsStore::SetFileName(QString());
    qputenv("XDG_CONFIG_HOME", FOldConfigHome);
  }

  QByteArray StoredFile() const {
    QFile F(TSettingsStore::FileName());
    // A file that cannot be opened reads as an empty array.
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  // click() fires the button's signals as a user's click would, so dependent controls update too.
  static void Click(TRadioGroup* Group, int Item) { Group->Button(Item)->click(); }

  QTemporaryDir Dir;
  QByteArray FOldConfigHome;
  std::unique_ptr<TDMServer> DM;
};

TEST_F(ServerSettingsDlgTest, OKStoresUsersOnceInCapitalsAndACodecTheRadioCanPlay) {
  TServerSettingsDlg Dlg(*DM);
  Dlg.FrameUsers->UsersMemo->setPlainText("");
  // The event carries the text "a". The memo showing "A" proves typed input is turned to capitals.
  QKeyEvent Typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QCoreApplication::sendEvent(Dlg.FrameUsers->UsersMemo, &Typed);
  EXPECT_EQ(Dlg.FrameUsers->UsersMemo->toPlainText(), "A") << "shown in capitals as typed";
  // Mixed case, a duplicate and blank lines must come out of OK as the single user ALPHA.
  Dlg.FrameUsers->UsersMemo->setPlainText("alpha\nALPHA\n\n");

  TAudioCodecsFrame* Codecs = Dlg.FrameAudioCodecs;
  Click(Codecs->SampleRateRadioGroup, 3);  // 44.1 kHz
  Click(Codecs->BPSRadioGroup, 1);
  Click(Codecs->ChannelsRadioGroup, 1);  // stereo
  // Choosing GSM after 44.1 kHz makes the dialog fall back to the 22 kHz GSM codec. The stereo
  // choice stays on the input codec.
  Click(Codecs->CodecRadioGroup, 1);     // GSM: the rate falls back to 22 kHz
  Dlg.OKButton->click();

  ASSERT_EQ(Dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(Dlg.ErrorLabel->text().isEmpty());
  EXPECT_EQ(DM->GetUsers(), QStringList{"ALPHA"});
  const TKRCodec& In = DM->KRAudioIn.GetCodec();
  const TKRCodec& Out = DM->KRAudioOut.GetCodec();
  EXPECT_EQ(In.GetCodec(), TCodec::GSM610_22);
  EXPECT_EQ(In.GetChannels(), 2) << "kept; GSM ignores it";
  EXPECT_EQ(Out.GetCodec(), TCodec::GSM610_22);
  EXPECT_EQ(Out.GetBitsPerSample(), In.GetBitsPerSample());
  EXPECT_EQ(Out.GetChannels(), 1) << "the radio is always fed mono";

  // A second module reading the file proves that OK stored the values, not only applied them.
  TDMServer Reread;
  Reread.IniRead();
  EXPECT_EQ(Reread.GetUsers(), QStringList{"ALPHA"});
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetCodec(), TCodec::GSM610_22);
  EXPECT_EQ(Reread.KRAudioOut.GetCodec().GetChannels(), 1);
}

TEST_F(ServerSettingsDlgTest, OKAppliesThePagesAndKeepsWhatIsNotShown) {
  DM->KRServer.BroadcastAudioOnTX = true;
  // No editor can show 5000, so it surviving OK proves the dialog writes back only what it shows.
  DM->SetPTTLead(5000);  // beyond what an editor offers
  const QString Verifier = DM->GetPasswordVerifier();

  TServerSettingsDlg Dlg(*DM);
  EXPECT_TRUE(Dlg.FrameUsers->PasswordEdit->text().isEmpty()) << "never shown";
  Dlg.FrameApplication->SystemTrayCheckBox->click();
  Dlg.FrameApplication->StartMinimizedCheckBox->click();
  Dlg.FrameGeneral->PortEdit->setText("4711");
  Dlg.FrameAudioBuffers->BufferLengthEdit->setValue(40);
  // The name is typed in different case. It still matches the present port and is stored in the
  // port list's own spelling.
  Dlg.FramePTT->ComPortComboBox->SetCOMPort("TTYUSB0");
  // Index 2 of the RTS box maps to pinPTT, as checked below.
  Dlg.FramePTT->RTSComboBox->setCurrentIndex(2);
  Dlg.FramePTT->PTTTailEdit->setValue(500);
  // The page starts at the stored keying silence, here the default of 2000.
  EXPECT_EQ(Dlg.FramePTT->KeyingSilenceEdit->value(), 2000);
  Dlg.FramePTT->KeyingSilenceEdit->setValue(3500);
  // Changing the buffer length from its stored value sets this flag before OK is pressed.
  EXPECT_TRUE(Dlg.GetBufferLengthChanged());
  Dlg.OKButton->click();

  ASSERT_EQ(Dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(DM->GetSystemTray());
  EXPECT_TRUE(DM->GetStartMinimized());
  EXPECT_EQ(DM->KRServer.AudioPort, 4711);
  EXPECT_EQ(DM->KRAudioIn.GetCodec().GetBufferLength(), 40);
  EXPECT_EQ(DM->GetPTTPort(), "ttyUSB0");
  EXPECT_EQ(DM->GetPinTypeRTS(), TPinType::pinPTT);
  EXPECT_EQ(DM->GetPTTTail(), 500);
  EXPECT_EQ(DM->GetKeyingSilence(), 3500);
  EXPECT_EQ(DM->GetPTTLead(), 5000);
  EXPECT_TRUE(DM->KRServer.BroadcastAudioOnTX);
  EXPECT_EQ(DM->GetPasswordVerifier(), Verifier) << "an empty password field changes nothing";

  TServerSettingsDlg Again(*DM);
  Again.FrameUsers->PasswordEdit->setText("s3cret");
  Again.OKButton->click();
  // Only a verifier is kept. The plain password must not appear anywhere in the file.
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("s3cret", DM->GetPasswordVerifier()));
  EXPECT_FALSE(StoredFile().contains("s3cret"));
}

TEST_F(ServerSettingsDlgTest, OKKeepsAPTTPortThatIsNotPluggedInJustNow) {
  DM->SetPTTPort("ttyACM3");
  TServerSettingsDlg Dlg(*DM);
  // ttyACM3 is not in the fixed port list, so the box shows no port. OK must still keep the stored
  // name.
  EXPECT_EQ(Dlg.FramePTT->ComPortComboBox->GetCOMPort(), "");
  Dlg.FrameApplication->SystemTrayCheckBox->click();
  Dlg.OKButton->click();
  EXPECT_EQ(DM->GetPTTPort(), "ttyACM3");

  // Picking "no port" on purpose does clear it.
  TServerSettingsDlg Again(*DM);
  // setCurrentIndex(0) alone would not change the index, since it is already 0, so Qt would emit
  // no change. Going through index 1 makes "no port" a real choice.
  Again.FramePTT->ComPortComboBox->setCurrentIndex(1);
  Again.FramePTT->ComPortComboBox->setCurrentIndex(0);
  Again.OKButton->click();
  EXPECT_EQ(DM->GetPTTPort(), "");
}

TEST_F(ServerSettingsDlgTest, AnUnusablePortKeepsTheDialogOpenAndChangesNothing) {
  const QByteArray Before = StoredFile();
  // An empty entry and 0, 49152 and 99999 all fall outside 1..49151.
  for (const char* Port : {"", "0", "49152", "99999"}) {
    TServerSettingsDlg Dlg(*DM);
    Dlg.FrameApplication->AutoRunRegistryCheckBox->click();
    // These edits on other pages show that one bad port blocks applying the whole dialog.
    Dlg.FrameUsers->UsersMemo->setPlainText("BRAVO");
    Dlg.FrameGeneral->PortEdit->setText(Port);
    Dlg.OKButton->click();
    EXPECT_NE(Dlg.result(), QDialog::Accepted) << Port;
    EXPECT_EQ(Dlg.ErrorLabel->text(), "Please enter a TCP port from 1 to 49151.") << Port;
    EXPECT_EQ(Dlg.Pages->currentWidget(), Dlg.FrameGeneral) << Port;
    EXPECT_EQ(DM->KRServer.AudioPort, 4000) << Port;
    EXPECT_FALSE(DM->GetAutoRunRegistry()) << Port;
    EXPECT_EQ(DM->GetUsers(), QStringList{"TEST"}) << Port;
  }
  // The file is byte for byte unchanged after all four refusals.
  EXPECT_EQ(StoredFile(), Before);
}

// The TLS entries: what cannot work keeps the dialog open on its page; what can is stored.
TEST_F(ServerSettingsDlgTest, TlsEntriesAreCheckedAndStored) {
  const struct {
    const char* Name;
    QString TlsPort;
    bool PlainOff;
    QString Cert, Key;
    // An empty Error means OK is expected to accept the case.
    QString Error;  // empty: accepted
  } Cases[] = {
      {"beyond the range",
       "49152",
       false,
       {},
       {},
       "Please enter a TLS port from 1 to 49151 other than the plain port, or 0 for none."},
      {"the plain port",
       "4000",
       false,
       {},
       {},
       "Please enter a TLS port from 1 to 49151 other than the plain port, or 0 for none."},
      {"plain off without TLS",
       "0",
       true,
       {},
       {},
       "The plain port can be off only while TLS is on."},
      {"only a certificate",
       "4001",
       false,
       "/etc/own.crt",
       {},
       "Please name both the certificate and the key file, or neither."},
      {"own files", "4001", true, "/etc/own.crt", "/etc/own.key", {}},
  };
  // Each case uses a new dialog on the same module. Only the last case is accepted, so the file
  // read at the end holds its values.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TServerSettingsDlg Dlg(*DM);
    TServerGeneralFrame* General = Dlg.FrameGeneral;
    General->TlsPortEdit->setText(C.TlsPort);
    General->PlainPortOffCheckBox->setChecked(C.PlainOff);
    General->CertificateFileEdit->setText(C.Cert);
    General->KeyFileEdit->setText(C.Key);
    // Screenshots are saved only when KAVREL_SHOTS_DIR names a folder.
    if (const QString Folder = qEnvironmentVariable("KAVREL_SHOTS_DIR"); !Folder.isEmpty()) {
      Dlg.Pages->setCurrentWidget(General);
      Dlg.grab().save(Folder + "/server-settings-tls.png");
    }
    Dlg.OKButton->click();
    EXPECT_EQ(Dlg.ErrorLabel->text(), C.Error);
    EXPECT_EQ(Dlg.result() == QDialog::Accepted, C.Error.isEmpty());
  }
  // A new module reads the file, so the checks below see what was stored, not what is in memory.
  DM = std::make_unique<TDMServer>();
  DM->IniRead();
  EXPECT_EQ(DM->KRServer.TlsPort, 4001);
  EXPECT_TRUE(DM->KRServer.PlainPortOff);
  EXPECT_EQ(DM->GetTlsCertificateFile(), "/etc/own.crt");
  EXPECT_EQ(DM->GetTlsKeyFile(), "/etc/own.key");
}

TEST_F(ServerSettingsDlgTest, PTTControlsNeedAPort) {
  TServerSettingsDlg Dlg(*DM);
  TServerPTTFrame* PTT = Dlg.FramePTT;
  const auto Enabled = [PTT] {
    return std::vector<bool>{PTT->RTSComboBox->isEnabled(), PTT->DTRComboBox->isEnabled(),
                             PTT->PTTTimeoutEdit->isEnabled(), PTT->BroadcastCheckBox->isEnabled()};
  };
  // With no port chosen, RTS, DTR, timeout and broadcast are all disabled.
  EXPECT_EQ(Enabled(), std::vector<bool>(4, false));
  // The tail time is editable with or without a port.
  EXPECT_TRUE(PTT->PTTTailEdit->isEnabled());
  PTT->ComPortComboBox->setCurrentIndex(1);
  EXPECT_EQ(Enabled(), std::vector<bool>(4, true));
  PTT->ComPortComboBox->setCurrentIndex(0);
  EXPECT_EQ(Enabled(), std::vector<bool>(4, false));
  // The broadcast box and the second buffers group are hidden even when disabled.
  EXPECT_TRUE(PTT->BroadcastCheckBox->isHidden());
  EXPECT_TRUE(Dlg.FrameAudioBuffers->GroupBox2->isHidden());
}

TEST_F(ServerSettingsDlgTest, TheMaxDelayBoxAppliesAndStoresOnlyAChange) {
  const auto Stored = [] {
    // The "absent" default tells a missing key apart from any stored value.
    return TSettingsStore::Open()->ReadString(KavrelKey + "Server\\AudioOutput", "MaxDelay",
                                              "absent");
  };
  // This sets the value in memory only: after Cancel the key is still missing from the file.
  ASSERT_TRUE(DM->SetMaxDelay(450));
  {
    TServerSettingsDlg Dlg(*DM);
    TAudioBuffersFrame* Page = Dlg.FrameAudioBuffers;
    EXPECT_EQ(Page->MaxDelayEdit->value(), 450);
    EXPECT_EQ(Page->MaxDelayEdit->minimum(), TDMServer::MinMaxDelayMs);
    EXPECT_EQ(Page->MaxDelayEdit->maximum(), TDMServer::MaxMaxDelayMs);
    EXPECT_FALSE(Page->MaxDelayEdit->toolTip().isEmpty());
    // In the place of the hidden overrun group, clear of the capture group.
    EXPECT_FALSE(Page->GroupBox3->isHidden());
    // The max-delay group sits where the hidden GroupBox2 would be.
    EXPECT_EQ(Page->GroupBox3->y(), Page->GroupBox2->y());
    EXPECT_FALSE(Page->GroupBox3->geometry().intersects(Page->GroupBox1->geometry()));
    Dlg.CancelButton->click();
  }
  EXPECT_EQ(Stored(), "absent");
  {
    TServerSettingsDlg Dlg(*DM);
    Dlg.FrameAudioBuffers->MaxDelayEdit->setValue(120);
    Dlg.OKButton->click();
    ASSERT_EQ(Dlg.result(), QDialog::Accepted);
    EXPECT_EQ(DM->KRAudioOut.GetMaxDelay(), 120);
    // Changing the box to 120 both applies it and writes it to the file.
    EXPECT_EQ(Stored(), "120");
  }
  // Stored as the user left it: another OK without touching the box writes nothing.
  TSettingsStore::Open()->WriteInteger(KavrelKey + "Server\\AudioOutput", "MaxDelay", 700);
  TServerSettingsDlg Dlg(*DM);
  Dlg.OKButton->click();
  EXPECT_EQ(Stored(), "700");
}

TEST_F(ServerSettingsDlgTest, CancelChangesNothingInMemoryOrInTheFile) {
  const QByteArray Before = StoredFile();
  TServerSettingsDlg Dlg(*DM);
  Dlg.FrameApplication->SystemTrayCheckBox->click();
  Dlg.FrameGeneral->PortEdit->setText("5000");
  Dlg.FrameUsers->UsersMemo->setPlainText("CHARLIE");
  Dlg.FrameUsers->PasswordEdit->setText("other");
  Click(Dlg.FrameAudioCodecs->CodecRadioGroup, 1);
  Dlg.FramePTT->ComPortComboBox->setCurrentIndex(1);
  Dlg.CancelButton->click();

  EXPECT_EQ(Dlg.result(), QDialog::Rejected);
  EXPECT_FALSE(DM->GetSystemTray());
  EXPECT_EQ(DM->KRServer.AudioPort, 4000);
  EXPECT_EQ(DM->GetUsers(), QStringList{"TEST"});
  EXPECT_TRUE(
      TKRAuthentication::VerifyPassword(TDMServer::DefaultPassword, DM->GetPasswordVerifier()));
  // PCM8 is the default codec written by SetUp. The GSM click was cancelled.
  EXPECT_EQ(DM->KRAudioIn.GetCodec().GetCodec(), TCodec::PCM8);
  EXPECT_EQ(DM->GetPTTPort(), "");
  EXPECT_EQ(StoredFile(), Before);
}

TEST_F(ServerSettingsDlgTest, LastSettingNamesThePageShown) {
  {
    TServerSettingsDlg Dlg(*DM);
    // A stored name selects its page once FindLastSetting runs.
    Dlg.SetLastSetting("PTT");
    Dlg.FindLastSetting();
    EXPECT_EQ(Dlg.Pages->currentWidget(), Dlg.FramePTT);
    // Picking the fifth tree item shows Audio Codecs and also updates the remembered name.
    Dlg.TreeView1->setCurrentItem(Dlg.TreeView1->topLevelItem(4));
    EXPECT_EQ(Dlg.Pages->currentWidget(), Dlg.FrameAudioCodecs);
    EXPECT_EQ(Dlg.GetLastSetting(), "Audio Codecs");
  }
  // The store's default names no page: the first page shows and the name stays.
  TServerSettingsDlg Dlg(*DM);
  // "Server" matches no page, so the first page, Application, shows and the remembered name stays
  // "Server".
  Dlg.SetLastSetting("Server");
  Dlg.FindLastSetting();
  EXPECT_EQ(Dlg.Pages->currentWidget(), Dlg.FrameApplication);
  EXPECT_EQ(Dlg.GetLastSetting(), "Server");
}

TEST_F(ServerSettingsDlgTest, FillingShowsTheStoredCodecAndTransferRate) {
  TKRCodec& In = DM->KRAudioIn.GetCodec();
  In.SetCodec(TCodec::GSM610_11);
  In.SetBitsPerSample(16);
  TServerSettingsDlg Dlg(*DM);
  TAudioCodecsFrame* Codecs = Dlg.FrameAudioCodecs;
  // GSM610_11 is codec item 1. The sample rate group narrows to three rates with 11 kHz at index
  // 1, and bits per sample is locked.
  EXPECT_EQ(Codecs->CodecRadioGroup->GetItemIndex(), 1);
  EXPECT_EQ(Codecs->SampleRateRadioGroup->GetItemCount(), 3);
  EXPECT_EQ(Codecs->SampleRateRadioGroup->GetItemIndex(), 1);
  EXPECT_FALSE(Codecs->BPSRadioGroup->isEnabled());
  // The label shows the rate computed for this codec at 16 bits and 1 channel.
  EXPECT_EQ(Codecs->TransferRateLabel->text(), TKRCodec::GetTransferRate(TCodec::GSM610_11, 16, 1));
  // Filling the page from stored values does not count as a user change.
  EXPECT_FALSE(Dlg.GetBufferLengthChanged());
}

}  // namespace

namespace {

// The PTT method: each shows only its own controls; Hamlib's models are found by any part of
// maker or model as typed; OK takes the chosen method's own values and refuses a missing model
// or an address that is none, changing nothing then.
TEST_F(ServerSettingsDlgTest, PTTMethodChoiceShowsItsControlsAndAppliesOnlyThem) {
  // A rigctld address is stored while the method is still serial lines, so the rigctld page has
  // text to show.
  DM->SetRigctld("shack:4533");
  TServerSettingsDlg Dlg(*DM);
  TServerPTTFrame* Page = Dlg.FramePTT;
  EXPECT_EQ(Page->MethodComboBox->currentText(), "Serial lines");
  EXPECT_FALSE(Page->ComPortComboBox->isHidden());
  EXPECT_TRUE(Page->RigModelComboBox->isHidden());
  EXPECT_TRUE(Page->RigctldEdit->isHidden());

  // The combo box index equals the enum value of the method.
  Page->MethodComboBox->setCurrentIndex(static_cast<int>(TPTTMethod::pmRigctld));
  EXPECT_TRUE(Page->ComPortComboBox->isHidden());
  EXPECT_TRUE(Page->RTSComboBox->isHidden());
  EXPECT_FALSE(Page->RigctldEdit->isHidden());
  EXPECT_EQ(Page->RigctldEdit->text(), "shack:4533");
  // Port 70000 is out of range. OK refuses it and the stored method stays serial lines.
  Page->RigctldEdit->setText("shack:70000");
  Dlg.OKButton->click();
  EXPECT_NE(Dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(Dlg.ErrorLabel->text().contains("rigctld")) << Dlg.ErrorLabel->text().toStdString();
  EXPECT_EQ(DM->GetPTTMethod(), TPTTMethod::pmSerialLines);

  // Hamlib may be missing from the build. Then only the note saying so is checked.
  if (HamlibAvailable()) {
    Page->MethodComboBox->setCurrentIndex(static_cast<int>(TPTTMethod::pmHamlib));
    EXPECT_FALSE(Page->RigModelComboBox->isHidden());
    EXPECT_TRUE(Page->RigctldEdit->isHidden());
    // OK with no model is refused, and the error mentions the model.
    Dlg.OKButton->click();  // no model chosen yet
    EXPECT_NE(Dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(Dlg.ErrorLabel->text().contains("model")) << Dlg.ErrorLabel->text().toStdString();

    // Found by the model's name alone, and by its maker.
    QCompleter* Search = Page->RigModelComboBox->completer();
    ASSERT_NE(Search, nullptr);
    // "dumm" matches in the middle of "Hamlib Dummy (1)", so the completer matches any part of the
    // text, not just its start.
    Search->setCompletionPrefix("dumm");
    ASSERT_GE(Search->completionCount(), 1);
    EXPECT_TRUE(Search->currentCompletion().contains("Dummy (1)"))
        << Search->currentCompletion().toStdString();
    Search->setCompletionPrefix("hamlib");
    EXPECT_GE(Search->completionCount(), 2);
    // The model number is taken from the "(1)" in the chosen text.
    Page->RigModelComboBox->setEditText("Hamlib Dummy (1)");
    Page->RigPortComboBox->setEditText("/dev/ttyUSB3");
    // Speeds are stored as item data, so findData selects 19200.
    Page->RigSpeedComboBox->setCurrentIndex(Page->RigSpeedComboBox->findData(19200));
    Dlg.OKButton->click();
    ASSERT_EQ(Dlg.result(), QDialog::Accepted) << Dlg.ErrorLabel->text().toStdString();
    EXPECT_EQ(DM->GetPTTMethod(), TPTTMethod::pmHamlib);
    EXPECT_EQ(DM->GetRigModel(), 1);
    EXPECT_EQ(DM->GetRigPort(), "/dev/ttyUSB3");
    EXPECT_EQ(DM->GetRigSpeed(), 19200);
    // While Hamlib is chosen the rigctld box is hidden, and its stored address is left as it was.
    EXPECT_EQ(DM->GetRigctld(), "shack:4533") << "the hidden rigctld box changed nothing";
    TDMServer Reread;
    Reread.IniRead();
    EXPECT_EQ(Reread.GetPTTMethod(), TPTTMethod::pmHamlib);
    EXPECT_EQ(Reread.GetRigModel(), 1);
  } else {
    // Without Hamlib, a note naming it is shown instead of the Hamlib controls.
    EXPECT_FALSE(Page->MethodNoteLabel->isHidden());
    EXPECT_TRUE(Page->MethodNoteLabel->text().contains("Hamlib"));
  }
}

}  // namespace
