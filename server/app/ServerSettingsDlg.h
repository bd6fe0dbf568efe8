// The server's settings dialog: every setting of the program on seven pages chosen from a
// tree. It fills the pages from the data module when created and, on OK, checks what was
// entered, applies it to the data module, the engine and the codecs, and stores it.
//
// OK never reports success for a value it could not take: an empty or out-of-range port keeps
// the dialog open with the reason shown. The password field starts empty, and empty keeps the
// present password. Controls this dialog does not show never change a stored setting.
#pragma once

#include <optional>

#include "DataModuleServer.h"
#include "SettingsDialog.h"
#include "ServerSettingsFrames.h"

class TDMServer;

class TServerSettingsDlg : public TSettingsDialog {
 public:
  explicit TServerSettingsDlg(TDMServer& DM, QWidget* Parent = nullptr);

  // True once the capture buffer length was edited.
  bool GetBufferLengthChanged() const { return FBufferLengthChanged; }
  void OKButtonClick() override;

  TServerApplicationFrame* FrameApplication;
  TServerGeneralFrame* FrameGeneral;
  TServerUsersFrame* FrameUsers;
  TServerPTTFrame* FramePTT;

 private:
  void FormCreate();
  void FillDevices();
  void FillCodecPage();
  void FillPTTPage();

  // Checks everything entered before anything is applied; false with the reason shown.
  bool CheckEntries(uint16_t& Port, QStringList& Users);
  bool CheckPTTEntries();
  void ApplyCodecs();
  void ApplyPTT();

  void DoCodecChange();
  void SystemTrayCheckBoxClick();
  void BufferLengthChange() { FBufferLengthChanged = true; }
  void ComPortComboBoxChange();
  void MethodComboBoxChange();
  TPTTMethod ChosenMethod() const;
  // The model chosen or typed (a listed entry, or a bare number); 0 when none.
  int ChosenRigModel() const;

  TDMServer& FDM;
  QStringList FInputDevices;
  QStringList FOutputDevices;
  bool FBufferLengthChanged = false;
  bool FPortChosen = false;  // the user picked a serial port entry
};
