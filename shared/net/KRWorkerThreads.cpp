#include "KRWorkerThreads.h"

#include <QSocketNotifier>
#include <algorithm>

#ifdef __linux__
#include <sys/eventfd.h>
#include <unistd.h>
#endif

TKRWorkerThreads::TKRWorkerThreads(int Threads, QObject* Parent)
    : QObject(Parent), FThreads(std::max(Threads, 1)) {
#ifdef __linux__
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd >= 0) {
    FWakeNotifier = new QSocketNotifier(FWakeFd, QSocketNotifier::Read, this);
    connect(FWakeNotifier, &QSocketNotifier::activated, this, [this] {
      uint64_t wakes;
      [[maybe_unused]] const ssize_t got = read(FWakeFd, &wakes, sizeof wakes);
      DeliverAnswers();
    });
  }
#endif
}

TKRWorkerThreads::~TKRWorkerThreads() {
  Stop();
  delete FWakeNotifier;
#ifdef __linux__
  if (FWakeFd >= 0)
    close(FWakeFd);
#endif
}

void TKRWorkerThreads::Run(TTask Task) {
  {
    std::lock_guard lock(FLock);
    FTasks.push_back(std::move(Task));
  }
  FTaskReady.notify_one();
  while (static_cast<int>(FWorkers.size()) < FThreads) FWorkers.emplace_back([this] { Work(); });
}

void TKRWorkerThreads::Stop() {
  std::deque<TTask> dropped;
  {
    std::lock_guard lock(FLock);
    dropped.swap(FTasks);
    FStopping = true;
  }
  FTaskReady.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
  FWorkers.clear();
  std::deque<std::function<void()>> answers;
  {
    std::lock_guard lock(FLock);
    answers.swap(FAnswers);
    FStopping = false;
  }
  // Dropped here, outside the lock: what they hold may take a while to free.
}

void TKRWorkerThreads::Work() {
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(FLock);
      FTaskReady.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      if (FStopping)
        return;
      task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    std::function<void()> answer = task();
    task = nullptr;  // what it captured goes on this thread, not on the owner's
    if (!answer)
      continue;
    {
      std::lock_guard lock(FLock);
      if (FStopping)
        continue;
      FAnswers.push_back(std::move(answer));
    }
    Wake();
  }
}

void TKRWorkerThreads::Wake() {
#ifdef __linux__
  if (FWakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = write(FWakeFd, &one, sizeof one);
    return;
  }
#endif
  QMetaObject::invokeMethod(this, &TKRWorkerThreads::DeliverAnswers, Qt::QueuedConnection);
}

void TKRWorkerThreads::DeliverAnswers() {
  for (;;) {
    std::function<void()> answer;
    {
      std::lock_guard lock(FLock);
      if (FAnswers.empty())
        return;
      answer = std::move(FAnswers.front());
      FAnswers.pop_front();
    }
    answer();
  }
}
