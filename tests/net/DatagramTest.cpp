// The datagram format: each builder against the exact bytes of the header's diagram, and the
// readers against every cut and every length that does not add up.
#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

#include "KRDatagram.h"

using namespace KRDatagram;

namespace {

// Turns the hex spellings below into the bytes they name, so each expected datagram reads as its
// diagram.
QByteArray Hex(const char* Text) {
  return QByteArray::fromHex(Text);
}

// Runs the voice reader over a whole built body, so each test checks exactly the bytes the builder
// produced.
std::optional<TVoice> Read(const QByteArray& Plain) {
  return ReadVoice(Plain.constData(), Plain.size());
}

}  // namespace

TEST(Datagram, HeaderIsTheDocumentedBytes) {
  QByteArray Datagram(MinSize, '\0');
  WriteHeader(Datagram.data(), {TType::Pong, 0x11223344, 0x0102030405060708ull});
  // After its one leading byte, the header holds the session and then the counter, each most
  // significant byte first: 11223344 and 0102030405060708 appear in that order.
  EXPECT_EQ(Datagram.left(HeaderSize), Hex("14112233440102030405060708"));

  const auto Header = ReadHeader(Datagram.constData(), Datagram.size());
  ASSERT_TRUE(Header);
  EXPECT_EQ(Header->Type, TType::Pong);
  EXPECT_EQ(Header->Session, 0x11223344u);
  EXPECT_EQ(Header->Counter, 0x0102030405060708ull);

  // Too short to hold a tag, too long, another version, unknown types.
  EXPECT_FALSE(ReadHeader(Datagram.constData(), MinSize - 1));
  // The same datagram filled with 0x12 is refused one byte over MaxSize and read at exactly
  // MaxSize, so the bound is inclusive.
  EXPECT_FALSE(ReadHeader(QByteArray(MaxSize + 1, '\x12').constData(), MaxSize + 1));
  EXPECT_TRUE(ReadHeader(QByteArray(MaxSize, '\x12').constData(), MaxSize));
  // Each of these first bytes is refused even though the rest of the header is well formed.
  for (char First : {'\x24', '\x10', '\x16', '\x1F', '\x00', '\xF2'}) {
    Datagram[0] = First;
    EXPECT_FALSE(ReadHeader(Datagram.constData(), Datagram.size())) << int(First);
  }
}

TEST(Datagram, VoiceIsTheDocumentedBytesNewestFirst) {
  const char A[] = "\xAA\xAB", B[] = "\xBB";
  const TVoiceFrame Frames[] = {{0x00000960, A, 2}, {0x00000000, B, 1}};
  QByteArray Plain;
  ASSERT_TRUE(BuildVoice(0x00010000, Frames, Plain));
  // The layout is a four-byte sequence, a one-byte frame count, then for each frame a four-byte
  // capture value, a two-byte length and the data, in the order the frames were given.
  EXPECT_EQ(Plain, Hex("00010000"
                       "02"
                       "00000960"
                       "0002"
                       "aaab"
                       "00000000"
                       "0001"
                       "bb"));
  const auto Voice = Read(Plain);
  ASSERT_TRUE(Voice);
  EXPECT_EQ(Voice->Sequence, 0x00010000u);
  ASSERT_EQ(Voice->Count, 2);
  EXPECT_EQ(Voice->Frames[0].Capture, 0x960u);
  EXPECT_EQ(QByteArray(Voice->Frames[0].Data, Voice->Frames[0].Size), QByteArray(A, 2));
  EXPECT_EQ(QByteArray(Voice->Frames[1].Data, Voice->Frames[1].Size), QByteArray(B, 1));
}

TEST(Datagram, VoiceReaderRefusesEveryCutAndEveryWrongLength) {
  const char Payload[] = "0123456789";
  const TVoiceFrame Frames[] = {{1, Payload, 10}, {2, Payload, 3}, {3, Payload, 1}};
  QByteArray Plain;
  ASSERT_TRUE(BuildVoice(5, Frames, Plain));
  ASSERT_TRUE(Read(Plain));
  // Every cut of a valid three-frame body is refused, from zero bytes up to one byte short of the
  // whole.
  for (qsizetype Size = 0; Size < Plain.size(); ++Size)
    EXPECT_FALSE(ReadVoice(Plain.constData(), Size)) << Size;
  EXPECT_FALSE(Read(Plain + '\0')) << "bytes after the last frame";

  const struct {
    const char* Why;
    const char* Hex;
  } Bad[] = {
      {"no frames", "0000000500"},
      {"four frames",
       "0000000504"
       "00000001000141"
       "00000001000141"
       "00000001000141"
       "00000001000141"},
      {"empty frame",
       "0000000501"
       "000000010000"},
      {"length past the end",
       "0000000501"
       "00000001000341"},
      {"count above the frames there",
       "0000000502"
       "00000001000141"},
  };
  // The reader refuses zero frames, more than three, a frame of length zero, a length that runs
  // past the end, and a count above the frames present. The last check shows that one well-formed
  // frame is accepted.
  for (const auto& Case : Bad) EXPECT_FALSE(Read(Hex(Case.Hex))) << Case.Why;
  EXPECT_TRUE(
      Read(Hex("0000000501"
               "00000001000141")));
}

TEST(Datagram, VoiceBuilderLeavesOutOlderFramesThatDoNotFit) {
  // Each big frame takes half the limit, so the first one plus the headers fits, but adding the
  // second does not.
  const QByteArray Big(MaxPlainSize / 2, 'b');
  const TVoiceFrame Frames[] = {
      {3, Big.constData(), Big.size()}, {2, Big.constData(), Big.size()}, {1, "x", 1}};
  QByteArray Plain;
  ASSERT_TRUE(BuildVoice(9, Frames, Plain));
  ASSERT_LE(Plain.size(), MaxPlainSize);
  const auto Voice = Read(Plain);
  ASSERT_TRUE(Voice);
  // The count is 1, not 2: the one-byte frame would fit after the first big frame, but it is left
  // out too. Once an older frame does not fit, nothing older than it goes in.
  EXPECT_EQ(Voice->Count, 1);

  // What cannot go at all.
  const QByteArray TooBig(MaxPlainSize, 'b');
  const TVoiceFrame Alone[] = {{1, TooBig.constData(), TooBig.size()}};
  const TVoiceFrame Empty[] = {{1, "x", 0}};
  const TVoiceFrame Four[] = {{1, "x", 1}, {1, "x", 1}, {1, "x", 1}, {1, "x", 1}};
  EXPECT_FALSE(BuildVoice(1, Alone, Plain));
  EXPECT_FALSE(BuildVoice(1, Empty, Plain));
  EXPECT_FALSE(BuildVoice(1, Four, Plain));
  EXPECT_FALSE(BuildVoice(1, {}, Plain));
  // The last failed build leaves the output empty, even though it held a voice body before.
  EXPECT_TRUE(Plain.isEmpty());
}

TEST(Datagram, PingAndReportAreTheDocumentedBytes) {
  QByteArray Plain;
  BuildPing({0x01020304, 0x05060708, 9, 10, 0x0B0C}, Plain);
  // Each of the five ping fields is written as four bytes, most significant first, so 0x0B0C
  // becomes 00000b0c.
  EXPECT_EQ(Plain, Hex("01020304"
                       "05060708"
                       "00000009"
                       "0000000a"
                       "00000b0c"));
  const auto Ping = ReadPing(Plain.constData(), Plain.size());
  ASSERT_TRUE(Ping);
  EXPECT_EQ(Ping->EchoTime, 0x05060708u);
  EXPECT_EQ(Ping->Jitter, 0x0B0Cu);
  EXPECT_FALSE(ReadPing(Plain.constData(), Plain.size() - 1));
  EXPECT_FALSE(ReadPing((Plain + '\0').constData(), Plain.size() + 1));

  const TReport Report{50, 3, 1, 2, 4, 2};
  BuildReport(Report, Plain);
  EXPECT_EQ(Plain, Hex("00000032"
                       "00000003"
                       "00000001"
                       "00000002"
                       "00000004"
                       "00000002"));
  // ReadReport gives back a value equal to the TReport that was built, and it refuses one byte too
  // few or too many.
  EXPECT_EQ(ReadReport(Plain.constData(), Plain.size()), Report);
  EXPECT_FALSE(ReadReport(Plain.constData(), Plain.size() - 1));
  EXPECT_FALSE(ReadReport((Plain + '\0').constData(), Plain.size() + 1));
}
