#include "ServerSettingsDlg.h"

#include "DataModuleServer.h"
#include "KRUiStyle.h"
#include "wave/KRWaveDevice.h"

namespace {

constexpr int ClientWidth = 611;
constexpr int ClientHeight = 357;

}  // namespace

TServerSettingsDlg::TServerSettingsDlg(TDMServer& DM, QWidget* Parent) : QDialog(Parent), FDM(DM) {
  setWindowTitle(QStringLiteral("Settings"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientWidth, ClientHeight);
  setFont(KRUi::DialogFont());

  TreeView1 = new QTreeWidget(this);
  TreeView1->setGeometry(8, 8, 137, 305);
  TreeView1->setHeaderHidden(true);
  TreeView1->setRootIsDecorated(false);
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Pages = new QStackedWidget(this);
  Pages->setGeometry(160, 8, TSettingsPage::PageWidth, TSettingsPage::PageHeight);

  FrameApplication = new TServerApplicationFrame;
  FrameGeneral = new TServerGeneralFrame;
  FrameUsers = new TServerUsersFrame;
  FrameAudioDevices = new TAudioDevicesFrame;
  FrameAudioCodecs = new TAudioCodecsFrame;
  FrameAudioBuffers = new TAudioBuffersFrame;
  FramePTT = new TServerPTTFrame;
  AddPage(QStringLiteral("Application"), FrameApplication);
  AddPage(QStringLiteral("TCP Server"), FrameGeneral);
  AddPage(QStringLiteral("Remote Users"), FrameUsers);
  AddPage(QStringLiteral("Audio Devices"), FrameAudioDevices);
  AddPage(QStringLiteral("Audio Codecs"), FrameAudioCodecs);
  AddPage(QStringLiteral("Audio Buffers"), FrameAudioBuffers);
  AddPage(QStringLiteral("PTT"), FramePTT);

  ErrorLabel = new QLabel(this);
  ErrorLabel->setGeometry(160, 318, 280, 34);
  ErrorLabel->setWordWrap(true);
  KRUi::SetTextColor(ErrorLabel, KRUi::Red);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setGeometry(445, 324, 75, 25);
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setGeometry(526, 324, 75, 25);

  QObject::connect(TreeView1, &QTreeWidget::currentItemChanged, this,
                   [this] { TreeView1Change(); });
  QObject::connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(FrameApplication->SystemTrayCheckBox, &QCheckBox::clicked, this,
                   [this] { SystemTrayCheckBoxClick(); });
  QObject::connect(FrameAudioBuffers->BufferLengthEdit, &QSpinBox::valueChanged, this,
                   [this] { BufferLengthChange(); });
  QObject::connect(FramePTT->ComPortComboBox, &QComboBox::currentIndexChanged, this, [this] {
    FPortChosen = true;
    ComPortComboBoxChange();
  });

  FormCreate();
}

void TServerSettingsDlg::AddPage(const QString& Caption, QWidget* Frame) {
  new QTreeWidgetItem(TreeView1, {Caption});
  Pages->addWidget(Frame);
}

// --- filling ---------------------------------------------------------------------------

void TServerSettingsDlg::FormCreate() {
  FrameApplication->SystemTrayCheckBox->setChecked(FDM.GetSystemTray());
  FrameApplication->StartMinimizedCheckBox->setChecked(FDM.GetStartMinimized());
  SystemTrayCheckBoxClick();
  FrameApplication->AutoRunRegistryCheckBox->setChecked(FDM.GetAutoRunRegistry());

  FrameGeneral->PortEdit->setText(QString::number(FDM.KRServer.AudioPort));
  FrameGeneral->AutoStartCheckBox->setChecked(FDM.GetAutoStart());

  FrameUsers->UsersMemo->setPlainText(FDM.GetUsers().join(u'\n'));

  FillDevices();
  FillCodecPage();

  // The server keeps no overrun limit; its playback ceiling takes that group's place.
  FrameAudioBuffers->GroupBox2->hide();
  FrameAudioBuffers->GroupBox3->move(FrameAudioBuffers->GroupBox2->pos());
  FrameAudioBuffers->BufferLengthEdit->setValue(FDM.KRAudioIn.GetCodec().GetBufferLength());
  FrameAudioBuffers->SetMaxDelayRange(TDMServer::MinMaxDelayMs, TDMServer::MaxMaxDelayMs);
  FrameAudioBuffers->MaxDelayEdit->setValue(FDM.GetMaxDelay());

  FillPTTPage();
  FBufferLengthChanged = false;
}

void TServerSettingsDlg::FillDevices() {
  FInputDevices = KRWave::DeviceList(TWaveDirection::Input);
  FOutputDevices = KRWave::DeviceList(TWaveDirection::Output);
  QComboBox* In = FrameAudioDevices->InputDevicesComboBox;
  QComboBox* Out = FrameAudioDevices->OutputDevicesComboBox;
  In->addItems(FInputDevices);
  Out->addItems(FOutputDevices);
  // A device number beyond the list (a device since removed) selects nothing.
  const auto Select = [](QComboBox* Box, uint32_t DeviceID) {
    Box->setCurrentIndex(DeviceID < static_cast<uint32_t>(Box->count()) ? int(DeviceID) : -1);
  };
  Select(In, FDM.KRAudioIn.GetCodec().GetDeviceID());
  Select(Out, FDM.KRAudioOut.GetCodec().GetDeviceID());
}

void TServerSettingsDlg::FillCodecPage() {
  TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TKRCodec& Codec = FDM.KRAudioIn.GetCodec();
  Page->SetOnCodecChange([this](void*) { DoCodecChange(); });
  Page->CodecRadioGroup->SetItemIndex(TAudioCodecsFrame::CodecItemOf(Codec.GetCodec()));
  // Offers the rates of the stored codec, as a click on it would.
  Page->CodecRadioGroupClick(Page->CodecRadioGroup);
  Page->SampleRateRadioGroup->SetItemIndex(TAudioCodecsFrame::RateItemOf(Codec.GetCodec()));
  Page->BPSRadioGroup->SetItemIndex(Codec.GetBitsPerSample() == 16 ? 1 : 0);
  Page->ChannelsRadioGroup->SetItemIndex(Codec.GetChannels() - 1);
  Page->UserChosenCodecCheckBox->setChecked(Codec.GetUserChosenCodec());
  DoCodecChange();
}

void TServerSettingsDlg::FillPTTPage() {
  TServerPTTFrame* Page = FramePTT;
  Page->ComPortComboBox->SetCOMPortProperty(TCOMPortProperty::cpPort);
  Page->ComPortComboBox->SetCOMPort(FDM.GetPTTPort());
  Page->RTSComboBox->setCurrentIndex(static_cast<int>(FDM.GetPinTypeRTS()));
  Page->DTRComboBox->setCurrentIndex(static_cast<int>(FDM.GetPinTypeDTR()));
  Page->PTTLeadEdit->setValue(FDM.GetPTTLead());
  Page->PTTTailEdit->setValue(FDM.GetPTTTail());
  Page->PTTTimeoutEdit->setValue(FDM.GetPTTTimeout());
  // A stored port that is not plugged in just now shows as none; only a pick replaces it.
  FPortChosen = false;
  ComPortComboBoxChange();
  Page->BroadcastCheckBox->hide();
}

// --- pages -----------------------------------------------------------------------------

void TServerSettingsDlg::TreeView1Change() {
  QTreeWidgetItem* Item = TreeView1->currentItem();
  if (!Item)
    return;
  Pages->setCurrentIndex(TreeView1->indexOfTopLevelItem(Item));
  FLastSetting = Item->text(0);
}

void TServerSettingsDlg::FindLastSetting() {
  if (FLastSetting.isEmpty())
    return;
  for (int I = 0; I < TreeView1->topLevelItemCount(); ++I) {
    if (TreeView1->topLevelItem(I)->text(0) == FLastSetting) {
      TreeView1->setCurrentItem(TreeView1->topLevelItem(I));
      return;
    }
  }
}

void TServerSettingsDlg::DoCodecChange() {
  const TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TCodec Codec = TAudioCodecsFrame::ChosenCodec(Page->CodecRadioGroup->GetItemIndex(),
                                                      Page->SampleRateRadioGroup->GetItemIndex())
                           .value_or(TCodec::PCM8);
  const uint8_t Bits = TAudioCodecsFrame::BitsOf(Page->BPSRadioGroup->GetItemIndex());
  const uint8_t Channels = static_cast<uint8_t>(Page->ChannelsRadioGroup->GetItemIndex() + 1);
  Page->TransferRateLabel->setText(TKRCodec::GetTransferRate(Codec, Bits, Channels));
}

void TServerSettingsDlg::SystemTrayCheckBoxClick() {
  FrameApplication->StartMinimizedCheckBox->setEnabled(
      FrameApplication->SystemTrayCheckBox->isChecked());
}

void TServerSettingsDlg::ComPortComboBoxChange() {
  TServerPTTFrame* Page = FramePTT;
  const bool PortChosen = !Page->ComPortComboBox->GetCOMPort().isEmpty();
  for (QWidget* W :
       {static_cast<QWidget*>(Page->RTSComboBox), static_cast<QWidget*>(Page->DTRComboBox),
        static_cast<QWidget*>(Page->PTTTimeoutEdit),
        static_cast<QWidget*>(Page->BroadcastCheckBox)})
    W->setEnabled(PortChosen);
}

// --- OK --------------------------------------------------------------------------------

void TServerSettingsDlg::ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text) {
  ErrorLabel->setText(Text);
  TreeView1->setCurrentItem(TreeView1->topLevelItem(Pages->indexOf(Page)));
  Control->setFocus();
}

bool TServerSettingsDlg::CheckEntries(uint16_t& Port, QStringList& Users) {
  bool Ok = false;
  const uint Value = FrameGeneral->PortEdit->text().toUInt(&Ok);
  if (!Ok || Value < 1 || Value > TKRServerNetwork::MaxPort) {
    ShowEntryError(
        FrameGeneral, FrameGeneral->PortEdit,
        QStringLiteral("Please enter a TCP port from 1 to %1.").arg(TKRServerNetwork::MaxPort));
    return false;
  }
  Port = static_cast<uint16_t>(Value);

  Users = TDMServer::NormalizeUsers(FrameUsers->UsersMemo->toPlainText().split(u'\n'));
  if (Users.size() > TDMServer::MaxUsers) {
    ShowEntryError(FrameUsers, FrameUsers->UsersMemo,
                   QStringLiteral("Please enter at most %1 user names (there are %2).")
                       .arg(TDMServer::MaxUsers)
                       .arg(Users.size()));
    return false;
  }
  return true;
}

void TServerSettingsDlg::OKButtonClick() {
  uint16_t Port = 0;
  QStringList Users;
  if (!CheckEntries(Port, Users))
    return;
  // Applied first, so a refusal leaves every other setting as it was.
  if (!FDM.SetMaxDelay(FrameAudioBuffers->MaxDelayEdit->value())) {
    ShowEntryError(FrameAudioBuffers, FrameAudioBuffers->MaxDelayEdit,
                   QStringLiteral("Please enter a maximum delay from %1 to %2 ms.")
                       .arg(TDMServer::MinMaxDelayMs)
                       .arg(TDMServer::MaxMaxDelayMs));
    return;
  }
  ErrorLabel->clear();

  FDM.SetSystemTray(FrameApplication->SystemTrayCheckBox->isChecked());
  FDM.SetStartMinimized(FrameApplication->StartMinimizedCheckBox->isChecked());
  FDM.SetAutoRunRegistry(FrameApplication->AutoRunRegistryCheckBox->isChecked());
  FDM.SetAutoStart(FrameGeneral->AutoStartCheckBox->isChecked());
  FDM.KRServer.AudioPort = Port;
  FDM.SetUsers(Users);
  if (!FrameUsers->PasswordEdit->text().isEmpty())
    FDM.SetPassword(FrameUsers->PasswordEdit->text());
  ApplyCodecs();
  ApplyPTT();
  // The broadcast box is not shown here: the engine keeps its stored setting.

  FStoreErrorText.clear();
  if (!FDM.IniWrite())
    FStoreErrorText = FDM.GetSettingsErrorText();
  accept();
}

void TServerSettingsDlg::ApplyCodecs() {
  TKRCodec& In = FDM.KRAudioIn.GetCodec();
  TKRCodec& Out = FDM.KRAudioOut.GetCodec();
  // Nothing selected (the stored device is gone) keeps the stored device number.
  if (const int Index = FrameAudioDevices->InputDevicesComboBox->currentIndex(); Index >= 0)
    In.SetDeviceID(static_cast<uint32_t>(Index));
  if (const int Index = FrameAudioDevices->OutputDevicesComboBox->currentIndex(); Index >= 0)
    Out.SetDeviceID(static_cast<uint32_t>(Index));

  const TAudioCodecsFrame* Page = FrameAudioCodecs;
  if (const auto Codec = TAudioCodecsFrame::ChosenCodec(Page->CodecRadioGroup->GetItemIndex(),
                                                        Page->SampleRateRadioGroup->GetItemIndex()))
    In.SetCodec(*Codec);
  In.SetBitsPerSample(TAudioCodecsFrame::BitsOf(Page->BPSRadioGroup->GetItemIndex()));
  In.SetChannels(static_cast<uint8_t>(Page->ChannelsRadioGroup->GetItemIndex() + 1));
  In.SetUserChosenCodec(Page->UserChosenCodecCheckBox->isChecked());

  // The radio takes what the clients send in the capture format, always as mono.
  Out.SetCodec(In.GetCodec());
  Out.SetBitsPerSample(In.GetBitsPerSample());
  Out.SetChannels(1);

  In.SetBufferLength(static_cast<uint16_t>(FrameAudioBuffers->BufferLengthEdit->value()));
}

void TServerSettingsDlg::ApplyPTT() {
  const TServerPTTFrame* Page = FramePTT;
  // The name may change only while the port is closed; the main window opens it again.
  FDM.PTTClose();
  if (FPortChosen)
    FDM.SetPTTPort(Page->ComPortComboBox->GetCOMPort());
  if (const int Index = Page->RTSComboBox->currentIndex(); Index >= 0)
    FDM.SetPinTypeRTS(static_cast<TPinType>(Index));
  if (const int Index = Page->DTRComboBox->currentIndex(); Index >= 0)
    FDM.SetPinTypeDTR(static_cast<TPinType>(Index));
  FDM.SetPTTTail(Page->PTTTailEdit->value());
  FDM.SetPTTTimeout(Page->PTTTimeoutEdit->value());
}
