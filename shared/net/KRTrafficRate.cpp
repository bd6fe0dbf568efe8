#include "KRTrafficRate.h"

#include <QLocale>

namespace KRNet {

QString FormatRate(uint32_t Bytes) {
  // QLocale() follows the system's number format, as the rate texts always have; the C
  // locale groups nothing.
  QString Text = QStringLiteral("%1 kB/s").arg(QLocale().toString(Bytes / 1024.0, 'f', 1), 3);
  return Text.replace(u',', u'.');
}

}  // namespace KRNet
