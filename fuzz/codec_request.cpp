// A codec request (or a login carrying one) from a client, applied to the server's capture
// format: whatever the text, the format stays one the devices can open, the answer describes
// it, and the answer applied on the other side gives the same format.
#include "FuzzCommon.h"
#include "KRCodec.h"
#include "KRProtocol.h"
#include "KRWire.h"
#include "wave/KROpus.h"
#include "wave/KRWaveStream.h"

namespace {

bool SameFormat(const TKRCodec& A, const TKRCodec& B) {
  return A.GetCodec() == B.GetCodec() && A.GetChannels() == B.GetChannels() &&
         A.GetBitsPerSample() == B.GetBitsPerSample() &&
         (!IsOpusCodec(A.GetCodec()) || A.GetOpusKbps() == B.GetOpusKbps());
}

void CheckValid(TKRCodec& Codec) {
  FUZZ_CHECK(CodecInfo(Codec.GetCodec()) != nullptr);
  FUZZ_CHECK(Codec.GetChannels() == 1 || Codec.GetChannels() == 2);
  FUZZ_CHECK(Codec.GetBitsPerSample() == 8 || Codec.GetBitsPerSample() == 16);
  const TACMWaveFormat Format = Codec.GetACMWaveFormat();
  FUZZ_CHECK(Format.wfx.nBlockAlign > 0 && Format.wfx.nAvgBytesPerSec > 0);
  if (!Codec.GetActive()) {
    FUZZ_CHECK(Codec.GetBufferSize() > 0 && Codec.GetBufferSize() % Format.wfx.nBlockAlign == 0);
    // A device opens with it (an Opus packet duration among those Opus allows).
    TWaveFramePlan Plan;
    FUZZ_CHECK(PlanFormat(Format, Plan) == 0);
  }
  const uint16_t Kbps = Codec.GetOpusKbps();
  FUZZ_CHECK(Kbps >= KROpus::MinKbps && Kbps <= KROpus::MaxKbps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2)
    return 0;
  // First byte: the starting format and state; the rest: the command text.
  const uint8_t Setup = Data[0];
  TKRCodec Codec;
  Codec.SetCodec(static_cast<TCodec>(Setup % CodecCount));
  Codec.SetChannels(Setup & 0x08 ? 2 : 1);
  Codec.SetBitsPerSample(Setup & 0x10 ? 16 : 8);
  Codec.SetUserChosenCodec(!(Setup & 0x20));
  Codec.SetOpusAllowed(!(Setup & 0x80));
  Codec.SetActive(Setup & 0x40);
  const QString Command = Utf16Text(Data + 1, Size - 1);

  TKRCodec Before = Codec;
  const bool Changed = Codec.CodecRequest(Command, true);
  CheckValid(Codec);
  if (!Codec.GetUserChosenCodec())
    FUZZ_CHECK(!Changed && SameFormat(Codec, Before));
  // Only a change is reported as one (the buffer settings are not touched by a request).
  FUZZ_CHECK(Changed == !SameFormat(Codec, Before));
  // Applied again, the same request changes nothing (while the device is open, requests
  // compare with the format it runs, so there a repeat still counts as a change).
  if (!Codec.GetActive())
    FUZZ_CHECK(!Codec.CodecRequest(Command, true));

  // The answer the server sends back, as the client decodes and applies it.
  Codec.SetActive(false);
  const QString Message = Codec.GetCodecMessage();
  const QByteArray Block = KRWire::BuildCommandBlock(Message);
  const auto Decoded = KRWire::DecodeCommandBlock(Block.constData(), Block.size());
  FUZZ_CHECK(Decoded.has_value());
  TKRCodec Client;
  Client.SetCodec(static_cast<TCodec>((Setup + 3) % CodecCount));
  Client.CodecRequest(*Decoded, true);
  // What runs is what the answer names: Opus only where it is allowed, else PCM8.
  TKRCodec Runs = Codec;
  Runs.SetCodec(Codec.PlayableCodec(Codec.GetCodec()));
  // (Opus texts always say mono.)
  if (IsOpusCodec(Runs.GetCodec()))
    Runs.SetChannels(1);
  FUZZ_CHECK(SameFormat(Client, Runs));
  // An answer that names no Opus codec is exactly the specified text: no field beyond B.
  if (!IsOpusCodec(Runs.GetCodec()))
    FUZZ_CHECK(
        Message.trimmed().endsWith(QStringLiteral("||B:%1||").arg(Codec.GetBitsPerSample())));
  return 0;
}
