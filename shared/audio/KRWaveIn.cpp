#include "KRWaveIn.h"

#include <algorithm>
#include <cstring>

namespace {
const QString OpenErrorPrefix = QStringLiteral("Cannot open Audio Input Device!\n\r");
const QString StartErrorPrefix = QStringLiteral("Cannot start Audio Input Device! \n\r");
}  // namespace

TKRWaveIn::~TKRWaveIn() {
  if (FActive)
    Close();
  FDestroying = true;
  ReleaseDevice();
}

void TKRWaveIn::SetBufferSize(uint32_t Value) {
  if (!FActive)
    FBufferSize = Value;
}

void TKRWaveIn::SetNumBuffers(uint8_t Value) {
  if (!FActive)
    FNumBuffers = std::clamp<uint8_t>(Value, 2, 64);
}

void TKRWaveIn::Open(TACMWaveFormat AACMWaveFormat) {
  if (FActive)
    return;
  // A mapped open is what converts to GSM; here the layer converts for every format alike.
  uint32_t result = KRWave::QueryIn(FDeviceID, AACMWaveFormat);
  if (result == KRWaveResult::NoError)
    result = KRWave::OpenIn(FDeviceID, AACMWaveFormat, FWindowHandle, FHandle);
  if (result != KRWaveResult::NoError)
    Raise(OnException, OpenErrorPrefix + WaveErrorText(result));
  DoWaveInOpen();
}

void TKRWaveIn::DoWaveInOpen() {
  if (!FHandle)
    return;
  for (int i = 0; i < FNumBuffers; ++i) AddBuffer();
  const uint32_t result = FHandle->Start();
  if (result != KRWaveResult::NoError) {
    Raise(OnException, StartErrorPrefix + WaveErrorText(result));
    FActive = false;
    // A device that would not start is given back at once rather than left open unseen.
    FHandle->Reset();
    FHandle->Close();
    ReleaseDevice();
  } else {
    FActive = true;
  }
  Raise(OnActive, FActive);
}

void TKRWaveIn::AddBuffer() {
  auto buffer = std::make_unique<TBuffer>();
  buffer->Data.assign(FBufferSize, 0);
  TWaveHdr& h = buffer->Header;
  h.lpData = buffer->Data.data();
  h.dwBufferLength = FBufferSize;
  FBufferList.push_back(std::move(buffer));
  WavePrepareHeader(&h);
  FHandle->AddBuffer(&h);
}

void TKRWaveIn::Requeue(TWaveHdr* Header) {
  WaveUnprepareHeader(Header);
  Header->dwBufferLength = FBufferSize;
  Header->dwBytesRecorded = 0;
  Header->dwUser = 0;
  Header->dwFlags = 0;
  Header->dwLoops = 0;
  std::memset(Header->lpData, 0, FBufferSize);
  WavePrepareHeader(Header);
  if (FHandle)
    FHandle->AddBuffer(Header);
}

void TKRWaveIn::DoWaveInBufferFull(TWaveHdr* Header) {
  if (!FActive || FClosing) {
    if (!FDestroying)
      RemoveBuffer(Header);
    return;
  }
  if (!Owns(Header))
    return;  // not one of ours: nothing to read, nothing to requeue
  const uint32_t size = Header->dwBytesRecorded;
  if (!OnBufferFull || size == 0) {
    Requeue(Header);
    return;
  }
  std::vector<uint8_t> spare;
  std::vector<uint8_t>& copy = FCopyInUse ? spare : FCopy;
  const bool outer = !FCopyInUse;
  FCopyInUse = true;
  copy.assign(Header->lpData, Header->lpData + size);
  // The buffer goes back to the device even when the handler throws, or capture would
  // starve after a few failures.
  struct TRequeueOnExit {
    TKRWaveIn* Self;
    TWaveHdr* Header;
    bool Outer;
    ~TRequeueOnExit() {
      if (Outer)
        Self->FCopyInUse = false;
      // The handler may have closed (and even reopened) the device meanwhile.
      if (Self->FActive && !Self->FClosing && Self->Owns(Header))
        Self->Requeue(Header);
    }
  } requeue{this, Header, outer};
  OnBufferFull(copy.data(), static_cast<int>(size));
}

bool TKRWaveIn::Owns(const TWaveHdr* Header) const {
  return std::any_of(FBufferList.begin(), FBufferList.end(),
                     [Header](const auto& b) { return &b->Header == Header; });
}

void TKRWaveIn::RemoveBuffer(TWaveHdr* Header) {
  // Found by address only: a stale header is never dereferenced.
  const auto it = std::find_if(FBufferList.begin(), FBufferList.end(),
                               [Header](const auto& b) { return &b->Header == Header; });
  if (it != FBufferList.end())
    FBufferList.erase(it);
}

void TKRWaveIn::Close() {
  if (!FActive || FClosing)
    return;
  FClosing = true;
  if (FHandle) {
    FHandle->Reset();
    FHandle->Close();
  }
  DoWaveInClose();
}

void TKRWaveIn::ReleaseDevice() {
  // Destroying the handle drops its undelivered notifications, so none can reach a buffer
  // freed below.
  FHandle.reset();
  while (!FBufferList.empty()) FBufferList.pop_back();
}

void TKRWaveIn::DoWaveInClose() {
  ReleaseDevice();
  FActive = false;
  Raise(OnActive, false);
  FClosing = false;
}
