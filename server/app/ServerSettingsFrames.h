// The server's own settings pages: application behaviour, TCP server, remote users and PTT.
// The pages hold controls only; the settings dialog fills them and reads them back.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>

#include "COMPortComboBox.h"
#include "SettingsPage.h"

class TServerApplicationFrame : public TSettingsPage {
 public:
  explicit TServerApplicationFrame(QWidget* Parent = nullptr);

  QCheckBox* SystemTrayCheckBox;
  QCheckBox* StartMinimizedCheckBox;
  QCheckBox* AutoRunRegistryCheckBox;
};

class TServerGeneralFrame : public TSettingsPage {
 public:
  explicit TServerGeneralFrame(QWidget* Parent = nullptr);

  QLineEdit* PortEdit;  // digits only, at most 5
  QCheckBox* AutoStartCheckBox;
  QLabel* FirewallLabel;  // hidden
  QLineEdit* TlsPortEdit;  // digits only; 0 or empty: TLS off
  QCheckBox* PlainPortOffCheckBox;
  QLineEdit* CertificateFileEdit;  // empty (with the key's): the server's own certificate
  QLineEdit* KeyFileEdit;
  QLabel* FingerprintLabel;  // selectable
};

// A multi-line editor that turns letters into capitals as they are typed or pasted: call
// signs are compared as capitals.
class TUpperCaseMemo : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void insertFromMimeData(const QMimeData* Source) override;
};

class TServerUsersFrame : public TSettingsPage {
 public:
  explicit TServerUsersFrame(QWidget* Parent = nullptr);

  TUpperCaseMemo* UsersMemo;
  QLineEdit* PasswordEdit;  // empty: the password stays as it is
};

class TServerPTTFrame : public TSettingsPage {
 public:
  explicit TServerPTTFrame(QWidget* Parent = nullptr);

  // Items "Always OFF", "Always ON", "PTT": the index is the TPinType ordinal.
  static QStringList PinTypeItems();

  // Items "Serial lines", "CAT (Hamlib)", "rigctld": the index is the TPTTMethod ordinal.
  QComboBox* MethodComboBox;
  // The serial lines' controls, shown for that method only.
  QList<QWidget*> SerialControls;
  TCOMPortComboBox* ComPortComboBox;
  QComboBox* DTRComboBox;
  QComboBox* RTSComboBox;
  // CAT (Hamlib): the model, searchable by maker and model as typed (item data: the model
  // number), the CAT port and its baud rate (item 0 "Model's own", data 0).
  QList<QWidget*> HamlibControls;
  QComboBox* RigModelComboBox;
  QComboBox* RigPortComboBox;  // editable: a device, or host:port for a network model
  QComboBox* RigSpeedComboBox;
  // rigctld: host:port.
  QList<QWidget*> RigctldControls;
  QLineEdit* RigctldEdit;
  QLabel* IntroLabel;
  QLabel* MethodNoteLabel;  // why a method is missing, when it is
  QLabel* PTTLeadLabel;  // the lead-time row is hidden
  QSpinBox* PTTLeadEdit;
  QSpinBox* PTTTailEdit;         // milliseconds
  QSpinBox* PTTTimeoutEdit;      // seconds
  QSpinBox* KeyingSilenceEdit;   // milliseconds, 0: no limit
  QCheckBox* BroadcastCheckBox;  // hidden by the dialog
};
