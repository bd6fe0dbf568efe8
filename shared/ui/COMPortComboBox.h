// A drop-down list offering either the serial ports present on this machine (with an empty
// entry on top for "no port") or the baud rates from 1200 up, converting between the chosen
// entry and a port name or a baud rate.
//
// Port names are matched ignoring case, but the entry's own spelling is what is selected and
// read back: "com3" finds "COM3" on Windows, and "ttyUSB0" keeps its case on Linux, where
// device names are case-sensitive.
#pragma once

#include <QComboBox>
#include <QStringList>

#include "KRSerialPort.h"

enum class TCOMPortProperty { cpBaudrate, cpPort };

class TCOMPortComboBox : public QComboBox {
 public:
  explicit TCOMPortComboBox(QWidget* Parent = nullptr);

  // Writing refills the list (ports are looked up anew) and selects the last port or baud rate
  // set, where it is offered.
  void SetCOMPortProperty(TCOMPortProperty Value);

  // The selected port (empty for the top entry) in cpPort mode with a selection, else the last
  // port set.
  QString GetCOMPort() const;
  // In cpPort mode only: selects the present port of that name, or the empty entry (and
  // forgets the name) when none is present.
  void SetCOMPort(const QString& Value);

  // The selected rate in cpBaudrate mode with a selection, else the last rate set.
  TBaudRate GetCOMBaudrate() const;
  // In cpBaudrate mode only: selects the rate where it is offered, and remembers it either way.
  void SetCOMBaudrate(TBaudRate Value);

  // The selected entry, empty when nothing is selected; writing selects an equal entry and
  // otherwise leaves the selection as it is.
  QString GetText() const;
  void SetText(const QString& Value);

  QStringList GetItems() const;

 private:
  int FindPort(const QString& Name) const;

  TCOMPortProperty FCOMPortProperty = TCOMPortProperty::cpBaudrate;
  TBaudRate FBaudrate = TBaudRate::br4800;
  QString FPort;
};
