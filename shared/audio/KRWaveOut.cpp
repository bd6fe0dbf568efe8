#include "KRWaveOut.h"

#include <QDebug>
#include <algorithm>
#include <cstring>

#include "wave/KRGsm610.h"
#include "wave/KROpus.h"
#include "wave/KRWaveStream.h"

namespace {
constexpr size_t MaxSpareBlocks = 16;
// The longest capture buffer a setting makes, and the bound used while the format gives no
// byte rate: one second of the richest format.
constexpr uint32_t LongestBufferMs = 1000;
constexpr uint32_t FallbackBlockBytes = 44100 * 2 * 2;
}  // namespace

TKRWaveOut::~TKRWaveOut() {
  if (FActive)
    Close();
  // The close notification will not come now; the handle takes its pending ones along.
  FWaveOutHandle.reset();
}

void TKRWaveOut::Open(const TACMWaveFormat& AACMWaveFormat) {
  if (FActive)
    return;
  FWaveOutHandle.reset();
  FBufferCount = 0;
  FClosing = false;
  uint32_t result = KRWave::QueryOut(FDeviceID, AACMWaveFormat);
  if (result == KRWaveResult::NoError)
    result = KRWave::OpenOut(FDeviceID, AACMWaveFormat, FWindowHandle, FWaveOutHandle);
  FFormat = AACMWaveFormat;
  FWritten = 0;
  FQueuedBytes = 0;
  FToldCut = false;
  FStreamFrames = 0;
  FControl.Start(AACMWaveFormat.wfx.nSamplesPerSec);
  SetMaxDelay(FMaxDelayMs);
  SetLinkLateness(FLinkLatenessMs);
  if (result != KRWaveResult::NoError) {
    const QString text =
        QStringLiteral("Cannot open Audio Output Device!\n\r") + WaveErrorText(result);
    if (OnErrorMessage)
      OnErrorMessage(text, QStringLiteral("Error"));
    else
      qWarning("%s", qPrintable(text));
    return;
  }
  FActive = true;
}

void TKRWaveOut::DoWaveOutOpen() {
  FActive = true;
  Raise(OnActive, true);
}

void TKRWaveOut::Play(const void* Buffer, int Size) {
  if (Size <= 0 || !FActive || FClosing || !FWaveOutHandle)
    return;
  if (FLimitOverrun != 0 && FBufferCount > FLimitOverrun) {
    ++FDroppedBlocks;
    return;
  }
  if (static_cast<uint32_t>(Size) > MaxBlockBytes()) {
    if (!FToldCut)
      qWarning("Playback: a block of %d bytes cut to %u, the longest buffer of its format", Size,
               MaxBlockBytes());
    FToldCut = true;
    Size = static_cast<int>(MaxBlockBytes());
  }
  const int64_t arrivalNs = SteadyNowNs();
  const uint32_t frames = FramesOf(static_cast<const uint8_t*>(Buffer), Size);
  if (!FitsStream(frames, arrivalNs)) {
    ++FMisfitBlocks;
    return;
  }
  if (FQueuedBytes + static_cast<uint64_t>(Size) > QueueLimitBytes() ||
      GetQueuedFrames() + frames > QueueLimitFrames()) {
    ++FDroppedBlocks;
    return;
  }
  ++FBufferCount;
  std::unique_ptr<TBlock> block;
  if (FSpare.empty()) {
    block = std::make_unique<TBlock>();
  } else {
    block = std::move(FSpare.back());
    FSpare.pop_back();
  }
  block->Data.resize(static_cast<size_t>(Size));
  std::memcpy(block->Data.data(), Buffer, static_cast<size_t>(Size));
  TWaveHdr& h = block->Header;
  h = TWaveHdr{};
  h.lpData = block->Data.data();
  h.dwBufferLength = static_cast<uint32_t>(Size);
  h.dwLoops = 1;
  WavePrepareHeader(&h);
  block->ArrivalNs = arrivalNs;
  if (FWaveOutHandle->Write(&h) != KRWaveResult::NoError) {
    // Refused by the device: it will never come back done, so neither count nor keep it.
    --FBufferCount;
    Recycle(std::move(block));
    return;
  }
  // Asked after the write: a device that catches up with its clock on a write has then
  // played what was due before this block came.
  FWaveOutHandle->SetPlayoutCommand(
      FControl.Arrival(block->ArrivalNs, frames, FWritten, FWaveOutHandle->GetPlayoutCounters()));
  FWritten += frames;
  FQueuedBytes += static_cast<uint64_t>(Size);
  FQueued.push_back(std::move(block));
}

void TKRWaveOut::SetMaxDelay(uint16_t Ms) {
  FMaxDelayMs = Ms;
  FControl.SetCeiling(uint64_t(Ms) * FFormat.wfx.nSamplesPerSec / 1000);
}

void TKRWaveOut::SetLinkLateness(uint16_t Ms) {
  FLinkLatenessMs = Ms;
  FControl.SetPrior(uint64_t(Ms) * FFormat.wfx.nSamplesPerSec / 1000);
}

uint32_t TKRWaveOut::MaxBlockBytes() const {
  const TWaveFormatEx& wfx = FFormat.wfx;
  if (wfx.nAvgBytesPerSec == 0)
    return FallbackBlockBytes;
  if (wfx.wFormatTag == WAVE_FORMAT_OPUS)
    return KROpus::MaxPacketBytes;
  const uint32_t align = std::max<uint32_t>(wfx.nBlockAlign, 1);
  const uint64_t bytes = uint64_t(wfx.nAvgBytesPerSec) * LongestBufferMs / 1000;
  return static_cast<uint32_t>(std::max<uint64_t>(bytes - bytes % align, align));
}

// Twice the ceiling plus one longest block: the adaptive buffer keeps far less, so only a
// device that stopped taking blocks, or a peer that sends faster than real time, meets it.
uint64_t TKRWaveOut::QueueLimitBytes() const {
  const uint64_t ceiling = uint64_t(FFormat.wfx.nAvgBytesPerSec) * FMaxDelayMs / 1000;
  return 2 * (ceiling + MaxBlockBytes());
}

uint32_t TKRWaveOut::LongestBlockFrames() const {
  const uint32_t rate = FFormat.wfx.nSamplesPerSec;
  const uint32_t ms =
      FFormat.wfx.wFormatTag == WAVE_FORMAT_OPUS ? KROpus::LongestFrameMs : LongestBufferMs;
  return static_cast<uint32_t>(uint64_t(rate) * ms / 1000);
}

// In time as in bytes: twice the ceiling plus one longest block. What a block decodes to is
// what the device must play through before the next one is heard.
uint64_t TKRWaveOut::QueueLimitFrames() const {
  const uint16_t ms = FMaxDelayMs ? FMaxDelayMs : DefaultMaxDelayMs;
  return 2 * (uint64_t(ms) * FFormat.wfx.nSamplesPerSec / 1000 + LongestBlockFrames());
}

uint64_t TKRWaveOut::GetQueuedFrames() const {
  if (!FWaveOutHandle)
    return 0;
  const uint64_t consumed = FWaveOutHandle->GetPlayoutCounters().Consumed;
  return FWritten > consumed ? FWritten - consumed : 0;
}

// An Opus packet's length is what it claims, whatever its size; only the lengths this
// system's encoders make, and within a stream only the first packet's, are taken.
bool TKRWaveOut::FitsStream(uint32_t Frames, int64_t NowNs) {
  if (FFormat.wfx.wFormatTag != WAVE_FORMAT_OPUS)
    return true;
  const uint32_t perMs = FFormat.wfx.nSamplesPerSec / 1000;
  if (std::none_of(std::begin(KROpus::FrameMs), std::end(KROpus::FrameMs),
                   [&](uint16_t Ms) { return Frames == perMs * Ms; }))
    return false;
  if (FStreamFrames == 0 || NowNs - FStreamLastNs > StreamGapMs * 1000000)
    FStreamFrames = Frames;
  if (Frames != FStreamFrames)
    return false;
  FStreamLastNs = NowNs;
  return true;
}

uint32_t TKRWaveOut::FramesOf(const uint8_t* Data, int Size) const {
  const TWaveFormatEx& wfx = FFormat.wfx;
  if (wfx.wFormatTag == WAVE_FORMAT_OPUS)
    return TOpusDecoder::PacketSamples(Data, static_cast<uint32_t>(Size), wfx.nSamplesPerSec);
  if (wfx.wFormatTag == WAVE_FORMAT_GSM610)
    return static_cast<uint32_t>(Size / KRGsm::BlockBytes) * KRGsm::SamplesPerBlock;
  return wfx.nBlockAlign ? static_cast<uint32_t>(Size) / wfx.nBlockAlign : 0;
}

void TKRWaveOut::DoWaveOutDone(TWaveHdr* Header) {
  if (!FActive)
    return;
  const auto it = std::find_if(FQueued.begin(), FQueued.end(),
                               [Header](const auto& b) { return &b->Header == Header; });
  if (it == FQueued.end())
    return;
  // Close already counted the blocks that its reset hands back.
  if (FBufferCount > 0)
    --FBufferCount;
  WaveUnprepareHeader(Header);
  std::unique_ptr<TBlock> block = std::move(*it);
  FQueued.erase(it);
  FQueuedBytes -= std::min<uint64_t>(FQueuedBytes, block->Data.size());
  if (OnBlockPlayed && !FClosing)
    OnBlockPlayed(block->Data.data(), static_cast<uint32_t>(block->Data.size()), block->ArrivalNs,
                  Header->TimeNs);
  Recycle(std::move(block));
}

void TKRWaveOut::Recycle(std::unique_ptr<TBlock> Block) {
  if (FSpare.size() < MaxSpareBlocks)
    FSpare.push_back(std::move(Block));
}

void TKRWaveOut::Close() {
  if (!FActive)
    return;
  FClosing = true;
  FBufferCount = 0;
  if (FWaveOutHandle) {
    FWaveOutHandle->Reset();
    FWaveOutHandle->Close();
  }
}

void TKRWaveOut::DoWaveOutClose() {
  FClosing = false;
  FActive = false;
  FWaveOutHandle.reset();
  FQueued.clear();
  FQueuedBytes = 0;
  Raise(OnActive, false);
}

TPlayoutStats TKRWaveOut::GetPlayoutStats() const {
  if (!FActive || !FWaveOutHandle)
    return {};
  TPlayoutStats Stats = FControl.Stats(FWaveOutHandle->GetPlayoutCounters());
  Stats.LimitMs = FMaxDelayMs;
  return Stats;
}
