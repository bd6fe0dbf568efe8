// Tasks on worker threads, their answers back on the owner's thread.
#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KRWorkerThreads.h"
#include "TestUtil.h"

using kavrel_test::WaitFor;

// The answers and onOwner are touched only inside answers, which are expected on the owner's
// thread, while elsewhere is written by the tasks on workers and so is atomic.
TEST(WorkerThreadsTest, EveryAnswerRunsOnTheOwnersThreadWithWhatTheTaskMade) {
  TKRWorkerThreads workers(3);
  QThread* const owner = QThread::currentThread();
  std::vector<int> answers;
  std::atomic<bool> elsewhere{false};
  bool onOwner = true;
  for (int i = 0; i < 50; ++i)
    workers.Run([&, i] {
      if (QThread::currentThread() != owner)
        elsewhere = true;
      // The answer captures made by value, so the value outlives the task's frame; with the outer
      // [&] alone, made would be captured by reference and dangle.
      auto made = std::make_shared<int>(i * i);
      return std::function<void()>([&, made] {
        onOwner = onOwner && QThread::currentThread() == owner;
        answers.push_back(*made);
      });
    });
  ASSERT_TRUE(WaitFor([&] { return answers.size() == 50; }, 30000));
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(onOwner);
  // Answers may arrive in any order; sorting lets answer 7 be checked as 49 at index 7.
  std::sort(answers.begin(), answers.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[i], i * i);
}

TEST(WorkerThreadsTest, StopDropsWhatHasNotStartedAndWhatWasNotDelivered) {
  // With one worker the blocked first task holds up the five queued behind it.
  TKRWorkerThreads workers(1);
  std::atomic<bool> release{false}, started{false};
  int delivered = 0;
  std::atomic<int> ran{0};
  workers.Run([&] {
    started = true;
    while (!release) QThread::msleep(1);
    ++ran;
    return std::function<void()>([&] { ++delivered; });
  });
  for (int i = 0; i < 5; ++i)
    workers.Run([&] {
      ++ran;
      return std::function<void()>([&] { ++delivered; });
    });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 30000));
  // The running task ends a moment after the stop has begun: the stop waits for it, and the
  // queued ones never run.
  std::atomic<bool> stopping{false};
  // The releaser waits for stopping, then 50 ms more, so release only comes after Stop has begun.
  std::thread releaser([&] {
    while (!stopping) QThread::msleep(1);
    QThread::msleep(50);
    release = true;
  });
  stopping = true;
  workers.Stop();
  releaser.join();
  // Only the blocked task ran; none of the five queued tasks did.
  EXPECT_EQ(ran.load(), 1);
  workers.DeliverAnswers();
  // The blocked task's answer was dropped by the stop, so delivering now finds nothing.
  EXPECT_EQ(delivered, 0);
  // Usable again after a stop.
  workers.Run([&] { return std::function<void()>([&] { ++delivered; }); });
  EXPECT_TRUE(WaitFor([&] { return delivered == 1; }, 30000));
}

TEST(WorkerThreadsTest, FinishRunsEveryQueuedTaskInOrderOnOneThread) {
  TKRWorkerThreads workers(1);
  std::vector<int> ran;  // one thread: no two tasks at once
  for (int i = 0; i < 20; ++i)
    workers.Run([&, i] {
      ran.push_back(i);
      // An empty function stands as the answer; only the order of the tasks is checked.
      return std::function<void()>();
    });
  workers.Finish();
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[i], i);
}
