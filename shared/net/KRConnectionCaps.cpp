#include "KRConnectionCaps.h"

#include <algorithm>

#include "KRLoginThrottle.h"

TKRConnectionCaps::TKRConnectionCaps(int PerAddress, int Total, int Reserve)
    : FPerAddress(PerAddress), FTotal(Total), FReserve(Reserve) {}

void TKRConnectionCaps::SetLimits(int Total, int Reserve) {
  FTotal = std::max(Total, 1);
  FReserve = std::max(Reserve, 1);
}

bool TKRConnectionCaps::Admit(const QHostAddress& Address, uint64_t Id) {
  const QHostAddress Key = TKRLoginThrottle::Key(Address);
  const bool IsKnown = FGood.contains(Key);
  if (IsKnown ? FKnownCount >= FReserve : FStrangers >= FTotal)
    return false;
  if (Count(Key) >= FPerAddress)
    return false;
  TEntry& Entry = FEntries[Key];
  Entry.Ids.push_back(Id);
  // An address that becomes known while it has connections counted keeps them where they
  // were counted; only its later ones go to the reserve.
  if (IsKnown) {
    ++Entry.Known;
    ++FKnownCount;
  } else {
    ++FStrangers;
  }
  return true;
}

void TKRConnectionCaps::Release(const QHostAddress& Address, uint64_t Id) {
  const auto It = FEntries.find(TKRLoginThrottle::Key(Address));
  if (It == FEntries.end())
    return;
  const auto Counted = std::find(It->Ids.begin(), It->Ids.end(), Id);
  if (Counted == It->Ids.end())
    return;
  It->Ids.erase(Counted);
  // Which of the address's connections went does not matter, only which pool gets its place
  // back: the known ones first, as a known address's connections are its owner's.
  if (It->Known > 0) {
    --It->Known;
    --FKnownCount;
  } else {
    --FStrangers;
  }
  if (It->Ids.empty())
    FEntries.erase(It);
}

uint64_t TKRConnectionCaps::Oldest(const QHostAddress& Address) const {
  const auto It = FEntries.constFind(TKRLoginThrottle::Key(Address));
  return It == FEntries.cend() ? 0 : It->Ids.front();
}

bool TKRConnectionCaps::AddressFull(const QHostAddress& Address) const {
  return Count(Address) >= FPerAddress;
}

void TKRConnectionCaps::RememberGood(const QHostAddress& Address) {
  const QHostAddress Key = TKRLoginThrottle::Key(Address);
  if (!FGood.contains(Key) && FGood.size() >= KnownCapacity) {
    const auto Oldest = std::min_element(FGood.begin(), FGood.end());
    FGood.erase(Oldest);
  }
  FGood[Key] = ++FGoodStamp;
}

bool TKRConnectionCaps::Known(const QHostAddress& Address) const {
  return FGood.contains(TKRLoginThrottle::Key(Address));
}

int TKRConnectionCaps::Count(const QHostAddress& Address) const {
  const auto It = FEntries.constFind(TKRLoginThrottle::Key(Address));
  return It == FEntries.cend() ? 0 : static_cast<int>(It->Ids.size());
}
