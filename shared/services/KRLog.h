// A headless program's log: one time-stamped line on standard error per thing the main
// window would show. When standard error is the systemd journal the lines carry the journal's
// priority prefix instead of a time stamp (see KRJournal.h).
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

class TKRLog {
 public:
  // An error text repeated within this time is logged once (a playback device that cannot be
  // opened fails again at every codec answer or received frame).
  static constexpr qint64 RepeatQuietMs = 10000;

  explicit TKRLog(FILE* Out = stderr);

  void Line(const QString& Text);
  void Error(const QString& Text);

  // The text on one line: line breaks inside it become single blanks.
  static QString OneLine(const QString& Text);

 private:
  void Write(bool IsError, const QString& Text);

  FILE* FOut;
  bool FJournal;
  QString FLastError;
  QElapsedTimer FLastErrorTime;
};
