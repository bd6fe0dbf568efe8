// Failed logins throttled per remote address, as pure state over a clock the caller reads.
//
// A check counts from the moment it starts, not when its answer is in: logins sent all at once
// would otherwise all be checked before the first failure is counted. Failures and checks still
// running together may not pass MaxFailedLogins within the window; the failure that reaches it
// blocks the address for the next window, during which every login from it is refused
// unchecked.
//
// An IPv4 address counts by itself; an IPv6 address by its /64 network, which one subscriber
// is given whole and can draw any number of addresses from.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <vector>

class TKRLoginThrottle {
 public:
  static constexpr int MaxFailedLogins = 5;
  static constexpr qint64 WindowMs = 60 * 1000;

  // The key an address counts under.
  static QHostAddress Key(const QHostAddress& Address);

  // Whether a login from Address may be checked now; when it may, the check counts from now
  // on and must be ended by End or Cancel.
  bool Begin(const QHostAddress& Address, qint64 Now);
  // A check's answer: a refusal counts as a failure.
  void End(const QHostAddress& Address, bool Admitted, qint64 Now);
  // A check that never ran (its connection went, or was shed, before its turn).
  void Cancel(const QHostAddress& Address);

  // Checks started and not ended, for the address's key.
  int Pending(const QHostAddress& Address) const;
  qsizetype Size() const { return FEntries.size(); }

 private:
  struct TEntry {
    std::vector<qint64> Failures;  // inside the window, oldest first
    int Pending = 0;
    qint64 BlockedUntil = 0;
  };
  void Sweep(qint64 Now);
  static void Expire(TEntry& Entry, qint64 Now);

  QHash<QHostAddress, TEntry> FEntries;
  qsizetype FSweepAt = 64;  // table size at which entries that ran out are forgotten
};
