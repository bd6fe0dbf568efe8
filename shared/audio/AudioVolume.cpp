/*
 * Lists the output devices the wave layer reports, keyed by their device number as text, while
 * volume goes to one session gain, so choosing a device never changes the volume.
 */
#include "AudioVolume.h"

#include "wave/KRWaveDevice.h"

TAudioVolume::TAudioVolume() {
  const uint32_t count = KRWave::DeviceCount(TWaveDirection::Output);
  TWaveDeviceCaps caps;
  // A device whose caps cannot be read is skipped, so list indices can differ from device numbers;
  // DeviceId keeps the real number.
  for (uint32_t n = 0; n < count; ++n)
    if (KRWave::GetDeviceCaps(TWaveDirection::Output, n, caps))
      FDeviceList.push_back({caps.ProductName, QString::number(n)});
}

TDeviceInfo TAudioVolume::AudioDeviceInfo(uint32_t Index) const {
  return Index < FDeviceList.size() ? FDeviceList[Index] : TDeviceInfo{};
}

bool TAudioVolume::SelectAudioDevice(uint32_t DeviceIndex) {
  if (DeviceIndex >= FDeviceList.size() ||
      FDeviceList[DeviceIndex].DeviceId == FSelectedDevice.DeviceId)
    return false;
  FSelectedDevice = FDeviceList[DeviceIndex];
  return true;
}

float TAudioVolume::GetVolume() const {
  return KRWave::GetSessionGain();
}

void TAudioVolume::SetVolume(float Value) {
  if (Value >= 0.0f && Value <= 1.0f)
    KRWave::SetSessionGain(Value);
}
