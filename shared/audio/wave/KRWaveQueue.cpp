#include "KRWaveQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <array>
#include <new>

namespace {

const QEvent::Type WakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct TWakeSlot {
  alignas(std::max_align_t) unsigned char Storage[64];
  std::atomic<bool> Used{false};
};
std::array<TWakeSlot, 8> WakeSlots;

// Qt deletes a posted event after delivery. Only one wake per queue is in flight, so a small
// pool of slots serves every wake without touching the heap; the heap is the fallback when
// many queues wake at once.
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

}  // namespace

TWaveMessageQueue::TWaveMessageQueue(QObject* Parent) : QObject(Parent), FRing(256) {}

TWaveMessageQueue::~TWaveMessageQueue() = default;

void TWaveMessageQueue::Post(TWaveMsg Msg, TWaveHdr* Hdr, const void* Source) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FCount == FRing.size()) {
      // Only when the loop has stalled for long: grow rather than lose a buffer.
      std::vector<TEntry> bigger(FRing.size() * 2);
      for (size_t i = 0; i < FCount; ++i) bigger[i] = FRing[(FHead + i) % FRing.size()];
      FRing.swap(bigger);
      FHead = 0;
    }
    FRing[(FHead + FCount) % FRing.size()] = {Msg, Hdr, Source};
    ++FCount;
    if (FHolds > 0)
      return;  // ReleaseWake delivers it
  }
  if (!FWakePending.exchange(true, std::memory_order_acq_rel))
    QCoreApplication::postEvent(this, new TWakeEvent, Qt::HighEventPriority);
}

void TWaveMessageQueue::HoldWake() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FHolds;
}

void TWaveMessageQueue::ReleaseWake() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (--FHolds > 0)
      return;
  }
  DeliverPending();
}

void TWaveMessageQueue::Discard(const void* Source) {
  std::lock_guard<std::mutex> lock(FLock);
  for (size_t i = 0; i < FCount; ++i) {
    TEntry& entry = FRing[(FHead + i) % FRing.size()];
    if (entry.Source == Source)
      entry.Source = nullptr;  // skipped on delivery
  }
}

size_t TWaveMessageQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  size_t live = 0;
  for (size_t i = 0; i < FCount; ++i) live += FRing[(FHead + i) % FRing.size()].Source != nullptr;
  return live;
}

bool TWaveMessageQueue::Pop(TEntry& Entry) {
  std::lock_guard<std::mutex> lock(FLock);
  while (FCount > 0) {
    Entry = FRing[FHead];
    FHead = (FHead + 1) % FRing.size();
    --FCount;
    if (Entry.Source)
      return true;
  }
  return false;
}

void TWaveMessageQueue::DeliverPending() {
  FWakePending.store(false, std::memory_order_release);
  // A handler may close a device (discarding its later messages) or post new ones; both are
  // seen because every entry is taken under the lock one at a time.
  TEntry entry;
  while (Pop(entry)) Dispatch(entry.Msg, entry.Hdr);
}

bool TWaveMessageQueue::event(QEvent* Event) {
  if (Event->type() != WakeEventType)
    return QObject::event(Event);
  DeliverPending();
  return true;
}
