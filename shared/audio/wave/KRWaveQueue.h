// Where devices send their notifications. Any thread may post; delivery happens on the thread
// that owns the queue (the main loop), each device's notifications in the order it posted
// them. Notifications of different devices keep no order among each other.
//
// A device's clock posts from a real-time thread, so posting never locks and never allocates:
// every device gets a ring of its own, with room for everything it can have outstanding, and
// wakes the owner through an eventfd (Linux) only when no wake is pending yet. The ring is
// claimed at the device's first post (its open notification, from the owner's thread) and
// given back by Discard when the device goes away; rings are kept for the next device and
// freed with the queue, so no thread can ever hold a pointer to a freed one.
//
// A device's notifications may come from different threads over its life (its clock, then
// the owner's thread once the clock has stopped), never from two at once.
//
// A queue must outlive every device opened on it.
#pragma once

#include <QObject>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KRWaveTypes.h"

class TLoopWake;

class TWaveMessageQueue : public QObject {
 public:
  // Notifications one device can have undelivered: a device holds at most the buffers its
  // own ring takes (1024) plus the one in hand, each comes back once, and open and close come
  // on top; rounded up to a power of two. KRWaveQueue.cpp checks this against the device ring.
  static constexpr size_t RingSlots = 2048;

  explicit TWaveMessageQueue(QObject* Parent = nullptr);
  ~TWaveMessageQueue() override;

  // Real-time safe. Source identifies the posting device, so its messages can be discarded.
  void Post(TWaveMsg Msg, TWaveHdr* Hdr, const void* Source);
  // Drops every undelivered message of Source; a device calls it when it goes away (its clock
  // stopped), so no message can reach a header that its owner has freed (or worse,
  // reallocated). Owner's thread only.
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
  // Notifications refused because a device's ring was full (an owner that let far more than a
  // device's worth of buffers go undelivered); a close is never refused.
  uint64_t GetLostCount() const;

 protected:
  virtual void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) = 0;
  bool event(QEvent* Event) override;

 private:
  struct TRing;
  TRing* Find(const void* Source) const;
  TRing* Claim(const void* Source);
  void Wake();
  void ReportLost();

  std::atomic<TRing*> FRings{nullptr};  // a list that only grows; Next is fixed once linked
  std::atomic<int> FHolds{0};
  std::atomic<bool> FWakePending{false};
  TLoopWake* FWake = nullptr;  // when it is not valid: wake by a posted event
  uint64_t FLostReported = 0;
};
