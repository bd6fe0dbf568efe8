// The settings-file reader on any bytes: a text it accepts is written back in a form it reads
// again to the same settings, and that form is stable.
#include "FuzzCommon.h"
#include "KRSettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  QString Error;
  const auto Parsed = TSettingsData::Parse(
      QByteArray(reinterpret_cast<const char*>(Data), qsizetype(Size)), &Error);
  if (!Parsed) {
    FUZZ_CHECK(!Error.isEmpty());
    return 0;
  }
  const QByteArray Written = Parsed->Format();
  const auto Again = TSettingsData::Parse(Written, &Error);
  FUZZ_CHECK(Again.has_value());
  FUZZ_CHECK(Again->Format() == Written);
  return 0;
}
