/*
 * A list kept in deadline order plus a hash from each Id to its list node; Arm slots into the
 * list, and TakeDue pops from its front.
 */
#include "KRDeadlines.h"

void TKRDeadlines::Arm(uint64_t Id, qint64 At) {
  Disarm(Id);
  // Walks back from the end only past strictly later deadlines, so ties keep their arming order: a
  // new deadline of 5 goes behind any existing 5s.
  auto Before = FOrder.end();
  while (Before != FOrder.begin() && std::prev(Before)->At > At) --Before;
  FIndex.emplace(Id, FOrder.insert(Before, TEntry{At, Id}));
}

void TKRDeadlines::Disarm(uint64_t Id) {
  const auto It = FIndex.find(Id);
  if (It == FIndex.end())
    return;
  FOrder.erase(It->second);
  FIndex.erase(It);
}

std::vector<uint64_t> TKRDeadlines::TakeDue(qint64 Now) {
  std::vector<uint64_t> Due;
  while (!FOrder.empty() && FOrder.front().At <= Now) {
    Due.push_back(FOrder.front().Id);
    FIndex.erase(FOrder.front().Id);
    FOrder.pop_front();
  }
  return Due;
}

std::optional<qint64> TKRDeadlines::Next() const {
  if (FOrder.empty())
    return std::nullopt;
  return FOrder.front().At;
}
