#include "SerialLineWatcher.h"

TSerialLineWatcher::TSerialLineWatcher(std::unique_ptr<TKRSerialPort> Port)
    : FPort(Port ? std::move(Port) : CreateSerialPort()) {
  FRetryTimer.setInterval(DefaultRetryMs);
  QObject::connect(&FRetryTimer, &QTimer::timeout, [this] { Open(); });
  FPort->OnError = [this](const QString& Error) { Fail(Error); };
}

TSerialLineWatcher::~TSerialLineWatcher() {
  FRetryTimer.stop();
  FPort->OnError = nullptr;
}

void TSerialLineWatcher::Open() {
  if (FPort->GetPort().isEmpty()) {
    FRetryTimer.stop();
    FPort->Close();
    FErrorText.clear();
    SetStatus(TPTTStatus::pttNone);
    return;
  }
  if (FPort->Open() && (!OnOpened || OnOpened())) {
    FRetryTimer.stop();
    FErrorText.clear();
    SetStatus(TPTTStatus::pttOff);
    return;
  }
  Waiting(FPort->ErrorText());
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
  FErrorText = Error;
  FPort->Close();
  if (!FRetryTimer.isActive())
    FRetryTimer.start();
  SetStatus(TPTTStatus::pttWaiting);
}

void TSerialLineWatcher::SetStatus(TPTTStatus Status) {
  FStatus = Status;
  Raise(OnStatus, Status);
}
