// The client's own settings pages: application behaviour, start-up and PTT options, the
// remote servers and the foot switch. The pages hold controls only; the settings dialog fills
// them and reads them back.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "COMPortComboBox.h"
#include "RadioGroup.h"
#include "SettingsPage.h"

class TClientApplicationFrame : public TSettingsPage {
 public:
  explicit TClientApplicationFrame(QWidget* Parent = nullptr);

  QCheckBox* SystemTrayCheckBox;
};

class TClientGeneralFrame : public TSettingsPage {
 public:
  explicit TClientGeneralFrame(QWidget* Parent = nullptr);

  QCheckBox* AutoConnectCheckBox;
  QCheckBox* UsePTTCheckBox;
  QCheckBox* PlaybackOnTXCheckBox;  // enabled only with UsePTTCheckBox checked
  QCheckBox* UseUdpCheckBox;        // from the next connection on
};

class TClientConnectionsFrame : public TSettingsPage {
 public:
  explicit TClientConnectionsFrame(QWidget* Parent = nullptr);

  // One checkable row per server; the checked row is the active server.
  QListWidget* CheckListBox;
  QLabel* HostNameLabel;
  QLabel* IPLabel;
  QLabel* PortLabel;
  QLabel* UserNameLabel;
  QPushButton* NewHostButton;
  QPushButton* EditHostButton;
  QPushButton* RemoveHostButton;
};

class TClientPTTFrame : public TSettingsPage {
 public:
  explicit TClientPTTFrame(QWidget* Parent = nullptr);

  // Items "Always OFF", "Always ON", "PTT": the index is the TPinType ordinal.
  static QStringList PinTypeItems();
  // The line items; the index is the TCOMPortUses ordinal.
  static QStringList UsesItems();

  TCOMPortComboBox* ComPortComboBox;
  TRadioGroup* UsesRadioGroup;
  QCheckBox* InvertCheckBox;
  QComboBox* DTRComboBox;
  QComboBox* RTSComboBox;
  QComboBox* DSRComboBox;
};
