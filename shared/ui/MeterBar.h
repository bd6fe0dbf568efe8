// A small horizontal bar for the status panels: a level or a fill against its full scale,
// drawn red when it is in alarm (clipped audio, a queue at its limit), with an optional mark
// (the delay a buffer aims for).
#pragma once

#include <QWidget>

class TMeterBar : public QWidget {
 public:
  explicit TMeterBar(QWidget* Parent = nullptr);

  // Fraction of the full scale, 0 to 1 (outside is held to it).
  void SetValue(double Fraction, bool Alarm = false);
  double GetValue() const { return FValue; }
  bool GetAlarm() const { return FAlarm; }
  // Where the mark stands, 0 to 1; below 0: no mark.
  void SetMark(double Fraction);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  double FValue = 0;
  double FMark = -1;
  bool FAlarm = false;
};
