// What both programs' settings dialogs share: the fixed frame, the tree of page captions
// beside the stacked pages, the line that says why OK did not close the dialog, the OK and
// Cancel buttons, and the page last shown, remembered by its caption.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include "AudioBuffers.h"
#include "AudioCodecs.h"
#include "AudioDevices.h"

class TSettingsDialog : public QDialog {
 public:
  // The caption of the page shown; FindLastSetting shows the page of that caption.
  QString GetLastSetting() const { return FLastSetting; }
  void SetLastSetting(const QString& Value) { FLastSetting = Value; }
  void FindLastSetting();

  // Empty, or why the settings accepted by OK could not be stored.
  QString GetStoreErrorText() const { return FStoreErrorText; }

  virtual void OKButtonClick() = 0;

  QTreeWidget* TreeView1;
  QStackedWidget* Pages;
  // The pages both programs have, between their own.
  TAudioDevicesFrame* FrameAudioDevices = nullptr;
  TAudioCodecsFrame* FrameAudioCodecs = nullptr;
  TAudioBuffersFrame* FrameAudioBuffers = nullptr;
  QLabel* ErrorLabel = nullptr;  // why OK did not close the dialog
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

 protected:
  explicit TSettingsDialog(QWidget* Parent);
  // Centred on its main window's screen, not over the small main window (which would push it
  // against the screen's edge).
  void showEvent(QShowEvent* Event) override;

  template <typename TFrame>
  TFrame* AddPage(const QString& Caption, TFrame* Frame) {
    AddPageWidget(Caption, Frame);
    return Frame;
  }
  void AddAudioPages();
  // The error line and the buttons, after the pages (so they come last in the tab order).
  void AddButtons();
  void TreeView1Change();
  // Shows why OK cannot close the dialog, on the page of the control at fault.
  void ShowEntryError(QWidget* Page, QWidget* Control, const QString& Text);
  // OK's end: the dialog closes as accepted whether or not the settings could be stored;
  // GetStoreErrorText says which.
  void StoreAndAccept(bool Stored, const QString& ErrorText);

 private:
  void AddPageWidget(const QString& Caption, QWidget* Frame);

 protected:
  QString FLastSetting;
  QString FStoreErrorText;
};
