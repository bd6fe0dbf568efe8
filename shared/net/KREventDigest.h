// One kind of event that a flood repeats thousands of times a second (a failed handshake, a
// refused connection, a failed login), told so that the log stays readable and small: the
// first after a quiet period is told in full, the ones after it are counted, and at most one
// summary per period says how many came from how many addresses ("120 failed TLS handshakes
// from 37 addresses in the last 10 s"). A period without any ends the flood: the next one is
// told in full again. Distinct addresses are counted up to MaxAddresses.
//
// Pure state over a clock the caller reads: the caller asks for the summary (Take) now and
// then, at least once a period while Pending.
#pragma once

#include <QHostAddress>
#include <QSet>
#include <QString>

class TKREventDigest {
 public:
  static constexpr qint64 PeriodMs = 10 * 1000;
  static constexpr int MaxAddresses = 4096;

  // What one event and several are called: "failed TLS handshake", "failed TLS handshakes".
  TKREventDigest(QString One, QString Many);

  // True when this event is to be told in full now; otherwise it is counted. A null Address
  // (an event of no peer's) counts no address.
  bool Note(const QHostAddress& Address, qint64 Now);
  // The summary due at Now; empty when none is.
  QString Take(qint64 Now);
  // A period is running: Take has something to do at its end.
  bool Pending() const { return FOpen; }

 private:
  QString FOne, FMany;
  bool FOpen = false;
  qint64 FPeriodStart = 0;
  int FCount = 0;
  QSet<QHostAddress> FAddresses;
  bool FMoreAddresses = false;  // beyond MaxAddresses
};
