/*
 * Each text passes through OneLine. Emit then throttles it per distinct text, and Write adds
 * either a journal prefix or the local time and flushes. Error puts a longer quiet period for
 * exactly repeated errors in front of the burst limit. Held counts are written when a text's
 * window restarts, when the remembered set is reset, and on destruction.
 */
#include "KRLog.h"

#include <QTime>

#include "KRJournal.h"

namespace {

// Distinct recent texts remembered for the repeat count; a log never holds more.
constexpr qsizetype MaxRemembered = 256;

// Control characters, and the format characters that hide or reorder text (bidirectional
// overrides, zero-width marks). Surrogates stay: they are halves of ordinary characters.
bool Invisible(QChar C) {
  const QChar::Category Category = C.category();
  return Category == QChar::Other_Control || Category == QChar::Other_Format;
}

}  // namespace

TKRLog::TKRLog(FILE* Out) : FOut(Out), FJournal(KRJournal::IsJournalStream(Out)) {
  // Qt's messages are routed only when this log itself writes to standard error, so a log on
  // another stream leaves them alone.
  if (FJournal && Out == stderr)
    KRJournal::RouteQtMessages();
}

TKRLog::~TKRLog() {
  // Counts still held at the end are written, so suppressed lines are still mentioned.
  for (auto It = FRepeats.begin(); It != FRepeats.end(); ++It) TellHeld(It.key(), *It);
}

void TKRLog::Write(bool IsError, const QString& Line) {
  const QByteArray Head =
      FJournal
          ? KRJournal::Prefix(IsError ? KRJournal::TPriority::Error : KRJournal::TPriority::Info)
          : QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")).toLocal8Bit();
  const QByteArray Bytes = Head + (Line + u'\n').toLocal8Bit();
  std::fwrite(Bytes.constData(), 1, Bytes.size(), FOut);
  std::fflush(FOut);
}

void TKRLog::TellHeld(const QString& Text, TRepeat& Repeat) {
  if (Repeat.Held > 0)
    Write(false, QStringLiteral("(%1 more: %2)").arg(Repeat.Held).arg(Text));
  Repeat.Held = 0;
}

void TKRLog::Line(const QString& Text) {
  Emit(false, Text);
}

void TKRLog::Emit(bool IsError, const QString& Text) {
  const QString Clean = OneLine(Text);
  // Reaching MaxRemembered with a new text reports every held count and forgets all texts, which
  // bounds memory; counting restarts for every text.
  if (FRepeats.size() >= MaxRemembered && !FRepeats.contains(Clean)) {
    for (auto It = FRepeats.begin(); It != FRepeats.end(); ++It) TellHeld(It.key(), *It);
    FRepeats.clear();
  }
  TRepeat& Repeat = FRepeats[Clean];
  // With BurstLines 5, six identical lines within one second print five and hold one; the first
  // such line after the second has passed prints "(1 more: text)" and opens a new window.
  if (!Repeat.Window.isValid() || Repeat.Window.elapsed() >= BurstWindowMs) {
    TellHeld(Clean, Repeat);
    Repeat.Window.start();
    Repeat.Count = 0;
  }
  if (++Repeat.Count > BurstLines) {
    ++Repeat.Held;
    return;
  }
  Write(IsError, Clean);
}

void TKRLog::Error(const QString& Text) {
  // Compared before the "Error: " prefix and before OneLine; an error dropped here is not counted
  // as held.
  if (Text == FLastError && FLastErrorTime.isValid() && FLastErrorTime.elapsed() < RepeatQuietMs)
    return;
  FLastError = Text;
  FLastErrorTime.start();
  Emit(true, QStringLiteral("Error: ") + Text);
}

QString TKRLog::OneLine(const QString& Text) {
  QString Out;
  Out.reserve(Text.size());
  bool Blank = false;  // the last character written was a blank made from a break
  for (const QChar C : Text) {
    if (C == u'\r' || C == u'\n' || C == u'\t' || C == QChar::LineSeparator ||
        C == QChar::ParagraphSeparator) {
      if (!Blank)
        Out += u' ';
      Blank = true;
      continue;
    }
    if (Invisible(C))
      continue;
    Out += C;
    Blank = false;
  }
  // Blanks made from leading or trailing breaks are trimmed: "a\r\n" gives "a", and "a\r\nb" gives
  // "a b".
  return Out.trimmed();
}

void TKRLog::Report(const TReport& Report) {
  if (Report.Severity == TSeverity::Info)
    Line(Report.Text);
  else
    Error(Report.Text);
}
