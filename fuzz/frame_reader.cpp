// The frame reader on every connection, fed the same bytes in pieces of every size: the split
// must not change which frames come out, a refused length is final, and a refused length is
// never allocated for.
#include <QtEndian>
#include <vector>

#include "FuzzCommon.h"
#include "KRWire.h"

namespace {

struct TReading {
  std::vector<QByteArray> Frames;
  bool Failed = false;
  int32_t BadLength = 0;
};

// The framing written out plainly, to compare the incremental reader against.
TReading ReadWhole(const char* Data, qsizetype Size) {
  TReading R;
  qsizetype At = 0;
  while (Size - At >= KRWire::FrameHeaderSize) {
    const int32_t Length = qFromBigEndian<int32_t>(Data + At);
    if (Length < 0 || Length > KRWire::MaxFrameBody) {
      R.Failed = true;
      R.BadLength = Length;
      break;
    }
    if (Size - At - KRWire::FrameHeaderSize < Length)
      break;
    R.Frames.emplace_back(Data + At + KRWire::FrameHeaderSize, Length);
    At += KRWire::FrameHeaderSize + Length;
  }
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1)
    return 0;
  // The first byte chooses the piece sizes; the rest is the stream.
  uint32_t Seed = Data[0] | 1u;
  const char* Stream = reinterpret_cast<const char*>(Data + 1);
  const qsizetype StreamSize = qsizetype(Size - 1);
  const TReading Expected = ReadWhole(Stream, StreamSize);

  KRWire::TFrameReader Reader;
  QByteArray Frame;  // kept across calls, as the server does, so its buffer gets reused
  TReading Got;
  qsizetype At = 0;
  while (At < StreamSize && !Got.Failed) {
    Seed = Seed * 1103515245u + 12345u;
    qsizetype Piece = std::min<qsizetype>(StreamSize - At, (Seed >> 16) % 300 + 1);
    const char* P = Stream + At;
    At += Piece;
    while (true) {
      const qsizetype Before = Piece;
      const auto Result = Reader.Read(P, Piece, Frame);
      FUZZ_CHECK(Piece >= 0 && Piece <= Before);
      if (Result == KRWire::TFrameReader::TResult::NeedMore) {
        FUZZ_CHECK(Piece == 0);
        break;
      }
      if (Result == KRWire::TFrameReader::TResult::Error) {
        Got.Failed = true;
        Got.BadLength = Reader.BadLength();
        FUZZ_CHECK(Reader.Failed());
        FUZZ_CHECK(Reader.HeldBytes() == 0);
        // An error is final, whatever comes next.
        const char* More = "\0\0\0\0";
        qsizetype MoreSize = 4;
        FUZZ_CHECK(Reader.Read(More, MoreSize, Frame) == KRWire::TFrameReader::TResult::Error);
        break;
      }
      FUZZ_CHECK(Frame.size() >= 0 && Frame.size() <= KRWire::MaxFrameBody);
      Got.Frames.push_back(Frame);
    }
  }
  FUZZ_CHECK(Got.Failed == Expected.Failed);
  FUZZ_CHECK(Got.BadLength == Expected.BadLength);
  FUZZ_CHECK(Got.Frames == Expected.Frames);
  // Whatever is held is at most one frame's body.
  FUZZ_CHECK(Reader.HeldBytes() <= KRWire::MaxFrameBody);

  Reader.Reset();
  FUZZ_CHECK(!Reader.Failed() && Reader.HeldBytes() == 0);
  return 0;
}
