/*
 * Lays out the device page with two lists and their labels. It moves device numbers between the
 * list selections and the input and output TKRCodec formats, using a list index as the device
 * number. PlaceOutputFirst swaps the two lists' places after construction.
 */
#include "AudioDevices.h"

#include <utility>

#include "KRCodec.h"

TAudioDevicesFrame::TAudioDevicesFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Audio Devices"), Parent) {
  InputDevicesComboBox = new QComboBox(this);
  InputDevicesComboBox->setGeometry(8, 55, 345, 21);
  OutputDevicesComboBox = new QComboBox(this);
  OutputDevicesComboBox->setGeometry(8, 112, 345, 21);
  DeviceLabel1 =
      AddLabel(QStringLiteral("Choose &Wave In Device (connected to your radio audio output)"), 8,
               36, InputDevicesComboBox);
  DeviceLabel2 =
      AddLabel(QStringLiteral("Choose W&ave Out Device (connected to your radio audio input)"), 9,
               95, OutputDevicesComboBox);
  setTabOrder(InputDevicesComboBox, OutputDevicesComboBox);
}

void TAudioDevicesFrame::PlaceOutputFirst() {
  // The input places are saved before they are overwritten, so the two rows can swap.
  const QRect InputBox = InputDevicesComboBox->geometry();
  const QPoint InputLabel = DeviceLabel1->pos();
  InputDevicesComboBox->setGeometry(OutputDevicesComboBox->geometry());
  DeviceLabel1->move(DeviceLabel2->pos());
  OutputDevicesComboBox->setGeometry(InputBox);
  DeviceLabel2->move(InputLabel);
  // Tab order follows the new layout: output first, then input.
  setTabOrder(OutputDevicesComboBox, InputDevicesComboBox);
}

void TAudioDevicesFrame::ApplyTo(TKRCodec& In, TKRCodec& Out) const {
  // currentIndex is -1 with nothing selected, so the device number is left unchanged.
  if (const int Index = InputDevicesComboBox->currentIndex(); Index >= 0)
    In.SetDeviceID(static_cast<uint32_t>(Index));
  if (const int Index = OutputDevicesComboBox->currentIndex(); Index >= 0)
    Out.SetDeviceID(static_cast<uint32_t>(Index));
}

void TAudioDevicesFrame::Select(const TKRCodec& In, const TKRCodec& Out) {
  for (const auto& [Box, DeviceID] : {std::pair{InputDevicesComboBox, In.GetDeviceID()},
                                      std::pair{OutputDevicesComboBox, Out.GetDeviceID()}})
    Box->setCurrentIndex(DeviceID < static_cast<uint32_t>(Box->count()) ? int(DeviceID) : -1);
}
