// The small dialog that adds or edits one remote server: display name, address, port, call
// sign and password, and whether to connect with TLS and the certificate fingerprint trusted.
// OK is offered only with the first five filled in, and closes the dialog only with a port a
// server can listen on and a fingerprint that is one (or none).
#pragma once

#include <QCheckBox>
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
  QCheckBox* SecureCheck;
  QLineEdit* FingerprintEdit;  // empty: the server's is asked about at the first connection
  QLabel* ErrorLabel;  // why OK did not close the dialog
  QPushButton* OKButton;
  QPushButton* CancelButton;
};
