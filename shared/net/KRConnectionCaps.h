// Connections that have not logged in (yet), counted per address and in total, so that idle or
// hostile connections can neither take every descriptor nor crowd out the logins that matter.
// A connection counts from its accept until it logs in or is gone, its close included.
//
// An address at its own bound may make room by closing its oldest connection (Oldest): a real
// client logs in the moment it connects, so of one address's connections the newest is the
// one most likely to matter, and idle ones opened before cannot lock its owner out.
//
// Addresses that have logged in before (the most recent KnownCapacity of them, in memory only)
// do not count toward the total but toward a reserve of their own: during a flood from
// strangers the owner's next connection is still taken. The price: a stranger who shares a
// known address (the same NAT, or the same IPv6 /64) shares the reserve too, while the owner
// arriving from a new address waits with the strangers.
//
// An address counts as TKRLoginThrottle counts it: IPv4 by itself, IPv6 by its /64.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <cstdint>
#include <deque>

class TKRConnectionCaps {
 public:
  static constexpr int DefaultPerAddress = 32;
  static constexpr int DefaultTotal = 512;
  static constexpr int DefaultReserve = 64;
  static constexpr int KnownCapacity = 256;

  TKRConnectionCaps(int PerAddress = DefaultPerAddress, int Total = DefaultTotal,
                    int Reserve = DefaultReserve);
  // The total (strangers) and the reserve (known addresses) together; the per-address bound
  // stays.
  void SetLimits(int Total, int Reserve);
  int GetTotal() const { return FTotal; }
  int GetReserve() const { return FReserve; }

  // Whether one more connection (Id) from Address may stay; counted when it may.
  bool Admit(const QHostAddress& Address, uint64_t Id);
  // A connection Admit counted has logged in or gone.
  void Release(const QHostAddress& Address, uint64_t Id);
  // The address's oldest connection counted; 0 when it has none.
  uint64_t Oldest(const QHostAddress& Address) const;
  // The address has as many connections counted as it may have.
  bool AddressFull(const QHostAddress& Address) const;

  // Address has logged in: it is known from now on, the oldest known one forgotten if need be.
  void RememberGood(const QHostAddress& Address);
  bool Known(const QHostAddress& Address) const;

  int Count(const QHostAddress& Address) const;
  int Strangers() const { return FStrangers; }
  int KnownCount() const { return FKnownCount; }

 private:
  struct TEntry {
    std::deque<uint64_t> Ids;  // oldest first
    int Known = 0;  // of them, those admitted as known (they leave the reserve, not the total)
  };
  int FPerAddress, FTotal, FReserve;
  QHash<QHostAddress, TEntry> FEntries;  // addresses with connections counted
  QHash<QHostAddress, uint64_t> FGood;   // known addresses, by the order of their last login
  uint64_t FGoodStamp = 0;
  int FStrangers = 0;
  int FKnownCount = 0;
};
