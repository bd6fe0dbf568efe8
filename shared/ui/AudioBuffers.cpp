/*
 * Builds the audio-buffer settings page: three group boxes, each with a line of explanation, a
 * spin box that only the arrows change and labels beside it. The capture length and overrun limit
 * get fixed ranges here. The max-delay box starts with a provisional range until the program calls
 * SetMaxDelayRange, which narrows the box and writes the range into the label placed after it.
 */
#include "AudioBuffers.h"

#include <QLineEdit>

namespace {

// Arrows only: a typed value could fall between the steps or outside the range.
QSpinBox* ArrowsOnlySpinEdit(int Min, int Max, int Step, QWidget* Parent) {
  auto* Edit = new QSpinBox(Parent);
  Edit->setRange(Min, Max);
  Edit->setSingleStep(Step);
  // Each box starts at the bottom of its range until the program shows a stored value.
  Edit->setValue(Min);
  // With keyboard tracking off, valueChanged comes when a step is committed, not on every
  // keystroke.
  Edit->setKeyboardTracking(false);
  // The spin box's own text field is made read-only, so only the arrows and step keys change the
  // value; if no such child is found, the box stays typable.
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
  // Range and step match the "(10..1000)" text of the label beside it.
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

  GroupBox3 = new QGroupBox(QStringLiteral(" Playback Buffer "), this);
  GroupBox3->setGeometry(8, 238, 425, 55);
  const QString Hint = QStringLiteral(
      "The playback buffer never holds more than this; it drains back down after a network stall");
  // 0 to 65535 holds until SetMaxDelayRange sets the range the program reads.
  MaxDelayEdit = ArrowsOnlySpinEdit(0, 0xFFFF, 10, GroupBox3);
  // The label is made before the box is placed, so its measured width can decide where the box
  // goes.
  MaxDelayLabel1 = AddLabel(QStringLiteral("Max. delay (ms)"), 12, 24, MaxDelayEdit, GroupBox3);
  // Placed after its label as the face in use measures it, so the two never overlap.
  MaxDelayEdit->setGeometry(MaxDelayLabel1->geometry().right() + 9, 21, 57, 22);
  // Made empty here; SetMaxDelayRange fills it in, 9 pixels right of the box.
  MaxDelayLabel2 =
      AddLabel(QString(), MaxDelayEdit->geometry().right() + 9, 24, nullptr, GroupBox3);
  // The hint goes on the label and the box, not on the range text.
  for (QWidget* W : {static_cast<QWidget*>(MaxDelayLabel1), static_cast<QWidget*>(MaxDelayEdit)})
    W->setToolTip(Hint);
}

void TAudioBuffersFrame::SetMaxDelayRange(int Min, int Max) {
  // QSpinBox clamps the current value into the new range.
  MaxDelayEdit->setRange(Min, Max);
  // For example, SetMaxDelayRange(100, 2000) shows "(100..2000)".
  MaxDelayLabel2->setText(QStringLiteral("(%1..%2)").arg(Min).arg(Max));
  // The label was made with empty text, so it is resized to fit the new text.
  MaxDelayLabel2->adjustSize();
}
