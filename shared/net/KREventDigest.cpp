/*
 * Note opens a period with its first event and counts the rest; Take turns each period's count
 * into one summary, then starts the next period or ends the flood.
 */
#include "KREventDigest.h"

#include <utility>

TKREventDigest::TKREventDigest(QString One, QString Many)
    : FOne(std::move(One)), FMany(std::move(Many)) {}

bool TKREventDigest::Note(const QHostAddress& Address, qint64 Now) {
  // The event that opens a period is told in full and not counted, so FCount holds only the events
  // after it.
  if (!FOpen) {
    FOpen = true;
    FPeriodStart = Now;
    return true;
  }
  ++FCount;
  if (!Address.isNull()) {
    if (FAddresses.size() < MaxAddresses)
      FAddresses.insert(Address);
    else if (!FAddresses.contains(Address))
      FMoreAddresses = true;
  }
  return false;
}

QString TKREventDigest::Take(qint64 Now) {
  if (!FOpen || Now - FPeriodStart < PeriodMs)
    return {};
  // A period that counted nothing after its opener ends the flood, so the next Note is told in
  // full again.
  if (FCount == 0) {
    FOpen = false;
    return {};
  }
  QString Text = QStringLiteral("%1 %2").arg(FCount).arg(FCount == 1 ? FOne : FMany);
  if (!FAddresses.isEmpty()) {
    const qsizetype Addresses = FAddresses.size();
    Text += FMoreAddresses   ? QStringLiteral(" from more than %1 addresses").arg(Addresses)
            : Addresses == 1 ? QStringLiteral(" from 1 address")
                             : QStringLiteral(" from %1 addresses").arg(Addresses);
  }
  // Rounded to whole seconds: 10499 ms shows as 10 s, 10500 ms as 11 s.
  Text += QStringLiteral(" in the last %1 s").arg((Now - FPeriodStart + 500) / 1000);
  FPeriodStart = Now;
  FCount = 0;
  FAddresses.clear();
  FMoreAddresses = false;
  return Text;
}
