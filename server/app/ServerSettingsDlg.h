// The server's settings dialog: every setting of the program on seven pages chosen from a
// tree. It fills the pages from the data module when created and, on OK, checks what was
// entered, applies it to the data module, the engine and the codecs, and stores it.
//
// OK never reports success for a value it could not take: an empty or out-of-range port keeps
// the dialog open with the reason shown. The password field starts empty, and empty keeps the
// present password. Controls this dialog does not show never change a stored setting.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <optional>

#include "AudioBuffers.h"
#include "AudioCodecs.h"
#include "AudioDevices.h"
#include "ServerSettingsFrames.h"

class TDMServer;

class TServerSettingsDlg : public QDialog {
 public:
  explicit TServerSettingsDlg(TDMServer& DM, QWidget* Parent = nullptr);

  // The caption of the page shown; FindLastSetting shows the page of that caption.
  QString GetLastSetting() const { return FLastSetting; }
  void SetLastSetting(const QString& Value) { FLastSetting = Value; }
  void FindLastSetting();

  // True once the capture buffer length was edited.
  bool GetBufferLengthChanged() const { return FBufferLengthChanged; }
  // Empty, or why the settings accepted by OK could not be stored.
  QString GetStoreErrorText() const { return FStoreErrorText; }

  void OKButtonClick();

  QTreeWidget* TreeView1;
  QStackedWidget* Pages;
  TServerApplicationFrame* FrameApplication;
  TServerGeneralFrame* FrameGeneral;
  TServerUsersFrame* FrameUsers;
  TAudioDevicesFrame* FrameAudioDevices;
  TAudioCodecsFrame* FrameAudioCodecs;
  TAudioBuffersFrame* FrameAudioBuffers;
  TServerPTTFrame* FramePTT;
  QLabel* ErrorLabel;  // why OK did not close the dialog
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  void AddPage(const QString& Caption, QWidget* Frame);
  void FormCreate();
  void FillDevices();
  void FillCodecPage();
  void FillPTTPage();

  // Checks everything entered before anything is applied; false with the reason shown.
  bool CheckEntries(uint16_t& Port, QStringList& Users);
  void ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text);
  void ApplyCodecs();
  void ApplyPTT();

  void TreeView1Change();
  void DoCodecChange();
  void SystemTrayCheckBoxClick();
  void BufferLengthChange() { FBufferLengthChanged = true; }
  void ComPortComboBoxChange();

  TDMServer& FDM;
  QStringList FInputDevices;
  QStringList FOutputDevices;
  QString FLastSetting;
  bool FBufferLengthChanged = false;
  bool FPortChosen = false;  // the user picked a serial port entry
  QString FStoreErrorText;
};
