// The lamp beside "PTT" in both status windows: a small filled rectangle with a black outline.
#pragma once

#include <QColor>
#include <QWidget>

#include "KRTypes.h"

class TLampShape : public QWidget {
 public:
  using QWidget::QWidget;
  QColor GetBrushColor() const { return FBrush; }
  void SetBrushColor(const QColor& Value);
  // The PTT line's colour, its name as the hint.
  void ShowPTTStatus(TPTTStatus Status);

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  QColor FBrush{0, 128, 0};
};
