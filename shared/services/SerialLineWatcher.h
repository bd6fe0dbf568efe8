// Keeps one serial port open for its modem lines, for whoever needs them (the server's PTT
// keyer, the client's foot switch): opens it, tries again every few seconds while it cannot
// be opened or after it failed (an adapter unplugged), and says how it stands, with the reason.
//
//   none (no port named)   waiting (cannot open; retried)   off (open)
//
// A port that opens in the background says no until it is there, and tells when an attempt
// has ended; it is then asked again at once rather than at the next retry.
//
// Runs on the thread that owns it (the main loop), like the port's own notifications.
#pragma once

#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "KRSerialPort.h"
#include "KRTypes.h"

class TSerialLineWatcher {
 public:
  static constexpr int DefaultRetryMs = 3000;

  explicit TSerialLineWatcher(std::unique_ptr<TKRSerialPort> Port);
  ~TSerialLineWatcher();
  TSerialLineWatcher(const TSerialLineWatcher&) = delete;
  TSerialLineWatcher& operator=(const TSerialLineWatcher&) = delete;

  // The port itself, for its name, its lines and their change events; its OnError is ours.
  TKRSerialPort& Port() { return *FPort; }
  const TKRSerialPort& Port() const { return *FPort; }

  // Puts Port in the place of the one kept so far, which is closed and handed back; the status
  // stays until the next Open.
  std::unique_ptr<TKRSerialPort> ReplacePort(std::unique_ptr<TKRSerialPort> Port);

  // Opens the port now (an open one is opened afresh); retried until it opens. No port named:
  // status none, nothing retried.
  void Open();
  // Closes the port and stops retrying.
  void Close();
  // The open port cannot do its job (a line change refused, the adapter gone): it is closed
  // and retried like one that never opened.
  void Fail(const QString& Error);

  TPTTStatus GetStatus() const { return FStatus; }
  // Why the port last failed; empty while it is open or none is named.
  QString GetErrorText() const { return FErrorText; }
  void SetRetryMs(int Ms) { FRetryTimer.setInterval(Ms); }

  // Right after every open, before it counts: sets the output lines. False (the port's error
  // text then says why) makes the open a failure.
  std::function<bool()> OnOpened;
  // The port failed while open, before the status says so (a held switch is let go here).
  std::function<void(const QString& Error)> OnFailed;
  // After every open, attempt, failure and close that changes or confirms the status.
  std::function<void(TPTTStatus Status)> OnStatus;

 private:
  void Hook(bool On);
  void Waiting(const QString& Error);
  void Retry(const QString& Error);
  void SetStatus(TPTTStatus Status);

  std::unique_ptr<TKRSerialPort> FPort;
  QTimer FRetryTimer;
  TPTTStatus FStatus = TPTTStatus::pttNone;
  QString FErrorText;
};
