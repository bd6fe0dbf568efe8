// A headless program's log: one time-stamped line on standard error per thing the main
// window would show. When standard error is the systemd journal the lines carry the journal's
// priority prefix instead of a time stamp (see KRJournal.h).
//
// Texts from peers reach the log (a server's information and goodbye texts, user names), so
// every line is made printable first: control characters would otherwise let a peer clear the
// operator's terminal, set its title or forge lines. And a peer can make the same thing happen
// thousands of times a second, so a text repeated more than a few times within a second is
// held back, with one line telling how many were.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <cstdio>

#include "KRTypes.h"

class TKRLog {
 public:
  // An error text repeated within this time is logged once (a playback device that cannot be
  // opened fails again at every codec answer or received frame).
  static constexpr qint64 RepeatQuietMs = 10000;
  // Each text is logged at most this often within one window; the rest are counted.
  static constexpr int BurstLines = 5;
  static constexpr qint64 BurstWindowMs = 1000;

  explicit TKRLog(FILE* Out = stderr);
  ~TKRLog();
  TKRLog(const TKRLog&) = delete;
  TKRLog& operator=(const TKRLog&) = delete;

  void Line(const QString& Text);
  void Error(const QString& Text);
  // A program core's report: errors and warnings as errors, the rest as lines.
  void Report(const TReport& Report);

  // The text on one printable line: line breaks and tabs become single blanks, other control
  // characters (and the invisible ones that reorder text) are left out.
  static QString OneLine(const QString& Text);

 private:
  struct TRepeat {
    QElapsedTimer Window;
    int Count = 0;    // lines of the text in this window
    qint64 Held = 0;  // lines held back in this window
  };
  void Emit(bool IsError, const QString& Text);
  void Write(bool IsError, const QString& Line);
  void TellHeld(const QString& Text, TRepeat& Repeat);

  FILE* FOut;
  bool FJournal;
  QString FLastError;
  QElapsedTimer FLastErrorTime;
  QHash<QString, TRepeat> FRepeats;  // recent texts; cleared when it grows large
};
