// A headless program's log: one time-stamped line on standard error per thing the main
// window would show.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

#include "KRTypes.h"

class TKRLog {
 public:
  // An error text repeated within this time is logged once (a playback device that cannot be
  // opened fails again at every codec answer or received frame).
  static constexpr qint64 RepeatQuietMs = 10000;

  explicit TKRLog(FILE* Out = stderr) : FOut(Out) {}

  void Line(const QString& Text);
  void Error(const QString& Text);
  // A program core's report: errors and warnings as errors, the rest as lines.
  void Report(const TReport& Report);

  // The text on one line: line breaks inside it become single blanks.
  static QString OneLine(const QString& Text);

 private:
  FILE* FOut;
  QString FLastError;
  QElapsedTimer FLastErrorTime;
};
