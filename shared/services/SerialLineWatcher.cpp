/*
 * Moves the port between the none, waiting and off states. Open tries the port, and any failure
 * goes through Retry, which keeps the reason, starts the retry timer whose timeout calls Open
 * again, and reports waiting. Hook sends the port's error callback to Fail, and its open-settled
 * callback to a fresh Open while waiting. Both lambdas capture this, so they are unhooked before
 * the port is swapped or the watcher dies.
 */
#include "SerialLineWatcher.h"

TSerialLineWatcher::TSerialLineWatcher(std::unique_ptr<TKRSerialPort> Port)
    : FPort(Port ? std::move(Port) : CreateSerialPort()) {
  FRetryTimer.setInterval(DefaultRetryMs);
  QObject::connect(&FRetryTimer, &QTimer::timeout, [this] { Open(); });
  Hook(true);
}

TSerialLineWatcher::~TSerialLineWatcher() {
  FRetryTimer.stop();
  Hook(false);
}

void TSerialLineWatcher::Hook(bool On) {
  FPort->OnError = On ? std::function<void(const QString&)>(
                            [this](const QString& Error) { Fail(Error); })
                      : nullptr;
  FPort->OnOpenSettled = On ? std::function<void()>([this] {
    if (FStatus == TPTTStatus::pttWaiting)
      Open();
  })
                            : nullptr;
}

std::unique_ptr<TKRSerialPort> TSerialLineWatcher::ReplacePort(
    std::unique_ptr<TKRSerialPort> Port) {
  FRetryTimer.stop();
  FPort->Close();
  // Unhooked before the swap so the port handed back no longer calls into this watcher.
  Hook(false);
  std::swap(FPort, Port);
  Hook(true);
  return Port;
}

void TSerialLineWatcher::Open() {
  if (FPort->GetPort().isEmpty()) {
    FRetryTimer.stop();
    FPort->Close();
    FErrorText.clear();
    SetStatus(TPTTStatus::pttNone);
    return;
  }
  // A port that did not open has nothing to close (one that opens in the background goes on
  // trying meanwhile).
  if (!FPort->Open()) {
    Retry(FPort->ErrorText());
    return;
  }
  if (OnOpened && !OnOpened()) {
    Waiting(FPort->ErrorText());
    return;
  }
  FRetryTimer.stop();
  FErrorText.clear();
  SetStatus(TPTTStatus::pttOff);
}

void TSerialLineWatcher::Close() {
  FRetryTimer.stop();
  FPort->Close();
}

void TSerialLineWatcher::Fail(const QString& Error) {
  Raise(OnFailed, Error);
  Waiting(Error);
}

void TSerialLineWatcher::Waiting(const QString& Error) {
  FPort->Close();
  Retry(Error);
}

void TSerialLineWatcher::Retry(const QString& Error) {
  FErrorText = Error;
  // Started only when idle, because restarting would push the next attempt further away on each
  // repeated failure.
  if (!FRetryTimer.isActive())
    FRetryTimer.start();
  SetStatus(TPTTStatus::pttWaiting);
}

void TSerialLineWatcher::SetStatus(TPTTStatus Status) {
  FStatus = Status;
  Raise(OnStatus, Status);
}
