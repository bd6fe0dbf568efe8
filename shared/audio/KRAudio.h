// The one audio object both programs use: a format (TKRCodec) and, by type, a capture or a
// playback device. Captured buffers come out as OnAudioData; received blocks go in by Play.
#pragma once

#include <memory>

#include "KRCodec.h"
#include "KRTypes.h"
#include "KRWaveIn.h"
#include "KRWaveOut.h"

class TKRAudio {
 public:
  TKRAudio() = default;
  ~TKRAudio();
  TKRAudio(const TKRAudio&) = delete;
  TKRAudio& operator=(const TKRAudio&) = delete;

  // Created by Prepare for the present AudioComponent; owned by this component.
  std::unique_ptr<TKRWaveIn> KRWaveIn;
  std::unique_ptr<TKRWaveOut> KRWaveOut;

  void Prepare();
  void Open();
  void Close();
  bool GetActive() const { return FActive; }
  // Whether the last Open of a playback device failed (its error went to OnErrorMessage or
  // OnException).
  bool GetOpenFailed() const { return FOpenFailed; }
  void SetActive(bool Value);

  void Play(const void* Buffer, uint32_t Size);
  // Makes one channel of a stereo block sound on both sides, in place.
  void ChannelMixer(void* Data, uint32_t Size, bool LeftChannel, bool RightChannel);
  uint32_t GetBufferCount() const;

  TAudioComponentType GetAudioComponent() const { return FAudioComponent; }
  void SetAudioComponent(TAudioComponentType Value) { FAudioComponent = Value; }
  TKRCodec& GetCodec() { return FCodec; }
  const TKRCodec& GetCodec() const { return FCodec; }
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  uint16_t GetLimitOverrun() const { return FLimitOverrun; }
  void SetLimitOverrun(uint16_t Value);
  uint16_t GetMaxDelay() const { return FMaxDelay; }
  void SetMaxDelay(uint16_t Ms);
  // See TKRWaveOut::SetLinkLateness.
  void SetLinkLateness(uint16_t Ms);
  // Zeros while no playback device is open.
  TPlayoutStats GetPlayoutStats() const;
  TWaveMessageQueue* GetWindowHandle() const { return FWindowHandle; }
  void SetWindowHandle(TWaveMessageQueue* Value) { FWindowHandle = Value; }

  // Notification entry points, called by the notification router.
  void DoWaveInOpen() {}
  void DoWaveInClose() {}
  void DoWaveInBufferFull(TWaveHdr* Header);
  void DoWaveOutOpen();
  void DoWaveOutDone(TWaveHdr* Header);
  void DoWaveOutClose();

  TActiveEvent OnActive;
  TAudioDataEvent OnAudioData;
  TExceptionEvent OnException;
  // How a playback device that cannot be opened is reported to the user.
  TErrorMessageEvent OnErrorMessage;

 private:
  bool FOpenFailed = false;
  bool FActive = false;
  TAudioComponentType FAudioComponent = TAudioComponentType::actNone;
  TKRCodec FCodec;
  bool FEnabled = true;
  uint16_t FLimitOverrun = 0;
  uint16_t FMaxDelay = TKRWaveOut::DefaultMaxDelayMs;
  uint16_t FLinkLateness = 0;
  TWaveMessageQueue* FWindowHandle = nullptr;
};
