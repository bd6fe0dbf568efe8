#include "AudioBuffers.h"

#include <QLineEdit>

namespace {

// Arrows only: a typed value could fall between the steps or outside the range.
QSpinBox* ArrowsOnlySpinEdit(int Min, int Max, int Step, QWidget* Parent) {
  auto* Edit = new QSpinBox(Parent);
  Edit->setRange(Min, Max);
  Edit->setSingleStep(Step);
  Edit->setValue(Min);
  Edit->setKeyboardTracking(false);
  if (auto* Text = Edit->findChild<QLineEdit*>())
    Text->setReadOnly(true);
  return Edit;
}

}  // namespace

TAudioBuffersFrame::TAudioBuffersFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Audio Buffers"), Parent) {
  GroupBox1 = new QGroupBox(QStringLiteral(" Audio Input Device "), this);
  GroupBox1->setGeometry(8, 31, 425, 90);
  Label3 = AddText(QStringLiteral("If you have audio stream drop-outs with your audio recording "
                                  "device, increase the Buffer length. The higher the Buffer "
                                  "length, the higher the latency."),
                   12, 15, 403, 26, GroupBox1);
  BufferLengthEdit = ArrowsOnlySpinEdit(10, 1000, 10, GroupBox1);
  BufferLengthEdit->setGeometry(92, 55, 57, 22);
  BufferLengthLabel1 =
      AddLabel(QStringLiteral("Buffer length"), 12, 58, BufferLengthEdit, GroupBox1);
  BufferLengthLabel2 = AddLabel(QStringLiteral("in msec (10..1000)"), 169, 58, nullptr, GroupBox1);

  GroupBox2 = new QGroupBox(QStringLiteral(" Audio Output Device "), this);
  GroupBox2->setGeometry(8, 127, 425, 105);
  Label1 = AddText(QStringLiteral("If you experience high latency with Audio Output processing of "
                                  "your soundcard, limit the soundcard buffer overrun by setting "
                                  "a value greater than 0."),
                   12, 15, 403, 26, GroupBox2);
  OverrunEdit = ArrowsOnlySpinEdit(0, 100, 1, GroupBox2);
  OverrunEdit->setGeometry(169, 47, 50, 22);
  OverrunLabel1 =
      AddLabel(QStringLiteral("Limit Soundcard buffer overrun"), 12, 50, OverrunEdit, GroupBox2);
  OverrunLabel2 = AddLabel(
      QStringLiteral("0 = no limitation, 6..10 recommended for low latency and few drop-outs."), 12,
      75, nullptr, GroupBox2);
}
