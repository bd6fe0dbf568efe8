// The client's settings dialog: every client setting on seven pages chosen from a tree. It
// fills the pages from the data module when created and works on a copy of the server list;
// on OK it applies everything to the data module, the engine and the codecs, and stores it.
//
// Controls this dialog does not show never change a stored setting, and neither does a
// control the dialog could not fill (a sound device or serial port that is not present now).
// OK never reports success for a value the data module refuses: the dialog stays open with
// the reason shown.
#pragma once

#include <array>

#include "SettingsDialog.h"
#include "ClientSettingsFrames.h"
#include "RemoteBases.h"

class TDMClient;

class TClientSettingsDlg : public TSettingsDialog {
 public:
  explicit TClientSettingsDlg(TDMClient& DM, QWidget* Parent = nullptr);

  void OKButtonClick() override;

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

  TClientApplicationFrame* FrameApplication;
  TClientGeneralFrame* FrameGeneral;
  TClientConnectionsFrame* FrameConnections;
  TClientPTTFrame* FramePTT;

 private:
  void FormCreate();
  void FillDevices();
  void FillCodecPage();
  void FillConnectionsPage();
  void FillPTTPage();
  void ApplyCodecs();
  void ApplyPTT();

  void DoFrameAudioCodecChange();
  void UsePTTCheckBoxClick();
  void ComPortComboBoxChange();
  void UpdateHostButtons();
  void ShowDetails(int Index);
  void SetRowChecked(int Row, bool Checked);

  TDMClient& FDM;
  QStringList FInputDevices;
  QStringList FOutputDevices;
  bool FLoading = false;
  bool FPortChosen = false;  // the user picked a serial port entry
};
