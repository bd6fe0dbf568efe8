// A radio keyed by CAT command rather than by a modem line, behind the serial-port interface
// the PTT keyer already drives: RTS is the radio's PTT, DTR does nothing, no input line ever
// changes. The keyer's lead, tail, time-out, release and retry stay the keyer's.
//
// Nothing here blocks the caller: the radio is reached in the background (a worker thread or
// a socket), so
//   - Open says no until the radio has answered, with "connecting" or the last failure as
//     its reason, and raises OnOpenSettled when an attempt has ended. Every attempt first
//     switches PTT off: a radio that comes back is receiving.
//   - SetRTS queues the command and says yes; OnPttConfirmed follows once the radio has
//     carried it out. A command the radio refuses or leaves unanswered, or a lost link, closes
//     the port and raises OnError with the reason.
//   - Close sends PTT off on its way out.
// While open the radio's frequency, mode and PTT are read every PollMs and after every PTT
// command, for show only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "KRSerialPort.h"

// What the radio says of itself; Frequency 0 and no Ptt when it has not said.
struct TRigState {
  double Frequency = 0;     // Hz
  QString Mode;             // as the radio's library names it: "USB", "FM", "PKTUSB"...
  std::optional<bool> Ptt;  // whether it says it transmits
  bool operator==(const TRigState&) const = default;
};
// "14.074000 MHz USB"; empty when the frequency is not known.
QString RigStateText(const TRigState& State);

class TCatPort : public TKRSerialPort {
 public:
  // How long the radio may take over one command before the link counts as lost.
  static constexpr int DefaultAnswerMs = 5000;
  static constexpr int PollMs = 1000;

  TCatPort();
  ~TCatPort() override;

  bool Open() override;
  void Close() override;
  bool Connected() const override { return FState == TState::Ready; }
  QString ErrorText() const override { return FError; }
  bool SetRTS(bool On) override;
  bool SetDTR(bool) override { return true; }
  bool CTS() const override { return false; }
  bool DSR() const override { return false; }
  bool DCD() const override { return false; }
  bool RING() const override { return false; }

  void SetAnswerMs(int Ms) { FAnswerTimer.setInterval(Ms); }
  void SetPollMs(int Ms) { FPollTimer.setInterval(Ms); }
  TRigState GetRigState() const { return FRigState; }
  // The radio has answered the last PTT off and nothing else is on its way: it is receiving.
  bool RadioReleased() const { return FState == TState::Ready && !FRadioPtt && FOp != TOp::Ptt; }
  // The radio answered a PTT command; main thread.
  std::function<void(bool On)> OnPttConfirmed;
  // The frequency or mode changed (or became unknown); main thread.
  std::function<void(const TRigState& State)> OnRigState;

 protected:
  // What the backend does, each in the background; it answers each call exactly once with
  // LinkDone (with the state read, for a poll) or LinkFailed, on the main thread, unless
  // LinkClose came first.
  virtual void LinkConnect() = 0;  // open, then PTT off
  virtual void LinkSetPtt(bool On) = 0;
  virtual void LinkPoll() = 0;
  // Ends the link, with PTT off sent first when it is up; answers nothing.
  virtual void LinkClose() = 0;
  // Where the radio is, for the texts: "rigctld at localhost:4532".
  virtual QString Where() const = 0;
  // The reason while the first attempt runs.
  virtual QString ConnectingText() const;

  void LinkDone(const TRigState* State = nullptr);
  void LinkFailed(const QString& Error);

 private:
  enum class TState { Closed, Connecting, Failed, Ready };
  enum class TOp { None, Connect, Ptt, Poll };

  void Next();
  void Lost(const QString& Error);
  void SetRigState(const TRigState& State);

  TState FState = TState::Closed;
  TOp FOp = TOp::None;
  bool FWantPtt = false;
  bool FRadioPtt = false;  // as last commanded and confirmed
  bool FPollDue = false;
  QString FError;
  TRigState FRigState;
  QTimer FAnswerTimer;
  QTimer FPollTimer;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// rigctld at "host:port" (a bare host means its usual port 4532; "[::1]:4532" for IPv6).
std::unique_ptr<TCatPort> CreateRigctldPort(const QString& Address);
// False, with Error, when Address is no "host:port" with a port from 1 to 65535.
bool ParseRigctldAddress(const QString& Address, QString& Host, quint16& Port, QString* Error);
constexpr quint16 DefaultRigctldPort = 4532;
