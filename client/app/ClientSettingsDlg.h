// The client's settings dialog: every client setting on seven pages chosen from a tree. It
// fills the pages from the data module when created and works on a copy of the server list;
// on OK it applies everything to the data module, the engine and the codecs, and stores it.
//
// Controls this dialog does not show never change a stored setting, and neither does a
// control the dialog could not fill (a sound device or serial port that is not present now).
// OK never reports success for a value the data module refuses: the dialog stays open with
// the reason shown.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <array>

#include "AudioBuffers.h"
#include "AudioCodecs.h"
#include "AudioDevices.h"
#include "ClientSettingsFrames.h"
#include "RemoteBases.h"

class TDMClient;

class TClientSettingsDlg : public QDialog {
 public:
  explicit TClientSettingsDlg(TDMClient& DM, QWidget* Parent = nullptr);

  // The caption of the page shown; FindLastSetting shows the page of that caption.
  QString GetLastSetting() const { return FLastSetting; }
  void SetLastSetting(const QString& Value) { FLastSetting = Value; }
  void FindLastSetting();

  // Empty, or why the settings accepted by OK could not be stored.
  QString GetStoreErrorText() const { return FStoreErrorText; }

  void OKButtonClick();

  // The server list's handlers.
  void CheckListBoxClick();
  void CheckListBoxClickCheck(int Row);
  void NewHostButtonClick();
  void EditHostButtonClick();
  void RemoveHostButtonClick();

  // True once the user changed the codec page.
  bool CodecChanged = false;

  // The working copy of the server slots; rows of the list are slots 0 to RemoteBaseCount-1.
  int RemoteBaseCount = 0;
  int RemoteBaseSelected = -1;
  std::array<TRemoteBaseParameter, TRemoteBases::SlotCount> MyRemoteBaseParameters{};

  QTreeWidget* TreeView1;
  QStackedWidget* Pages;
  TClientApplicationFrame* FrameApplication;
  TClientGeneralFrame* FrameGeneral;
  TClientConnectionsFrame* FrameConnections;
  TAudioDevicesFrame* FrameAudioDevices;
  TAudioCodecsFrame* FrameAudioCodecs;
  TAudioBuffersFrame* FrameAudioBuffers;
  TClientPTTFrame* FramePTT;
  QLabel* ErrorLabel;  // why OK did not close the dialog
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void AddPage(const QString& Caption, QWidget* Frame);
  void FormCreate();
  void FillDevices();
  void FillCodecPage();
  void FillConnectionsPage();
  void FillPTTPage();
  void ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text);
  void ApplyCodecs();
  void ApplyPTT();

  void TreeView1Change();
  void DoFrameAudioCodecChange();
  void UsePTTCheckBoxClick();
  void ComPortComboBoxChange();
  void UpdateHostButtons();
  void ShowDetails(int Index);
  void SetRowChecked(int Row, bool Checked);

  TDMClient& FDM;
  QStringList FInputDevices;
  QStringList FOutputDevices;
  QString FLastSetting;
  QString FStoreErrorText;
  bool FLoading = false;
  bool FPortChosen = false;  // the user picked a serial port entry
};
