// Records from one capture device and hands every filled buffer to its owner as a copy that is
// lent for the duration of the call. A ring of buffers stays queued at the device; each is
// requeued as soon as its data has been handed on.
//
// Everything here runs on the main loop: the device's notifications reach DoWaveInBufferFull
// through the notification router.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KRTypes.h"
#include "wave/KRWaveDevice.h"

using TBufferFullEvent = std::function<void(void* Data, int Size)>;

class TKRWaveIn {
 public:
  TKRWaveIn() = default;
  ~TKRWaveIn();
  TKRWaveIn(const TKRWaveIn&) = delete;
  TKRWaveIn& operator=(const TKRWaveIn&) = delete;

  void Open(TACMWaveFormat AACMWaveFormat);
  void Close();

  // Queues the buffers and starts; Open calls it.
  void DoWaveInOpen();
  void DoWaveInBufferFull(TWaveHdr* Header);
  // Releases everything after the device has closed; Close calls it.
  void DoWaveInClose();

  bool GetActive() const { return FActive; }
  uint32_t GetBufferCount() const { return static_cast<uint32_t>(FBufferList.size()); }
  uint32_t GetBufferSize() const { return FBufferSize; }
  void SetBufferSize(uint32_t Value);  // ignored while active
  uint32_t GetDeviceID() const { return FDeviceID; }
  void SetDeviceID(uint32_t Value) { FDeviceID = Value; }
  uint8_t GetNumBuffers() const { return FNumBuffers; }
  void SetNumBuffers(uint8_t Value);  // 2..64; ignored while active
  TWaveMessageQueue* GetWindowHandle() const { return FWindowHandle; }
  void SetWindowHandle(TWaveMessageQueue* Value) { FWindowHandle = Value; }
  // Nonzero while a device is open.
  uintptr_t GetHandle() const { return reinterpret_cast<uintptr_t>(FHandle.get()); }

  TActiveEvent OnActive;
  TBufferFullEvent OnBufferFull;
  TExceptionEvent OnException;

 private:
  struct TBuffer {
    TWaveHdr Header;
    std::vector<uint8_t> Data;
  };
  void AddBuffer();
  void RemoveBuffer(TWaveHdr* Header);
  bool Owns(const TWaveHdr* Header) const;
  void Requeue(TWaveHdr* Header);
  void ReleaseDevice();

  bool FActive = false;
  std::vector<std::unique_ptr<TBuffer>> FBufferList;
  uint32_t FBufferSize = 320;
  bool FClosing = false;
  uint32_t FDeviceID = 0;
  uint8_t FNumBuffers = 4;
  TWaveMessageQueue* FWindowHandle = nullptr;
  std::unique_ptr<TWaveInHandle> FHandle;
  bool FDestroying = false;
  // The copy handed to OnBufferFull, kept between buffers so the steady state allocates
  // nothing; a handler that re-enters the loop gets a fresh one.
  std::vector<uint8_t> FCopy;
  bool FCopyInUse = false;
};
