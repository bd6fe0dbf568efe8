// The client's playback loudness: a gain of 0.0 to 1.0 that every playback device of this
// program applies as it copies audio to the sound card, and the list of output devices.
#pragma once

#include <QString>
#include <vector>

struct TDeviceInfo {
  QString DeviceName;
  QString DeviceId;  // the device number as text
};

class TAudioVolume {
 public:
  TAudioVolume();

  bool GetReady() const { return true; }
  // The mixer-line mode of old systems; never used here.
  bool GetWindowXPMode() const { return false; }
  uint32_t GetAudioDeviceCount() const { return static_cast<uint32_t>(FDeviceList.size()); }
  TDeviceInfo AudioDeviceInfo(uint32_t Index) const;
  const TDeviceInfo& GetSelectedDevice() const { return FSelectedDevice; }
  // False, changing nothing, for an index beyond the list or the device already selected.
  bool SelectAudioDevice(uint32_t DeviceIndex);

  float GetVolume() const;
  // Values outside 0.0 to 1.0 are ignored.
  void SetVolume(float Value);

 private:
  std::vector<TDeviceInfo> FDeviceList;
  TDeviceInfo FSelectedDevice;
};
