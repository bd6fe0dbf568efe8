/*
 * A hash maps each address key to its recent failure times, its running-check count and the end of
 * its block; Begin and End or Cancel bracket each check, and Sweep, run from Begin, forgets keys
 * with nothing left.
 */
#include "KRLoginThrottle.h"

#include <algorithm>

QHostAddress TKRLoginThrottle::Key(const QHostAddress& Address) {
  // IPv4 peers arrive as IPv4-mapped IPv6 addresses on a dual-stack listener.
  bool IsV4 = false;
  const quint32 V4 = Address.toIPv4Address(&IsV4);
  if (IsV4)
    return QHostAddress(V4);
  if (Address.protocol() != QAbstractSocket::IPv6Protocol)
    return Address;
  Q_IPV6ADDR Bytes = Address.toIPv6Address();
  // Zeroing the last 8 of the 16 bytes keeps the /64 prefix, so every address drawn from that
  // network shares one key.
  std::fill(std::begin(Bytes.c) + 8, std::end(Bytes.c), quint8{0});
  return QHostAddress(Bytes);
}

void TKRLoginThrottle::Expire(TEntry& Entry, qint64 Now) {
  // A failure exactly WindowMs old has already left: at Now 60000, one recorded at time 0 is
  // dropped.
  std::erase_if(Entry.Failures, [Now](qint64 T) { return T <= Now - WindowMs; });
}

// Keys whose failures and block have run out, and with nothing running, are forgotten now and
// then, so the table stays as small as the recent failures.
void TKRLoginThrottle::Sweep(qint64 Now) {
  if (FEntries.size() < FSweepAt)
    return;
  for (auto It = FEntries.begin(); It != FEntries.end();) {
    Expire(*It, Now);
    if (It->Failures.empty() && It->Running == 0 && It->BlockedUntil <= Now)
      It = FEntries.erase(It);
    else
      ++It;
  }
  // The next sweep waits until the table has doubled from what was kept, with 64 as a floor.
  FSweepAt = std::max<qsizetype>(64, 2 * FEntries.size());
}

bool TKRLoginThrottle::Blocked(const QHostAddress& Address, qint64 Now) const {
  const auto It = FEntries.constFind(Key(Address));
  return It != FEntries.cend() && Now < It->BlockedUntil;
}

TKRLoginThrottle::TVerdict TKRLoginThrottle::Begin(const QHostAddress& Address, qint64 Now) {
  Sweep(Now);
  TEntry& Entry = FEntries[Key(Address)];
  if (Now < Entry.BlockedUntil)
    return TVerdict::Refuse;
  Expire(Entry, Now);
  // Running checks count as failures to come: with 3 failures and 2 running, a sixth login waits.
  if (static_cast<int>(Entry.Failures.size()) + Entry.Running >= MaxFailedLogins)
    return TVerdict::Wait;
  ++Entry.Running;
  return TVerdict::Start;
}

void TKRLoginThrottle::End(const QHostAddress& Address, bool Admitted, qint64 Now) {
  TEntry& Entry = FEntries[Key(Address)];
  // Clamped at zero, so an End without a matching Begin leaves no negative count.
  Entry.Running = std::max(Entry.Running - 1, 0);
  if (Admitted)
    return;
  Expire(Entry, Now);
  Entry.Failures.push_back(Now);
  // The failure that reaches the limit blocks the key for one window and clears the list, so the
  // address starts afresh once the block ends.
  if (static_cast<int>(Entry.Failures.size()) >= MaxFailedLogins) {
    Entry.BlockedUntil = Now + WindowMs;
    Entry.Failures.clear();
  }
}

void TKRLoginThrottle::Cancel(const QHostAddress& Address) {
  const auto It = FEntries.find(Key(Address));
  if (It != FEntries.end())
    It->Running = std::max(It->Running - 1, 0);
}

int TKRLoginThrottle::Running(const QHostAddress& Address) const {
  const auto It = FEntries.constFind(Key(Address));
  return It == FEntries.cend() ? 0 : It->Running;
}
