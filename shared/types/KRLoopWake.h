// Wakes the event loop of the thread that made it, from any thread: an eventfd that a socket
// notifier reads. Wake neither locks nor allocates, so a sound device's clock may call it.
// Linux only; elsewhere Valid() is false and the owner wakes its loop some other way.
#pragma once

#include <QObject>
#include <functional>

class TLoopWake : public QObject {
 public:
  // OnWake runs on the owner's loop, once for any number of wakes since the last time.
  explicit TLoopWake(std::function<void()> OnWake, QObject* Parent = nullptr);
  ~TLoopWake() override;

  bool Valid() const { return FFd >= 0; }
  void Wake();

 private:
  int FFd = -1;
  std::function<void()> FOnWake;
};
