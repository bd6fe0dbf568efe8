/*
 * Encodes and decodes the clear header and the plaintext bodies of voice datagrams, with no state.
 * Builders resize the caller's QByteArray to the exact length. Readers check every count and size
 * before reading, and return nullopt when anything does not add up. Decoded voice frames point
 * into the caller's buffer, so that buffer must outlive the TVoice.
 */
#include "KRDatagram.h"

#include <QtEndian>
#include <cstring>

namespace KRDatagram {

namespace {

// The types are numbered without gaps from Hello to Report, so this range test accepts exactly
// those five.
bool KnownType(uint8_t Type) {
  return Type >= uint8_t(TType::Hello) && Type <= uint8_t(TType::Report);
}

void Put32(char*& To, uint32_t Value) {
  qToBigEndian<uint32_t>(Value, To);
  To += 4;
}

uint32_t Get32(const char*& From) {
  const uint32_t Value = qFromBigEndian<uint32_t>(From);
  From += 4;
  return Value;
}

}  // namespace

void WriteHeader(char* To, const THeader& Header) {
  // Version 1 and type Voice give a first byte of 0x12; To must have room for HeaderSize bytes.
  To[0] = char((Version << 4) | uint8_t(Header.Type));
  qToBigEndian<uint32_t>(Header.Session, To + 1);
  qToBigEndian<uint64_t>(Header.Counter, To + 5);
}

std::optional<THeader> ReadHeader(const char* Data, qsizetype Size) {
  // MinSize leaves room for the tag, so a datagram holding only a header is refused as well.
  if (!Data || Size < MinSize || Size > MaxSize)
    return std::nullopt;
  const uint8_t First = uint8_t(Data[0]);
  if ((First >> 4) != Version || !KnownType(First & 0x0F))
    return std::nullopt;
  THeader Header;
  Header.Type = TType(First & 0x0F);
  Header.Session = qFromBigEndian<uint32_t>(Data + 1);
  Header.Counter = qFromBigEndian<uint64_t>(Data + 5);
  return Header;
}

bool BuildVoice(uint32_t Sequence, std::span<const TVoiceFrame> Frames, QByteArray& Plain) {
  Plain.clear();
  if (Frames.empty() || Frames.size() > size_t(MaxFrames))
    return false;
  // Example: three 100-byte frames take 5 + 3 × 106 = 323 bytes. The loop stops at the first frame
  // that would pass MaxPlainSize, so only older frames fall away. A Count of 0 means not even the
  // newest fit.
  qsizetype Size = VoiceHeaderSize;
  size_t Count = 0;
  for (const TVoiceFrame& Frame : Frames) {
    if (Frame.Size < 1 || Frame.Size > 0xFFFF || !Frame.Data)
      return false;
    if (Size + FrameHeaderSize + Frame.Size > MaxPlainSize)
      break;
    Size += FrameHeaderSize + Frame.Size;
    ++Count;
  }
  if (Count == 0)
    return false;
  Plain.resize(Size);
  char* To = Plain.data();
  Put32(To, Sequence);
  *To++ = char(Count);
  for (size_t i = 0; i < Count; ++i) {
    Put32(To, Frames[i].Capture);
    qToBigEndian<uint16_t>(uint16_t(Frames[i].Size), To);
    To += 2;
    std::memcpy(To, Frames[i].Data, size_t(Frames[i].Size));
    To += Frames[i].Size;
  }
  return true;
}

std::optional<TVoice> ReadVoice(const char* Data, qsizetype Size) {
  if (!Data || Size < VoiceHeaderSize)
    return std::nullopt;
  const char* At = Data;
  const char* End = Data + Size;
  TVoice Voice;
  Voice.Sequence = Get32(At);
  Voice.Count = uint8_t(*At++);
  if (Voice.Count < 1 || Voice.Count > MaxFrames)
    return std::nullopt;
  for (int i = 0; i < Voice.Count; ++i) {
    if (End - At < FrameHeaderSize)
      return std::nullopt;
    TVoiceFrame& Frame = Voice.Frames[i];
    Frame.Capture = Get32(At);
    Frame.Size = qFromBigEndian<uint16_t>(At);
    At += 2;
    // End - At is checked before every step, so a length claiming more bytes than remain is
    // refused without reading past End.
    if (Frame.Size < 1 || End - At < Frame.Size)
      return std::nullopt;
    Frame.Data = At;
    At += Frame.Size;
  }
  // Bytes left after the last frame make the whole body invalid, not just ignored.
  if (At != End)
    return std::nullopt;
  return Voice;
}

void BuildPing(const TPing& Ping, QByteArray& Plain) {
  Plain.resize(PingSize);
  char* To = Plain.data();
  for (uint32_t Value : {Ping.SendTime, Ping.EchoTime, Ping.Sent, Ping.Received, Ping.Jitter})
    Put32(To, Value);
}

std::optional<TPing> ReadPing(const char* Data, qsizetype Size) {
  if (!Data || Size != PingSize)
    return std::nullopt;
  TPing Ping;
  // Data is this function's own copy of the pointer, so Get32 advancing it leaves the caller's
  // pointer where it was.
  for (uint32_t* Value : {&Ping.SendTime, &Ping.EchoTime, &Ping.Sent, &Ping.Received, &Ping.Jitter})
    *Value = Get32(Data);
  return Ping;
}

void BuildReport(const TReport& Report, QByteArray& Plain) {
  Plain.resize(ReportSize);
  char* To = Plain.data();
  for (uint32_t Value : {Report.Expected, Report.Lost, Report.Concealed, Report.Late,
                         Report.Duplicate, Report.LongestBurst})
    Put32(To, Value);
}

std::optional<TReport> ReadReport(const char* Data, qsizetype Size) {
  if (!Data || Size != ReportSize)
    return std::nullopt;
  TReport Report;
  for (uint32_t* Value : {&Report.Expected, &Report.Lost, &Report.Concealed, &Report.Late,
                          &Report.Duplicate, &Report.LongestBurst})
    *Value = Get32(Data);
  return Report;
}

}  // namespace KRDatagram
