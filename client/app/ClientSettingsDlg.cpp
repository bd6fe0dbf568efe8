#include "ClientSettingsDlg.h"

#include <QMessageBox>
#include <optional>

#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRUiStyle.h"
#include "SettingsNewHost.h"
#include "wave/KRWaveDevice.h"

namespace {

constexpr int ClientWidth = 611;
constexpr int ClientHeight = 357;
constexpr int DSRAndDTRItem = static_cast<int>(TCOMPortUses::comDSR_DTR);

}  // namespace

TClientSettingsDlg::TClientSettingsDlg(TDMClient& DM, QWidget* Parent) : QDialog(Parent), FDM(DM) {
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

  FrameApplication = new TClientApplicationFrame;
  FrameGeneral = new TClientGeneralFrame;
  FrameConnections = new TClientConnectionsFrame;
  FrameAudioDevices = new TAudioDevicesFrame;
  FrameAudioCodecs = new TAudioCodecsFrame;
  FrameAudioBuffers = new TAudioBuffersFrame;
  FramePTT = new TClientPTTFrame;
  AddPage(QStringLiteral("Application"), FrameApplication);
  AddPage(QStringLiteral("General"), FrameGeneral);
  AddPage(QStringLiteral("Remote Connections"), FrameConnections);
  AddPage(QStringLiteral("Audio Devices"), FrameAudioDevices);
  AddPage(QStringLiteral("Audio Codecs"), FrameAudioCodecs);
  AddPage(QStringLiteral("Audio Buffers"), FrameAudioBuffers);
  AddPage(QStringLiteral("PTT / Foot Switch"), FramePTT);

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
  QObject::connect(FrameGeneral->UsePTTCheckBox, &QCheckBox::toggled, this,
                   [this] { UsePTTCheckBoxClick(); });

  QListWidget* List = FrameConnections->CheckListBox;
  QObject::connect(List, &QListWidget::itemClicked, this, [this] { CheckListBoxClick(); });
  QObject::connect(List, &QListWidget::itemChanged, this, [this, List](QListWidgetItem* Item) {
    if (!FLoading)
      CheckListBoxClickCheck(List->row(Item));
  });
  QObject::connect(FrameConnections->NewHostButton, &QPushButton::clicked, this,
                   [this] { NewHostButtonClick(); });
  QObject::connect(FrameConnections->EditHostButton, &QPushButton::clicked, this,
                   [this] { EditHostButtonClick(); });
  QObject::connect(FrameConnections->RemoveHostButton, &QPushButton::clicked, this,
                   [this] { RemoveHostButtonClick(); });

  QObject::connect(FramePTT->ComPortComboBox, &QComboBox::currentIndexChanged, this, [this] {
    if (!FLoading)
      FPortChosen = true;
    ComPortComboBoxChange();
  });
  FramePTT->UsesRadioGroup->OnClick = [this](void*) { ComPortComboBoxChange(); };

  FormCreate();
}

void TClientSettingsDlg::AddPage(const QString& Caption, QWidget* Frame) {
  new QTreeWidgetItem(TreeView1, {Caption});
  Pages->addWidget(Frame);
}

// --- filling ---------------------------------------------------------------------------

void TClientSettingsDlg::FormCreate() {
  FLoading = true;
  CodecChanged = false;
  FrameApplication->SystemTrayCheckBox->setChecked(FDM.GetSystemTray());
  FrameGeneral->AutoConnectCheckBox->setChecked(FDM.GetAutoConnect());
  FrameGeneral->UsePTTCheckBox->setChecked(FDM.GetUsePTT());
  FrameGeneral->PlaybackOnTXCheckBox->setChecked(FDM.KRClient.GetPlaybackOnTX());
  UsePTTCheckBoxClick();

  FillDevices();
  FillCodecPage();
  FrameAudioBuffers->BufferLengthEdit->setValue(FDM.KRAudioIn.GetCodec().GetBufferLength());
  FrameAudioBuffers->OverrunEdit->setValue(FDM.KRAudioOut.GetLimitOverrun());
  FrameAudioBuffers->SetMaxDelayRange(TDMClient::MinMaxDelayMs, TDMClient::MaxMaxDelayMs);
  FrameAudioBuffers->MaxDelayEdit->setValue(FDM.GetMaxDelay());
  FillConnectionsPage();
  FillPTTPage();
  FLoading = false;
}

void TClientSettingsDlg::FillDevices() {
  FInputDevices = KRWave::DeviceList(TWaveDirection::Input);
  FOutputDevices = KRWave::DeviceList(TWaveDirection::Output);
  TAudioDevicesFrame* Page = FrameAudioDevices;
  Page->PlaceOutputFirst();
  Page->DeviceLabel2->setText(QStringLiteral("Choose &Wave Out Device (Loudspeakers, Headset)"));
  Page->DeviceLabel2->adjustSize();
  Page->DeviceLabel1->setText(QStringLiteral("Choose Wave &In Device (Microphone, Headset)"));
  Page->DeviceLabel1->adjustSize();
  Page->OutputDevicesComboBox->addItems(FOutputDevices);
  Page->InputDevicesComboBox->addItems(FInputDevices);
  // A device number beyond the list (a device since removed) selects nothing.
  const auto Select = [](QComboBox* Box, uint32_t DeviceID) {
    Box->setCurrentIndex(DeviceID < static_cast<uint32_t>(Box->count()) ? int(DeviceID) : -1);
  };
  Select(Page->OutputDevicesComboBox, FDM.KRAudioOut.GetCodec().GetDeviceID());
  Select(Page->InputDevicesComboBox, FDM.KRAudioIn.GetCodec().GetDeviceID());
}

void TClientSettingsDlg::FillCodecPage() {
  TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TKRCodec& Codec = FDM.KRAudioOut.GetCodec();
  Page->SetOnCodecChange([this](void*) { DoFrameAudioCodecChange(); });
  Page->CodecRadioGroup->SetItemIndex(TAudioCodecsFrame::CodecItemOf(Codec.GetCodec()));
  // Offers the rates of the stored codec, as a click on it would.
  Page->CodecRadioGroupClick(Page->CodecRadioGroup);
  Page->SampleRateRadioGroup->SetItemIndex(TAudioCodecsFrame::RateItemOf(Codec.GetCodec()));
  Page->BPSRadioGroup->SetItemIndex(Codec.GetBitsPerSample() == 16 ? 1 : 0);
  Page->ChannelsRadioGroup->SetItemIndex(Codec.GetChannels() - 1);
  // Whether a remote user may change the codec is the server's business.
  Page->UserChosenCodecCheckBox->hide();
  DoFrameAudioCodecChange();
}

void TClientSettingsDlg::FillConnectionsPage() {
  TClientConnectionsFrame* Page = FrameConnections;
  Page->CheckListBox->clear();
  ShowDetails(-1);
  RemoteBaseCount = 0;
  RemoteBaseSelected = -1;
  // The rows are the named slots in order; the copy keeps them at the front, so a new entry
  // always goes right behind the last row.
  MyRemoteBaseParameters.fill(TRemoteBaseParameter{});
  int ActiveRow = -1;
  for (int Slot = 0; Slot < TRemoteBases::SlotCount; ++Slot) {
    const TRemoteBaseParameter Entry = FDM.GetRemoteBase(Slot);
    if (Entry.Hostname.isEmpty())
      continue;
    const int Row = RemoteBaseCount++;
    MyRemoteBaseParameters[Row] = Entry;
    auto* Item = new QListWidgetItem(Entry.Hostname, Page->CheckListBox);
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setCheckState(Entry.Active ? Qt::Checked : Qt::Unchecked);
    if (Entry.Active)
      ActiveRow = Row;
  }
  UpdateHostButtons();
  // Shown from the start, though nothing is selected for Edit and Remove yet.
  ShowDetails(ActiveRow);
}

void TClientSettingsDlg::FillPTTPage() {
  TClientPTTFrame* Page = FramePTT;
  Page->ComPortComboBox->SetCOMPortProperty(TCOMPortProperty::cpPort);
  Page->ComPortComboBox->SetCOMPort(FDM.GetPTTPort());
  Page->UsesRadioGroup->SetItemIndex(static_cast<int>(FDM.GetPTTPortUses()));
  Page->InvertCheckBox->setChecked(FDM.GetPTTInvert());
  Page->DTRComboBox->setCurrentIndex(static_cast<int>(FDM.GetPinType4DTR()));
  Page->RTSComboBox->setCurrentIndex(static_cast<int>(FDM.GetPinType7RTS()));
  Page->DSRComboBox->setCurrentIndex(static_cast<int>(FDM.GetPinType6DSR()));
  FPortChosen = false;
  ComPortComboBoxChange();
}

// --- pages -----------------------------------------------------------------------------

void TClientSettingsDlg::TreeView1Change() {
  QTreeWidgetItem* Item = TreeView1->currentItem();
  if (!Item)
    return;
  Pages->setCurrentIndex(TreeView1->indexOfTopLevelItem(Item));
  FLastSetting = Item->text(0);
}

void TClientSettingsDlg::FindLastSetting() {
  if (FLastSetting.isEmpty())
    return;
  for (int I = 0; I < TreeView1->topLevelItemCount(); ++I) {
    if (TreeView1->topLevelItem(I)->text(0) == FLastSetting) {
      TreeView1->setCurrentItem(TreeView1->topLevelItem(I));
      return;
    }
  }
}

void TClientSettingsDlg::UsePTTCheckBoxClick() {
  FrameGeneral->PlaybackOnTXCheckBox->setEnabled(FrameGeneral->UsePTTCheckBox->isChecked());
}

void TClientSettingsDlg::ComPortComboBoxChange() {
  TClientPTTFrame* Page = FramePTT;
  const bool PortChosen = !Page->ComPortComboBox->GetCOMPort().isEmpty();
  const bool DSRAndDTR = Page->UsesRadioGroup->GetItemIndex() == DSRAndDTRItem;
  Page->UsesRadioGroup->setEnabled(PortChosen);
  Page->InvertCheckBox->setEnabled(PortChosen && !DSRAndDTR);
  for (QComboBox* Box : {Page->DTRComboBox, Page->RTSComboBox, Page->DSRComboBox})
    Box->setEnabled(PortChosen && DSRAndDTR);
}

void TClientSettingsDlg::DoFrameAudioCodecChange() {
  if (!FLoading)
    CodecChanged = true;
  const TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TCodec Codec = TAudioCodecsFrame::ChosenCodec(Page->CodecRadioGroup->GetItemIndex(),
                                                      Page->SampleRateRadioGroup->GetItemIndex())
                           .value_or(TCodec::PCM8);
  const uint8_t Bits = TAudioCodecsFrame::BitsOf(Page->BPSRadioGroup->GetItemIndex());
  const uint8_t Channels = static_cast<uint8_t>(Page->ChannelsRadioGroup->GetItemIndex() + 1);
  Page->TransferRateLabel->setText(TKRCodec::GetTransferRate(Codec, Bits, Channels));
}

// --- server list -----------------------------------------------------------------------

void TClientSettingsDlg::ShowDetails(int Index) {
  TClientConnectionsFrame* Page = FrameConnections;
  if (Index < 0 || Index >= RemoteBaseCount) {
    for (QLabel* L : {Page->HostNameLabel, Page->IPLabel, Page->PortLabel, Page->UserNameLabel})
      L->clear();
    return;
  }
  const TRemoteBaseParameter& Entry = MyRemoteBaseParameters[Index];
  Page->HostNameLabel->setText(Entry.Hostname);
  Page->IPLabel->setText(Entry.Host);
  Page->PortLabel->setText(QString::number(Entry.AudioPort));
  Page->UserNameLabel->setText(Entry.Username);
}

void TClientSettingsDlg::UpdateHostButtons() {
  TClientConnectionsFrame* Page = FrameConnections;
  Page->NewHostButton->setEnabled(RemoteBaseCount < TRemoteBases::SlotCount);
  Page->EditHostButton->setEnabled(RemoteBaseSelected >= 0);
  Page->RemoveHostButton->setEnabled(RemoteBaseSelected >= 0);
  if (RemoteBaseSelected < 0)
    ShowDetails(-1);
}

void TClientSettingsDlg::SetRowChecked(int Row, bool Checked) {
  // Set by the dialog itself: not a click on the check box.
  const bool Loading = FLoading;
  FLoading = true;
  FrameConnections->CheckListBox->item(Row)->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
  FLoading = Loading;
}

void TClientSettingsDlg::CheckListBoxClick() {
  RemoteBaseSelected = FrameConnections->CheckListBox->currentRow();
  ShowDetails(RemoteBaseSelected);
  UpdateHostButtons();
}

void TClientSettingsDlg::CheckListBoxClickCheck(int Row) {
  QListWidget* List = FrameConnections->CheckListBox;
  if (Row < 0 || Row >= RemoteBaseCount)
    return;
  for (int I = 0; I < RemoteBaseCount; ++I) {
    if (I == Row)
      continue;
    if (List->item(I)->checkState() == Qt::Checked)
      SetRowChecked(I, false);
    MyRemoteBaseParameters[I].Active = false;
  }
  // The row shows what is stored: unchecking the active server leaves none active.
  const bool Checked = List->item(Row)->checkState() == Qt::Checked;
  MyRemoteBaseParameters[Row].Active = Checked;
  if (Checked) {
    RemoteBaseSelected = Row;
    List->setCurrentRow(Row);
    ShowDetails(Row);
  }
  UpdateHostButtons();
}

void TClientSettingsDlg::NewHostButtonClick() {
  if (RemoteBaseCount >= TRemoteBases::SlotCount)
    return;
  TSettingsNewHostForm Form(this);
  Form.SetAdding();
  if (Form.exec() == QDialog::Accepted) {
    const int Row = RemoteBaseCount++;
    TRemoteBaseParameter& Entry = MyRemoteBaseParameters[Row];
    Form.GetEntry(Entry);
    Entry.Active = false;
    auto* Item = new QListWidgetItem(FrameConnections->CheckListBox);
    const bool Loading = FLoading;
    FLoading = true;
    Item->setText(Entry.Hostname);
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setCheckState(Qt::Unchecked);
    FLoading = Loading;
    // The only server is the active one.
    if (RemoteBaseCount == 1) {
      SetRowChecked(Row, true);
      Entry.Active = true;
    }
  }
  UpdateHostButtons();
}

void TClientSettingsDlg::EditHostButtonClick() {
  if (RemoteBaseSelected < 0 || RemoteBaseSelected >= RemoteBaseCount)
    return;
  const int Row = RemoteBaseSelected;
  TSettingsNewHostForm Form(this);
  Form.SetEntry(MyRemoteBaseParameters[Row]);
  if (Form.exec() == QDialog::Accepted) {
    TRemoteBaseParameter& Entry = MyRemoteBaseParameters[Row];
    Form.GetEntry(Entry);
    const bool Loading = FLoading;
    FLoading = true;
    FrameConnections->CheckListBox->item(Row)->setText(Entry.Hostname);
    FLoading = Loading;
    ShowDetails(Row);
    if (RemoteBaseCount == 1) {
      SetRowChecked(Row, true);
      Entry.Active = true;
    }
  }
  UpdateHostButtons();
}

void TClientSettingsDlg::RemoveHostButtonClick() {
  if (RemoteBaseSelected < 0 || RemoteBaseSelected >= RemoteBaseCount)
    return;
  if (QMessageBox::question(
          this, QStringLiteral("Confirm"), QStringLiteral("Are you sure to remove this entry?"),
          QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Ok)
    return;
  const int Row = RemoteBaseSelected;
  // Later entries move down one place; each slot keeps its own unused Port value.
  for (int I = Row; I < RemoteBaseCount - 1; ++I) {
    TRemoteBaseParameter& To = MyRemoteBaseParameters[I];
    const TRemoteBaseParameter& From = MyRemoteBaseParameters[I + 1];
    To.Hostname = From.Hostname;
    To.Host = From.Host;
    To.AudioPort = From.AudioPort;
    To.Username = From.Username;
    To.Password = From.Password;
    To.Active = From.Active;
  }
  TRemoteBaseParameter& Last = MyRemoteBaseParameters[RemoteBaseCount - 1];
  Last.Hostname.clear();
  Last.Host.clear();
  Last.AudioPort = 0;
  Last.Username.clear();
  Last.Password.clear();
  Last.Active = false;
  --RemoteBaseCount;
  const bool Loading = FLoading;
  FLoading = true;
  delete FrameConnections->CheckListBox->takeItem(Row);
  FLoading = Loading;
  RemoteBaseSelected = -1;
  FrameConnections->CheckListBox->setCurrentRow(-1);
  UpdateHostButtons();
}

// --- OK --------------------------------------------------------------------------------

void TClientSettingsDlg::ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text) {
  ErrorLabel->setText(Text);
  TreeView1->setCurrentItem(TreeView1->topLevelItem(Pages->indexOf(Page)));
  Control->setFocus();
}

void TClientSettingsDlg::OKButtonClick() {
  // Applied first, so a refusal leaves every other setting as it was.
  if (!FDM.SetMaxDelay(FrameAudioBuffers->MaxDelayEdit->value())) {
    ShowEntryError(FrameAudioBuffers, FrameAudioBuffers->MaxDelayEdit,
                   QStringLiteral("Please enter a maximum delay from %1 to %2 ms.")
                       .arg(TDMClient::MinMaxDelayMs)
                       .arg(TDMClient::MaxMaxDelayMs));
    return;
  }
  ErrorLabel->clear();
  FDM.SetSystemTray(FrameApplication->SystemTrayCheckBox->isChecked());
  FDM.SetAutoConnect(FrameGeneral->AutoConnectCheckBox->isChecked());
  FDM.SetUsePTT(FrameGeneral->UsePTTCheckBox->isChecked());
  FDM.KRClient.SetPlaybackOnTX(FrameGeneral->PlaybackOnTXCheckBox->isChecked());
  ApplyCodecs();
  for (int Slot = 0; Slot < TRemoteBases::SlotCount; ++Slot)
    FDM.SetRemoteBase(Slot, MyRemoteBaseParameters[Slot]);
  ApplyPTT();

  FStoreErrorText.clear();
  if (!FDM.IniWrite())
    FStoreErrorText = FDM.GetSettingsErrorText();
  accept();
}

void TClientSettingsDlg::ApplyCodecs() {
  TKRCodec& Out = FDM.KRAudioOut.GetCodec();
  TKRCodec& In = FDM.KRAudioIn.GetCodec();
  // Nothing selected (the stored device is not present now) keeps the stored device number:
  // no number stands for "the default device" here.
  if (const int Index = FrameAudioDevices->OutputDevicesComboBox->currentIndex(); Index >= 0)
    Out.SetDeviceID(static_cast<uint32_t>(Index));
  if (const int Index = FrameAudioDevices->InputDevicesComboBox->currentIndex(); Index >= 0)
    In.SetDeviceID(static_cast<uint32_t>(Index));

  const TAudioCodecsFrame* Page = FrameAudioCodecs;
  if (const auto Codec = TAudioCodecsFrame::ChosenCodec(Page->CodecRadioGroup->GetItemIndex(),
                                                        Page->SampleRateRadioGroup->GetItemIndex()))
    Out.SetCodec(*Codec);
  Out.SetBitsPerSample(TAudioCodecsFrame::BitsOf(Page->BPSRadioGroup->GetItemIndex()));
  Out.SetChannels(static_cast<uint8_t>(Page->ChannelsRadioGroup->GetItemIndex() + 1));

  // The microphone is always sent as mono, in the format the server is asked for.
  In.SetCodec(Out.GetCodec());
  In.SetBitsPerSample(Out.GetBitsPerSample());
  In.SetChannels(1);
  In.SetBufferLength(static_cast<uint16_t>(FrameAudioBuffers->BufferLengthEdit->value()));
  FDM.KRAudioOut.SetLimitOverrun(static_cast<uint16_t>(FrameAudioBuffers->OverrunEdit->value()));
}

void TClientSettingsDlg::ApplyPTT() {
  const TClientPTTFrame* Page = FramePTT;
  // The name may change only while the port is closed; the main window opens it again.
  FDM.PTTClose();
  // A stored port that is not present now shows as "no port"; unless another entry was
  // picked it stays stored, for when the adapter is plugged in again.
  if (FPortChosen)
    FDM.SetPTTPort(Page->ComPortComboBox->GetCOMPort());
  if (const int Index = Page->UsesRadioGroup->GetItemIndex(); Index >= 0)
    FDM.SetPTTPortUses(static_cast<TCOMPortUses>(Index));
  FDM.SetPTTInvert(Page->InvertCheckBox->isChecked());
  if (const int Index = Page->DTRComboBox->currentIndex(); Index >= 0)
    FDM.SetPinType4DTR(static_cast<TPinType>(Index));
  if (const int Index = Page->RTSComboBox->currentIndex(); Index >= 0)
    FDM.SetPinType7RTS(static_cast<TPinType>(Index));
  if (const int Index = Page->DSRComboBox->currentIndex(); Index >= 0)
    FDM.SetPinType6DSR(static_cast<TPinType>(Index));
}
