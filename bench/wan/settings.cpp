// Writes the WAN benchmark's server settings file: PCM 8 kHz, 16 bit, mono (the probe stamp
// arrives bit for bit) and the capture buffer length.
//   wan_settings FILE BUFFER_MS
#include <QString>
#include <cstdio>

#include "KRSettings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wan_settings FILE BUFFER_MS\n");
    return 2;
  }
  TSettingsStore::SetFileName(QString::fromLocal8Bit(argv[1]));
  auto View = TSettingsStore::Open();
  const QString Section = KavrelKey + QStringLiteral("Server\\AudioInput");
  View->WriteString(Section, QStringLiteral("Codec"), QStringLiteral("PCM8"));
  View->WriteInteger(Section, QStringLiteral("BitsPerSample"), 16);
  View->WriteInteger(Section, QStringLiteral("Channels"), 1);
  View->WriteInteger(Section, QStringLiteral("BufferLength"), QString(argv[2]).toInt());
  if (!View->Commit()) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], qPrintable(View->ErrorText()));
    return 1;
  }
  return 0;
}
