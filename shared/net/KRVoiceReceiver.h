// The receiving side's order for voice datagrams (pure; the caller supplies the time). Each
// authenticated Voice datagram carries the current frame and maybe one or two before it; this
// yields every frame sequence exactly once and in order, so the playback buffer never sees a
// duplicate and knows where a frame is missing:
//
//   - a frame that comes as the current one or as a redundant copy fills its place;
//   - a place still empty while a later frame is held waits up to Hold after that later frame
//     came (reordering, and the redundant copy in the next datagram), then comes out as
//     Missing for the buffer to conceal. The copy that repairs one lost datagram travels in
//     the very next one, so a repair usually waits for nothing;
//   - a frame for a place that has passed is dropped (Late, or Duplicate when its current
//     copy had already come);
//   - a jump of MaxGap or more ahead (the sender's frames went over TCP meanwhile, or a long
//     outage) restarts there: the frames held are yielded, and no Missing markers are made for
//     the jump, since the playback buffer's underrun handling covers it better than a row of
//     concealed frames would.
//
// The sender keeps one running sequence for the whole session (across any time on TCP): a
// sequence far behind reads as late, so a sender that started again at 0 would go unheard
// until it passed its old place. A new session gets a new receiver.
//
// The counts of the last second (TakeReport) go back to the sender in a Report datagram.
#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "KRDatagram.h"

class TKRVoiceReceiver {
 public:
  struct TFrame {
    uint32_t Sequence = 0;
    uint32_t Capture = 0;   // the sender's capture time in samples (0 when Missing)
    QByteArray Data;        // empty when Missing
    bool Missing = false;   // nothing came in time: conceal one frame
    bool Repaired = false;  // came only as a later datagram's redundant copy
  };

  static constexpr int Slots = 64;
  static constexpr int MaxGap = 32;
  static constexpr int64_t DefaultHoldUs = 20000;

  explicit TKRVoiceReceiver(int64_t HoldUs = DefaultHoldUs) : FHoldUs(HoldUs) {}
  void SetHold(int64_t HoldUs) { FHoldUs = HoldUs; }

  // An authenticated Voice plaintext (KRDatagram::ReadVoice), at NowUs.
  void Push(const KRDatagram::TVoice& Voice, int64_t NowUs);
  // The next frame in order, if one is due at NowUs. Call until false after every Push and
  // when Deadline() passes.
  bool Pull(int64_t NowUs, TFrame& Frame);
  // When Pull will next yield a Missing frame if nothing else comes; nullopt when no place is
  // waiting.
  std::optional<int64_t> Deadline() const;

  // A datagram the replay window refused: counted as a duplicate.
  void NoteDuplicateDatagram() { ++FCounts.Duplicate; }
  // How many jumps have restarted the order (lifetime; for diagnostics).
  uint32_t Restarts() const { return FRestarts; }
  // The counts since the last call (call once a second), then starts counting anew.
  KRDatagram::TReport TakeReport();

 private:
  struct TSlot {
    bool Held = false;
    bool Current = false;  // came as a datagram's current frame
    uint32_t Sequence = 0;
    uint32_t Capture = 0;
    int64_t Arrived = 0;
    QByteArray Data;
  };

  void Restart(uint32_t Sequence);
  void Yield(TSlot* Slot, TFrame& Frame);

  int64_t FHoldUs;
  bool FStarted = false;
  uint32_t FNext = 0;  // the sequence whose place comes next
  int FHeld = 0;
  // Bit i: the sequence FNext-1-i came as a current frame (to tell a duplicate from a late one).
  uint64_t FCurrentSeen = 0;
  std::array<TSlot, Slots> FSlots;
  std::deque<TFrame> FReady;  // frames yielded by a restart, at most MaxGap
  KRDatagram::TReport FCounts;
  uint32_t FBurst = 0;
  uint32_t FRestarts = 0;
};
