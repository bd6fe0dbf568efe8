// Plays blocks on one playback device. Every block handed to Play is copied and queued at
// once; the device's done notification gives the copy back. Between them sits the adaptive
// buffer: at every arrival TPlayoutControl decides how much delay the link needs, and the
// device drains what is more, fills in what is late and evens out the clocks. MaxDelay is
// its hard ceiling; LimitOverrun, when set, still drops new blocks while that many wait.
//
// Memory and delay are bounded whatever a peer sends: a block is cut to the longest buffer a
// setting makes in the open format (one second), and a block that would take the queue past
// QueueLimitBytes() or QueueLimitFrames() is dropped, as one over LimitOverrun is. The bound in
// time counts what the blocks decode to, not their size: an Opus packet of one byte may claim
// 60 ms.
//
// An Opus stream keeps the packet duration it starts with (its sender's encoder makes one
// length only); a packet of another length, or of a length this system's encoders never make,
// is dropped and counted. A stream starts at the open, at NewStream (another sender), and
// after a pause of StreamGapMs.
//
// Everything here runs on the main loop; the device's notifications arrive through the
// notification router.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KRPlayoutControl.h"
#include "KRPlayoutStats.h"
#include "KRTypes.h"
#include "wave/KRWaveDevice.h"

// How a component shows an error to the user: a message box in the desktop programs, a log
// line in headless ones.
using TErrorMessageEvent = std::function<void(const QString& Text, const QString& Caption)>;

class TKRWaveOut {
 public:
  TKRWaveOut() = default;
  ~TKRWaveOut();
  TKRWaveOut(const TKRWaveOut&) = delete;
  TKRWaveOut& operator=(const TKRWaveOut&) = delete;

  void Open(const TACMWaveFormat& AACMWaveFormat);
  // Queues a copy of Size bytes; the caller keeps its buffer.
  void Play(const void* Buffer, int Size);
  void Close();
  // The next block starts a stream of its own (another sender): its packet length counts.
  void NewStream() { FStreamFrames = 0; }
  static constexpr int64_t StreamGapMs = 1000;

  void DoWaveOutOpen();
  void DoWaveOutDone(TWaveHdr* Header);
  void DoWaveOutClose();

  bool GetActive() const { return FActive; }
  uint16_t GetBufferCount() const { return FBufferCount; }
  uint32_t GetDeviceID() const { return FDeviceID; }
  void SetDeviceID(uint32_t Value) { FDeviceID = Value; }
  uint16_t GetLimitOverrun() const { return FLimitOverrun; }
  void SetLimitOverrun(uint16_t Value) { FLimitOverrun = Value; }
  // The most delay the buffer may ever hold, in ms.
  static constexpr uint16_t DefaultMaxDelayMs = 300;
  uint16_t GetMaxDelay() const { return FMaxDelayMs; }
  void SetMaxDelay(uint16_t Ms);
  // How late the link delivers a block now and then (a lost segment's resend), in ms; 0:
  // not known. The buffer holds that much from a stream's start instead of learning it
  // from the first gaps.
  void SetLinkLateness(uint16_t Ms);
  TPlayoutStats GetPlayoutStats() const;
  // The byte bounds in the open format: the largest block kept, and the most that may wait.
  uint32_t MaxBlockBytes() const;
  uint64_t QueueLimitBytes() const;
  uint64_t GetQueuedBytes() const { return FQueuedBytes; }
  // The most the queue may hold in frames of the open format (what the blocks decode to), and
  // what it holds now: received, not yet taken by the device.
  uint64_t QueueLimitFrames() const;
  uint64_t GetQueuedFrames() const;
  // Blocks dropped since this object was made: over a bound (time, bytes, LimitOverrun), and
  // Opus packets whose length does not fit their stream.
  uint64_t GetDroppedBlocks() const { return FDroppedBlocks; }
  uint64_t GetMisfitBlocks() const { return FMisfitBlocks; }
  TWaveMessageQueue* GetWindowHandle() const { return FWindowHandle; }
  void SetWindowHandle(TWaveMessageQueue* Value) { FWindowHandle = Value; }

  TActiveEvent OnActive;
  // Raised for every block handed back by the device: its bytes as received, when it arrived
  // and when its first sample was played (0: left out whole to shorten the delay).
  std::function<void(const uint8_t* Data, uint32_t Size, int64_t ArrivalNs, int64_t PlayedNs)>
      OnBlockPlayed;
  // Raised with the caption "Error" when the device cannot be opened; logged when unassigned.
  TErrorMessageEvent OnErrorMessage;

 private:
  struct TBlock {
    TWaveHdr Header;
    std::vector<uint8_t> Data;
    int64_t ArrivalNs = 0;
  };
  uint32_t FramesOf(const uint8_t* Data, int Size) const;
  uint32_t LongestBlockFrames() const;
  bool FitsStream(uint32_t Frames, int64_t NowNs);
  void Recycle(std::unique_ptr<TBlock> Block);

  bool FActive = false;
  uint16_t FBufferCount = 0;
  bool FClosing = false;
  uint32_t FDeviceID = 0;
  uint16_t FLimitOverrun = 0;
  uint16_t FMaxDelayMs = DefaultMaxDelayMs;
  uint16_t FLinkLatenessMs = 0;
  TACMWaveFormat FFormat{};
  TPlayoutControl FControl;
  uint64_t FWritten = 0;       // frames handed to the device since the open
  uint64_t FQueuedBytes = 0;   // bytes of the blocks at the device
  bool FToldCut = false;       // a block was cut since the open (said once)
  uint32_t FStreamFrames = 0;  // Opus: the packet length of the stream; 0 before its first
  int64_t FStreamLastNs = 0;   // when the stream's last packet was taken
  uint64_t FDroppedBlocks = 0;
  uint64_t FMisfitBlocks = 0;
  std::unique_ptr<TWaveOutHandle> FWaveOutHandle;
  TWaveMessageQueue* FWindowHandle = nullptr;
  // Blocks at the device, oldest first, and spent blocks kept for reuse so that steady
  // playback allocates nothing.
  std::vector<std::unique_ptr<TBlock>> FQueued;
  std::vector<std::unique_ptr<TBlock>> FSpare;
};
