#include "KRLoopTimer.h"

#include <QSocketNotifier>
#include <algorithm>
#include <chrono>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

TLoopTimer::TLoopTimer(std::function<void()> OnTimeout, QObject* Parent)
    : QObject(Parent), FOnTimeout(std::move(OnTimeout)) {
  FFallback.setSingleShot(true);
  FFallback.setTimerType(Qt::PreciseTimer);
  connect(&FFallback, &QTimer::timeout, this, [this] { FOnTimeout(); });
#ifdef __linux__
  // steady_clock is CLOCK_MONOTONIC with the standard libraries this builds with.
  FFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FFd < 0)
    return;
  auto* notifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    uint64_t expirations;
    if (read(FFd, &expirations, sizeof expirations) == sizeof expirations)
      FOnTimeout();
  });
#endif
}

TLoopTimer::~TLoopTimer() {
#ifdef __linux__
  qDeleteAll(findChildren<QSocketNotifier*>());  // before the descriptor it watches
  if (FFd >= 0)
    close(FFd);
#endif
}

void TLoopTimer::StartAt(int64_t AtNs) {
#ifdef __linux__
  if (FFd >= 0) {
    itimerspec spec{};
    // 0 would disarm it: a time already passed fires at the next nanosecond.
    AtNs = std::max<int64_t>(AtNs, 1);
    spec.it_value.tv_sec = AtNs / 1000000000;
    spec.it_value.tv_nsec = AtNs % 1000000000;
    timerfd_settime(FFd, TFD_TIMER_ABSTIME, &spec, nullptr);
    return;
  }
#endif
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  FFallback.start(static_cast<int>(std::clamp<int64_t>((AtNs - nowNs + 999999) / 1000000, 0,
                                                       1000000)));
}

void TLoopTimer::Stop() {
#ifdef __linux__
  if (FFd >= 0) {
    const itimerspec off{};
    timerfd_settime(FFd, TFD_TIMER_ABSTIME, &off, nullptr);
    // An expiry already signalled but not yet read would still fire: read it away.
    uint64_t expirations;
    [[maybe_unused]] const ssize_t got = read(FFd, &expirations, sizeof expirations);
  }
#endif
  FFallback.stop();
}
