/*
 * Formats a byte count as kB/s text: 1536 gives "1.5 kB/s".
 */
#include "KRTrafficRate.h"

namespace KRNet {

QString FormatRate(uint32_t Bytes) {
  return QStringLiteral("%1 kB/s").arg(Bytes / 1024.0, 0, 'f', 1);
}

}  // namespace KRNet
