#include "KRVoiceReceiver.h"

#include <algorithm>
#include <limits>

void TKRVoiceReceiver::Push(const KRDatagram::TVoice& Voice, int64_t NowUs) {
  if (Voice.Count < 1 || Voice.Count > KRDatagram::MaxFrames)
    return;
  if (!FStarted) {
    FStarted = true;
    FNext = Voice.Sequence;
  } else if (int32_t(Voice.Sequence - FNext) >= MaxGap) {
    Restart(Voice.Sequence - uint32_t(Voice.Count - 1));
  }

  for (int i = 0; i < Voice.Count; ++i) {
    const bool Current = i == 0;
    const uint32_t Sequence = Voice.Sequence - uint32_t(i);
    const int32_t Ahead = int32_t(Sequence - FNext);
    if (Ahead < 0) {
      // A redundant copy of a frame already placed is what redundancy sends: not counted.
      if (Current) {
        const uint32_t Back = FNext - Sequence - 1;
        if (Back < 64 && (FCurrentSeen >> Back & 1))
          ++FCounts.Duplicate;
        else
          ++FCounts.Late;
      }
      continue;
    }
    TSlot& Slot = FSlots[Sequence % Slots];
    if (Slot.Held) {
      // Held places all lie within MaxGap of FNext, so this is the same sequence.
      if (Current && Slot.Current)
        ++FCounts.Duplicate;
      Slot.Current = Slot.Current || Current;
      continue;
    }
    const KRDatagram::TVoiceFrame& In = Voice.Frames[i];
    Slot.Held = true;
    Slot.Current = Current;
    Slot.Sequence = Sequence;
    Slot.Capture = In.Capture;
    Slot.Arrived = NowUs;
    Slot.Data = QByteArray(In.Data, In.Size);
    ++FHeld;
  }
}

bool TKRVoiceReceiver::Pull(int64_t NowUs, TFrame& Frame) {
  if (!FReady.empty()) {
    Frame = std::move(FReady.front());
    FReady.pop_front();
    return true;
  }
  if (FHeld == 0)
    return false;
  TSlot& Slot = FSlots[FNext % Slots];
  if (Slot.Held) {
    Yield(&Slot, Frame);
    return true;
  }
  const auto Due = Deadline();
  if (!Due || NowUs < *Due)
    return false;
  Yield(nullptr, Frame);
  return true;
}

std::optional<int64_t> TKRVoiceReceiver::Deadline() const {
  if (FHeld == 0 || !FReady.empty() || FSlots[FNext % Slots].Held)
    return std::nullopt;
  int64_t First = std::numeric_limits<int64_t>::max();
  for (const TSlot& Slot : FSlots)
    if (Slot.Held)
      First = std::min(First, Slot.Arrived);
  return First + FHoldUs;
}

KRDatagram::TReport TKRVoiceReceiver::TakeReport() {
  const KRDatagram::TReport Report = FCounts;
  FCounts = {};
  return Report;
}

// Yields FNext's place (Slot, or Missing for nullptr) and moves on to the next.
void TKRVoiceReceiver::Yield(TSlot* Slot, TFrame& Frame) {
  Frame.Sequence = FNext;
  Frame.Missing = Slot == nullptr;
  Frame.Repaired = Slot && !Slot->Current;
  Frame.Capture = Slot ? Slot->Capture : 0;
  Frame.Data = Slot ? std::move(Slot->Data) : QByteArray();
  const bool Current = Slot && Slot->Current;
  if (Slot) {
    Slot->Held = false;
    Slot->Data = QByteArray();
    --FHeld;
  }

  ++FCounts.Expected;
  if (Current) {
    FBurst = 0;
  } else {
    ++FCounts.Lost;
    FCounts.LongestBurst = std::max(FCounts.LongestBurst, ++FBurst);
    if (Frame.Missing)
      ++FCounts.Concealed;
  }
  FCurrentSeen = FCurrentSeen << 1 | (Current ? 1 : 0);
  ++FNext;
}

// Hands on every frame held, in order and without markers for the places between, and
// continues at Sequence.
void TKRVoiceReceiver::Restart(uint32_t Sequence) {
  while (FHeld > 0) {
    TSlot& Slot = FSlots[FNext % Slots];
    if (Slot.Held) {
      TFrame Frame;
      Yield(&Slot, Frame);
      FReady.push_back(std::move(Frame));
      // A caller that never pulls keeps only the latest frames.
      if (FReady.size() > size_t(MaxGap))
        FReady.pop_front();
    } else {
      ++FNext;
      FCurrentSeen <<= 1;
    }
  }
  FNext = Sequence;
  FCurrentSeen = 0;
  ++FRestarts;
  FBurst = 0;
}
