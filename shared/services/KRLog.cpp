#include "KRLog.h"

#include <QRegularExpression>
#include <QTime>

#include "KRJournal.h"

TKRLog::TKRLog(FILE* Out) : FOut(Out), FJournal(KRJournal::IsJournalStream(Out)) {
  if (FJournal && Out == stderr)
    KRJournal::RouteQtMessages();
}

void TKRLog::Line(const QString& Text) {
  Write(false, Text);
}

void TKRLog::Write(bool IsError, const QString& Text) {
  const QByteArray Head =
      FJournal
          ? KRJournal::Prefix(IsError ? KRJournal::TPriority::Error : KRJournal::TPriority::Info)
          : QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")).toLocal8Bit();
  const QByteArray Bytes = Head + (OneLine(Text) + u'\n').toLocal8Bit();
  std::fwrite(Bytes.constData(), 1, Bytes.size(), FOut);
  std::fflush(FOut);
}

void TKRLog::Error(const QString& Text) {
  if (Text == FLastError && FLastErrorTime.isValid() && FLastErrorTime.elapsed() < RepeatQuietMs)
    return;
  FLastError = Text;
  FLastErrorTime.start();
  Write(true, QStringLiteral("Error: ") + Text);
}

QString TKRLog::OneLine(const QString& Text) {
  static const QRegularExpression Breaks(QStringLiteral("[\\r\\n]+"));
  return QString(Text).replace(Breaks, QStringLiteral(" ")).trimmed();
}
