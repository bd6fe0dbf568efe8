// A serial port used only for its modem-control lines: the server keys PTT on RTS and DTR,
// the client reads a foot switch on CTS, DSR, DCD or RING. No data is sent or received.
//
// Line changes are delivered on the thread that owns the port (the main thread), with the
// line's new state. The ring indicator has no lasting level on most hardware, so besides its
// level changes OnRing reports each ring once, when the indicator falls (as a UART's
// trailing-edge ring flag does).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

using TLineChangeEvent = std::function<void(bool State)>;

class TKRSerialPort {
 public:
  virtual ~TKRSerialPort() = default;

  // The port name as the user picks it: "ttyUSB0", "/dev/ttyUSB0" (COM3 on Windows).
  // Takes effect at the next Open.
  virtual void SetPort(const QString& Name) = 0;
  virtual QString GetPort() const = 0;
  virtual void SetBaudRate(int BaudRate) = 0;  // 9600 unless set; 8N1, no flow control

  // False, with ErrorText(), when the port cannot be opened; an open port is closed first.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  virtual QString ErrorText() const = 0;

  // False (with ErrorText()) when the port is closed or refuses the change.
  virtual bool SetRTS(bool On) = 0;
  virtual bool SetDTR(bool On) = 0;

  // The input lines as last seen; all false while closed.
  virtual bool CTS() const = 0;
  virtual bool DSR() const = 0;
  virtual bool DCD() const = 0;
  virtual bool RING() const = 0;

  TLineChangeEvent OnCTSChange;
  TLineChangeEvent OnDSRChange;
  TLineChangeEvent OnDCDChange;  // "RLSD" on some systems
  TLineChangeEvent OnRingChange;
  std::function<void()> OnRing;
  // The open port failed (unplugged, for instance); it has been closed.
  std::function<void(const QString& Error)> OnError;
  // Only for a port that opens in the background (a radio reached over a network or a slow
  // bus): Open said no while it went on trying, and that attempt has now ended. Open again to
  // learn how it went.
  std::function<void()> OnOpenSettled;
};

// The real serial port of this system.
std::unique_ptr<TKRSerialPort> CreateSerialPort();

// The serial ports present on this machine, sorted (numbers in names in numeric order).
QStringList PresentSerialPorts();
// For tests of the widgets that list ports: replaces the machine's list (empty function:
// the machine's list again).
void SetPresentSerialPortsSource(std::function<QStringList()> Source);

// The baud rates a port picker offers, with the serial component's names for them.
enum class TBaudRate {
  brCustom,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
// "1200" … "256000": what a picker offers, in this order.
QStringList OfferedBaudRateNames();
QString BaudRateToStr(TBaudRate Rate);         // "110" … "256000"; empty for brCustom
TBaudRate StrToBaudRate(const QString& Text);  // brCustom for an unknown text
int BaudRateValue(TBaudRate Rate);             // bits per second; 0 for brCustom
