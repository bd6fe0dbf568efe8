// A single-shot timer on the owner's loop that fires at a steady-clock time to the
// microsecond, where QTimer counts whole milliseconds (rounded up, so a clock paced by it
// runs up to a millisecond late and slides). A timerfd that a socket notifier reads on Linux;
// elsewhere a QTimer.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

class TLoopTimer : public QObject {
 public:
  explicit TLoopTimer(std::function<void()> OnTimeout, QObject* Parent = nullptr);
  ~TLoopTimer() override;

  // Fires once at AtNs (std::chrono::steady_clock, ns), at once if that has passed; a second
  // call replaces the first.
  void StartAt(int64_t AtNs);
  void Stop();

 private:
  int FFd = -1;
  QTimer FFallback;
  std::function<void()> FOnTimeout;
};
