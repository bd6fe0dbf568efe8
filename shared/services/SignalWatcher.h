// Turns SIGINT and SIGTERM (Ctrl+C and console close on Windows) into a call on the main
// event loop, so the program can stop in its proper order instead of dying mid-way.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

class TSignalWatcher {
 public:
  TSignalWatcher();
  ~TSignalWatcher();
  TSignalWatcher(const TSignalWatcher&) = delete;
  TSignalWatcher& operator=(const TSignalWatcher&) = delete;

  // Raised on the main loop with the signal's name ("SIGTERM").
  std::function<void(const QString& Name)> OnSignal;

  // Called on the main loop for each signal caught.
  void Deliver(int Signal);

 private:
  QSocketNotifier* FNotifier = nullptr;
  QObject FContext;
};
