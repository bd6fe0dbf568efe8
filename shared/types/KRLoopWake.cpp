/*
 * Wake adds one to the eventfd's counter from any thread. On the owner's thread the notifier finds
 * it readable, and one read clears the whole count before OnWake runs.
 */
#include "KRLoopWake.h"

#include <QSocketNotifier>

#ifdef __linux__
#include <sys/eventfd.h>
#include <unistd.h>
#endif

TLoopWake::TLoopWake(std::function<void()> OnWake, QObject* Parent)
    : QObject(Parent), FOnWake(std::move(OnWake)) {
#ifdef __linux__
  FFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without an eventfd no notifier is made and Valid reports false.
  if (FFd < 0)
    return;
  auto* notifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    uint64_t wakes;
    [[maybe_unused]] const ssize_t got = read(FFd, &wakes, sizeof wakes);
    FOnWake();
  });
#endif
}

TLoopWake::~TLoopWake() {
#ifdef __linux__
  qDeleteAll(findChildren<QSocketNotifier*>());  // before the descriptor it watches
  if (FFd >= 0)
    close(FFd);
#endif
}

void TLoopWake::Wake() {
#ifdef __linux__
  // Cannot fail short of 2^64 - 2 unread wakes; the descriptor is readable then anyway.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(FFd, &one, sizeof one);
#endif
}
