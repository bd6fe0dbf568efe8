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

  TCOMPortComboBox* ComPortComboBox;
  QComboBox* DTRComboBox;
  QComboBox* RTSComboBox;
  QLabel* PTTLeadLabel;  // the lead-time row is hidden
  QSpinBox* PTTLeadEdit;
  QSpinBox* PTTTailEdit;         // milliseconds
  QSpinBox* PTTTimeoutEdit;      // seconds
  QSpinBox* KeyingSilenceEdit;   // milliseconds, 0: no limit
  QCheckBox* BroadcastCheckBox;  // hidden by the dialog
};
