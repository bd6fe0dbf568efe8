// The small dialog that adds or edits one remote server: display name, address, port, call
// sign and password. OK is offered only with all five filled in, and closes the dialog only
// with a port a server can listen on.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "KRClient.h"
#include "RemoteBases.h"

class TSettingsNewHostForm : public QDialog {
 public:
  static constexpr int MinPort = 1;
  static constexpr int MaxPort = TKRClient::MaxAudioPort;

  explicit TSettingsNewHostForm(QWidget* Parent = nullptr);

  // Adding: empty fields and the adding caption; else the entry's values to edit.
  void SetAdding();
  void SetEntry(const TRemoteBaseParameter& Entry);
  // The five values entered, over the rest of Entry; the call sign in capitals.
  void GetEntry(TRemoteBaseParameter& Entry) const;

  void OKButtonClick();
  void UpdateOKButton();

  QLineEdit* HostNameEdit;
  QLineEdit* IPEdit;
  QLineEdit* PortEdit;
  QLineEdit* UserNameEdit;
  QLineEdit* PasswordEdit;
  QLabel* ErrorLabel;  // why OK did not close the dialog
  QPushButton* OKButton;
  QPushButton* CancelButton;
};
