// The PortAudio backend. Device numbers index our own lists per direction: 0 is the system's
// default device, 1.. each PortAudio device that can record (or play), in PortAudio's order.
// PortAudio is initialised once per process, on first use.
#pragma once

#include "KRWaveDevice.h"

namespace KRPortAudio {

uint32_t DeviceCount(TWaveDirection Direction);
// Learns the devices anew (a sound card plugged in, a sound server started); false while a
// stream is open.
bool RescanDevices();
bool Shutdown();
bool GetDeviceCaps(TWaveDirection Direction, uint32_t DeviceID, TWaveDeviceCaps& Caps);
// The full name of a numbered device ("system", "HDA Intel PCH: ALC892 Analog (hw:0,0)").
QString DeviceName(TWaveDirection Direction, uint32_t DeviceID);

uint32_t Query(TWaveDirection Direction, uint32_t DeviceID, const TACMWaveFormat& Format);
uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle);
uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle);

}  // namespace KRPortAudio
