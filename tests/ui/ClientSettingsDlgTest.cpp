/*
 * Exercises the client settings dialog and the form for adding or editing a remote server. Each
 * fixture test gets a data module on a settings file in its own temporary directory and a fixed
 * pair of serial ports. The dialog edits its own copy of the server list, so Cancel leaves the
 * module's list as it was and OK writes the edits to the module and the file; tests check the file
 * by reading it with a fresh module. Modal windows opened by a click, such as the host form and
 * the removal question, are answered by OnNextModal, which must be armed before the click because
 * the click blocks until the modal closes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include "ClientSettingsDlg.h"
#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRSerialPort.h"
#include "KRSettings.h"
#include "SettingsNewHost.h"
#include "TestUtil.h"

namespace {

// A complete entry whose address is the lower-cased name under example, so each server in a test
// can be told apart by its address.
TRemoteBaseParameter Server(const QString& Name, bool Active = false) {
  TRemoteBaseParameter Entry;
  Entry.Hostname = Name;
  Entry.Host = Name.toLower() + QStringLiteral(".example");
  Entry.AudioPort = 4000;
  Entry.Username = QStringLiteral("DL1ABC");
  Entry.Password = QStringLiteral("secret");
  Entry.Active = Active;
  return Entry;
}

// Runs Act on the next modal dialog to open, from within that dialog's own event loop.
void OnNextModal(std::function<void(QWidget*)> Act) {
  // A timer without a parent, deleted by its own handler once it has found the modal.
  auto* Timer = new QTimer;
  Timer->setInterval(5);
  // The click that opens the modal blocks in the modal's own loop, so this handler runs from that
  // nested loop; ticks before the modal appears find none and wait for the next.
  QObject::connect(Timer, &QTimer::timeout, [Timer, Act] {
    QWidget* Modal = QApplication::activeModalWidget();
    if (!Modal)
      return;
    // Stopped before Act runs, so a tick during Act, or a modal that Act opens, does not run Act a
    // second time.
    Timer->stop();
    Timer->deleteLater();
    Act(Modal);
  });
  Timer->start();
}

// Types Text into a widget key by key, as the keyboard would.
void Type(QWidget* Widget, const QString& Text) {
  for (QChar C : Text) {
    // Only the text is given, with key code 0; sending it to the widget runs the line edit's own
    // key handling, so whatever filtering the edit applies takes effect as with real typing.
    QKeyEvent Press(QEvent::KeyPress, 0, Qt::NoModifier, QString(C));
    QCoreApplication::sendEvent(Widget, &Press);
  }
}

struct THost {
  QString Name, Address, Port, User, Password;
};

// Fills in the host form that is about to open and presses its OK button.
void AnswerHostForm(const THost& Host) {
  OnNextModal([Host](QWidget* Modal) {
    auto* Form = dynamic_cast<TSettingsNewHostForm*>(Modal);
    // A failed ASSERT inside the lambda only leaves the lambda; the failure is still recorded.
    ASSERT_NE(Form, nullptr);
    // The edit form opens filled with the entry, so every field is cleared before typing.
    for (QLineEdit* E :
         {Form->HostNameEdit, Form->IPEdit, Form->PortEdit, Form->UserNameEdit, Form->PasswordEdit})
      E->clear();
    Type(Form->HostNameEdit, Host.Name);
    Type(Form->IPEdit, Host.Address);
    Type(Form->PortEdit, Host.Port);
    Type(Form->UserNameEdit, Host.User);
    Type(Form->PasswordEdit, Host.Password);
    Form->OKButton->click();
    // A refused entry leaves the form open, which would keep the dialog's button click blocked;
    // rejecting it hands control back to the test.
    if (Form->isVisible())  // refused: leave the test's dialog
      Form->reject();
  });
}

void AnswerQuestion(QMessageBox::StandardButton Answer) {
  OnNextModal([Answer](QWidget* Modal) {
    auto* Box = dynamic_cast<QMessageBox*>(Modal);
    ASSERT_NE(Box, nullptr);
    EXPECT_EQ(Box->windowTitle(), "Confirm");
    EXPECT_EQ(Box->text(), "Are you sure to remove this entry?");
    Box->button(Answer)->click();
  });
}

// A data module on a settings file of the test's own, with a fixed list of serial ports.
class ClientSettingsDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
    // A fixed list, so the PTT page sees the same ports on every machine.
    SetPresentSerialPortsSource([] { return QStringList{"ttyS0", "ttyUSB0"}; });
    DM = std::make_unique<TDMClient>();
    // Read from the test's own file, so no stored settings of the machine reach the test.
    DM->IniRead();
  }
  void TearDown() override {
    DM.reset();
    SetPresentSerialPortsSource({});
    TSettingsStore::SetFileName(QString());
  }
  void SetServers(const std::vector<TRemoteBaseParameter>& Servers) {
    // Every slot is written, the ones past Servers with an empty entry, so nothing from the
    // settings read at SetUp remains.
    for (int I = 0; I < TRemoteBases::SlotCount; ++I)
      DM->SetRemoteBase(I, I < int(Servers.size()) ? Servers[I] : TRemoteBaseParameter{});
  }
  static void Click(TRadioGroup* Group, int Item) { Group->Button(Item)->click(); }
  static void SelectRow(TClientSettingsDlg& Dlg, int Row) {
    Dlg.FrameConnections->CheckListBox->setCurrentRow(Row);
    // Runs the dialog's click handler after selecting, as a mouse click on the row would.
    Dlg.CheckListBoxClick();
  }

  QTemporaryDir Dir;
  std::unique_ptr<TDMClient> DM;
};

TEST_F(ClientSettingsDlgTest, NewHostIsOfferedWhileFewerThanSixServersAreListed) {
  // Up to 5 servers New Host stays enabled; at 6 it turns off.
  for (int Count : {0, 1, 5, 6}) {
    std::vector<TRemoteBaseParameter> Servers;
    // Only the first server is active, so row 0 must be checked and its details shown.
    for (int I = 0; I < Count; ++I) Servers.push_back(Server(QStringLiteral("S%1").arg(I), I == 0));
    SetServers(Servers);
    TClientSettingsDlg Dlg(*DM);
    EXPECT_EQ(Dlg.RemoteBaseCount, Count);
    EXPECT_EQ(Dlg.FrameConnections->CheckListBox->count(), Count);
    EXPECT_EQ(Dlg.FrameConnections->NewHostButton->isEnabled(), Count < 6) << Count;
    EXPECT_FALSE(Dlg.FrameConnections->EditHostButton->isEnabled()) << "nothing selected yet";
    if (Count > 0) {
      EXPECT_EQ(Dlg.FrameConnections->CheckListBox->item(0)->checkState(), Qt::Checked);
      EXPECT_EQ(Dlg.FrameConnections->HostNameLabel->text(), "S0") << "the active one's details";
    }
  }
}

TEST_F(ClientSettingsDlgTest, RemovingTheOnlyServerAndAddingOneMakesTheNewOneActive) {
  SetServers({Server("Home", true)});
  TClientSettingsDlg Dlg(*DM);
  SelectRow(Dlg, 0);
  ASSERT_TRUE(Dlg.FrameConnections->RemoveHostButton->isEnabled());

  // Armed before the click, which blocks while the question is open.
  AnswerQuestion(QMessageBox::Cancel);
  Dlg.FrameConnections->RemoveHostButton->click();
  EXPECT_EQ(Dlg.RemoteBaseCount, 1) << "Cancel keeps the entry";

  AnswerQuestion(QMessageBox::Ok);
  Dlg.FrameConnections->RemoveHostButton->click();
  EXPECT_EQ(Dlg.RemoteBaseCount, 0);
  EXPECT_EQ(Dlg.FrameConnections->CheckListBox->count(), 0);
  // With the list empty the selection is -1, and there is nothing left to remove or show.
  EXPECT_EQ(Dlg.RemoteBaseSelected, -1);
  EXPECT_FALSE(Dlg.FrameConnections->RemoveHostButton->isEnabled());
  EXPECT_TRUE(Dlg.FrameConnections->HostNameLabel->text().isEmpty());

  // A call sign of 12 characters typed in lower case.
  AnswerHostForm({"Remote rig", "rig.example", "4001", "oe3xyz/mobil", "pw"});
  Dlg.FrameConnections->NewHostButton->click();
  // The new entry is the only one and becomes active, though no row was checked.
  ASSERT_EQ(Dlg.RemoteBaseCount, 1);
  EXPECT_EQ(Dlg.FrameConnections->CheckListBox->item(0)->text(), "Remote rig");
  EXPECT_EQ(Dlg.FrameConnections->CheckListBox->item(0)->checkState(), Qt::Checked);
  EXPECT_TRUE(Dlg.MyRemoteBaseParameters[0].Active);

  Dlg.OKButton->click();
  ASSERT_EQ(Dlg.result(), QDialog::Accepted);
  EXPECT_EQ(DM->GetActiveRemoteBase(), 0);
  EXPECT_TRUE(DM->GetValidConnection());
  EXPECT_EQ(DM->GetHost(), "rig.example");

  TDMClient Reread;
  Reread.IniRead();
  const TRemoteBaseParameter Stored = Reread.GetRemoteBase(0);
  EXPECT_EQ(Stored.Hostname, "Remote rig");
  EXPECT_EQ(Stored.AudioPort, 4001u);
  // The user name is stored in capitals.
  EXPECT_EQ(Stored.Username, "OE3XYZ/MOBIL");
  EXPECT_EQ(Stored.Password, "pw");
  EXPECT_TRUE(Stored.Active);
  EXPECT_EQ(Reread.GetRemoteBaseCount(), 1);
}

TEST_F(ClientSettingsDlgTest, CheckingARowLeavesItTheOnlyActiveServer) {
  SetServers({Server("First", true), Server("Second"), Server("Third")});
  TClientSettingsDlg Dlg(*DM);
  QListWidget* List = Dlg.FrameConnections->CheckListBox;

  List->setCurrentRow(1);
  // Checking a row unchecks the others, so at most one server is active, and it also makes that
  // row the selection.
  List->item(1)->setCheckState(Qt::Checked);  // as a click on its box
  EXPECT_EQ(List->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(List->item(1)->checkState(), Qt::Checked);
  EXPECT_FALSE(Dlg.MyRemoteBaseParameters[0].Active);
  EXPECT_TRUE(Dlg.MyRemoteBaseParameters[1].Active);
  EXPECT_FALSE(Dlg.MyRemoteBaseParameters[2].Active);
  EXPECT_EQ(Dlg.RemoteBaseSelected, 1) << "the selection for Edit and Remove";
  EXPECT_TRUE(Dlg.FrameConnections->EditHostButton->isEnabled());
  EXPECT_EQ(Dlg.FrameConnections->HostNameLabel->text(), "Second");

  // Editing goes to the checked row.
  AnswerHostForm({"Second site", "second.example", "4100", "dl2xyz", "pw2"});
  Dlg.FrameConnections->EditHostButton->click();
  EXPECT_EQ(List->item(1)->text(), "Second site");
  EXPECT_EQ(Dlg.FrameConnections->PortLabel->text(), "4100");
  // Typed in lower case, kept in capitals.
  EXPECT_EQ(Dlg.MyRemoteBaseParameters[1].Username, "DL2XYZ");
  EXPECT_EQ(Dlg.MyRemoteBaseParameters[0].Hostname, "First") << "other rows untouched";

  // Unchecking the only checked row leaves no server active, as the list shows.
  List->item(1)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(Dlg.MyRemoteBaseParameters[1].Active);

  List->item(2)->setCheckState(Qt::Checked);
  Dlg.OKButton->click();
  // The row checked at OK becomes the module's active server, and the edit to row 1 is written
  // along with it.
  EXPECT_EQ(DM->GetActiveRemoteBase(), 2);
  EXPECT_EQ(DM->GetHost(), "third.example");
  EXPECT_EQ(DM->GetRemoteBase(1).Hostname, "Second site");
}

TEST_F(ClientSettingsDlgTest, CancelLeavesTheServerListAsItWas) {
  SetServers({Server("Home", true), Server("Away")});
  {
    TClientSettingsDlg Dlg(*DM);
    SelectRow(Dlg, 0);
    AnswerQuestion(QMessageBox::Ok);
    Dlg.FrameConnections->RemoveHostButton->click();
    ASSERT_EQ(Dlg.RemoteBaseCount, 1);
    // Removing row 0 moves Away to slot 0 and clears slot 1, in the dialog's copy only.
    EXPECT_EQ(Dlg.MyRemoteBaseParameters[0].Hostname, "Away") << "later entries move down";
    EXPECT_TRUE(Dlg.MyRemoteBaseParameters[1].Hostname.isEmpty());
    Dlg.CancelButton->click();
  }
  // Cancel drops the copy, so the module keeps both entries in their slots.
  EXPECT_EQ(DM->GetRemoteBase(0).Hostname, "Home");
  EXPECT_EQ(DM->GetRemoteBase(1).Hostname, "Away");
}

TEST_F(ClientSettingsDlgTest, OpusSendsTheMicrophoneInTheSameCodecAndBitRate) {
  TClientSettingsDlg Dlg(*DM);
  TAudioCodecsFrame* Codecs = Dlg.FrameAudioCodecs;
  Click(Codecs->CodecRadioGroup, 2);  // Opus
  Click(Codecs->SampleRateRadioGroup, 2);
  // BitRateItemOf gives the box's row for a rate in kbit/s.
  Codecs->BitRateComboBox->setCurrentIndex(TAudioCodecsFrame::BitRateItemOf(16));
  // setCurrentIndex does not emit activated, so the test emits it as a user's pick would, and that
  // pick sets CodecChanged.
  emit Codecs->BitRateComboBox->activated(Codecs->BitRateComboBox->currentIndex());
  EXPECT_TRUE(Dlg.CodecChanged);
  // 16 kbit/s at 8 bits a byte is 2.0 kB/s.
  EXPECT_EQ(Codecs->TransferRateLabel->text(), "Transfer rate: 2.0 kB/s");
  Dlg.OKButton->click();

  // Microphone and playback both take Opus at 16 kbit/s, and the file keeps both.
  for (const TKRCodec* C : {&DM->KRAudioIn.GetCodec(), &DM->KRAudioOut.GetCodec()}) {
    EXPECT_EQ(C->GetCodec(), TCodec::OPUS48);
    EXPECT_EQ(C->GetOpusKbps(), 16);
  }
  TDMClient Reread;
  Reread.IniRead();
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetOpusKbps(), 16);
  EXPECT_EQ(Reread.KRAudioOut.GetCodec().GetCodec(), TCodec::OPUS48);
  EXPECT_EQ(Reread.KRAudioOut.GetCodec().GetOpusKbps(), 16);
}

TEST_F(ClientSettingsDlgTest, GsmAt22kHzSendsTheMicrophoneInTheSameFormatAsMono) {
  TClientSettingsDlg Dlg(*DM);
  EXPECT_FALSE(Dlg.FrameAudioCodecs->UserChosenCodecCheckBox->isVisibleTo(&Dlg));
  // Filling the page from the module must not count as a change, or OK would apply an unchanged
  // codec.
  EXPECT_FALSE(Dlg.CodecChanged) << "filling the page is no change";
  TAudioCodecsFrame* Codecs = Dlg.FrameAudioCodecs;
  Click(Codecs->BPSRadioGroup, 1);       // 16 bit
  Click(Codecs->ChannelsRadioGroup, 1);  // stereo
  Click(Codecs->CodecRadioGroup, 1);     // GSM 6.10
  Click(Codecs->SampleRateRadioGroup, 2);
  EXPECT_TRUE(Dlg.CodecChanged);
  // The shown rate is the one TKRCodec computes for GSM at 22 kHz, 16 bit, two channels.
  EXPECT_EQ(Codecs->TransferRateLabel->text(), TKRCodec::GetTransferRate(TCodec::GSM610_22, 16, 2));
  Dlg.FrameAudioBuffers->BufferLengthEdit->setValue(40);
  Dlg.OKButton->click();

  const TKRCodec& In = DM->KRAudioIn.GetCodec();
  const TKRCodec& Out = DM->KRAudioOut.GetCodec();
  EXPECT_EQ(In.GetCodec(), TCodec::GSM610_22);
  EXPECT_EQ(In.GetBitsPerSample(), 16);
  // The microphone is sent as mono whatever the page says; the buffer length applies to it too.
  EXPECT_EQ(In.GetChannels(), 1);
  EXPECT_EQ(In.GetBufferLength(), 40);
  EXPECT_EQ(Out.GetCodec(), TCodec::GSM610_22);
  EXPECT_EQ(Out.GetBitsPerSample(), 16);
  EXPECT_EQ(Out.GetChannels(), 2) << "the page's value; GSM plays it as mono";

  TDMClient Reread;
  Reread.IniRead();
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetCodec(), TCodec::GSM610_22);
  // The stored microphone settings keep the mono channel count.
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetChannels(), 1);
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetBufferLength(), 40);
}

TEST_F(ClientSettingsDlgTest, TheTreeOpensOnTheStoredPage) {
  struct TCase {
    QString LastSetting;
    int Page;  // -1: nothing chosen, the first page shows
  };
  const TCase Cases[] = {
      {DM->GetLastSetting(), 1},  // a first start: "General"
      {"Audio Codecs", 4},
      {"PTT / Foot Switch", 6},
      {"audio codecs", -1},  // compared exactly
      {"", -1},
  };
  for (const TCase& C : Cases) {
    TClientSettingsDlg Dlg(*DM);
    Dlg.SetLastSetting(C.LastSetting);
    Dlg.FindLastSetting();
    // A name with no exact match leaves the tree on its first page, index 0, and the last setting
    // is then not compared.
    EXPECT_EQ(Dlg.Pages->currentIndex(), std::max(C.Page, 0)) << C.LastSetting.toStdString();
    if (C.Page >= 0) {
      EXPECT_EQ(Dlg.GetLastSetting(), C.LastSetting);
    }
    // Choosing another item makes that item's title the last setting.
    Dlg.TreeView1->setCurrentItem(Dlg.TreeView1->topLevelItem(2));
    EXPECT_EQ(Dlg.GetLastSetting(), "Remote Connections");
  }
  // Each dialog was destroyed without OK, so the module keeps its first-start value.
  EXPECT_EQ(DM->GetLastSetting(), "General") << "a first start opens on General";
}

TEST_F(ClientSettingsDlgTest, PTTOptionsAreOfferedOnlyWhereTheyApply) {
  TClientSettingsDlg Dlg(*DM);
  TClientGeneralFrame* General = Dlg.FrameGeneral;
  // Unchecked first, so the click below turns it on and must enable the playback-on-transmit
  // option.
  General->UsePTTCheckBox->setChecked(false);
  EXPECT_FALSE(General->PlaybackOnTXCheckBox->isEnabled());
  General->UsePTTCheckBox->click();
  EXPECT_TRUE(General->PlaybackOnTXCheckBox->isEnabled());

  TClientPTTFrame* PTT = Dlg.FramePTT;
  // With no port chosen, every option of the PTT line is disabled.
  PTT->ComPortComboBox->SetCOMPort(QString());
  for (QWidget* W :
       {static_cast<QWidget*>(PTT->UsesRadioGroup), static_cast<QWidget*>(PTT->InvertCheckBox),
        static_cast<QWidget*>(PTT->DTRComboBox)})
    EXPECT_FALSE(W->isEnabled()) << "no port";

  PTT->ComPortComboBox->SetCOMPort("ttyUSB0");
  // With CTS the invert box applies and the DSR pin box does not.
  Click(PTT->UsesRadioGroup, static_cast<int>(TCOMPortUses::comCTS));
  EXPECT_TRUE(PTT->UsesRadioGroup->isEnabled());
  EXPECT_TRUE(PTT->InvertCheckBox->isEnabled());
  EXPECT_FALSE(PTT->DSRComboBox->isEnabled());

  // DSR/DTR is set through the pin boxes, so all three open and the invert box closes.
  Click(PTT->UsesRadioGroup, static_cast<int>(TCOMPortUses::comDSR_DTR));
  EXPECT_FALSE(PTT->InvertCheckBox->isEnabled());
  for (QComboBox* Box : {PTT->DTRComboBox, PTT->RTSComboBox, PTT->DSRComboBox})
    EXPECT_TRUE(Box->isEnabled());

  // The box's rows follow the order of TPinType, so the enum value is the row.
  PTT->RTSComboBox->setCurrentIndex(static_cast<int>(TPinType::pinPTT));
  Dlg.OKButton->click();
  EXPECT_EQ(DM->GetPTTPort(), "ttyUSB0");
  EXPECT_EQ(DM->GetPTTPortUses(), TCOMPortUses::comDSR_DTR);
  EXPECT_EQ(DM->GetPinType7RTS(), TPinType::pinPTT);
  EXPECT_TRUE(DM->GetUsePTT());
}

TEST_F(ClientSettingsDlgTest, TheMaxDelayBoxAppliesAndStoresOnlyAChange) {
  const auto Stored = [] {
    // The "absent" fallback comes back only when the key is missing, which tells no write apart
    // from a written default.
    return TSettingsStore::Open()->ReadString(KavrelKey + "Client\\AudioOutput", "MaxDelay",
                                              "absent");
  };
  {
    TClientSettingsDlg Dlg(*DM);
    TAudioBuffersFrame* Page = Dlg.FrameAudioBuffers;
    // The default is 300 ms, within the module's minimum and maximum.
    EXPECT_EQ(Page->MaxDelayEdit->value(), 300);
    EXPECT_EQ(Page->MaxDelayEdit->minimum(), TDMClient::MinMaxDelayMs);
    EXPECT_EQ(Page->MaxDelayEdit->maximum(), TDMClient::MaxMaxDelayMs);
    EXPECT_EQ(Page->MaxDelayLabel1->text(), "Max. delay (ms)");
    EXPECT_TRUE(Page->MaxDelayEdit->toolTip().startsWith("The playback buffer never holds"));
    // Its own row below the other groups, the overrun limit untouched.
    EXPECT_FALSE(Page->GroupBox3->geometry().intersects(Page->GroupBox2->geometry()));
    EXPECT_TRUE(Page->rect().contains(Page->GroupBox3->geometry()));
    EXPECT_LT(Page->MaxDelayLabel1->geometry().right(), Page->MaxDelayEdit->x());
    EXPECT_LT(Page->MaxDelayEdit->geometry().right(), Page->MaxDelayLabel2->x());
    EXPECT_FALSE(Page->GroupBox2->isHidden());
    Dlg.OKButton->click();
    EXPECT_EQ(Stored(), "absent") << "OK without a change writes no value";
  }
  TClientSettingsDlg Dlg(*DM);
  Dlg.FrameAudioBuffers->OverrunEdit->setValue(8);
  Dlg.FrameAudioBuffers->MaxDelayEdit->setValue(120);
  Dlg.OKButton->click();
  ASSERT_EQ(Dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(Dlg.ErrorLabel->text().isEmpty());
  EXPECT_EQ(DM->KRAudioOut.GetMaxDelay(), 120);
  // The overrun limit stays a count of blocks beside the delay in ms.
  EXPECT_EQ(DM->KRAudioOut.GetLimitOverrun(), 8) << "still a ceiling in blocks";
  EXPECT_EQ(Stored(), "120");
}

TEST_F(ClientSettingsDlgTest, OKKeepsWhatThePagesCouldNotShow) {
  // A serial adapter and sound devices that are not plugged in just now.
  DM->SetPTTPort("ttyACM3");
  DM->KRAudioOut.GetCodec().SetDeviceID(77);
  DM->KRAudioIn.GetCodec().SetDeviceID(78);
  TClientSettingsDlg Dlg(*DM);
  // A port missing from the fixed list shows as no port, and an unknown device as no row.
  EXPECT_EQ(Dlg.FramePTT->ComPortComboBox->GetCOMPort(), "");
  EXPECT_EQ(Dlg.FrameAudioDevices->OutputDevicesComboBox->currentIndex(), -1);
  Dlg.FrameApplication->SystemTrayCheckBox->setChecked(true);
  Dlg.OKButton->click();

  EXPECT_TRUE(DM->GetSystemTray());
  // OK keeps the values the pages could not show instead of writing their empty state.
  EXPECT_EQ(DM->GetPTTPort(), "ttyACM3");
  EXPECT_EQ(DM->KRAudioOut.GetCodec().GetDeviceID(), 77u);
  EXPECT_EQ(DM->KRAudioIn.GetCodec().GetDeviceID(), 78u);

  // Picking "no port" on purpose does clear it.
  TClientSettingsDlg Again(*DM);
  // Moving to a port and back to the empty row is a choice, so OK writes the empty port.
  Again.FramePTT->ComPortComboBox->setCurrentIndex(1);
  Again.FramePTT->ComPortComboBox->setCurrentIndex(0);
  Again.OKButton->click();
  EXPECT_EQ(DM->GetPTTPort(), "");
}

TEST(SettingsNewHostFormTest, OKNeedsAllFiveFieldsAndAPortAServerCanUse) {
  TSettingsNewHostForm Form;
  EXPECT_EQ(Form.windowTitle(), "Add new Remote Audio Server");
  // OK stays disabled until all five fields hold text.
  EXPECT_FALSE(Form.OKButton->isEnabled());
  EXPECT_EQ(Form.PasswordEdit->echoMode(), QLineEdit::Password);

  Type(Form.HostNameEdit, "Rig");
  Type(Form.IPEdit, "10.0.0.2");
  // The port edit keeps only the digits, so this becomes 4001.
  Type(Form.PortEdit, "4x0-0 1");
  EXPECT_EQ(Form.PortEdit->text(), "4001") << "digits only";
  Type(Form.UserNameEdit, "dl1abc");
  EXPECT_EQ(Form.UserNameEdit->text(), "DL1ABC") << "shown in capitals as typed";
  EXPECT_FALSE(Form.OKButton->isEnabled());
  Type(Form.PasswordEdit, "x");
  EXPECT_TRUE(Form.OKButton->isEnabled()) << "enabled by the last key itself";
  Form.UserNameEdit->clear();
  EXPECT_FALSE(Form.OKButton->isEnabled());
  Type(Form.UserNameEdit, "dl1abc");

  struct TCase {
    QString Port;
    bool Accepted;
  };
  const TCase Cases[] = {
      {"0", false}, {"49152", false}, {"65536", false}, {"1", true}, {"49151", true}};
  for (const TCase& C : Cases) {
    // Reset before every click, since an accepted click leaves result() at Accepted.
    Form.setResult(QDialog::Rejected);
    Form.PortEdit->setText(C.Port);
    Form.OKButton->click();
    EXPECT_EQ(Form.result() == QDialog::Accepted, C.Accepted) << C.Port.toStdString();
    EXPECT_EQ(Form.ErrorLabel->text().isEmpty(), C.Accepted) << C.Port.toStdString();
  }
  TRemoteBaseParameter Entry;
  Entry.Port = 23;
  // GetEntry writes the form's fields into Entry and leaves the others as they were.
  Form.GetEntry(Entry);
  EXPECT_EQ(Entry.AudioPort, 49151u);
  EXPECT_EQ(Entry.Username, "DL1ABC");
  EXPECT_EQ(Entry.Port, 23u) << "the unused port stays";

  TSettingsNewHostForm Edit;
  // SetEntry switches the title to editing and fills every field, so OK is enabled at once.
  Edit.SetEntry(Entry);
  EXPECT_EQ(Edit.windowTitle(), "Edit Remote Base Settings");
  EXPECT_EQ(Edit.PortEdit->text(), "49151");
  EXPECT_TRUE(Edit.OKButton->isEnabled());
}

// TLS per server: the fingerprint field counts only with TLS on, and takes a fingerprint in any
// written form (kept in the one form) or none.
TEST(SettingsNewHostFormTest, SecureTakesAFingerprintInAnyFormOrNone) {
  TSettingsNewHostForm Form;
  for (QLineEdit* E :
       {Form.HostNameEdit, Form.IPEdit, Form.PortEdit, Form.UserNameEdit, Form.PasswordEdit})
    E->setText("4001");
  EXPECT_FALSE(Form.FingerprintEdit->isEnabled());
  Form.SecureCheck->click();
  EXPECT_TRUE(Form.FingerprintEdit->isEnabled());
  // The one stored form: SHA256 in capitals, then 32 bytes as upper-case hex pairs joined by
  // colons.
  const QString Written = "SHA256:" + QString("0A:").repeated(31) + "0A";
  const struct {
    QString Typed;
    QString Stored;  // empty with Accepted false: refused
    bool Accepted;
  } Cases[] = {
      {"abc", {}, false},
      {"0a" + QString("0a").repeated(30), {}, false},  // 31 bytes
      {"sha256:" + QString("0a:").repeated(31) + "0a", Written, true},
      {QString("0A").repeated(32), Written, true},
      {"", "", true},
  };
  // Exactly 32 bytes are needed, in any case and with or without the prefix and colons; 31 bytes
  // or non-hex text are refused, and an empty field means no fingerprint.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Typed.toStdString());
    Form.setResult(QDialog::Rejected);
    Form.FingerprintEdit->setText(C.Typed);
    // Setting this variable saves a picture of the form for each case.
    if (const QString Folder = qEnvironmentVariable("KAVREL_SHOTS_DIR"); !Folder.isEmpty())
      Form.grab().save(Folder + "/client-new-host.png");
    Form.OKButton->click();
    EXPECT_EQ(Form.result() == QDialog::Accepted, C.Accepted);
    EXPECT_EQ(Form.ErrorLabel->text().isEmpty(), C.Accepted);
    if (!C.Accepted)
      continue;
    TRemoteBaseParameter Entry;
    Form.GetEntry(Entry);
    // TLS stays on with any accepted fingerprint, even none.
    EXPECT_TRUE(Entry.Secure);
    EXPECT_EQ(Entry.TlsFingerprint, C.Stored);
  }
}

}  // namespace
