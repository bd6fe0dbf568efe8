/*
 * Shows the client's settings on pages, fills them from the data module in one pass, and writes
 * them back only when OK is pressed. While the dialog sets its own controls, FLoading is true; the
 * change handlers check it, so only the user's own edits mark the codec as changed, mark a port as
 * chosen, or count as a click on a server's check box. The server list is edited on a working
 * copy, MyRemoteBaseParameters, with RemoteBaseCount rows in use and RemoteBaseSelected as the
 * selected row (-1 for none).
 */
#include "ClientSettingsDlg.h"

#include <QMessageBox>
#include <optional>

#include "DataModuleClient.h"
#include "KRCodec.h"
#include "KRUiStyle.h"
#include "SettingsNewHost.h"
#include "wave/KRWaveDevice.h"

namespace {

// The radio group's index is compared with this value, because FillPTTPage sets that index
// straight from the enum, so the items stand in enum order.
constexpr int DSRAndDTRItem = static_cast<int>(TCOMPortUses::comDSR_DTR);

}  // namespace

// Every handler is connected before FormCreate runs, so filling the controls does fire them;
// FLoading and the explicit calls in the fill methods keep them from counting as user edits.
TClientSettingsDlg::TClientSettingsDlg(TDMClient& DM, QWidget* Parent)
    : TSettingsDialog(Parent), FDM(DM) {
  FrameApplication = AddPage(QStringLiteral("Application"), new TClientApplicationFrame);
  FrameGeneral = AddPage(QStringLiteral("General"), new TClientGeneralFrame);
  FrameConnections = AddPage(QStringLiteral("Remote Connections"), new TClientConnectionsFrame);
  AddAudioPages();
  FramePTT = AddPage(QStringLiteral("PTT / Foot Switch"), new TClientPTTFrame);

  AddButtons();
  QObject::connect(FrameGeneral->UsePTTCheckBox, &QCheckBox::toggled, this,
                   [this] { UsePTTCheckBoxClick(); });

  QListWidget* List = FrameConnections->CheckListBox;
  QObject::connect(List, &QListWidget::itemClicked, this, [this] { CheckListBoxClick(); });
  // itemChanged also fires for text and check states that the dialog sets itself; FLoading filters
  // those out, so only the user's check toggles reach CheckListBoxClickCheck.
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

  // FPortChosen records a port picked by the user, and only then does ApplyPTT store the combo's
  // port; the enabling rules update in every case.
  QObject::connect(FramePTT->ComPortComboBox, &QComboBox::currentIndexChanged, this, [this] {
    if (!FLoading)
      FPortChosen = true;
    ComPortComboBoxChange();
  });
  FramePTT->UsesRadioGroup->OnClick = [this](void*) { ComPortComboBoxChange(); };

  FormCreate();
}

// --- filling ---------------------------------------------------------------------------

void TClientSettingsDlg::FormCreate() {
  // FLoading stays true for the whole fill, and CodecChanged is reset before FillCodecPage runs
  // the codec handler.
  FLoading = true;
  CodecChanged = false;
  FrameApplication->SystemTrayCheckBox->setChecked(FDM.GetSystemTray());
  FrameGeneral->AutoConnectCheckBox->setChecked(FDM.GetAutoConnect());
  FrameGeneral->UsePTTCheckBox->setChecked(FDM.GetUsePTT());
  FrameGeneral->PlaybackOnTXCheckBox->setChecked(FDM.KRClient.GetPlaybackOnTX());
  FrameGeneral->UseUdpCheckBox->setChecked(FDM.KRClient.UseUdp);
  // Called by hand because setChecked emits toggled only when the state actually changes; an
  // unchecked box left unchecked would otherwise skip the enabling.
  UsePTTCheckBoxClick();

  FillDevices();
  FillCodecPage();
  // The buffer length is read from the input codec, and ApplyCodecs writes it back there; the
  // overrun limit belongs to playback.
  FrameAudioBuffers->BufferLengthEdit->setValue(FDM.KRAudioIn.GetCodec().GetBufferLength());
  FrameAudioBuffers->OverrunEdit->setValue(FDM.KRAudioOut.GetLimitOverrun());
  // The range is set before the value, so the stored delay is checked against the data module's
  // own limits.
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
  // After this call the second label belongs to the output device; adjustSize lets each label grow
  // to fit its new text.
  Page->PlaceOutputFirst();
  Page->DeviceLabel2->setText(QStringLiteral("Choose &Wave Out Device (Loudspeakers, Headset)"));
  Page->DeviceLabel2->adjustSize();
  Page->DeviceLabel1->setText(QStringLiteral("Choose Wave &In Device (Microphone, Headset)"));
  Page->DeviceLabel1->adjustSize();
  Page->OutputDevicesComboBox->addItems(FOutputDevices);
  Page->InputDevicesComboBox->addItems(FInputDevices);
  Page->Select(FDM.KRAudioIn.GetCodec(), FDM.KRAudioOut.GetCodec());
}

void TClientSettingsDlg::FillCodecPage() {
  TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TKRCodec& Codec = FDM.KRAudioOut.GetCodec();
  // The handler is installed before Show, so changes made by Show pass through it; FLoading keeps
  // CodecChanged false. The explicit call below shows the transfer rate even when Show changed
  // nothing.
  Page->SetOnCodecChange([this](void*) { DoFrameAudioCodecChange(); });
  Page->Show(Codec);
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
    // If several stored entries are active, all of them show checked and the details show the last
    // one.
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
  // Reset after the port has been set, so a fresh fill counts as nothing chosen; the call that
  // follows sets the enabled states.
  FPortChosen = false;
  ComPortComboBoxChange();
}

// --- pages -----------------------------------------------------------------------------

void TClientSettingsDlg::UsePTTCheckBoxClick() {
  FrameGeneral->PlaybackOnTXCheckBox->setEnabled(FrameGeneral->UsePTTCheckBox->isChecked());
}

// Without a port, everything but the combo is disabled. With a port, the DSR/DTR use enables the
// three pin-type combos and disables Invert; any other use does the reverse.
void TClientSettingsDlg::ComPortComboBoxChange() {
  TClientPTTFrame* Page = FramePTT;
  const bool PortChosen = !Page->ComPortComboBox->GetCOMPort().isEmpty();
  const bool DSRAndDTR = Page->UsesRadioGroup->GetItemIndex() == DSRAndDTRItem;
  Page->UsesRadioGroup->setEnabled(PortChosen);
  Page->InvertCheckBox->setEnabled(PortChosen && !DSRAndDTR);
  for (QComboBox* Box : {Page->DTRComboBox, Page->RTSComboBox, Page->DSRComboBox})
    Box->setEnabled(PortChosen && DSRAndDTR);
}

// CodecChanged becomes true only through user edits, while the transfer rate is refreshed on every
// change.
void TClientSettingsDlg::DoFrameAudioCodecChange() {
  if (!FLoading)
    CodecChanged = true;
  FrameAudioCodecs->ShowTransferRate();
}

// --- server list -----------------------------------------------------------------------

void TClientSettingsDlg::ShowDetails(int Index) {
  TClientConnectionsFrame* Page = FrameConnections;
  // Any index outside the used rows, including -1, blanks the four labels.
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
  // New is disabled once every slot holds an entry; Edit and Remove need a selected row.
  Page->NewHostButton->setEnabled(RemoteBaseCount < TRemoteBases::SlotCount);
  Page->EditHostButton->setEnabled(RemoteBaseSelected >= 0);
  Page->RemoveHostButton->setEnabled(RemoteBaseSelected >= 0);
  if (RemoteBaseSelected < 0)
    ShowDetails(-1);
}

// The previous FLoading is restored rather than cleared, so this works inside sections that are
// already guarded.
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

// The check boxes act like radio buttons. Example: row 0 is checked and the user checks row 2.
// SetRowChecked unchecks row 0 without calling back into this method, the Active flags of rows 0
// and 1 are cleared, and row 2 becomes active, selected and shown.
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

// The guard repeats the button's enabled state. A new entry is appended at row RemoteBaseCount and
// starts inactive.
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
    // The item joins the list as soon as it is created, so its text, flags and check state are set
    // under FLoading to keep itemChanged from reaching CheckListBoxClickCheck.
    auto* Item = new QListWidgetItem(FrameConnections->CheckListBox);
    const bool Loading = FLoading;
    FLoading = true;
    Item->setText(Entry.Hostname);
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setCheckState(Qt::Unchecked);
    FLoading = Loading;
    // The only server is the active one.
    if (RemoteBaseCount == 1) {
      // SetRowChecked bypasses CheckListBoxClickCheck, so Active is set by hand on the next line.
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
    // A sole entry is made active again, even if the user had unchecked it.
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
  // takeItem detaches the item and hands it over, so it is deleted here; the selection is then
  // cleared in both the list and the working copy.
  delete FrameConnections->CheckListBox->takeItem(Row);
  FLoading = Loading;
  RemoteBaseSelected = -1;
  FrameConnections->CheckListBox->setCurrentRow(-1);
  UpdateHostButtons();
}

// --- OK --------------------------------------------------------------------------------

void TClientSettingsDlg::OKButtonClick() {
  // Applied first, so a refusal leaves every other setting as it was.
  if (!FDM.SetMaxDelay(FrameAudioBuffers->MaxDelayEdit->value())) {
    ShowEntryError(FrameAudioBuffers, FrameAudioBuffers->MaxDelayEdit,
                   QStringLiteral("Please enter a maximum delay from %1 to %2 ms.")
                       .arg(TDMClient::MinMaxDelayMs)
                       .arg(TDMClient::MaxMaxDelayMs));
    // Returning keeps the dialog open with the error shown, and nothing else has been applied.
    return;
  }
  ErrorLabel->clear();
  FDM.SetSystemTray(FrameApplication->SystemTrayCheckBox->isChecked());
  FDM.SetAutoConnect(FrameGeneral->AutoConnectCheckBox->isChecked());
  FDM.SetUsePTT(FrameGeneral->UsePTTCheckBox->isChecked());
  FDM.KRClient.SetPlaybackOnTX(FrameGeneral->PlaybackOnTXCheckBox->isChecked());
  FDM.KRClient.UseUdp = FrameGeneral->UseUdpCheckBox->isChecked();
  ApplyCodecs();
  // Every slot is written, the blanked ones too, so removed or moved entries overwrite what was
  // stored before.
  for (int Slot = 0; Slot < TRemoteBases::SlotCount; ++Slot)
    FDM.SetRemoteBase(Slot, MyRemoteBaseParameters[Slot]);
  ApplyPTT();

  // IniWrite's result and the data module's error text decide, in StoreAndAccept, how the dialog
  // ends.
  const bool Stored = FDM.IniWrite();
  StoreAndAccept(Stored, FDM.GetSettingsErrorText());
}

// The order matters: the device page applies to both codecs first, then the codec page sets the
// output format, and only then does the input copy that format, so it never keeps the old one.
void TClientSettingsDlg::ApplyCodecs() {
  TKRCodec& Out = FDM.KRAudioOut.GetCodec();
  TKRCodec& In = FDM.KRAudioIn.GetCodec();
  FrameAudioDevices->ApplyTo(In, Out);
  FrameAudioCodecs->ApplyTo(Out);

  // The microphone is always sent as mono, in the format the server is asked for.
  In.SetCodec(Out.GetCodec());
  In.SetBitsPerSample(Out.GetBitsPerSample());
  In.SetOpusKbps(Out.GetOpusKbps());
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
  // An index of -1 means nothing is selected, and the stored value is kept; the three pin-type
  // combos below follow the same rule.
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
