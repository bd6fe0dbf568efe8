#include "KRWire.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>

namespace KRWire {

namespace {

constexpr QStringView PrefixView() {
  return QStringView(PrefixText);
}

// Trimming by code value, not by Unicode whitespace: control characters and U+0000 padding
// count, while a no-break space (U+00A0) is part of the text.
bool IsTrimmed(QChar c) {
  return c.unicode() <= 0x20;
}

void WriteLength(char* to, qsizetype size) {
  qToBigEndian<int32_t>(static_cast<int32_t>(size), to);
}

void WriteCommandUnits(const QString& text, char* to) {
  const qsizetype have = std::min<qsizetype>(text.size(), CommandTextLength);
  const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
  for (qsizetype i = 0; i < CommandTextLength; ++i) {
    const char16_t unit = i < have ? units[i] : u' ';
    to[2 * i] = static_cast<char>(unit & 0xFF);
    to[2 * i + 1] = static_cast<char>(unit >> 8);
  }
}

}  // namespace

QString Prefix() {
  return QStringLiteral("KAVREL||");
}

QByteArray BuildFrame(const void* body, qsizetype size) {
  QByteArray frame;
  BuildFrameInto(frame, body, size);
  return frame;
}

void BuildFrameInto(QByteArray& frame, const void* body, qsizetype size) {
  Q_ASSERT(size >= 0 && size <= std::numeric_limits<int32_t>::max());
  frame.resize(FrameHeaderSize + size);
  WriteLength(frame.data(), size);
  if (size > 0)
    std::memcpy(frame.data() + FrameHeaderSize, body, size);
}

QString PadCommand(const QString& text) {
  return text.leftJustified(CommandPaddedLength, u' ', true);
}

// Padding to 150 and keeping the first 75 units is the same as padding to 75 and cutting
// there, so the block is built straight from the text without the padded copy.
QByteArray BuildCommandBlock(const QString& text) {
  QByteArray block(CommandBlockSize, Qt::Uninitialized);
  WriteCommandUnits(text, block.data());
  return block;
}

QByteArray BuildCommandFrame(const QString& text) {
  QByteArray frame(FrameHeaderSize + CommandBlockSize, Qt::Uninitialized);
  WriteLength(frame.data(), CommandBlockSize);
  WriteCommandUnits(text, frame.data() + FrameHeaderSize);
  return frame;
}

std::optional<QString> DecodeCommandBlock(const char* body, qsizetype size) {
  if (size != CommandBlockSize)
    return std::nullopt;
  const auto* bytes = reinterpret_cast<const uchar*>(body);
  char16_t units[CommandTextLength];
  for (int i = 0; i < CommandTextLength; ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));

  qsizetype first = 0;
  qsizetype last = CommandTextLength;
  while (first < last && IsTrimmed(QChar(units[first]))) ++first;
  while (last > first && IsTrimmed(QChar(units[last - 1]))) --last;
  QStringView text(units + first, last - first);
  if (!text.startsWith(PrefixView(), Qt::CaseSensitive))
    return std::nullopt;
  // A single left-to-right pass, so removing one occurrence never forms a new one that is
  // removed as well ("KAVKAVREL||REL||" keeps "KAVREL||").
  QString command = text.toString();
  command.remove(Prefix(), Qt::CaseSensitive);
  return command;
}

// ---------------------------------------------------------------------------------------------

TFrameReader::TResult TFrameReader::Read(const char*& data, qsizetype& size, QByteArray& frame) {
  if (FFailed)
    return TResult::Error;

  if (!FInBody) {
    const qsizetype take = std::min<qsizetype>(size, FrameHeaderSize - FHeaderHave);
    if (take > 0) {
      std::memcpy(FHeader + FHeaderHave, data, take);
      FHeaderHave += take;
      data += take;
      size -= take;
    }
    if (FHeaderHave < FrameHeaderSize)
      return TResult::NeedMore;

    const int32_t length = qFromBigEndian<int32_t>(FHeader);
    if (length < 0 || length > MaxFrameBody) {
      FFailed = true;
      FBadLength = length;
      return TResult::Error;
    }
    if (length > FKeepLimit) {
      FSkipLeft = length;
      FSkippedLength = length;
      FInBody = true;
    }
  }

  if (FSkipLeft > 0) {
    const qsizetype take = std::min<qsizetype>(size, FSkipLeft);
    data += take;
    size -= take;
    FSkipLeft -= take;
    if (FSkipLeft > 0)
      return TResult::NeedMore;
    FHeaderHave = 0;
    FInBody = false;
    return TResult::Skipped;
  }

  if (!FInBody) {
    const int32_t length = qFromBigEndian<int32_t>(FHeader);
    // The caller's previous frame buffer is reused when nobody else holds it and it is not
    // much larger than needed: in the steady state of same-sized audio frames no allocation
    // happens at all.
    if (frame.isDetached() && frame.capacity() >= length &&
        frame.capacity() <= std::max<qsizetype>(2 * qsizetype(length), 64 * 1024)) {
      FBody = std::move(frame);
      FBody.resize(length);
    } else {
      FBody = QByteArray(length, Qt::Uninitialized);
    }
    frame = QByteArray();
    FBodyHave = 0;
    FInBody = true;
  }

  const qsizetype take = std::min<qsizetype>(size, FBody.size() - FBodyHave);
  if (take > 0) {
    std::memcpy(FBody.data() + FBodyHave, data, take);
    FBodyHave += take;
    data += take;
    size -= take;
  }
  if (FBodyHave < FBody.size())
    return TResult::NeedMore;

  frame = std::move(FBody);
  FBody = QByteArray();
  FBodyHave = 0;
  FHeaderHave = 0;
  FInBody = false;
  return TResult::Frame;
}

void TFrameReader::Reset() {
  FHeaderHave = 0;
  FBody = QByteArray();
  FBodyHave = 0;
  FInBody = false;
  FFailed = false;
  FBadLength = 0;
  FSkipLeft = 0;
}

}  // namespace KRWire
