// The WAV reader of the virtual capture device (--input-device virtual:wav:FILE) on any file:
// it refuses or plays, and playing reads only the samples it holds, in mono and in stereo.
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "FuzzCommon.h"
#include "wave/KRWaveVirtual.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The reader opens a path; a memory file spares the disk.
  static const int Fd = memfd_create("fuzz.wav", 0);
  static const QString Path = QStringLiteral("/proc/self/fd/%1").arg(Fd);
  FUZZ_CHECK(Fd >= 0);
  FUZZ_CHECK(ftruncate(Fd, 0) == 0);
  FUZZ_CHECK(pwrite(Fd, Data, Size, 0) == ssize_t(Size));

  QString Error;
  const auto Source = MakeWavSource(Path, Error);
  if (!Source) {
    FUZZ_CHECK(!Error.isEmpty());
    return 0;
  }
  std::vector<int16_t> Out(2 * 700);
  for (uint16_t Channels : {1, 2, 1}) Source->Read(Out.data(), 700, Channels, 8000);
  return 0;
}
