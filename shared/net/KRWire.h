// The bytes on the wire, as pure code: no sockets, bytes in and values out.
//
// Both directions carry a sequence of frames:
//
//    0               4                                   4+N
//   +---------------+-----------------------------------+
//   | N (int32, BE) | body, N bytes                     |
//   +---------------+-----------------------------------+
//
// A body of exactly 150 bytes is a command block: 75 UTF-16LE code units holding
// "KAVREL||" + command, padded with spaces. Any other length (0 included) is an audio frame:
// raw audio in the sender's current format, no header.
//
// What the texts say is KRProtocol's business.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

namespace KRWire {

inline constexpr int FrameHeaderSize = 4;
inline constexpr int CommandBlockSize = 150;     // bytes of a command block body
inline constexpr int CommandTextLength = 75;     // UTF-16 units that travel
inline constexpr int CommandPaddedLength = 150;  // builders pad their texts to this many chars
// Largest body a receiver accepts; a longer or negative length ends the connection.
inline constexpr int32_t MaxFrameBody = 1 << 20;
// Largest audio frame a receiver keeps: one capture buffer of the longest length the settings
// offer (one second) in the richest format (44.1 kHz, stereo, 16 bit). A longer one is read
// past and dropped, the connection stays; so a peer can make us hold no more than this for
// the frame it is sending, whatever lengths it announces.
inline constexpr int32_t MaxAudioBody = 44100 * 2 * 2;
inline constexpr char16_t PrefixText[] = u"KAVREL||";
QString Prefix();  // "KAVREL||"

// One whole frame (length + body) in one contiguous buffer, so it goes out in one write.
QByteArray BuildFrame(const void* body, qsizetype size);
inline QByteArray BuildFrame(const QByteArray& body) {
  return BuildFrame(body.constData(), body.size());
}
// The same into frame, whose storage is reused while nobody else shares it: a sender of
// same-sized frames builds them without allocating.
void BuildFrameInto(QByteArray& frame, const void* body, qsizetype size);

// Pads text with spaces to 150 characters or cuts it there (the builders' padded form).
QString PadCommand(const QString& text);
// The 150-byte body of a command block: the first 75 UTF-16 units of the padded text, LE.
QByteArray BuildCommandBlock(const QString& text);
// Length + command block: 154 bytes.
QByteArray BuildCommandFrame(const QString& text);

// Decodes a 150-byte body: 75 units, trimmed of U+0000..U+0020 at both ends; nullopt when it
// does not begin with the prefix; otherwise the text with every "KAVREL||" removed.
std::optional<QString> DecodeCommandBlock(const char* body, qsizetype size);

// Incremental frame reader: takes bytes in arbitrary pieces and yields whole frames. It holds
// at most one frame's bytes and never allocates for a length it refuses.
class TFrameReader {
 public:
  enum class TResult { NeedMore, Frame, Error, Skipped };

  // Consumes bytes from [data, data+size) until one frame is complete (returns Frame with
  // the body in `frame`; the rest of the input is left unconsumed: data/size are advanced),
  // or the input is used up (NeedMore), or the length is negative or above MaxFrameBody
  // (Error; the reader stays in error and the connection must end).
  // `frame` is output only: its old content may be dropped by any call, and its buffer is
  // reused for the next frame when nothing else shares it (so a caller that keeps one
  // QByteArray across calls reads same-sized frames without allocating).
  TResult Read(const char*& data, qsizetype& size, QByteArray& frame);

  // Bodies longer than this are read past without being kept and reported as Skipped: a
  // connection that may only log in has no use for anything larger than a command block,
  // and must not make us hold a megabyte on its word. Default: every valid length is kept.
  void SetKeepLimit(qsizetype Limit) { FKeepLimit = Limit; }

  bool Failed() const { return FFailed; }
  int32_t BadLength() const { return FBadLength; }          // the refused length, after Error
  int32_t SkippedLength() const { return FSkippedLength; }  // the last frame read past
  void Reset();
  // Bytes held for the frame being read (0 between frames and after an Error).
  qsizetype HeldBytes() const { return FBody.capacity(); }

 private:
  char FHeader[FrameHeaderSize] = {};
  int FHeaderHave = 0;
  QByteArray FBody;
  qsizetype FBodyHave = 0;
  bool FInBody = false;
  bool FFailed = false;
  int32_t FBadLength = 0;
  int32_t FSkippedLength = 0;
  qsizetype FKeepLimit = MaxFrameBody;
  qsizetype FSkipLeft = 0;  // body bytes still to pass over; > 0 exactly while skipping
};

}  // namespace KRWire
