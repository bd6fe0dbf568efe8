// The settings page for the capture buffer length and the playback overrun limit.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>

#include "SettingsPage.h"

class TAudioBuffersFrame : public TSettingsPage {
 public:
  explicit TAudioBuffersFrame(QWidget* Parent = nullptr);

  QGroupBox* GroupBox1;
  QLabel* Label3;
  QLabel* BufferLengthLabel1;
  QSpinBox* BufferLengthEdit;  // milliseconds, 10..1000 in steps of 10
  QLabel* BufferLengthLabel2;
  QGroupBox* GroupBox2;
  QLabel* Label1;
  QLabel* OverrunLabel1;
  QSpinBox* OverrunEdit;  // 0..100 pending playback blocks; 0 = no limit
  QLabel* OverrunLabel2;
};
