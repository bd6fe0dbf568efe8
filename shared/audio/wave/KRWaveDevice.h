// The device interface of the wave layer: query a format, open a device by number, hand it
// buffers, start, reset and close. Every backend (PortAudio, virtual) implements the two
// handle classes; the functions below pick the backend from the device number.
//
// Formats: linear PCM (8-bit unsigned or 16-bit signed, mono or stereo, any rate) and
// GSM 06.10 (tag 0x0031, mono). GSM is captured and played as 16-bit PCM at the format's rate
// and converted here, 320 samples to one 65-byte block; a buffer always holds whole blocks.
//
// Notifications go to the TWaveMessageQueue given at open: WIM_OPEN/WOM_OPEN at open,
// WIM_DATA for each filled (or, on reset, returned) capture buffer, WOM_DONE for each played
// (or returned) playback buffer, WIM_CLOSE/WOM_CLOSE at close. Destroying a handle discards
// its undelivered notifications.
#pragma once

#include <QStringList>
#include <memory>

#include "KRTypes.h"
#include "KRWaveQueue.h"
#include "KRWaveTypes.h"

class TWaveInHandle {
 public:
  virtual ~TWaveInHandle() = default;
  virtual uint32_t AddBuffer(TWaveHdr* Hdr) = 0;
  virtual uint32_t Start() = 0;
  // Stops recording and returns every queued buffer (the partly filled one with what it
  // holds) through WIM_DATA.
  virtual uint32_t Reset() = 0;
  virtual uint32_t Close() = 0;
};

class TWaveOutHandle {
 public:
  virtual ~TWaveOutHandle() = default;
  virtual uint32_t Write(TWaveHdr* Hdr) = 0;
  // Stops playing and returns every queued buffer through WOM_DONE.
  virtual uint32_t Reset() = 0;
  virtual uint32_t Close() = 0;
  // The adaptive buffer between the queued buffers and the sound (see TPlaybackDrainer).
  virtual TPlayoutCounters GetPlayoutCounters() const = 0;
  virtual void SetPlayoutCommand(const TPlayoutCommand& Command) = 0;
};

// Preparing marks a header as usable by a device; a device refuses unprepared headers.
uint32_t WavePrepareHeader(TWaveHdr* Hdr);
uint32_t WaveUnprepareHeader(TWaveHdr* Hdr);

struct TWaveDeviceCaps {
  QString ProductName;  // the whole name: names often differ only near their end
  uint16_t Channels = 0;
};

namespace KRWave {

// Numbered devices: number 0 is the system's default device, 1 to count - 1 the others.
uint32_t DeviceCount(TWaveDirection Direction);
// Learns the sound devices anew; false (nothing changes) while a device is open.
bool RescanDevices();
// Lets go of the sound system (programs call it on the way out); false while a device is
// open. The next use starts it again.
bool Shutdown();
bool GetDeviceCaps(TWaveDirection Direction, uint32_t DeviceID, TWaveDeviceCaps& Caps);
// "%s (%d)" per numbered device, or the single line "- none -".
QStringList DeviceList(TWaveDirection Direction);
// What --list-devices prints: both directions' devices and the virtual ones.
QStringList DeviceReport();

// Resolves a device text: a device number, a device name, or one of
//   virtual:silence  virtual:tone:HZ  virtual:wav:PATH  virtual:probe[:HZ] (capture)
//   virtual:null     virtual:wav:PATH                                     (playback)
// Virtual devices are created on the spot and get numbers of their own.
bool ResolveDevice(TWaveDirection Direction, const QString& Text, uint32_t& DeviceID,
                   QString& Error);

uint32_t QueryIn(uint32_t DeviceID, const TACMWaveFormat& Format);
uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle);
uint32_t QueryOut(uint32_t DeviceID, const TACMWaveFormat& Format);
uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle);

// The program's playback gain, 0.0 to 1.0, applied wherever a device plays.
void SetSessionGain(float Gain);
float GetSessionGain();

}  // namespace KRWave
