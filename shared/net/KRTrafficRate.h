// The traffic text both programs show once a second.
#pragma once

#include <QString>
#include <cstdint>

namespace KRNet {

// Bytes / 1024 with one decimal and a decimal point, no grouping: "1234.5 kB/s". (A group
// separator beside a decimal point turned into a dot as well read as "1.234.5".)
QString FormatRate(uint32_t Bytes);

}  // namespace KRNet
