/*
 * Tests the wire layer of the voice protocol: frames with a four-byte big-endian length before
 * their body, command blocks that carry a fixed 75 UTF-16 units in 150 bytes, the decoding that
 * strips the prefix and trims the block, field lookup and recognition of the commands each side
 * sends, and the streaming TFrameReader. The small helpers build bytes and length fields, push a
 * stream through a fresh reader in chosen pieces, and turn a failed decode into a marker string,
 * so the tables compare plain values. The reader tests feed the same frames whole, byte by byte,
 * in random splits and truncated, and check refused lengths and skipped oversize bodies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "KRProtocol.h"
#include "KRWire.h"

using namespace KRWire;
using namespace KRProtocol;

namespace {

// Each value is cast to char, so only its low eight bits land in the array; 0x96 and -106 give the
// same byte.
QByteArray Bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

// Writes the most significant byte first: 320 gives 00 00 01 40, the form BuildFrame is checked
// against below.
QByteArray LengthField(uint32_t n) {
  return Bytes({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)});
}

// Feeds `stream` to a fresh reader in the given piece sizes (the last piece takes the rest)
// and collects every frame it yields.
std::vector<QByteArray> ReadAll(const QByteArray& stream, const std::vector<qsizetype>& pieces,
                                TFrameReader::TResult* last = nullptr) {
  // The result starts as NeedMore, so an empty stream, where the loop never runs, reports NeedMore
  // through `last`.
  TFrameReader reader;
  std::vector<QByteArray> frames;
  QByteArray frame;
  qsizetype offset = 0;
  TFrameReader::TResult result = TFrameReader::TResult::NeedMore;
  for (size_t i = 0; offset < stream.size(); ++i) {
    // An empty `pieces` hands over the whole stream at once; a listed size larger than what is
    // left is clipped, and a size of zero makes a call with no bytes.
    qsizetype size =
        i < pieces.size() ? std::min(pieces[i], stream.size() - offset) : stream.size() - offset;
    const char* data = stream.constData() + offset;
    offset += size;
    // Read is called on the same piece until it stops yielding frames, because it returns after
    // each frame with the remaining bytes unconsumed.
    while ((result = reader.Read(data, size, frame)) == TFrameReader::TResult::Frame)
      frames.push_back(frame);
    // A partial frame must be buffered inside the reader, so when Read stops the piece has to be
    // used up; an Error or Skipped result that leaves bytes behind would fail here.
    EXPECT_EQ(size, 0) << "NeedMore must consume every byte";
  }
  if (last)
    *last = result;
  return frames;
}

// The text of a decoded block, or "<ignored>".
QString Decoded(const QByteArray& body) {
  // A block DecodeCommandBlock refuses comes out as "<ignored>", unlike a block holding only the
  // prefix, which decodes to an empty string.
  return DecodeCommandBlock(body.constData(), body.size()).value_or(QStringLiteral("<ignored>"));
}

// Writes the low byte of each unit before the high one, so 75 units make the 150-byte body a block
// needs.
QByteArray BlockOfUnits(const std::u16string& units) {
  QByteArray body;
  for (char16_t u : units) {
    body.append(static_cast<char>(u & 0xFF));
    body.append(static_cast<char>(u >> 8));
  }
  return body;
}

}  // namespace

TEST(WireCommandBlock, PttOnFrameIsTheDocumentedBytes) {
  QByteArray expected = Bytes({0x00, 0x00, 0x00, 0x96, 0x4B, 0x00, 0x41, 0x00, 0x56, 0x00,
                               0x52, 0x00, 0x45, 0x00, 0x4C, 0x00, 0x7C, 0x00, 0x7C, 0x00,
                               0x50, 0x00, 0x3A, 0x00, 0x31, 0x00, 0x7C, 0x00, 0x7C, 0x00});
  // The command is 13 units; 62 space units pad it to 75, and with the four header bytes the frame
  // is 154 bytes.
  for (int i = 0; i < 62; ++i) expected += Bytes({0x20, 0x00});
  ASSERT_EQ(expected.size(), 154);

  // BuildCommandFrame pads on its own, so the bare text, the padded text and the block framed by
  // BuildFrame all produce the same bytes.
  EXPECT_EQ(BuildCommandFrame(QStringLiteral("KAVREL||P:1||")), expected);
  // The builders' padded form travels identically.
  EXPECT_EQ(BuildCommandFrame(PadCommand(QStringLiteral("KAVREL||P:1||"))), expected);
  EXPECT_EQ(BuildFrame(BuildCommandBlock(QStringLiteral("KAVREL||P:1||"))), expected);
}

TEST(WireCommandBlock, PadCommandPadsOrCutsAt150) {
  // PadCommand works in characters, up to 150, which is more than a block carries; the login test
  // below shows only the first 75 travel.
  EXPECT_EQ(PadCommand(QStringLiteral("ab")), QStringLiteral("ab") + QString(148, u' '));
  EXPECT_EQ(PadCommand(QString(200, u'x')), QString(150, u'x'));
}

TEST(WireCommandBlock, MaximumLoginArrivesCutSoThatBIsAbsent) {
  const QString user(20, u'W');
  const QString password(16, u'p');
  const QString login =
      QStringLiteral("KAVREL||U:%1||P:%2||C:GSM610_22||M:1||B:16||").arg(user, password);
  // 76 units, one more than a block holds.
  ASSERT_EQ(login.size(), 76);

  const QByteArray wire = BuildCommandFrame(PadCommand(login));
  const std::vector<QByteArray> frames = ReadAll(wire, {});
  ASSERT_EQ(frames.size(), 1u);
  const QString command = Decoded(frames[0]);
  // The block keeps the first 75 units; dropping the eight-unit prefix leaves 67, so the final
  // "||" loses its last '|'.
  EXPECT_EQ(command, login.mid(8, 67));

  EXPECT_EQ(ReadField(command, u"U"), user);
  EXPECT_EQ(ReadField(command, u"P"), password);
  EXPECT_EQ(ReadField(command, u"C"), QStringLiteral("GSM610_22"));
  EXPECT_EQ(ReadField(command, u"M"), QStringLiteral("1"));
  // The value of B now ends in a single '|', and ReadField needs "||" after a value, so B reads as
  // absent.
  EXPECT_EQ(ReadField(command, u"B"), std::nullopt);
}

TEST(WireCommandBlock, SurrogatePairSplitByTheCutStillDecodes) {
  // Eight prefix units, "I:" and 64 x make 74 units; the emoji's two surrogates follow.
  QString text = QStringLiteral("KAVREL||I:") + QString(64, u'x');
  text += QString::fromUcs4(U"\U0001F4FB");  // units 74 and 75: only the first travels
  const QByteArray frame = BuildCommandFrame(text);
  // Only the first 75 units are framed, so the high surrogate is the last unit to travel and the
  // low one is dropped.
  ASSERT_EQ(frame.size(), 154);
  const QString command = Decoded(frame.mid(4));
  // 75 minus the eight-unit prefix; the lone high surrogate is kept rather than dropped or
  // replaced.
  ASSERT_EQ(command.size(), 67);
  EXPECT_TRUE(command.back().isHighSurrogate());
}

TEST(WireDecode, Table) {
  struct Case {
    const char* name;
    std::u16string units;  // padded with spaces to 75
    QString expected;
  };
  const QString ignored = QStringLiteral("<ignored>");
  // The prefix must open the text in exact case, is then removed wherever it occurs, in a single
  // pass: removing both copies from "KAVREL||KAVKAVREL||REL||" leaves "KAVREL||", which stays.
  // Leading and trailing spaces, controls and NULs are trimmed, a no-break space is not, and a
  // block of nothing but spaces lacks the prefix.
  const Case cases[] = {
      {"plain", u"KAVREL||P:1||", QStringLiteral("P:1||")},
      {"lower-case prefix", u"kavrel||P:1||", ignored},
      {"mixed-case prefix", u"Kavrel||P:1||", ignored},
      {"no prefix", u"P:1||", ignored},
      {"prefix not at start", u"xKAVREL||P:1||", ignored},
      {"prefix removed everywhere", u"KAVREL||U:ABKAVREL||C||KAVREL||", QStringLiteral("U:ABC||")},
      {"one pass only", u"KAVREL||KAVKAVREL||REL||", QStringLiteral("KAVREL||")},
      {"leading controls and NULs trimmed", std::u16string(u"\0\t\r\n KAVREL||E:1||", 18),
       QStringLiteral("E:1||")},
      {"trailing NULs trimmed", std::u16string(u"KAVREL||E:0||\0\0\x1f", 16),
       QStringLiteral("E:0||")},
      {"no-break space kept", u"KAVREL||I:a\u00a0", QStringLiteral("I:a\u00a0")},
      {"inner spaces kept", u"KAVREL||I:a  b||", QStringLiteral("I:a  b||")},
      {"prefix only", u"KAVREL||", QString()},
      {"all spaces", u"", ignored},
  };
  for (const Case& c : cases) {
    std::u16string units = c.units;
    // Pads every case to the full block length, since a body of any other size is refused before
    // decoding.
    units.resize(CommandTextLength, u' ');
    EXPECT_EQ(Decoded(BlockOfUnits(units)), c.expected) << c.name;
  }
}

TEST(WireDecode, OnlyA150ByteBodyIsABlock) {
  const QByteArray block = BuildCommandBlock(QStringLiteral("KAVREL||P:1||"));
  // The body must be exactly 150 bytes: one byte short or one byte over is refused, not cut or
  // padded.
  EXPECT_EQ(Decoded(block), QStringLiteral("P:1||"));
  EXPECT_EQ(Decoded(block.left(149)), QStringLiteral("<ignored>"));
  EXPECT_EQ(Decoded(block + ' '), QStringLiteral("<ignored>"));
}

TEST(WireField, Table) {
  struct Case {
    const char* command;
    const char16_t* key;
    std::optional<QString> expected;
  };
  // A key matches with or without its colon and is found at its first occurrence anywhere, even
  // inside another field's value, so "U:AP:B||" yields "B" for P. The value runs to the first
  // "||", keeps single '|' and spaces, and an empty value counts as absent.
  const Case cases[] = {
      {"U:AB||P:x||", u"U", QStringLiteral("AB")},
      {"U:AB||P:x||", u"U:", QStringLiteral("AB")},
      {"U:AB||P:x||", u"P", QStringLiteral("x")},
      {"U:AB||P:x||", u"C", std::nullopt},
      {"U:||P:x||", u"U", std::nullopt},  // empty value
      {"U:||P:x||", u"P", QStringLiteral("x")},
      {"U:AB", u"U", std::nullopt},  // no separator
      {"U:AB|", u"U", std::nullopt},
      {"U:A|B||", u"U", QStringLiteral("A|B")},
      {"U:AP:B||P:x||", u"P", QStringLiteral("B")},  // the first occurrence wins
      {"U:AB||P:xC:y||C:PCM8||", u"C", QStringLiteral("y")},
      {"U:A B ||", u"U", QStringLiteral("A B ")},  // untrimmed
      {"u:AB||", u"U", std::nullopt},              // keys are case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadField(QString::fromLatin1(c.command), c.key), c.expected)
        << c.command << " key " << QString::fromUtf16(c.key).toStdString();
}

TEST(WireRecognize, ServerCommands) {
  using K = TServerCommandKind;
  struct Case {
    QString command;
    K kind;
    bool pttOn;
  };
  // Only the start is compared: "E:1" followed by anything is echo on, "E:0" echo off, and "P:"
  // with any value is PTT, on only for "1". Anything unrecognized, an empty or lower-case command
  // included, falls back to Login; text starting "C:" is a codec request.
  const Case cases[] = {
      {QStringLiteral("E:1||"), K::EchoOn, false},
      {QStringLiteral("E:1x||"), K::EchoOn, false},
      {QStringLiteral("E:12||"), K::EchoOn, false},
      {QStringLiteral("E:0||"), K::EchoOff, false},
      {QStringLiteral("E:2||"), K::Login, false},
      {QStringLiteral("E:"), K::Login, false},
      {QStringLiteral("P:1||"), K::PTT, true},
      {QStringLiteral("P:0||"), K::PTT, false},
      {QStringLiteral("P:"), K::PTT, false},
      {QStringLiteral("P:") + QString(65, u' '), K::PTT, false},
      {QStringLiteral("P:x||"), K::PTT, false},
      {QStringLiteral("C:PCM8||M:1||B:8||"), K::CodecRequest, false},
      {QStringLiteral("U:TEST||P:qoxa||C:PCM8||M:1||B:8||"), K::Login, false},
      {QStringLiteral("p:1||"), K::Login, false},
      {QString(), K::Login, false},
  };
  for (const Case& c : cases) {
    const TServerCommand got = RecognizeServerCommand(c.command);
    EXPECT_EQ(got.Kind, c.kind) << c.command.toStdString();
    EXPECT_EQ(got.PTTOn, c.pttOn) << c.command.toStdString();
  }
}

TEST(WireRecognize, ClientCommands) {
  using K = TClientCommandKind;
  struct Case {
    QString command;
    K kind;
    QString message;
  };
  // Every "I:" message is joined, "I:a||I:b||" giving "ab"; a "D:" message runs to the first "||"
  // and may contain "I:". Anything else, empty or lower case included, counts as a codec answer
  // with no message.
  const Case cases[] = {
      {QStringLiteral("I:||"), K::Information, QString()},
      {QStringLiteral("I:Hello there||"), K::Information, QStringLiteral("Hello there")},
      {QStringLiteral("I:a||I:b||"), K::Information, QStringLiteral("ab")},
      {QStringLiteral("D:Server Shutdown||"), K::Disconnect, QStringLiteral("Server Shutdown")},
      {QStringLiteral("D:Invalid user or password||"), K::Disconnect,
       QStringLiteral("Invalid user or password")},
      {QStringLiteral("D:x I:y||"), K::Disconnect, QStringLiteral("x I:y")},
      {QStringLiteral("C:PCM22||M:2||B:16||"), K::CodecAnswer, QString()},
      {QStringLiteral("d:lower||"), K::CodecAnswer, QString()},
      {QString(), K::CodecAnswer, QString()},
  };
  for (const Case& c : cases) {
    const TClientCommand got = RecognizeClientCommand(c.command);
    EXPECT_EQ(got.Kind, c.kind) << c.command.toStdString();
    EXPECT_EQ(got.Message, c.message) << c.command.toStdString();
  }
}

TEST(WireFrame, BuildFrameWritesBigEndianLength) {
  const QByteArray audio(320, '\x7f');
  const QByteArray frame = BuildFrame(audio);
  EXPECT_EQ(frame.left(4), Bytes({0x00, 0x00, 0x01, 0x40}));
  EXPECT_EQ(frame.mid(4), audio);
  // An empty body, given as an array or as a null pointer with zero length, still gets its
  // four-byte length field.
  EXPECT_EQ(BuildFrame(QByteArray()), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(BuildFrame(nullptr, 0), Bytes({0, 0, 0, 0}));
}

// QByteArray shares storage implicitly, so BuildFrameInto may write into the buffer only while
// `frame` is its sole holder; once `held` shares it, `frame` must get new storage and `held` keep
// the old bytes.
TEST(WireFrame, BuildFrameIntoReusesItsBufferButNeverAnotherHoldersCopy) {
  QByteArray frame;
  BuildFrameInto(frame, QByteArray(320, 'a').constData(), 320);
  const char* storage = frame.constData();
  BuildFrameInto(frame, QByteArray(320, 'b').constData(), 320);
  EXPECT_EQ(frame.constData(), storage);
  EXPECT_EQ(frame, BuildFrame(QByteArray(320, 'b')));

  const QByteArray held = frame;  // e.g. a queue still holding the last frame
  BuildFrameInto(frame, "cc", 2);
  EXPECT_EQ(held, BuildFrame(QByteArray(320, 'b')));
  EXPECT_EQ(frame, BuildFrame(QByteArray("cc")));
}

// A stream mixing every kind of frame, including an empty audio frame and a one-byte one.
class WireReaderStream : public ::testing::Test {
 protected:
  void SetUp() override {
    QByteArray audio(320, Qt::Uninitialized);
    // The i * 7 pattern gives varied bytes, so a shifted or misaligned body would not compare
    // equal.
    for (int i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    FExpected = {BuildCommandBlock(QStringLiteral("KAVREL||U:TEST||P:qoxa||")),
                 audio,
                 QByteArray(),
                 QByteArray(1, '\x96'),
                 QByteArray(),
                 BuildCommandBlock(QStringLiteral("KAVREL||P:1||")),
                 QByteArray(1764, '\0')};
    // Seven frames in one stream: two command blocks, two empty bodies, a one-byte body, the
    // 320-byte audio and a 1764-byte body.
    for (const QByteArray& body : FExpected) FStream += BuildFrame(body);
  }

  std::vector<QByteArray> FExpected;
  QByteArray FStream;
};

TEST_F(WireReaderStream, WholeByteByByteAndRandomSplitsYieldTheSameFrames) {
  EXPECT_EQ(ReadAll(FStream, {}), FExpected);
  EXPECT_EQ(ReadAll(FStream, std::vector<qsizetype>(FStream.size(), 1)), FExpected);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    // Piece sizes from 0 to 400 include empty calls; pieces are drawn until their sum reaches the
    // stream length, and ReadAll clips the last.
    std::uniform_int_distribution<qsizetype> piece(0, 400);
    std::vector<qsizetype> pieces;
    for (qsizetype total = 0; total < FStream.size(); total += pieces.back())
      pieces.push_back(piece(random));
    EXPECT_EQ(ReadAll(FStream, pieces), FExpected) << "seed " << seed;
  }
}

TEST_F(WireReaderStream, ATruncatedStreamYieldsOnlyWholeFrames) {
  std::vector<qsizetype> frameEnds;
  qsizetype end = 0;
  for (const QByteArray& body : FExpected)
    frameEnds.push_back(end += FrameHeaderSize + body.size());

  for (qsizetype cut = 0; cut < FStream.size(); ++cut) {
    size_t whole = 0;
    while (whole < frameEnds.size() && frameEnds[whole] <= cut) ++whole;
    TFrameReader::TResult last;
    const std::vector<QByteArray> frames = ReadAll(FStream.left(cut), {}, &last);
    ASSERT_EQ(frames.size(), whole) << "cut at " << cut;
    for (size_t i = 0; i < whole; ++i) ASSERT_EQ(frames[i], FExpected[i]) << "cut at " << cut;
  }
}

TEST_F(WireReaderStream, StopsAfterEachFrameAndLeavesTheRestUnconsumed) {
  TFrameReader reader;
  QByteArray frame;
  const char* data = FStream.constData();
  qsizetype size = FStream.size();
  // The whole stream is offered, yet Read stops after the first frame.
  ASSERT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Frame);
  EXPECT_EQ(frame, FExpected[0]);
  // Advanced by 154, the four header bytes and the 150-byte block; nothing is left held because
  // that frame was read in one go.
  EXPECT_EQ(data, FStream.constData() + 154);
  EXPECT_EQ(size, FStream.size() - 154);
  EXPECT_EQ(reader.HeldBytes(), 0);
}

TEST(WireReader, AFrameTheCallerKeepsIsNotOverwritten) {
  const QByteArray stream = BuildFrame(QByteArray(100, 'a')) + BuildFrame(QByteArray(100, 'b')) +
                            BuildFrame(QByteArray(100, 'c'));
  TFrameReader reader;
  QByteArray frame;
  const char* data = stream.constData();
  qsizetype size = stream.size();
  ASSERT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Frame);
  // Read hands back the frame in the reader's buffer, shared with `kept`, so the next frame must
  // not be written into that storage.
  const QByteArray kept = frame;  // shares the buffer
  ASSERT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Frame);
  EXPECT_EQ(kept, QByteArray(100, 'a'));
  EXPECT_EQ(frame, QByteArray(100, 'b'));
  // Unshared now: its buffer carries the next frame.
  const char* buffer = frame.constData();
  ASSERT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Frame);
  EXPECT_EQ(frame, QByteArray(100, 'c'));
  // With `frame` the sole holder of its buffer again, the third frame is read into that same
  // storage.
  EXPECT_EQ(frame.constData(), buffer);
  EXPECT_EQ(kept, QByteArray(100, 'a'));
}

TEST(WireReader, RefusesNegativeAndOversizeLengthsWithoutAllocating) {
  // The length is taken as a signed 32-bit value: the first two are negative, the other two exceed
  // MaxFrameBody; each is refused at the header, before the 16 body bytes are read.
  const uint32_t refused[] = {0xFFFFFFFFu, 0x80000000u, uint32_t(MaxFrameBody) + 1, 0x7FFFFFFFu};
  for (uint32_t length : refused) {
    TFrameReader reader;
    QByteArray frame;
    const QByteArray stream = LengthField(length) + QByteArray(16, 'x');
    const char* data = stream.constData();
    qsizetype size = stream.size();
    EXPECT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Error) << length;
    EXPECT_TRUE(reader.Failed());
    // Reports the length as signed, so 0xFFFFFFFF appears as -1.
    EXPECT_EQ(reader.BadLength(), static_cast<int32_t>(length));
    EXPECT_EQ(reader.HeldBytes(), 0);
    EXPECT_TRUE(frame.isEmpty());
    // It stays failed whatever follows.
    EXPECT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Error);
    // Reset clears the failed state; this loop still starts each length on a fresh reader.
    reader.Reset();
    EXPECT_FALSE(reader.Failed());
  }

  // The largest accepted body: the reader holds exactly one frame's buffer.
  TFrameReader reader;
  QByteArray frame;
  const QByteArray header = LengthField(MaxFrameBody);
  const char* data = header.constData();
  qsizetype size = header.size();
  // A header of exactly MaxFrameBody is accepted and waits for its body, with a buffer reserved
  // for it allowing up to 64 bytes of slack.
  EXPECT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::NeedMore);
  EXPECT_FALSE(reader.Failed());
  EXPECT_GE(reader.HeldBytes(), MaxFrameBody);
  EXPECT_LE(reader.HeldBytes(), MaxFrameBody + 64);
}

TEST(WireReader, ZeroLengthFrameIsAnEmptyAudioFrame) {
  TFrameReader reader;
  // Starts non-empty to show that a zero-length frame clears the output rather than leaving it
  // alone.
  QByteArray frame("stale");
  const QByteArray stream = LengthField(0);
  const char* data = stream.constData();
  qsizetype size = stream.size();
  // The four-byte header is the whole frame, so all input is consumed and the next call, with
  // nothing left, asks for more.
  ASSERT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::Frame);
  EXPECT_TRUE(frame.isEmpty());
  EXPECT_EQ(size, 0);
  EXPECT_EQ(reader.Read(data, size, frame), TFrameReader::TResult::NeedMore);
}

// A reader that keeps only small bodies passes over larger ones without holding them, and
// goes on with the next frame as usual, whatever the pieces the bytes come in.
TEST(FrameReader, BodiesAboveTheKeepLimitArePassedOverWithoutBeingHeld) {
  const QByteArray big = KRWire::BuildFrame(QByteArray(100000, 'x'));
  const QByteArray block = KRWire::BuildCommandFrame(KRWire::Prefix() + "P:1||");
  const QByteArray stream = big + block + big;
  for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096), stream.size()}) {
    SCOPED_TRACE(piece);
    KRWire::TFrameReader reader;
    // Bodies longer than one command block are reported as Skipped instead of Frame, and their
    // bytes are never kept; the held bytes check below holds this at every step.
    reader.SetKeepLimit(KRWire::CommandBlockSize);
    std::vector<KRWire::TFrameReader::TResult> results;
    QByteArray frame, kept;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
      const char* data = stream.constData() + at;
      qsizetype size = std::min(piece, stream.size() - at);
      // Read is repeated on the same piece until it asks for more, since Frame and Skipped both
      // return with bytes still left.
      while (size > 0) {
        const auto result = reader.Read(data, size, frame);
        EXPECT_LE(reader.HeldBytes(), KRWire::CommandBlockSize);
        if (result == KRWire::TFrameReader::TResult::NeedMore)
          break;
        results.push_back(result);
        if (result == KRWire::TFrameReader::TResult::Frame)
          kept = frame;
      }
    }
    using R = KRWire::TFrameReader::TResult;
    // Each 100000-byte frame is reported exactly once, whatever the piece size, and the block
    // between them still comes out whole.
    EXPECT_EQ(results, (std::vector<R>{R::Skipped, R::Frame, R::Skipped}));
    // The frame is the body without its four-byte header, the 150-byte block.
    EXPECT_EQ(kept, block.mid(KRWire::FrameHeaderSize));
  }
}
