// A few threads of its own that run tasks handed to them, and hand each task's answer back to
// the owner's thread (the one that made this object, running an event loop).
//
// Every hand-over goes through a std::mutex: what a task was given and what its answer
// carries are seen whole on the other side, by the program and by the race checker alike.
// The owner's loop is woken through an eventfd (Linux) or a queued call (elsewhere).
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TLoopWake;

class TKRWorkerThreads : public QObject {
 public:
  // Runs on a worker; what it returns runs on the owner's thread (may be empty).
  using TTask = std::function<std::function<void()>()>;

  explicit TKRWorkerThreads(int Threads, QObject* Parent = nullptr);
  // Stop(), and the wake-up is closed.
  ~TKRWorkerThreads() override;

  // Queues Task; the threads start with the first one.
  void Run(TTask Task);
  // Drops the tasks not started yet, waits for the running ones and drops every answer not
  // delivered yet. Run starts the threads again.
  void Stop();
  // Runs every task queued to its end, then stops as Stop does (answers not delivered yet are
  // dropped). Run starts the threads again.
  void Finish();
  // Answers that are in, delivered now (the event loop does this on its own).
  void DeliverAnswers();

 private:
  void Work();
  void Wake();
  // Wakes the workers, waits for them to end and drops the undelivered answers.
  void Join();

  const int FThreads;
  std::mutex FLock;
  std::condition_variable FTaskReady;
  std::deque<TTask> FTasks;
  std::deque<std::function<void()>> FAnswers;
  bool FStopping = false;
  bool FFinishing = false;  // the workers end once the queue is empty
  std::vector<std::thread> FWorkers;
  TLoopWake* FWake = nullptr;
};
