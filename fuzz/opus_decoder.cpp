// Garbage as Opus frames, through the playback side that plays them: every packet comes back
// to its owner, the device gets every frame it asks for, and nothing crashes or hangs.
#include <QCoreApplication>
#include <vector>

#include "FuzzCommon.h"
#include "wave/KROpus.h"
#include "wave/KRWaveQueue.h"
#include "wave/KRWaveStream.h"

namespace {

class TCounter : public TWaveMessageQueue {
 public:
  size_t Done = 0;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr*) override {
    if (Msg == TWaveMsg::WOM_DONE)
      ++Done;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static int Argc = 1;
  static char Name[] = "fuzz_opus_decoder";
  static char* Argv[] = {Name, nullptr};
  static QCoreApplication App(Argc, Argv);
  if (Size < 1)
    return 0;
  // First byte: the rate and the device's period; then packets, each a length byte and body.
  static constexpr uint32_t Rates[] = {8000, 12000, 16000, 24000, 48000};
  TWaveFramePlan Plan;
  Plan.Opus = true;
  Plan.Rate = Rates[Data[0] % 5];
  Plan.OpusFrame = Plan.Rate / 50;
  const uint32_t Period = Plan.Rate / 1000 * (1 + (Data[0] >> 3) % 30);

  std::vector<std::vector<uint8_t>> Bodies;
  for (size_t At = 1; At < Size && Bodies.size() < 64;) {
    const size_t Length = std::min<size_t>(Data[At] * 4u, Size - At - 1);
    Bodies.emplace_back(Data + At + 1, Data + At + 1 + Length);
    At += 1 + Length;
  }
  // The coder on its own: a packet never decodes to more than there is room for.
  TOpusDecoder Decoder(Plan.Rate);
  std::vector<int16_t> Pcm(Plan.Rate * KROpus::LongestFrameMs / 1000);
  for (const auto& B : Bodies)
    FUZZ_CHECK(Decoder.Decode(B.data(), uint32_t(B.size()), Pcm.data(), uint32_t(Pcm.size())) <=
               Pcm.size());

  TCounter Queue;
  std::vector<TWaveHdr> Headers(Bodies.size());
  {
    TPlaybackDrainer Drainer(Plan, &Queue, &Queue);
    for (size_t I = 0; I < Bodies.size(); ++I) {
      Headers[I].lpData = Bodies[I].data();
      Headers[I].dwBufferLength = uint32_t(Bodies[I].size());
      Headers[I].dwFlags = WHDR_PREPARED;
      FUZZ_CHECK(Drainer.Write(&Headers[I]) == 0);
    }
    // Long enough to play every packet (60 ms each at most) and a dry spell after them.
    std::vector<int16_t> Out(Period);
    const uint64_t Want = uint64_t(Bodies.size() + 4) * Plan.Rate * 60 / 1000;
    for (uint64_t Got = 0; Got < Want; Got += Period)
      Drainer.Pull(reinterpret_cast<uint8_t*>(Out.data()), Period);
    FUZZ_CHECK(Drainer.GetCounters().Output >= Want);
    Drainer.Reset();
    Queue.DeliverPending();
    FUZZ_CHECK(Queue.Done == Bodies.size());
  }
  Queue.Discard(&Queue);
  return 0;
}
