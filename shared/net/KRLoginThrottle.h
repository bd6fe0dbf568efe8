// Failed logins throttled per remote address, as pure state over a clock the caller reads.
//
// A check counts from the moment it starts, not when its answer is in: logins sent all at once
// would otherwise all be checked before the first failure is counted. Failures and checks
// running together may not pass MaxFailedLogins within the window; a login beyond that waits
// until a running check has ended (an owner's few logins at once all get through). The failure
// that reaches the limit blocks the address for the next window, during which every login from
// it is refused unchecked.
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

  enum class TVerdict { Start, Wait, Refuse };

  // The key an address counts under.
  static QHostAddress Key(const QHostAddress& Address);

  bool Blocked(const QHostAddress& Address, qint64 Now) const;
  // Whether a login from Address may be checked now. Start: it counts as running from now on
  // and must be ended by End or Cancel. Wait: ask again when a check from it has ended.
  // Refuse: the address is blocked.
  TVerdict Begin(const QHostAddress& Address, qint64 Now);
  // A check's answer: a refusal counts as a failure.
  void End(const QHostAddress& Address, bool Admitted, qint64 Now);
  // A started check that gave no answer.
  void Cancel(const QHostAddress& Address);

  // Checks started and not ended, for the address's key.
  int Running(const QHostAddress& Address) const;

 private:
  struct TEntry {
    std::vector<qint64> Failures;  // inside the window, oldest first
    int Running = 0;
    qint64 BlockedUntil = 0;
  };
  void Sweep(qint64 Now);
  static void Expire(TEntry& Entry, qint64 Now);

  QHash<QHostAddress, TEntry> FEntries;
  qsizetype FSweepAt = 64;  // table size at which entries that ran out are forgotten
};
