#include "KRWaveQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <array>
#include <new>

#include "KRLoopWake.h"
#include "KRWaveStream.h"


static_assert(TWaveMessageQueue::RingSlots >= THeaderRing::Capacity + 1 + 2,
              "a device's ring must take every notification the device can owe");
static_assert((TWaveMessageQueue::RingSlots & (TWaveMessageQueue::RingSlots - 1)) == 0);
static_assert(std::atomic<size_t>::is_always_lock_free &&
              std::atomic<const void*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

namespace {

// A program has one capture and one playback device per queue; their rings exist before
// any device posts, so even a first post from a device's clock finds one without the heap.
constexpr int PreparedRings = 2;

const QEvent::Type WakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct TWakeSlot {
  alignas(std::max_align_t) unsigned char Storage[64];
  std::atomic<bool> Used{false};
};
std::array<TWakeSlot, 8> WakeSlots;

// Where there is no eventfd: Qt deletes a posted event after delivery. Only one wake per
// queue is in flight, so a small pool of slots serves every wake without touching the heap;
// the heap is the fallback when many queues wake at once.
class TWakeEvent : public QEvent {
 public:
  TWakeEvent() : QEvent(WakeEventType) {}

  static void* operator new(size_t Size) {
    if (Size <= sizeof(TWakeSlot::Storage))
      for (auto& slot : WakeSlots) {
        bool expected = false;
        if (slot.Used.compare_exchange_strong(expected, true, std::memory_order_acquire))
          return slot.Storage;
      }
    return ::operator new(Size);
  }
  static void operator delete(void* Ptr) {
    for (auto& slot : WakeSlots)
      if (Ptr == slot.Storage) {
        slot.Used.store(false, std::memory_order_release);
        return;
      }
    ::operator delete(Ptr);
  }
};
static_assert(sizeof(TWakeEvent) <= sizeof(TWakeSlot::Storage));

bool IsClose(TWaveMsg Msg) {
  return Msg == TWaveMsg::WOM_CLOSE || Msg == TWaveMsg::WIM_CLOSE;
}

}  // namespace

// Single producer (the device, whichever thread it posts from), single consumer (the
// owner's thread). Head and Tail only ever grow; their difference is the fill.
struct TWaveMessageQueue::TRing {
  struct TEntry {
    TWaveHdr* Hdr;
    TWaveMsg Msg;
  };
  std::atomic<const void*> Source{nullptr};  // null: free for the next device
  TRing* Next = nullptr;
  std::atomic<uint64_t> Lost{0};
  alignas(64) std::atomic<size_t> Tail{0};
  alignas(64) std::atomic<size_t> Head{0};
  alignas(64) TEntry Slots[RingSlots];

  bool Pop(TEntry& Entry) {
    const size_t head = Head.load(std::memory_order_relaxed);
    if (head == Tail.load(std::memory_order_acquire))
      return false;
    Entry = Slots[head % RingSlots];
    Head.store(head + 1, std::memory_order_release);
    return true;
  }
};

TWaveMessageQueue::TWaveMessageQueue(QObject* Parent) : QObject(Parent) {
  for (int i = 0; i < PreparedRings; ++i) {
    auto* ring = new TRing;
    ring->Next = FRings.load(std::memory_order_relaxed);
    FRings.store(ring, std::memory_order_release);
  }
  FWake = new TLoopWake([this] { DeliverPending(); }, this);
}

TWaveMessageQueue::~TWaveMessageQueue() {
  delete FWake;
  TRing* ring = FRings.load(std::memory_order_acquire);
  while (ring) {
    TRing* next = ring->Next;
    delete ring;
    ring = next;
  }
}

TWaveMessageQueue::TRing* TWaveMessageQueue::Find(const void* Source) const {
  for (TRing* ring = FRings.load(std::memory_order_acquire); ring; ring = ring->Next)
    if (ring->Source.load(std::memory_order_acquire) == Source)
      return ring;
  return nullptr;
}

// A device without a ring takes a free one; only when every ring is in use does the list
// grow, which for the backends happens at an open, on the owner's thread.
TWaveMessageQueue::TRing* TWaveMessageQueue::Claim(const void* Source) {
  for (TRing* ring = FRings.load(std::memory_order_acquire); ring; ring = ring->Next) {
    const void* free = nullptr;
    if (ring->Source.load(std::memory_order_relaxed) == nullptr &&
        ring->Source.compare_exchange_strong(free, Source, std::memory_order_acq_rel))
      return ring;
  }
  auto* ring = new TRing;
  ring->Source.store(Source, std::memory_order_relaxed);
  TRing* head = FRings.load(std::memory_order_relaxed);
  do {
    ring->Next = head;
  } while (!FRings.compare_exchange_weak(head, ring, std::memory_order_release,
                                         std::memory_order_relaxed));
  return ring;
}

void TWaveMessageQueue::Post(TWaveMsg Msg, TWaveHdr* Hdr, const void* Source) {
  if (!Source)
    return;
  TRing* ring = Find(Source);
  if (!ring)
    ring = Claim(Source);
  const size_t tail = ring->Tail.load(std::memory_order_relaxed);
  const size_t used = tail - ring->Head.load(std::memory_order_acquire);
  // The last slot is kept for the close: an owner that lost one would wait for it forever.
  if (used >= RingSlots - (IsClose(Msg) ? 0 : 1)) {
    ring->Lost.fetch_add(1, std::memory_order_relaxed);
  } else {
    ring->Slots[tail % RingSlots] = {Hdr, Msg};
    ring->Tail.store(tail + 1, std::memory_order_release);
  }
  Wake();
}

void TWaveMessageQueue::Wake() {
  // Pairs with the fence in DeliverPending: either this thread sees the hold released or the
  // wake taken back, or the owner's pass sees what was just posted.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (FHolds.load(std::memory_order_relaxed) > 0)
    return;  // ReleaseWake delivers it
  if (FWakePending.exchange(true, std::memory_order_relaxed))
    return;
  if (FWake->Valid()) {
    FWake->Wake();
    return;
  }
  QCoreApplication::postEvent(this, new TWakeEvent, Qt::HighEventPriority);
}

void TWaveMessageQueue::HoldWake() {
  FHolds.fetch_add(1, std::memory_order_relaxed);
}

void TWaveMessageQueue::ReleaseWake() {
  if (FHolds.fetch_sub(1, std::memory_order_seq_cst) > 1)
    return;
  DeliverPending();
}

void TWaveMessageQueue::Discard(const void* Source) {
  TRing* ring = Source ? Find(Source) : nullptr;
  if (!ring)
    return;
  ring->Head.store(ring->Tail.load(std::memory_order_acquire), std::memory_order_release);
  ring->Source.store(nullptr, std::memory_order_release);
}

size_t TWaveMessageQueue::PendingCount() const {
  size_t pending = 0;
  for (TRing* ring = FRings.load(std::memory_order_acquire); ring; ring = ring->Next)
    pending +=
        ring->Tail.load(std::memory_order_acquire) - ring->Head.load(std::memory_order_relaxed);
  return pending;
}

uint64_t TWaveMessageQueue::GetLostCount() const {
  uint64_t lost = 0;
  for (TRing* ring = FRings.load(std::memory_order_acquire); ring; ring = ring->Next)
    lost += ring->Lost.load(std::memory_order_relaxed);
  return lost;
}

void TWaveMessageQueue::ReportLost() {
  const uint64_t lost = GetLostCount();
  if (lost == FLostReported)
    return;
  qWarning("%llu sound device notifications lost: the event loop fell too far behind",
           static_cast<unsigned long long>(lost - FLostReported));
  FLostReported = lost;
}

void TWaveMessageQueue::DeliverPending() {
  FWakePending.store(false, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ReportLost();
  // Each entry leaves its ring before its handler runs, so a handler may close a device
  // (its ring is emptied and may pass to the next device), post new notifications, deliver
  // a nested pass or throw, and the rest is still delivered once, in order. Passes repeat
  // until one finds nothing: what the handlers posted is delivered too.
  try {
    bool delivered = true;
    while (delivered) {
      delivered = false;
      for (TRing* ring = FRings.load(std::memory_order_acquire); ring; ring = ring->Next) {
        TRing::TEntry entry;
        while (ring->Pop(entry)) {
          delivered = true;
          Dispatch(entry.Msg, entry.Hdr);
        }
      }
    }
  } catch (...) {
    // Whoever catches this may not deliver again; the loop will.
    if (PendingCount() > 0)
      Wake();
    throw;
  }
}

bool TWaveMessageQueue::event(QEvent* Event) {
  if (Event->type() != WakeEventType)
    return QObject::event(Event);
  DeliverPending();
  return true;
}
