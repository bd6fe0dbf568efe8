// What the server makes of any 150-byte block a connection sends: the decoded text, the kind
// it is taken for and the fields read from it.
#include <cstring>

#include "FuzzCommon.h"
#include "KRProtocol.h"
#include "KRWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Any length reaches the decoder (only 150 is a command); a shorter input is also tried as
  // the start of a block padded with spaces, so the prefix is easy to reach.
  FUZZ_CHECK(!KRWire::DecodeCommandBlock(reinterpret_cast<const char*>(Data), qsizetype(Size)) ||
             Size == size_t(KRWire::CommandBlockSize));
  char Block[KRWire::CommandBlockSize];
  for (int I = 0; I < KRWire::CommandBlockSize; ++I) Block[I] = I % 2 ? 0 : ' ';
  std::memcpy(Block, Data, std::min<size_t>(Size, sizeof Block));

  const auto Command = KRWire::DecodeCommandBlock(Block, sizeof Block);
  if (!Command)
    return 0;
  FUZZ_CHECK(Command->size() <= KRWire::CommandTextLength - 8);

  const KRProtocol::TServerCommand Recognized = KRProtocol::RecognizeServerCommand(*Command);
  using Kind = KRProtocol::TServerCommandKind;
  switch (Recognized.Kind) {
    case Kind::EchoOn:
      FUZZ_CHECK(Command->startsWith(u"E:1"));
      break;
    case Kind::EchoOff:
      FUZZ_CHECK(Command->startsWith(u"E:0"));
      break;
    case Kind::PTT:
      FUZZ_CHECK(Command->startsWith(u"P:"));
      FUZZ_CHECK(Recognized.PTTOn == Command->startsWith(u"P:1"));
      break;
    case Kind::CodecRequest:
      FUZZ_CHECK(Command->startsWith(u"C:"));
      break;
    case Kind::Login:
      FUZZ_CHECK(!Command->startsWith(u"P:") && !Command->startsWith(u"C:"));
      break;
  }
  FUZZ_CHECK(Recognized.Kind == Kind::PTT || !Recognized.PTTOn);

  for (const char16_t* Key : {u"U", u"P:", u"C", u"M:", u"B"}) {
    const auto Value = KRProtocol::ReadField(*Command, QStringView(Key));
    if (!Value)
      continue;
    QString Needle = QString::fromUtf16(Key);
    if (!Needle.endsWith(u':'))
      Needle += u':';
    // The value sits right after the first key and ends before the next "||".
    FUZZ_CHECK(!Value->isEmpty() && !Value->contains(u"||"));
    const qsizetype At = Command->indexOf(Needle);
    FUZZ_CHECK(At >= 0);
    FUZZ_CHECK(
        QStringView(*Command).mid(At + Needle.size()).startsWith(*Value + QStringLiteral("||")));
  }
  return 0;
}
