/*
 * Fills the settings pages from the data module when the dialog is built and, on OK, checks the
 * entries, writes them back to the data module and stores the settings file. The constructor adds
 * the pages and connects their controls first, then runs FormCreate. Several values set while
 * filling fire those same connections, so FormCreate and FillPTTPage reset the flags they would
 * otherwise set. OKButtonClick runs CheckEntries, then SetMaxDelay, and only after both pass
 * applies the general, user, codec and PTT settings. It then calls IniWrite and hands the result
 * to StoreAndAccept.
 */
#include "ServerSettingsDlg.h"

#include <QCompleter>
#include <QStandardItemModel>

#include "DataModuleServer.h"
#include "HamlibPort.h"
#include "KRUiStyle.h"
#include "wave/KRWaveDevice.h"

TServerSettingsDlg::TServerSettingsDlg(TDMServer& DM, QWidget* Parent)
    : TSettingsDialog(Parent), FDM(DM) {
  // The frames must exist before the connect calls below, because those calls reach into their
  // members.
  FrameApplication = AddPage(QStringLiteral("Application"), new TServerApplicationFrame);
  FrameGeneral = AddPage(QStringLiteral("TCP Server"), new TServerGeneralFrame);
  FrameUsers = AddPage(QStringLiteral("Remote Users"), new TServerUsersFrame);
  AddAudioPages();
  FramePTT = AddPage(QStringLiteral("PTT"), new TServerPTTFrame);
  AddButtons();

  QObject::connect(FrameApplication->SystemTrayCheckBox, &QCheckBox::clicked, this,
                   [this] { SystemTrayCheckBoxClick(); });
  QObject::connect(FrameAudioBuffers->BufferLengthEdit, &QSpinBox::valueChanged, this,
                   [this] { BufferLengthChange(); });
  // Fires on every index change, including the one SetCOMPort makes while filling; FillPTTPage
  // clears the flag afterwards, so only a change made later by the user counts as a pick.
  QObject::connect(FramePTT->ComPortComboBox, &QComboBox::currentIndexChanged, this, [this] {
    FPortChosen = true;
    ComPortComboBoxChange();
  });
  QObject::connect(FramePTT->MethodComboBox, &QComboBox::currentIndexChanged, this,
                   [this] { MethodComboBoxChange(); });

  // Filling runs after the connections, so the handlers keep the dependent controls in step with
  // the filled values.
  FormCreate();
}

// --- filling ---------------------------------------------------------------------------

void TServerSettingsDlg::FormCreate() {
  FrameApplication->SystemTrayCheckBox->setChecked(FDM.GetSystemTray());
  FrameApplication->StartMinimizedCheckBox->setChecked(FDM.GetStartMinimized());
  // setChecked does not emit clicked, so the enabled state of the start-minimized box is set here
  // by hand.
  SystemTrayCheckBoxClick();
  FrameApplication->AutoRunRegistryCheckBox->setChecked(FDM.GetAutoRunRegistry());

  FrameGeneral->PortEdit->setText(QString::number(FDM.KRServer.AudioPort));
  FrameGeneral->AutoStartCheckBox->setChecked(FDM.GetAutoStart());
  FrameGeneral->TlsPortEdit->setText(QString::number(FDM.KRServer.TlsPort));
  FrameGeneral->PlainPortOffCheckBox->setChecked(FDM.KRServer.PlainPortOff);
  FrameGeneral->CertificateFileEdit->setText(FDM.GetTlsCertificateFile());
  FrameGeneral->KeyFileEdit->setText(FDM.GetTlsKeyFile());
  const QString Fingerprint = FDM.GetTlsFingerprint();
  // An empty fingerprint shows a hint instead; otherwise the fingerprint follows a heading on a
  // second line.
  FrameGeneral->FingerprintLabel->setText(
      Fingerprint.isEmpty()
          ? QStringLiteral("The certificate's fingerprint shows once the server has started "
                           "with TLS.")
          : QStringLiteral("Fingerprint (give it to the operators):\n") + Fingerprint);
  // Lets the label grow to fit the two-line text.
  FrameGeneral->FingerprintLabel->adjustSize();

  FrameUsers->UsersMemo->setPlainText(FDM.GetUsers().join(u'\n'));

  FillDevices();
  FillCodecPage();

  // The server keeps no overrun limit; its playback ceiling takes that group's place.
  FrameAudioBuffers->GroupBox2->hide();
  // Moves the ceiling group into the hidden group's place, so no empty gap is left.
  FrameAudioBuffers->GroupBox3->move(FrameAudioBuffers->GroupBox2->pos());
  FrameAudioBuffers->BufferLengthEdit->setValue(FDM.KRAudioIn.GetCodec().GetBufferLength());
  // The range is set before the value, because a spin box clamps any value that lies outside its
  // current range.
  FrameAudioBuffers->SetMaxDelayRange(TDMServer::MinMaxDelayMs, TDMServer::MaxMaxDelayMs);
  FrameAudioBuffers->MaxDelayEdit->setValue(FDM.GetMaxDelay());

  FillPTTPage();
  // setValue on the buffer length fired valueChanged, which set the flag; the flag is cleared so
  // it reports only edits the user makes.
  FBufferLengthChanged = false;
}

// Keeps both device lists in members, fills the two boxes and selects the devices the input and
// output codecs name.
void TServerSettingsDlg::FillDevices() {
  FInputDevices = KRWave::DeviceList(TWaveDirection::Input);
  FOutputDevices = KRWave::DeviceList(TWaveDirection::Output);
  QComboBox* In = FrameAudioDevices->InputDevicesComboBox;
  QComboBox* Out = FrameAudioDevices->OutputDevicesComboBox;
  In->addItems(FInputDevices);
  Out->addItems(FOutputDevices);
  FrameAudioDevices->Select(FDM.KRAudioIn.GetCodec(), FDM.KRAudioOut.GetCodec());
}

void TServerSettingsDlg::FillCodecPage() {
  TAudioCodecsFrame* Page = FrameAudioCodecs;
  const TKRCodec& Codec = FDM.KRAudioIn.GetCodec();
  // The callback is set before Show, and DoCodecChange is called once directly, so the transfer
  // rate is shown at the start whether or not Show fires the callback.
  Page->SetOnCodecChange([this](void*) { DoCodecChange(); });
  Page->Show(Codec);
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
  Page->KeyingSilenceEdit->setValue(FDM.GetKeyingSilence());
  // A stored port that is not plugged in just now shows as none; only a pick replaces it.
  FPortChosen = false;
  // At this point the method list is still empty, so this only enables or disables the line
  // controls to match the port.
  ComPortComboBoxChange();
  // Hidden, but ComPortComboBoxChange still enables or disables it; OK never reads it.
  Page->BroadcastCheckBox->hide();

  // ChosenMethod turns the row index into the method, and the disable step below uses the method
  // as a row index, so rows must be added in the enum's order.
  for (const TPTTMethod M : {TPTTMethod::pmSerialLines, TPTTMethod::pmHamlib, TPTTMethod::pmRigctld})
    Page->MethodComboBox->addItem(PTTMethodText(M));
  if (!HamlibAvailable()) {
    // Shown but not offered, with the reason.
    auto* Items = qobject_cast<QStandardItemModel*>(Page->MethodComboBox->model());
    // The method is used as the row number; item returns null when that row does not exist.
    if (QStandardItem* Item = Items->item(static_cast<int>(TPTTMethod::pmHamlib)))
      Item->setEnabled(false);
    Page->MethodNoteLabel->setText(HamlibMissingText());
    Page->MethodNoteLabel->show();
    Page->IntroLabel->hide();
  }
  // Each entry stores its model number as item data, which findData below and ChosenRigModel use
  // to find it.
  for (const THamlibModel& M : HamlibModels())
    Page->RigModelComboBox->addItem(
        QStringLiteral("%1 %2 (%3)").arg(M.Maker, M.Name).arg(M.Model), M.Model);
  // Typing any part of the maker or the model narrows the list.
  auto* Search = new QCompleter(Page->RigModelComboBox->model(), Page->RigModelComboBox);
  Search->setFilterMode(Qt::MatchContains);
  Search->setCaseSensitivity(Qt::CaseInsensitive);
  Search->setCompletionMode(QCompleter::PopupCompletion);
  Page->RigModelComboBox->setCompleter(Search);
  // A stored model missing from the list gives -1, which leaves nothing selected.
  const int ModelIndex = Page->RigModelComboBox->findData(FDM.GetRigModel());
  Page->RigModelComboBox->setCurrentIndex(ModelIndex);
  // The stored number goes into the edit text instead, so ChosenRigModel can read it back as a
  // bare number.
  if (ModelIndex < 0 && FDM.GetRigModel() > 0)
    Page->RigModelComboBox->setEditText(QString::number(FDM.GetRigModel()));
  Page->RigPortComboBox->addItems(PresentSerialPorts());
  // The edit text keeps a stored port even when it is not among the ports present now.
  Page->RigPortComboBox->setEditText(FDM.GetRigPort());
  const int SpeedIndex = Page->RigSpeedComboBox->findData(FDM.GetRigSpeed());
  // A stored speed that is not on the offered list is added as its own entry and selected, so
  // currentData returns it unchanged on OK.
  if (SpeedIndex >= 0) {
    Page->RigSpeedComboBox->setCurrentIndex(SpeedIndex);
  } else {
    Page->RigSpeedComboBox->addItem(QString::number(FDM.GetRigSpeed()), FDM.GetRigSpeed());
    Page->RigSpeedComboBox->setCurrentIndex(Page->RigSpeedComboBox->count() - 1);
  }
  Page->RigctldEdit->setText(FDM.GetRigctld());
  Page->MethodComboBox->setCurrentIndex(static_cast<int>(FDM.GetPTTMethod()));
  // Called directly because setCurrentIndex emits only on a change; the first addItem already made
  // row 0 current, so a stored serial-lines method fires nothing.
  MethodComboBoxChange();
}

void TServerSettingsDlg::MethodComboBoxChange() {
  TServerPTTFrame* Page = FramePTT;
  const TPTTMethod Method = ChosenMethod();
  // The three groups occupy the same area, so only the chosen method's group is shown.
  for (QWidget* W : Page->SerialControls) W->setVisible(Method == TPTTMethod::pmSerialLines);
  for (QWidget* W : Page->HamlibControls) W->setVisible(Method == TPTTMethod::pmHamlib);
  for (QWidget* W : Page->RigctldControls) W->setVisible(Method == TPTTMethod::pmRigctld);
  // The time-out guards every method; only the lines need a port for it.
  Page->PTTTimeoutEdit->setEnabled(Method != TPTTMethod::pmSerialLines ||
                                   !Page->ComPortComboBox->GetCOMPort().isEmpty());
}

TPTTMethod TServerSettingsDlg::ChosenMethod() const {
  const int Index = FramePTT->MethodComboBox->currentIndex();
  // An empty box gives -1, which counts as serial lines.
  return Index < 0 ? TPTTMethod::pmSerialLines : static_cast<TPTTMethod>(Index);
}

// Text that matches a listed entry gives that entry's model number. Text that matches no entry is
// read as a number, so "12" gives 12. Text such as "abc" or "-5" gives 0.
int TServerSettingsDlg::ChosenRigModel() const {
  const QComboBox* Box = FramePTT->RigModelComboBox;
  const QString Text = Box->currentText().trimmed();
  if (const int Index = Box->findText(Text); Index >= 0)
    return Box->itemData(Index).toInt();
  bool Ok = false;
  const int Number = Text.toInt(&Ok);
  return Ok && Number > 0 ? Number : 0;
}

// --- pages -----------------------------------------------------------------------------

void TServerSettingsDlg::DoCodecChange() {
  FrameAudioCodecs->ShowTransferRate();
}

void TServerSettingsDlg::SystemTrayCheckBoxClick() {
  FrameApplication->StartMinimizedCheckBox->setEnabled(
      FrameApplication->SystemTrayCheckBox->isChecked());
}

void TServerSettingsDlg::ComPortComboBoxChange() {
  TServerPTTFrame* Page = FramePTT;
  // An empty port name disables the line settings and the time-out.
  const bool PortChosen = !Page->ComPortComboBox->GetCOMPort().isEmpty();
  for (QWidget* W :
       {static_cast<QWidget*>(Page->RTSComboBox), static_cast<QWidget*>(Page->DTRComboBox),
        static_cast<QWidget*>(Page->PTTTimeoutEdit),
        static_cast<QWidget*>(Page->BroadcastCheckBox)})
    W->setEnabled(PortChosen);
  // MethodComboBoxChange runs after the loop and sets the time-out's enabled state again, so the
  // methods that need no port keep it enabled. It is skipped until the method list has been
  // filled.
  if (Page->MethodComboBox->count() > 0)
    MethodComboBoxChange();
}

// --- OK --------------------------------------------------------------------------------

bool TServerSettingsDlg::CheckEntries(uint16_t& Port, QStringList& Users) {
  bool Ok = false;
  // Empty or non-numeric text fails toUInt, and 0 fails the range check, so both are refused.
  const uint Value = FrameGeneral->PortEdit->text().toUInt(&Ok);
  if (!Ok || Value < 1 || Value > TKRServerNetwork::MaxPort) {
    ShowEntryError(
        FrameGeneral, FrameGeneral->PortEdit,
        QStringLiteral("Please enter a TCP port from 1 to %1.").arg(TKRServerNetwork::MaxPort));
    return false;
  }
  Port = static_cast<uint16_t>(Value);

  TServerGeneralFrame* General = FrameGeneral;
  const QString TlsText = General->TlsPortEdit->text();
  // Empty TLS text counts as 0, which means off. Ok, left over from the port check, matters only
  // when the text is not empty.
  const uint Tls = TlsText.isEmpty() ? 0 : TlsText.toUInt(&Ok);
  // A TLS port equal to the plain port is refused; for example, 4000 for both fails here.
  if ((!TlsText.isEmpty() && !Ok) || Tls > TKRServerNetwork::MaxPort || (Tls != 0 && Tls == Port)) {
    ShowEntryError(General, General->TlsPortEdit,
                   QStringLiteral("Please enter a TLS port from 1 to %1 other than the plain "
                                  "port, or 0 for none.")
                       .arg(TKRServerNetwork::MaxPort));
    return false;
  }
  if (Tls == 0 && General->PlainPortOffCheckBox->isChecked()) {
    ShowEntryError(General, General->PlainPortOffCheckBox,
                   QStringLiteral("The plain port can be off only while TLS is on."));
    return false;
  }
  // Text of spaces alone counts as empty, so a name in only one of the two fields is refused.
  if (General->CertificateFileEdit->text().trimmed().isEmpty() !=
      General->KeyFileEdit->text().trimmed().isEmpty()) {
    ShowEntryError(General, General->CertificateFileEdit,
                   QStringLiteral("Please name both the certificate and the key file, or "
                                  "neither."));
    return false;
  }

  // The names are normalized before they are counted, so the limit applies to the list that will
  // be stored.
  Users = TDMServer::NormalizeUsers(FrameUsers->UsersMemo->toPlainText().split(u'\n'));
  if (Users.size() > TDMServer::MaxUsers) {
    ShowEntryError(FrameUsers, FrameUsers->UsersMemo,
                   QStringLiteral("Please enter at most %1 user names (there are %2).")
                       .arg(TDMServer::MaxUsers)
                       .arg(Users.size()));
    return false;
  }
  return CheckPTTEntries();
}

bool TServerSettingsDlg::CheckPTTEntries() {
  TServerPTTFrame* Page = FramePTT;
  switch (ChosenMethod()) {
    // The lines need no further check; an empty port simply means no PTT line.
    case TPTTMethod::pmSerialLines:
      return true;
    case TPTTMethod::pmHamlib:
      if (!HamlibAvailable()) {
        ShowEntryError(Page, Page->MethodComboBox, HamlibMissingText());
        return false;
      }
      // 0 means neither a listed entry nor a positive number was entered.
      if (ChosenRigModel() == 0) {
        ShowEntryError(Page, Page->RigModelComboBox,
                       QStringLiteral("Please choose the radio model from the list."));
        return false;
      }
      return true;
    case TPTTMethod::pmRigctld: {
      QString Host, Error;
      quint16 Port = 0;
      if (!ParseRigctldAddress(Page->RigctldEdit->text(), Host, Port, &Error)) {
        ShowEntryError(Page, Page->RigctldEdit,
                       QStringLiteral("Please enter where rigctld runs as host:port."));
        return false;
      }
      return true;
    }
  }
  // Reached only for a value outside the listed cases.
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
  // Clears a reason left from an earlier failed attempt.
  ErrorLabel->clear();

  FDM.SetSystemTray(FrameApplication->SystemTrayCheckBox->isChecked());
  FDM.SetStartMinimized(FrameApplication->StartMinimizedCheckBox->isChecked());
  FDM.SetAutoRunRegistry(FrameApplication->AutoRunRegistryCheckBox->isChecked());
  FDM.SetAutoStart(FrameGeneral->AutoStartCheckBox->isChecked());
  FDM.KRServer.AudioPort = Port;
  // The text has already passed CheckEntries; empty text gives 0, which leaves TLS off.
  FDM.KRServer.TlsPort = static_cast<uint16_t>(FrameGeneral->TlsPortEdit->text().toUInt());
  FDM.KRServer.PlainPortOff = FrameGeneral->PlainPortOffCheckBox->isChecked();
  FDM.SetTlsCertificateFile(FrameGeneral->CertificateFileEdit->text());
  FDM.SetTlsKeyFile(FrameGeneral->KeyFileEdit->text());
  FDM.SetUsers(Users);
  // An empty field keeps the present password.
  if (!FrameUsers->PasswordEdit->text().isEmpty())
    FDM.SetPassword(FrameUsers->PasswordEdit->text());
  ApplyCodecs();
  ApplyPTT();
  // The broadcast box is not shown here: the engine keeps its stored setting.

  const bool Stored = FDM.IniWrite();
  // StoreAndAccept gets the result of the write together with the data module's error text.
  StoreAndAccept(Stored, FDM.GetSettingsErrorText());
}

void TServerSettingsDlg::ApplyCodecs() {
  TKRCodec& In = FDM.KRAudioIn.GetCodec();
  TKRCodec& Out = FDM.KRAudioOut.GetCodec();
  // The devices are applied first, then the codec page's choices for capture.
  FrameAudioDevices->ApplyTo(In, Out);
  FrameAudioCodecs->ApplyTo(In);
  In.SetUserChosenCodec(FrameAudioCodecs->UserChosenCodecCheckBox->isChecked());

  // The radio takes what the clients send in the capture format, always as mono.
  Out.SetCodec(In.GetCodec());
  Out.SetBitsPerSample(In.GetBitsPerSample());
  Out.SetChannels(1);

  // The buffer length is set only on the capture codec.
  In.SetBufferLength(static_cast<uint16_t>(FrameAudioBuffers->BufferLengthEdit->value()));
}

void TServerSettingsDlg::ApplyPTT() {
  const TServerPTTFrame* Page = FramePTT;
  // The name may change only while the port is closed; the main window opens it again.
  FDM.PTTClose();
  // Without a pick, the stored port stays even if the box shows none.
  if (FPortChosen)
    FDM.SetPTTPort(Page->ComPortComboBox->GetCOMPort());
  // An empty box (-1) leaves the stored pin type as it is.
  if (const int Index = Page->RTSComboBox->currentIndex(); Index >= 0)
    FDM.SetPinTypeRTS(static_cast<TPinType>(Index));
  if (const int Index = Page->DTRComboBox->currentIndex(); Index >= 0)
    FDM.SetPinTypeDTR(static_cast<TPinType>(Index));
  // The lead time is not written; its control is hidden.
  FDM.SetPTTTail(Page->PTTTailEdit->value());
  // Written even while the edit is disabled, so it then holds the value it was filled with.
  FDM.SetPTTTimeout(Page->PTTTimeoutEdit->value());
  // Only the chosen method's own controls are taken; the others keep their stored values.
  const TPTTMethod Method = ChosenMethod();
  FDM.SetPTTMethod(Method);
  if (Method == TPTTMethod::pmHamlib) {
    FDM.SetRigModel(ChosenRigModel());
    FDM.SetRigPort(Page->RigPortComboBox->currentText());
    FDM.SetRigSpeed(Page->RigSpeedComboBox->currentData().toInt());
  } else if (Method == TPTTMethod::pmRigctld) {
    FDM.SetRigctld(Page->RigctldEdit->text());
  }
  FDM.SetKeyingSilence(Page->KeyingSilenceEdit->value());
}
