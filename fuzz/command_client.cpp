// What the client makes of any 150-byte block the server (or anyone posing as it) sends: the
// information and disconnect texts it shows, and the codec answer it applies.
#include <cstring>

#include "FuzzCommon.h"
#include "KRCodec.h"
#include "KRProtocol.h"
#include "KRWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  char Block[KRWire::CommandBlockSize];
  for (int I = 0; I < KRWire::CommandBlockSize; ++I) Block[I] = I % 2 ? 0 : ' ';
  std::memcpy(Block, Data, std::min<size_t>(Size, sizeof Block));
  const auto Command = KRWire::DecodeCommandBlock(Block, sizeof Block);
  if (!Command)
    return 0;

  const KRProtocol::TClientCommand Recognized = KRProtocol::RecognizeClientCommand(*Command);
  using Kind = KRProtocol::TClientCommandKind;
  switch (Recognized.Kind) {
    case Kind::Information:
      FUZZ_CHECK(Command->startsWith(u"I:"));
      break;
    case Kind::Disconnect:
      FUZZ_CHECK(Command->startsWith(u"D:"));
      break;
    case Kind::CodecAnswer:
      FUZZ_CHECK(!Command->startsWith(u"I:") && !Command->startsWith(u"D:"));
      FUZZ_CHECK(Recognized.Message.isEmpty());
      break;
  }
  // A shown message never carries the field separators.
  FUZZ_CHECK(!Recognized.Message.contains(u"||"));
  FUZZ_CHECK(Recognized.Message.size() <= Command->size());

  if (Recognized.Kind == Kind::CodecAnswer) {
    // The client applies a codec answer to its playback format: it must stay a valid one.
    TKRCodec Codec;
    Codec.CodecRequest(*Command, true);
    FUZZ_CHECK(CodecInfo(Codec.GetCodec()) != nullptr);
    FUZZ_CHECK(Codec.GetChannels() == 1 || Codec.GetChannels() == 2);
    FUZZ_CHECK(Codec.GetBitsPerSample() == 8 || Codec.GetBitsPerSample() == 16);
  }
  return 0;
}
