// The traffic text both programs show once a second.
#pragma once

#include <QString>
#include <cstdint>

namespace KRNet {

// "%3.1n kB/s" of Bytes / 1024 with the locale's grouping, every "," turned into ".".
QString FormatRate(uint32_t Bytes);

}  // namespace KRNet
