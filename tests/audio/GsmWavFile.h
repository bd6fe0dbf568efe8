// Test helper: WAV files holding GSM 06.10 in the Microsoft framing (format tag 0x0031), the
// form other programs read and write, so our coder can be checked against an independent one.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>
#include <cstdint>
#include <optional>

#include "KRTypes.h"
#include "wave/KRGsm610.h"

namespace GsmWav {

// Holds what ReadWav takes from the fmt chunk, with Data holding the body of the data chunk.
struct TWavInfo {
  uint16_t FormatTag = 0;
  uint16_t Channels = 0;
  uint32_t SamplesPerSec = 0;
  uint16_t BlockAlign = 0;
  uint16_t SamplesPerBlock = 0;  // only when the fmt chunk carries it
  QByteArray Data;
};

// RIFF stores every number in little-endian order.
inline void PutU16(QByteArray& out, uint16_t v) {
  char b[2];
  qToLittleEndian(v, b);
  out.append(b, 2);
}
inline void PutU32(QByteArray& out, uint32_t v) {
  char b[4];
  qToLittleEndian(v, b);
  out.append(b, 4);
}

// Blocks: whole 65-byte blocks, as the coder produced them.
inline bool WriteGsmWav(const QString& path, const QByteArray& blocks, uint32_t rate = 8000) {
  const uint32_t blockCount = uint32_t(blocks.size()) / KRGsm::BlockBytes;
  QByteArray out;
  out.append("RIFF");
  // The RIFF size counts everything after itself: 4 bytes for WAVE plus each chunk's 8-byte header
  // and body. For 75 blocks (4875 bytes) that is 4 + 28 + 12 + 4883 = 4927.
  PutU32(out, 4 + (8 + 20) + (8 + 4) + (8 + uint32_t(blocks.size())));
  out.append("WAVE");
  out.append("fmt ");
  PutU32(out, 20);
  PutU16(out, WAVE_FORMAT_GSM610);
  PutU16(out, 1);
  PutU32(out, rate);
  // The average byte rate is rounded to the nearest integer: 8000 / 320 × 65 gives 1625.
  PutU32(out, uint32_t(double(rate) / KRGsm::SamplesPerBlock * KRGsm::BlockBytes + 0.5));
  PutU16(out, KRGsm::BlockBytes);
  PutU16(out, 0);  // bits per sample
  // A cbSize of 2 announces the two extra bytes that follow, which hold the samples per block.
  PutU16(out, 2);  // cbSize
  PutU16(out, KRGsm::SamplesPerBlock);
  out.append("fact");
  PutU32(out, 4);
  PutU32(out, blockCount * KRGsm::SamplesPerBlock);
  out.append("data");
  PutU32(out, uint32_t(blocks.size()));
  out.append(blocks);
  QFile file(path);
  // Returns true only when the file opens and every byte is written.
  return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

inline std::optional<TWavInfo> ReadWav(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QByteArray all = file.readAll();
  // The 12 bytes are the RIFF id, the size and WAVE.
  if (all.size() < 12 || !all.startsWith("RIFF") || all.mid(8, 4) != "WAVE")
    return std::nullopt;
  TWavInfo info;
  bool haveFmt = false, haveData = false;
  // The walk continues while a full chunk header fits; chunks other than fmt and data are skipped,
  // and a repeated chunk overwrites the earlier one.
  for (qsizetype pos = 12; pos + 8 <= all.size();) {
    const QByteArray id = all.mid(pos, 4);
    const uint32_t size = qFromLittleEndian<uint32_t>(all.constData() + pos + 4);
    const qsizetype body = pos + 8;
    // A chunk whose stated size runs past the end of the file is read only as far as the bytes
    // present.
    const qsizetype avail = qMin<qsizetype>(size, all.size() - body);
    if (id == "fmt " && avail >= 16) {
      const char* p = all.constData() + body;
      info.FormatTag = qFromLittleEndian<uint16_t>(p);
      info.Channels = qFromLittleEndian<uint16_t>(p + 2);
      info.SamplesPerSec = qFromLittleEndian<uint32_t>(p + 4);
      info.BlockAlign = qFromLittleEndian<uint16_t>(p + 12);
      if (avail >= 20)
        info.SamplesPerBlock = qFromLittleEndian<uint16_t>(p + 18);
      haveFmt = true;
    } else if (id == "data") {
      info.Data = all.mid(body, avail);
      haveData = true;
    }
    // A chunk with an odd size is followed by one pad byte, which is skipped here.
    pos = body + size + (size & 1);
  }
  if (!haveFmt || !haveData)
    return std::nullopt;
  return info;
}

}  // namespace GsmWav
