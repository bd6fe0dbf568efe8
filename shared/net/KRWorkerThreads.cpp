/*
 * Runs queued tasks on up to FThreads worker threads and hands each non-empty answer back to the
 * owner's thread. Run queues under FLock, signals one worker and starts any missing workers. Work
 * pops a task, runs it outside the lock, queues its answer and wakes the owner's loop, whose
 * DeliverAnswers drains the queue. Stop and Finish set a flag for the workers, then Join clears
 * undelivered answers and both flags, so a later Run starts fresh threads.
 */
#include "KRWorkerThreads.h"

#include <algorithm>

#include "KRLoopWake.h"

TKRWorkerThreads::TKRWorkerThreads(int Threads, QObject* Parent)
    : QObject(Parent), FThreads(std::max(Threads, 1)) {
  FWake = new TLoopWake([this] { DeliverAnswers(); }, this);
}

TKRWorkerThreads::~TKRWorkerThreads() {
  Stop();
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
  // Dropped here, outside the lock: what they hold may take a while to free.
  Join();
}

void TKRWorkerThreads::Finish() {
  {
    std::lock_guard lock(FLock);
    FFinishing = true;
  }
  Join();
}

void TKRWorkerThreads::Join() {
  FTaskReady.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
  FWorkers.clear();
  std::deque<std::function<void()>> answers;
  {
    std::lock_guard lock(FLock);
    answers.swap(FAnswers);
    FStopping = FFinishing = false;
  }
}

void TKRWorkerThreads::Work() {
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(FLock);
      // The predicate is tested before waiting, so a worker started after Run's notify still finds
      // the task.
      FTaskReady.wait(lock, [this] { return FStopping || FFinishing || !FTasks.empty(); });
      if (FStopping || (FFinishing && FTasks.empty()))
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
  if (FWake->Valid()) {
    FWake->Wake();
    return;
  }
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
