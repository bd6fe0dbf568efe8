#include "KRLog.h"

#include <QRegularExpression>
#include <QTime>

void TKRLog::Line(const QString& Text) {
  const QByteArray Bytes =
      (QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + OneLine(Text) + u'\n')
          .toLocal8Bit();
  std::fwrite(Bytes.constData(), 1, Bytes.size(), FOut);
  std::fflush(FOut);
}

void TKRLog::Error(const QString& Text) {
  if (Text == FLastError && FLastErrorTime.isValid() && FLastErrorTime.elapsed() < RepeatQuietMs)
    return;
  FLastError = Text;
  FLastErrorTime.start();
  Line(QStringLiteral("Error: ") + Text);
}

QString TKRLog::OneLine(const QString& Text) {
  static const QRegularExpression Breaks(QStringLiteral("[\\r\\n]+"));
  return QString(Text).replace(Breaks, QStringLiteral(" ")).trimmed();
}

void TKRLog::Report(const TReport& Report) {
  if (Report.Severity == TSeverity::Info)
    Line(Report.Text);
  else
    Error(Report.Text);
}
