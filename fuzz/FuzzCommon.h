// Shared bits of the fuzz targets: turning the fuzzer's bytes into the texts the programs
// read, and a check that stops the run with a message when a property fails.
#pragma once

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: report it and stop, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// Commands travel as UTF-16LE units; an odd last byte is ignored.
inline QString Utf16Text(const uint8_t* Data, size_t Size) {
  QString Text(qsizetype(Size / 2), Qt::Uninitialized);
  for (size_t I = 0; I + 1 < Size; I += 2)
    Text[qsizetype(I / 2)] = QChar(char16_t(Data[I] | (Data[I + 1] << 8)));
  return Text;
}
