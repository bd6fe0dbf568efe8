// The settings page for choosing the wave input and output devices. The dialogs fill the two
// lists with one entry per device in the system's order, so an entry's index is the device
// number.
#pragma once

#include <QComboBox>
#include <QLabel>

#include "SettingsPage.h"

class TKRCodec;

class TAudioDevicesFrame : public TSettingsPage {
 public:
  explicit TAudioDevicesFrame(QWidget* Parent = nullptr);

  // Puts the playback list and its label in the upper place and the capture list below: the
  // client's operator chooses the loudspeakers first.
  void PlaceOutputFirst();

  // The chosen devices into the two formats. Nothing selected (the stored device is not
  // present now) keeps the stored device number: no number stands for "the default device".
  void ApplyTo(TKRCodec& In, TKRCodec& Out) const;
  // Selects the two formats' devices; a number beyond a list (a device since removed)
  // selects nothing.
  void Select(const TKRCodec& In, const TKRCodec& Out);

  QLabel* DeviceLabel1;
  QComboBox* InputDevicesComboBox;
  QLabel* DeviceLabel2;
  QComboBox* OutputDevicesComboBox;
};
