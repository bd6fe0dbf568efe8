// The settings page for the capture buffer length, the playback overrun limit and the
// playback buffer's ceiling.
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
  QGroupBox* GroupBox3;
  QLabel* MaxDelayLabel1;
  QSpinBox* MaxDelayEdit;  // milliseconds, in steps of 10; the range comes from the program
  QLabel* MaxDelayLabel2;

  // The range the program reads the ceiling in, shown beside the box.
  void SetMaxDelayRange(int Min, int Max);
};
