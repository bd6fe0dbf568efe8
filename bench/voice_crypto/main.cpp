// CPU per voice datagram: seal on the sending side, then header, replay window and opening on
// the receiving side, for 20 ms Opus frames of common rates with 0..2 redundant frames; and
// the whole receiving path up to the ordered frame. Frame sizes: 20 ms at 24, 32, 64 kb/s
// (60, 80, 160 bytes) and Opus's largest frame (1275).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <vector>

#include "KRDatagram.h"
#include "KRReplayWindow.h"
#include "KRVoiceCipher.h"
#include "KRVoiceReceiver.h"

namespace {

using namespace KRDatagram;

KRVoiceKeys::TDirectionKey BenchKey() {
  KRVoiceKeys::TDirectionKey Key;
  Key.Key.fill(0x5A);
  Key.Salt.fill(0x11);
  return Key;
}

QByteArray VoicePlain(uint32_t Sequence, int FrameBytes, int Frames, const QByteArray& Payload) {
  std::vector<TVoiceFrame> List;
  for (int i = 0; i < Frames; ++i)
    List.push_back({(Sequence - uint32_t(i)) * 960u, Payload.constData(), FrameBytes});
  QByteArray Plain;
  BuildVoice(Sequence, List, Plain);
  return Plain;
}

void SealOpen(benchmark::State& State) {
  const int FrameBytes = int(State.range(0));
  const int Frames = int(State.range(1));
  const QByteArray Payload(FrameBytes, 'o');
  const QByteArray Plain = VoicePlain(1, FrameBytes, Frames, Payload);
  TKRVoiceCipher Sealer(BenchKey(), TKRVoiceCipher::TMode::Seal);
  TKRVoiceCipher Opener(BenchKey(), TKRVoiceCipher::TMode::Open);
  TKRReplayWindow Window;
  QByteArray Datagram, Opened;
  uint64_t Counter = 0;
  for (auto _ : State) {
    Sealer.SealDatagram({TType::Voice, 7, ++Counter}, Plain, Datagram);
    const auto Header = ReadHeader(Datagram.constData(), Datagram.size());
    if (!Header || !Window.Check(Header->Counter) ||
        !Opener.OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Opened))
      State.SkipWithError("did not open");
    Window.Accept(Header->Counter);
    benchmark::DoNotOptimize(Opened.data());
  }
  State.counters["datagram_bytes"] = double(Datagram.size());
  State.SetBytesProcessed(int64_t(State.iterations()) * Plain.size());
}

// Everything a receiver does per datagram: read, window, open, read the frames, order them.
void ReceivePath(benchmark::State& State) {
  const int FrameBytes = int(State.range(0));
  const int Frames = int(State.range(1));
  const QByteArray Payload(FrameBytes, 'o');
  TKRVoiceCipher Sealer(BenchKey(), TKRVoiceCipher::TMode::Seal);
  // Sealed beforehand: only the receiving side is timed.
  constexpr int Count = 4096;
  std::vector<QByteArray> Datagrams(Count);
  for (int i = 0; i < Count; ++i)
    Sealer.SealDatagram({TType::Voice, 7, uint64_t(i + 1)},
                        VoicePlain(uint32_t(i), FrameBytes, Frames, Payload), Datagrams[size_t(i)]);
  TKRVoiceCipher Opener(BenchKey(), TKRVoiceCipher::TMode::Open);
  int64_t Now = 0;
  int i = 0;
  TKRReplayWindow Window;
  TKRVoiceReceiver Receiver;
  QByteArray Plain;
  TKRVoiceReceiver::TFrame Frame;
  for (auto _ : State) {
    if (i == Count) {
      // The same datagrams again: a new session's window and order.
      State.PauseTiming();
      Window = TKRReplayWindow();
      Receiver = TKRVoiceReceiver();
      i = 0;
      State.ResumeTiming();
    }
    const QByteArray& Datagram = Datagrams[size_t(i++)];
    Now += 20000;
    const auto Header = ReadHeader(Datagram.constData(), Datagram.size());
    if (!Header || !Window.Check(Header->Counter) ||
        !Opener.OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Plain))
      State.SkipWithError("did not open");
    Window.Accept(Header->Counter);
    const auto Voice = ReadVoice(Plain.constData(), Plain.size());
    Receiver.Push(*Voice, Now);
    while (Receiver.Pull(Now, Frame)) benchmark::DoNotOptimize(Frame.Data.data());
  }
}

void Sizes(benchmark::internal::Benchmark* B) {
  for (int Bytes : {60, 80, 160})
    for (int Frames : {1, 2, 3}) B->Args({Bytes, Frames});
  B->Args({1275, 1});
  B->ArgNames({"frame_bytes", "frames"});
}

}  // namespace

BENCHMARK(SealOpen)->Apply(Sizes);
BENCHMARK(ReceivePath)->Apply(Sizes);
BENCHMARK_MAIN();
