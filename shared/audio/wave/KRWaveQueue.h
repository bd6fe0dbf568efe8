// Where devices send their notifications. Any thread may post; delivery happens on the thread
// that owns the queue (the main loop), in the order of posting.
//
// Posting takes a short lock to append to a preallocated ring and wakes the owner with at most
// one event in flight, so a device callback neither allocates in the steady state nor holds a
// lock while it talks to the event loop.
//
// A queue must outlive every device opened on it.
#pragma once

#include <QObject>
#include <atomic>
#include <mutex>
#include <vector>

#include "KRWaveTypes.h"

class TWaveMessageQueue : public QObject {
 public:
  explicit TWaveMessageQueue(QObject* Parent = nullptr);
  ~TWaveMessageQueue() override;

  // Thread-safe. Source identifies the posting device, so its messages can be discarded.
  void Post(TWaveMsg Msg, TWaveHdr* Hdr, const void* Source);
  // Drops every undelivered message of Source; a device calls it when it goes away, so no
  // message can reach a header that its owner has freed (or worse, reallocated).
  void Discard(const void* Source);
  // Delivers everything posted so far; the event loop does this on its own.
  void DeliverPending();
  // Messages still to be delivered (discarded ones not counted).
  size_t PendingCount() const;
  // For a device clocked by the owner's own event loop: between HoldWake and ReleaseWake a post
  // wakes nobody, and ReleaseWake delivers everything posted meanwhile (from any thread). That
  // spares the loop a wake-up and a pass per buffer. Owner's thread only; holds nest.
  void HoldWake();
  void ReleaseWake();

 protected:
  virtual void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) = 0;
  bool event(QEvent* Event) override;

 private:
  struct TEntry {
    TWaveMsg Msg;
    TWaveHdr* Hdr;
    const void* Source;
  };
  bool Pop(TEntry& Entry);

  mutable std::mutex FLock;
  std::vector<TEntry> FRing;
  size_t FHead = 0;  // next to deliver
  size_t FCount = 0;
  int FHolds = 0;
  std::atomic<bool> FWakePending{false};
};
