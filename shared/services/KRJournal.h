// Standard error read by the systemd journal. When the service manager connects standard error
// to the journal it says so in JOURNAL_STREAM; lines then carry a syslog priority prefix ("<3>"
// error, "<4>" warning, "<6>" information) and no time of their own, since the journal keeps
// one for every line.
#pragma once

#include <QByteArray>
#include <cstdio>

namespace KRJournal {

enum class TPriority { Error = 3, Warning = 4, Info = 6 };

// True when Stream is the stream JOURNAL_STREAM names ("<device>:<inode>"). Always false where
// there is no such thing (Windows).
bool IsJournalStream(FILE* Stream);

// "<6>" and so on.
QByteArray Prefix(TPriority Priority);

// From now on Qt's own messages (qWarning and the like) go to standard error with the prefix of
// their level. Once per program; later calls do nothing.
void RouteQtMessages();

}  // namespace KRJournal
