// Deadlines of many items (connections, by serial) for one sweep timer over all of them.
//
// A timer of its own per connection costs the event loop a search of its timer list at every
// start and stop, which a flood of connections turns into seconds of work. Here arming,
// disarming and taking what is due each cost O(1), whatever the number armed: items are kept
// in order of their deadline, and as nearly every deadline of one kind is "now + the same
// grace", a new one goes at the end. One set earlier than the last (the grace was shortened)
// is slotted in from the end.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

class TKRDeadlines {
 public:
  // Sets Id's deadline, replacing one it had.
  void Arm(uint64_t Id, qint64 At);
  void Disarm(uint64_t Id);
  bool Armed(uint64_t Id) const { return FIndex.count(Id) != 0; }
  // The items due at Now (deadline at or before it), earliest first; they are no longer armed.
  std::vector<uint64_t> TakeDue(qint64 Now);
  // The earliest deadline; none while nothing is armed.
  std::optional<qint64> Next() const;
  size_t Size() const { return FIndex.size(); }
  bool Empty() const { return FIndex.empty(); }

 private:
  struct TEntry {
    qint64 At;
    uint64_t Id;
  };
  std::list<TEntry> FOrder;  // by deadline, earliest first
  std::unordered_map<uint64_t, std::list<TEntry>::iterator> FIndex;
};
