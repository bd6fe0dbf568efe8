/*
 * Implements TKRSerialPort on QSerialPort to watch the modem status lines rather than carry data.
 * While the port is open, a timer polls the pinout signals every PollIntervalMs and raises one
 * event per changed line, plus OnRing when the ring line drops. A lost device closes the port and
 * raises OnError. The free functions list present ports in natural order, taken from the system or
 * from a replaceable source kept under a mutex, and map between TBaudRate and numbers through one
 * table.
 */
#include "KRSerialPort.h"

#include <QMutex>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>
#include <array>

#include "KRTypes.h"

namespace {

// Fast enough for a foot switch (a press lasts far longer), cheap enough to run all day.
constexpr int PollIntervalMs = 20;

class TQtSerialPort final : public TKRSerialPort {
 public:
  TQtSerialPort() {
    FPoll.setInterval(PollIntervalMs);
    // The lambdas use FPoll as their context object, so Qt drops these connections when that
    // member is destroyed.
    QObject::connect(&FPoll, &QTimer::timeout, &FPoll, [this] { Poll(); });
    QObject::connect(&FPort, &QSerialPort::errorOccurred, &FPoll,
                     [this](QSerialPort::SerialPortError E) { DoError(E); });
    // Nothing is read from the line: whatever a device sends is dropped, not kept.
    QObject::connect(&FPort, &QSerialPort::readyRead, &FPoll, [this] { FPort.readAll(); });
  }
  // FAlive is cleared first: a Poll still running after a handler destroyed this object keeps its
  // own copy of the flag and raises nothing more.
  ~TQtSerialPort() override {
    *FAlive = false;
    Close();
  }

  void SetPort(const QString& Name) override { FName = Name; }
  QString GetPort() const override { return FName; }
  void SetBaudRate(int BaudRate) override { FBaudRate = BaudRate; }

  bool Open() override {
    // Every Open starts from a closed port and a cleared error, so a failed Open leaves the port
    // closed with ErrorText set.
    Close();
    FError.clear();
    if (FName.isEmpty())
      return Fail(QStringLiteral("No serial port chosen"));
    FPort.setPortName(FName);
    if (!FPort.open(QIODevice::ReadWrite))
      return Fail(QStringLiteral("Cannot open %1: %2").arg(FName, FPort.errorString()));
    // Lines driven by flow control would fight SetRTS; the port carries no data anyway.
    FPort.setFlowControl(QSerialPort::NoFlowControl);
    FPort.setBaudRate(FBaudRate);
    FPort.setDataBits(QSerialPort::Data8);
    FPort.setParity(QSerialPort::NoParity);
    FPort.setStopBits(QSerialPort::OneStop);
    // The lines seen at open become the baseline, so lines already raised at that moment raise no
    // events.
    FLines = FPort.pinoutSignals();  // the start state is no change
    FPoll.start();
    return true;
  }

  void Close() override {
    FPoll.stop();
    if (FPort.isOpen())
      FPort.close();
    // Resetting FLines means the next Open takes a fresh baseline.
    FLines = QSerialPort::NoSignal;
  }

  bool Connected() const override { return FPort.isOpen(); }
  QString ErrorText() const override { return FError; }

  bool SetRTS(bool On) override {
    if (!FPort.isOpen())
      return Fail(QStringLiteral("The serial port is not open"));
    if (!FPort.setRequestToSend(On))
      return Fail(QStringLiteral("Cannot set RTS on %1: %2").arg(FName, FPort.errorString()));
    return true;
  }
  bool SetDTR(bool On) override {
    if (!FPort.isOpen())
      return Fail(QStringLiteral("The serial port is not open"));
    if (!FPort.setDataTerminalReady(On))
      return Fail(QStringLiteral("Cannot set DTR on %1: %2").arg(FName, FPort.errorString()));
    return true;
  }

  // These report the state seen at the last poll or at open, not a fresh read; all are false while
  // the port is closed.
  bool CTS() const override { return FLines & QSerialPort::ClearToSendSignal; }
  bool DSR() const override { return FLines & QSerialPort::DataSetReadySignal; }
  bool DCD() const override { return FLines & QSerialPort::DataCarrierDetectSignal; }
  bool RING() const override { return FLines & QSerialPort::RingIndicatorSignal; }

 private:
  bool Fail(const QString& Text) {
    FError = Text;
    return false;
  }

  void Poll() {
    const QSerialPort::PinoutSignals Now = FPort.pinoutSignals();
    if (!FPort.isOpen())  // an error handler closed it meanwhile
      return;
    // XOR leaves one bit set per line that changed since the last poll; for example, CTS rising
    // and DSR falling set both bits.
    const QSerialPort::PinoutSignals Changed = Now ^ FLines;
    FLines = Now;
    if (!Changed)
      return;
    // A handler may close, reopen or even destroy the port: each event reads the state
    // captured above, and nothing more is raised once the port is gone.
    const std::shared_ptr<bool> Alive = FAlive;
    auto Line = [&](const TLineChangeEvent& Event, QSerialPort::PinoutSignal Signal) {
      if (*Alive && (Changed & Signal))
        Raise(Event, bool(Now & Signal));
    };
    // Events come in the order CTS, DSR, DCD, RI, each with its line's new level.
    Line(OnCTSChange, QSerialPort::ClearToSendSignal);
    Line(OnDSRChange, QSerialPort::DataSetReadySignal);
    Line(OnDCDChange, QSerialPort::DataCarrierDetectSignal);
    Line(OnRingChange, QSerialPort::RingIndicatorSignal);
    // OnRing fires on the falling edge of the ring indicator, that is, once a ring has ended,
    // right after OnRingChange from the same poll.
    if (*Alive && (Changed & QSerialPort::RingIndicatorSignal) &&
        !(Now & QSerialPort::RingIndicatorSignal))
      Raise(OnRing);
  }

  void DoError(QSerialPort::SerialPortError E) {
    // Only a lost device ends the port; a refused line query on odd hardware is not fatal.
    if (E != QSerialPort::ResourceError || !FPort.isOpen())
      return;
    const QString Text =
        QStringLiteral("Serial port %1 failed: %2").arg(FName, FPort.errorString());
    FError = Text;
    // The port is closed before the event is raised, so a handler sees Connected() as false and
    // may call Open again.
    Close();
    Raise(OnError, Text);
  }

  QSerialPort FPort;
  QTimer FPoll;
  QString FName;
  QString FError;
  int FBaudRate = 9600;
  QSerialPort::PinoutSignals FLines = QSerialPort::NoSignal;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// "ttyUSB2" before "ttyUSB10": names compare by their text with digit runs as numbers.
bool NaturalLess(const QString& A, const QString& B) {
  qsizetype I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (A[I].isDigit() && B[J].isDigit()) {
      qsizetype EI = I, EJ = J;
      while (EI < A.size() && A[EI].isDigit()) ++EI;
      while (EJ < B.size() && B[EJ].isDigit()) ++EJ;
      const qulonglong NA = A.mid(I, EI - I).toULongLong();
      const qulonglong NB = B.mid(J, EJ - J).toULongLong();
      if (NA != NB)
        return NA < NB;
      I = EI;
      J = EJ;
      continue;
    }
    const int C = QString::compare(A.mid(I, 1), B.mid(J, 1), Qt::CaseInsensitive);
    if (C != 0)
      return C < 0;
    ++I;
    ++J;
  }
  // When one name is a prefix of the other, the shorter sorts first.
  if (I < A.size() || J < B.size())
    return I == A.size();
  // Names like "COM1" and "com1" also end up here.
  return A < B;  // "a01" and "a1": any fixed order
}

struct TPortSource {
  QMutex Lock;
  std::function<QStringList()> Source;
};
// A function-local static, so the mutex and the source exist from first use.
TPortSource& PortSource() {
  static TPortSource S;
  return S;
}

struct TBaudName {
  TBaudRate Rate;
  int Value;
};
constexpr std::array<TBaudName, 15> BaudRates = {{{TBaudRate::br110, 110},
                                                  {TBaudRate::br300, 300},
                                                  {TBaudRate::br600, 600},
                                                  {TBaudRate::br1200, 1200},
                                                  {TBaudRate::br2400, 2400},
                                                  {TBaudRate::br4800, 4800},
                                                  {TBaudRate::br9600, 9600},
                                                  {TBaudRate::br14400, 14400},
                                                  {TBaudRate::br19200, 19200},
                                                  {TBaudRate::br38400, 38400},
                                                  {TBaudRate::br56000, 56000},
                                                  {TBaudRate::br57600, 57600},
                                                  {TBaudRate::br115200, 115200},
                                                  {TBaudRate::br128000, 128000},
                                                  {TBaudRate::br256000, 256000}}};

}  // namespace

std::unique_ptr<TKRSerialPort> CreateSerialPort() {
  return std::make_unique<TQtSerialPort>();
}

QStringList PresentSerialPorts() {
  // The source is copied under the lock and called outside it, so a source may itself call
  // SetPresentSerialPortsSource without deadlocking.
  std::function<QStringList()> Source;
  {
    QMutexLocker Locker(&PortSource().Lock);
    Source = PortSource().Source;
  }
  QStringList Names;
  if (Source) {
    Names = Source();
  } else {
    for (const QSerialPortInfo& Info : QSerialPortInfo::availablePorts()) Names << Info.portName();
  }
  // Names from a custom source are also deduplicated and sorted.
  Names.removeDuplicates();
  std::sort(Names.begin(), Names.end(), NaturalLess);
  return Names;
}

// An empty function brings back the system's list.
void SetPresentSerialPortsSource(std::function<QStringList()> Source) {
  QMutexLocker Locker(&PortSource().Lock);
  PortSource().Source = std::move(Source);
}

QStringList OfferedBaudRateNames() {
  QStringList Names;
  // Rates below 1200 stay in the table for conversion but are not offered.
  for (const TBaudName& B : BaudRates)
    if (B.Value >= 1200)
      Names << QString::number(B.Value);
  return Names;
}

int BaudRateValue(TBaudRate Rate) {
  for (const TBaudName& B : BaudRates)
    if (B.Rate == Rate)
      return B.Value;
  // 0 for any rate not in the table, such as brCustom.
  return 0;
}

QString BaudRateToStr(TBaudRate Rate) {
  const int V = BaudRateValue(Rate);
  // An unknown rate therefore gives an empty string rather than "0".
  return V ? QString::number(V) : QString();
}

TBaudRate StrToBaudRate(const QString& Text) {
  bool Ok = false;
  // Surrounding blanks are ignored: " 9600 " gives br9600, while "9601" or "fast" gives brCustom.
  const int V = Text.trimmed().toInt(&Ok);
  for (const TBaudName& B : BaudRates)
    if (Ok && B.Value == V)
      return B.Rate;
  return TBaudRate::brCustom;
}
