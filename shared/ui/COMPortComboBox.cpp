/*
 * Keeps a remembered port name and baud rate alongside the list, so a value survives a change of
 * mode and a refill. In port mode, entry 0 is always the empty "no port" entry. The setters act
 * only in their own mode; the getters fall back to the remembered value in the other mode or when
 * nothing is selected.
 */
#include "COMPortComboBox.h"

TCOMPortComboBox::TCOMPortComboBox(QWidget* Parent) : QComboBox(Parent) {
  setEditable(false);
  // Starts in baud-rate mode and selects the remembered rate, br4800 at first.
  SetCOMPortProperty(TCOMPortProperty::cpBaudrate);
}

void TCOMPortComboBox::SetCOMPortProperty(TCOMPortProperty Value) {
  FCOMPortProperty = Value;
  QStringList Items;
  if (Value == TCOMPortProperty::cpBaudrate) {
    Items = OfferedBaudRateNames();
  } else {
    Items = PresentSerialPorts();
    // The empty entry always comes first, at index 0.
    Items.prepend(QString());
  }
  clear();
  addItems(Items);
  if (Value == TCOMPortProperty::cpBaudrate)
    setCurrentIndex(findText(BaudRateToStr(FBaudrate), Qt::MatchExactly | Qt::MatchCaseSensitive));
  else
    setCurrentIndex(FPort.isEmpty() ? -1 : FindPort(FPort));
}

int TCOMPortComboBox::FindPort(const QString& Name) const {
  // An exact match wins over one that differs only in case.
  const int Exact = findText(Name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (Exact >= 0)
    return Exact;
  return findText(Name, Qt::MatchFixedString);  // exact text, case ignored
}

QString TCOMPortComboBox::GetCOMPort() const {
  if (FCOMPortProperty == TCOMPortProperty::cpPort && currentIndex() >= 0)
    return currentText();
  return FPort;
}

void TCOMPortComboBox::SetCOMPort(const QString& Value) {
  if (FCOMPortProperty != TCOMPortProperty::cpPort)
    return;
  const int Index = Value.isEmpty() ? -1 : FindPort(Value);
  // Only a port entry, above index 0, counts as found; -1 selects the empty entry and forgets the
  // name.
  if (Index > 0) {
    setCurrentIndex(Index);
    // The entry's own spelling is kept, not the one passed in.
    FPort = itemText(Index);
  } else {
    setCurrentIndex(0);
    FPort.clear();
  }
}

TBaudRate TCOMPortComboBox::GetCOMBaudrate() const {
  if (FCOMPortProperty == TCOMPortProperty::cpBaudrate && currentIndex() >= 0)
    return StrToBaudRate(currentText());
  return FBaudrate;
}

void TCOMPortComboBox::SetCOMBaudrate(TBaudRate Value) {
  if (FCOMPortProperty != TCOMPortProperty::cpBaudrate)
    return;
  const QString Name = BaudRateToStr(Value);
  setCurrentIndex(Name.isEmpty() ? -1 : findText(Name, Qt::MatchExactly | Qt::MatchCaseSensitive));
  // Remembered even when not offered, so GetCOMBaudrate can still return it.
  FBaudrate = Value;
}

QString TCOMPortComboBox::GetText() const {
  return currentIndex() >= 0 ? currentText() : QString();
}

void TCOMPortComboBox::SetText(const QString& Value) {
  // Only an exact, case-sensitive match changes the selection.
  const int Index = findText(Value, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (Index >= 0)
    setCurrentIndex(Index);
}

QStringList TCOMPortComboBox::GetItems() const {
  QStringList Items;
  for (int I = 0; I < count(); ++I) Items << itemText(I);
  return Items;
}
