// What a sound device's clock runs — a drainer pulling or a filler feeding periods, completing
// buffers and posting their notifications — may neither lock nor allocate: a wait on a lock
// that a preempted thread holds, or a trip into the heap, is an audible drop-out. This program
// replaces operator new and interposes pthread_mutex_lock, and both count the calls a thread
// makes while it says it is the audio thread.
//
// The queue's own promises under concurrent posting are checked here too: each device's
// notifications in order, however many devices post at once from threads of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <QWaitCondition>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "AudioTestUtil.h"
#include "TestUtil.h"
#include "wave/KRWaveStream.h"

namespace {

struct TCounts {
  uint64_t Allocations = 0;
  uint64_t Locks = 0;
};

// Plain thread-local data with constant initialisation: reading it neither allocates nor
// locks, so the hooks below may use it at any moment.
thread_local bool Watching = false;
thread_local TCounts Counted;

void Watch() {
  Counted = {};
  Watching = true;
}

TCounts StopWatching() {
  Watching = false;
  return Counted;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void* RawMalloc(std::size_t Size) {
  return std::malloc(Size);
}
#else
}  // namespace
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
void* RawMalloc(std::size_t Size) {
  return __libc_malloc(Size);
}
#endif

void* Allocate(std::size_t Size) {
  if (Watching)
    ++Counted.Allocations;
  if (void* p = RawMalloc(Size ? Size : 1))
    return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t Size, std::align_val_t Align) {
  if (Watching)
    ++Counted.Allocations;
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(Align), sizeof(void*));
  if (posix_memalign(&p, align, Size ? Size : 1) != 0)
    throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form, so that no allocation slips past the count through a default that does not
// route to the plain one. Under AddressSanitizer these replace its own operators as well;
// the memory still comes from its malloc, so leaks and overflows are still caught.
void* operator new(std::size_t Size) {
  return Allocate(Size);
}
void* operator new[](std::size_t Size) {
  return Allocate(Size);
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(Size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(Size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t Size, std::align_val_t Align) {
  return AllocateAligned(Size, Align);
}
void* operator new[](std::size_t Size, std::align_val_t Align) {
  return AllocateAligned(Size, Align);
}
void* operator new(std::size_t Size, std::align_val_t Align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(Size, Align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t Size, std::align_val_t Align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(Size, Align);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* Ptr) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr) noexcept {
  std::free(Ptr);
}
void operator delete(void* Ptr, std::size_t) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr, std::size_t) noexcept {
  std::free(Ptr);
}
void operator delete(void* Ptr, const std::nothrow_t&) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr, const std::nothrow_t&) noexcept {
  std::free(Ptr);
}
void operator delete(void* Ptr, std::align_val_t) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr, std::align_val_t) noexcept {
  std::free(Ptr);
}
void operator delete(void* Ptr, std::size_t, std::align_val_t) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr, std::size_t, std::align_val_t) noexcept {
  std::free(Ptr);
}
void operator delete(void* Ptr, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(Ptr);
}
void operator delete[](void* Ptr, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(Ptr);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C allocator too: the libraries on the audio path (the GSM codec, the resampler) allocate
// with it. The sanitizers own these names, so their builds count operator new only.
extern "C" void* malloc(std::size_t Size) {
  if (Watching)
    ++Counted.Allocations;
  return __libc_malloc(Size);
}
extern "C" void* calloc(std::size_t Count, std::size_t Size) {
  if (Watching)
    ++Counted.Allocations;
  return __libc_calloc(Count, Size);
}
extern "C" void* realloc(void* Ptr, std::size_t Size) {
  if (Watching)
    ++Counted.Allocations;
  return __libc_realloc(Ptr, Size);
}
#endif

// The executable's definition comes first in symbol lookup, so it sees the locks of our own
// code (std::mutex ends here) and, through their PLT, those of the shared libraries. The real
// function is looked up without a static-local guard, which could itself lock.
extern "C" int pthread_mutex_lock(pthread_mutex_t* Mutex) {
  using TLock = int (*)(pthread_mutex_t*);
  static std::atomic<TLock> real{nullptr};
  TLock next = real.load(std::memory_order_acquire);
  if (!next) {
    next = reinterpret_cast<TLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(next, std::memory_order_release);
  }
  if (Watching)
    ++Counted.Locks;
  return next(Mutex);
}

namespace {

using namespace kavrel_test;
using namespace std::chrono_literals;

// Calls Period on a thread of its own, as a sound card's clock would, each call counted,
// while this thread runs the event loop as the device's owner until Finished holds.
TCounts RunAsAudioThread(const std::function<void()>& Period,
                         const std::function<bool()>& Finished) {
  std::atomic<bool> stop{false};
  TCounts total;
  std::thread audio([&] {
    while (!stop.load(std::memory_order_acquire)) {
      Watch();
      Period();
      const TCounts seen = StopWatching();
      total.Allocations += seen.Allocations;
      total.Locks += seen.Locks;
      std::this_thread::sleep_for(100us);
    }
  });
  EXPECT_TRUE(WaitFor(Finished, 30000));
  stop.store(true, std::memory_order_release);
  audio.join();
  return total;
}

struct TCase {
  const char* Name;
  TCodec Codec;
  uint8_t Bits;
  uint8_t Channels;
};
const TCase Formats[] = {
    {"PCM 8-bit mono", TCodec::PCM8, 8, 1},
    {"PCM 16-bit stereo", TCodec::PCM8, 16, 2},
    {"GSM 06.10", TCodec::GSM610_8, 16, 1},
};

// Frames per device period; not a divisor of any buffer here, so buffers complete in the
// middle of a period as well as at its end.
constexpr uint32_t PeriodFrames = 56;
constexpr int BuffersInFlight = 4;
constexpr int BuffersInAll = 40;

// The owner's buffers: each header's dwUser is the order in which it was handed over.
struct TBuffers {
  explicit TBuffers(uint32_t Size) : Data(BuffersInFlight, std::vector<uint8_t>(Size)) {
    for (int i = 0; i < BuffersInFlight; ++i) {
      Headers[i].lpData = Data[i].data();
      Headers[i].dwBufferLength = Size;
      WavePrepareHeader(&Headers[i]);
    }
  }
  std::vector<std::vector<uint8_t>> Data;
  TWaveHdr Headers[BuffersInFlight];
};

TEST(RealTimeTest, CountersCatchAllocationsAndLocksOfTheWatchedThreadOnly) {
  std::mutex mutex;
  QWaitCondition condition;
  Watch();
  void* volatile block = ::operator new(64);
  ::operator delete(block);
  const TCounts afterNew = Counted;
  { std::lock_guard<std::mutex> lock(mutex); }
  const TCounts afterMutex = Counted;
  condition.wakeAll();  // locks a pthread mutex inside Qt's shared library
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // What a C library allocates, through a library of its own, counts as well.
  const TCounts beforeC = Counted;
  std::free(strdup("period"));
  EXPECT_EQ(Counted.Allocations, beforeC.Allocations + 1) << "malloc is not interposed";
#endif
  const TCounts seen = StopWatching();
  EXPECT_EQ(afterNew.Allocations, 1u);
  EXPECT_EQ(afterMutex.Locks, 1u) << "pthread_mutex_lock is not interposed";
  EXPECT_GT(seen.Locks, afterMutex.Locks) << "a shared library's locks bypass the hook";

  // Nothing counts while not watching, nor on another thread.
  std::thread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    delete new int(1);
  }).join();
  { std::lock_guard<std::mutex> lock(mutex); }
  EXPECT_EQ(Counted.Locks, seen.Locks);
  EXPECT_EQ(Counted.Allocations, seen.Allocations);
}

TEST(RealTimeTest, PlaybackCallbackNeitherLocksNorAllocates) {
  for (const TCase& c : Formats) {
    SCOPED_TRACE(c.Name);
    const TFormat f = FormatOf(c.Codec, c.Bits, c.Channels);
    TWaveFramePlan plan;
    ASSERT_EQ(PlanFormat(f.Wave, plan), KRWaveResult::NoError);
    int device = 0;  // stands for the device's handle: the source of its notifications
    TManualQueue queue;
    TPlaybackDrainer drainer(plan, &queue, &device);
    TBuffers buffers(f.BufferSize);
    int written = 0;
    std::vector<uintptr_t> done;
    auto write = [&](TWaveHdr* Hdr) {
      Hdr->dwUser = static_cast<uintptr_t>(written++);
      ASSERT_EQ(drainer.Write(Hdr), KRWaveResult::NoError);
    };
    queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
      if (Msg != TWaveMsg::WOM_DONE)
        return;
      done.push_back(Hdr->dwUser);
      // The adaptive buffer at work: speed corrections that change all the time, and frames
      // to leave out.
      TPlayoutCommand command;
      command.RatePpm = written % 2 ? 240 : -180;
      command.DrainTotal = uint64_t(written) * 4;
      command.Urgent = written % 5 == 0;
      drainer.SetCommand(command);
      if (written < BuffersInAll)
        write(Hdr);
    };
    // As a backend does: the open goes out from the owner's thread before the clock runs.
    queue.Post(TWaveMsg::WOM_OPEN, nullptr, &device);
    for (TWaveHdr& h : buffers.Headers) write(&h);

    std::vector<uint8_t> out(PeriodFrames * plan.FrameBytes());
    // Run until every buffer is back, then on until the device has played silence: the
    // moment it runs dry is on the audio thread too.
    uint64_t dryBefore = 0;
    bool allBack = false;
    const TCounts counts =
        RunAsAudioThread([&] { drainer.Pull(out.data(), PeriodFrames); },
                         [&] {
                           if (!allBack && done.size() == size_t(BuffersInAll)) {
                             allBack = true;
                             dryBefore = drainer.GetUnderrunFrames();
                           }
                           return allBack && drainer.GetUnderrunFrames() > dryBefore;
                         });
    EXPECT_EQ(counts.Allocations, 0u);
    EXPECT_EQ(counts.Locks, 0u);

    // The clock has stopped; the owner's thread takes over as poster, as a closing device.
    drainer.Reset();
    queue.Post(TWaveMsg::WOM_CLOSE, nullptr, &device);
    queue.DeliverPending();
    ASSERT_EQ(done.size(), size_t(BuffersInAll));
    for (int i = 0; i < BuffersInAll; ++i) EXPECT_EQ(done[i], uintptr_t(i));
    ASSERT_FALSE(queue.Seen.empty());
    EXPECT_EQ(queue.Seen.front(), TWaveMsg::WOM_OPEN);
    EXPECT_EQ(queue.Seen.back(), TWaveMsg::WOM_CLOSE);
    queue.Discard(&device);
  }
}

TEST(RealTimeTest, CaptureCallbackNeitherLocksNorAllocates) {
  for (const TCase& c : Formats) {
    SCOPED_TRACE(c.Name);
    const TFormat f = FormatOf(c.Codec, c.Bits, c.Channels);
    TWaveFramePlan plan;
    ASSERT_EQ(PlanFormat(f.Wave, plan), KRWaveResult::NoError);
    int device = 0;
    TManualQueue queue;
    TCaptureFiller filler(plan, &queue, &device);
    TBuffers buffers(f.BufferSize);
    int added = 0;
    std::vector<uintptr_t> filled;
    auto add = [&](TWaveHdr* Hdr) {
      Hdr->dwUser = static_cast<uintptr_t>(added++);
      ASSERT_EQ(filler.AddBuffer(Hdr), KRWaveResult::NoError);
    };
    queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
      if (Msg != TWaveMsg::WIM_DATA)
        return;
      EXPECT_EQ(Hdr->dwBytesRecorded, Hdr->dwBufferLength);
      filled.push_back(Hdr->dwUser);
      if (added < BuffersInAll)
        add(Hdr);
    };
    queue.Post(TWaveMsg::WIM_OPEN, nullptr, &device);
    for (TWaveHdr& h : buffers.Headers) add(&h);

    std::vector<uint8_t> in(PeriodFrames * plan.FrameBytes(), 0x55);
    uint64_t droppedBefore = 0;
    bool allBack = false;
    const TCounts counts =
        RunAsAudioThread([&] { filler.Feed(in.data(), PeriodFrames); },
                         [&] {
                           if (!allBack && filled.size() == size_t(BuffersInAll)) {
                             allBack = true;
                             droppedBefore = filler.GetDroppedFrames();
                           }
                           return allBack && filler.GetDroppedFrames() > droppedBefore;
                         });
    EXPECT_EQ(counts.Allocations, 0u);
    EXPECT_EQ(counts.Locks, 0u);

    filler.Reset();
    queue.Post(TWaveMsg::WIM_CLOSE, nullptr, &device);
    queue.DeliverPending();
    ASSERT_EQ(filled.size(), size_t(BuffersInAll));
    for (int i = 0; i < BuffersInAll; ++i) EXPECT_EQ(filled[i], uintptr_t(i));
    EXPECT_EQ(queue.Seen.front(), TWaveMsg::WIM_OPEN);
    EXPECT_EQ(queue.Seen.back(), TWaveMsg::WIM_CLOSE);
    queue.Discard(&device);
  }
}

// A stalled loop while a device completes every buffer it can hold: the posts still neither
// lock nor allocate (no ring grows on the audio thread), and nothing is lost.
TEST(RealTimeTest, ADevicesWorthOfUndeliveredNotificationsNeedsNoGrowth) {
  constexpr size_t Owed = THeaderRing::Capacity + 1;
  int device = 0;
  TManualQueue queue;
  std::vector<TWaveHdr*> done;
  queue.Handler = [&](TWaveMsg Msg, TWaveHdr* Hdr) {
    if (Msg == TWaveMsg::WOM_DONE)
      done.push_back(Hdr);
  };
  std::vector<TWaveHdr> headers(Owed);
  queue.Post(TWaveMsg::WOM_OPEN, nullptr, &device);
  TCounts counts;
  std::thread([&] {
    Watch();
    for (TWaveHdr& h : headers) queue.Post(TWaveMsg::WOM_DONE, &h, &device);
    counts = StopWatching();
  }).join();
  EXPECT_EQ(counts.Allocations, 0u);
  EXPECT_EQ(counts.Locks, 0u);
  queue.Post(TWaveMsg::WOM_CLOSE, nullptr, &device);
  EXPECT_EQ(queue.PendingCount(), Owed + 2);
  queue.DeliverPending();
  ASSERT_EQ(done.size(), Owed);
  for (size_t i = 0; i < Owed; ++i) EXPECT_EQ(done[i], &headers[i]);
  EXPECT_EQ(queue.Seen.back(), TWaveMsg::WOM_CLOSE);
  EXPECT_EQ(queue.GetLostCount(), 0u);
}

// Beyond what any device can owe, data is refused and counted; the close still gets through,
// or the owner would wait for it forever.
TEST(RealTimeTest, AFullRingRefusesDataButNeverTheClose) {
  int device = 0;
  TManualQueue queue;
  TWaveHdr header;
  for (size_t i = 0; i < TWaveMessageQueue::RingSlots + 10; ++i)
    queue.Post(TWaveMsg::WIM_DATA, &header, &device);
  queue.Post(TWaveMsg::WIM_CLOSE, nullptr, &device);
  EXPECT_EQ(queue.GetLostCount(), 11u);
  queue.DeliverPending();
  ASSERT_EQ(queue.Seen.size(), TWaveMessageQueue::RingSlots);
  EXPECT_EQ(queue.Seen.back(), TWaveMsg::WIM_CLOSE);
}

// More devices than the queue has rings at the start, each posting from a thread of its own
// while the owner delivers: every device's notifications arrive complete and in order.
TEST(RealTimeTest, DevicesPostingAtOnceKeepEachTheirOrder) {
  constexpr int Devices = 4;
  constexpr int PerDevice = 5000;
  TManualQueue queue;
  std::vector<std::vector<TWaveHdr>> headers(Devices, std::vector<TWaveHdr>(PerDevice));
  std::vector<std::vector<int>> got(Devices);
  std::atomic<int> delivered[Devices] = {};
  for (int d = 0; d < Devices; ++d)
    for (int i = 0; i < PerDevice; ++i) headers[d][i].dwUser = uintptr_t(d * PerDevice + i);
  queue.Handler = [&](TWaveMsg, TWaveHdr* Hdr) {
    const int d = static_cast<int>(Hdr->dwUser / PerDevice);
    got[d].push_back(static_cast<int>(Hdr->dwUser % PerDevice));
    delivered[d].fetch_add(1, std::memory_order_release);
  };
  std::vector<std::thread> clocks;
  for (int d = 0; d < Devices; ++d)
    clocks.emplace_back([&, d] {
      for (int i = 0; i < PerDevice; ++i) {
        // A device owes no more than it holds buffers.
        while (i - delivered[d].load(std::memory_order_acquire) >= 1000) std::this_thread::yield();
        queue.Post(TWaveMsg::WIM_DATA, &headers[d][i], &headers[d]);
      }
    });
  const bool all = WaitFor(
      [&] {
        for (int d = 0; d < Devices; ++d)
          if (delivered[d].load() < PerDevice)
            return false;
        return true;
      },
      60000);
  for (std::thread& t : clocks) t.join();
  ASSERT_TRUE(all);
  for (int d = 0; d < Devices; ++d) {
    ASSERT_EQ(got[d].size(), size_t(PerDevice));
    for (int i = 0; i < PerDevice; ++i) ASSERT_EQ(got[d][i], i) << "device " << d;
  }
  EXPECT_EQ(queue.GetLostCount(), 0u);
}

// A handler closes one device while another's notifications are being delivered, and a new
// device takes over the ring that was given back: nothing of the closed device arrives, all
// of the others does.
TEST(RealTimeTest, AHandlerClosingAnotherDeviceDropsOnlyThatDevicesMessages) {
  TManualQueue queue;
  TWaveHdr first[3], second[3], next;
  std::vector<TWaveHdr*> got;
  bool closed = false;
  queue.Handler = [&](TWaveMsg, TWaveHdr* Hdr) {
    got.push_back(Hdr);
    if (closed)
      return;
    closed = true;
    const bool fromFirst = Hdr == &first[0];  // whichever ring comes first, its oldest
    queue.Discard(fromFirst ? static_cast<void*>(second) : static_cast<void*>(first));
    queue.Post(TWaveMsg::WIM_OPEN, &next, &next);
  };
  for (int i = 0; i < 3; ++i) {
    queue.Post(TWaveMsg::WOM_DONE, &first[i], first);
    queue.Post(TWaveMsg::WOM_DONE, &second[i], second);
  }
  queue.DeliverPending();
  ASSERT_EQ(got.size(), 4u);
  TWaveHdr* kept = got[0] == &first[0] ? first : second;
  EXPECT_EQ(std::vector<TWaveHdr*>(got.begin(), got.begin() + 3),
            (std::vector<TWaveHdr*>{kept, kept + 1, kept + 2}));
  EXPECT_EQ(got[3], &next);
  EXPECT_EQ(queue.PendingCount(), 0u);
}

// While the owner holds the wake, a post from another thread wakes nobody; the release
// delivers it, and later posts wake the loop again.
TEST(RealTimeTest, HeldWakeDefersPostsFromOtherThreadsUntilReleased) {
  int device = 0;
  TManualQueue queue;
  queue.HoldWake();
  std::thread([&] { queue.Post(TWaveMsg::WIM_DATA, nullptr, &device); }).join();
  Spin(30);
  EXPECT_TRUE(queue.Seen.empty());
  queue.ReleaseWake();
  EXPECT_EQ(queue.Seen.size(), 1u);
  std::thread([&] { queue.Post(TWaveMsg::WIM_DATA, nullptr, &device); }).join();
  EXPECT_TRUE(WaitFor([&] { return queue.Seen.size() == 2; }));
}

}  // namespace
