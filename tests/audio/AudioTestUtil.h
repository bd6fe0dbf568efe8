// Fixtures shared by the audio tests: hand-stepped virtual devices and a notification queue
// that a test drains itself.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KRCodec.h"
#include "wave/KRWaveQueue.h"
#include "wave/KRWaveVirtual.h"

namespace kavrel_test {

// Delivers to a handler only when the test says so.
class TManualQueue : public TWaveMessageQueue {
 public:
  std::function<void(TWaveMsg, TWaveHdr*)> Handler;
  std::vector<TWaveMsg> Seen;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) override {
    Seen.push_back(Msg);
    if (Handler)
      Handler(Msg, Hdr);
  }
};

// Keeps the headers a playback device hands back, in order.
class TCollector : public TWaveMessageQueue {
 public:
  std::vector<TWaveHdr*> Done;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) override {
    if (Msg == TWaveMsg::WOM_DONE)
      Done.push_back(Hdr);
  }
};

// Keeps every sample it is given.
class TRecordingSink : public TSampleSink {
 public:
  explicit TRecordingSink(std::vector<int16_t>* Out) : FOut(Out) {}
  void Write(const int16_t* In, uint32_t Frames, uint16_t Channels) override {
    FOut->insert(FOut->end(), In, In + Frames * Channels);
  }

 private:
  std::vector<int16_t>* FOut;
};

struct TManualIn {
  std::shared_ptr<TVirtualWaveIn> Device;
  uint32_t ID = 0;
};
struct TManualOut {
  std::shared_ptr<TVirtualWaveOut> Device;
  uint32_t ID = 0;
};

inline TManualIn MakeManualIn(std::unique_ptr<TSampleSource> Source = MakeToneSource(1000)) {
  TManualIn in;
  in.Device = std::make_shared<TVirtualWaveIn>(QStringLiteral("test in"), std::move(Source));
  in.Device->SetPaced(false);
  in.ID = KRVirtualWave::RegisterInput(in.Device);
  return in;
}

inline TManualOut MakeManualOut(std::vector<int16_t>* Record = nullptr) {
  TManualOut out;
  std::unique_ptr<TSampleSink> sink;
  if (Record)
    sink = std::make_unique<TRecordingSink>(Record);
  else
    sink = MakeNullSink();
  out.Device = std::make_shared<TVirtualWaveOut>(QStringLiteral("test out"), std::move(sink));
  out.Device->SetPaced(false);
  out.ID = KRVirtualWave::RegisterOutput(out.Device);
  return out;
}

// The wave format and buffer size a codec gives for these settings.
struct TFormat {
  TACMWaveFormat Wave;
  uint32_t BufferSize;
};
inline TFormat FormatOf(TCodec Codec, uint8_t Bits = 8, uint8_t Channels = 1,
                        uint16_t BufferLength = 10) {
  TKRCodec codec;
  codec.SetCodec(Codec);
  codec.SetBitsPerSample(Bits);
  codec.SetChannels(Channels);
  codec.SetBufferLength(BufferLength);
  TFormat f;
  f.Wave = codec.GetACMWaveFormat();
  f.BufferSize = codec.GetBufferSize();
  return f;
}

}  // namespace kavrel_test
