// Which packet counters a receiver has already taken, so that a datagram replayed by anyone
// on the path (or duplicated by the network) is played and answered only once. Counters may
// arrive out of order within the window; one older than the window is refused, since nothing
// could tell it from a replay.
//
// Check before authenticating, Accept only after: a forged datagram must not move the window.
//
//   Highest - Size + 1                   Highest
//   |<-------------- Size bits --------------->|
//   [ bit per counter: taken or not          ]   counters above Highest: not taken yet
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class TKRReplayWindow {
 public:
  static constexpr int Size = 1024;

  // Whether Counter would be taken: not seen yet and not older than the window.
  bool Check(uint64_t Counter) const;
  // Records Counter (which Check allowed); slides the window when it is the newest.
  void Accept(uint64_t Counter);

  bool Empty() const { return !FAny; }
  uint64_t Highest() const { return FHighest; }

 private:
  static constexpr int Words = Size / 64;
  bool Bit(uint64_t Counter) const { return FBits[Word(Counter)] >> (Counter % 64) & 1; }
  static size_t Word(uint64_t Counter) { return size_t(Counter / 64 % Words); }

  std::array<uint64_t, Words> FBits{};
  uint64_t FHighest = 0;
  bool FAny = false;
};
