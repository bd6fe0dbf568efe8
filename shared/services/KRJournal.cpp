/*
 * Lets a program tell whether a stream goes to the systemd journal and, once switched on, sends
 * Qt's own messages to standard error in the same prefixed one-line form that the log uses.
 */
#include "KRJournal.h"

#include <QString>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace KRJournal {

namespace {

// Critical and fatal both map to Error; debug, info and any other type fall to Info.
TPriority PriorityOf(QtMsgType Type) {
  switch (Type) {
    case QtCriticalMsg:
    case QtFatalMsg:
      return TPriority::Error;
    case QtWarningMsg:
      return TPriority::Warning;
    default:
      return TPriority::Info;
  }
}

void WriteQtMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  QString Text = qFormatLogMessage(Type, Context, Message);
  // Breaks become blanks so a multi-line message stays one journal entry.
  Text.replace(u'\n', u' ');
  const QByteArray Line = Prefix(PriorityOf(Type)) + Text.toLocal8Bit() + '\n';
  std::fwrite(Line.constData(), 1, Line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool IsJournalStream(FILE* Stream) {
#ifdef Q_OS_UNIX
  const QByteArray Value = qgetenv("JOURNAL_STREAM");
  const qsizetype Colon = Value.indexOf(':');
  // Colon <= 0 rejects both a missing colon and an empty device part.
  if (Colon <= 0)
    return false;
  bool DeviceOk = false;
  bool InodeOk = false;
  const qulonglong Device = Value.left(Colon).toULongLong(&DeviceOk);
  const qulonglong Inode = Value.mid(Colon + 1).toULongLong(&InodeOk);
  struct stat Info = {};
  // Compares the device and inode of the file actually behind Stream, so a stream that no longer
  // is the inherited journal stream does not match.
  if (!DeviceOk || !InodeOk || ::fstat(fileno(Stream), &Info) != 0)
    return false;
  return static_cast<qulonglong>(Info.st_dev) == Device &&
         static_cast<qulonglong>(Info.st_ino) == Inode;
#else
  Q_UNUSED(Stream);
  return false;
#endif
}

QByteArray Prefix(TPriority Priority) {
  return '<' + QByteArray::number(static_cast<int>(Priority)) + '>';
}

void RouteQtMessages() {
  static bool Routed = false;
  if (Routed)
    return;
  Routed = true;
  qInstallMessageHandler(WriteQtMessage);
}

}  // namespace KRJournal
