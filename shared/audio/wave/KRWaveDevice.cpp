/*
 * Front of the wave layer. Device numbers below VirtualBase go to the PortAudio backend, and
 * higher ones go to the virtual-device registry, for queries, opens and capabilities. Header
 * preparation only toggles the prepared flag. The session gain is a lock-free atomic that playback
 * callbacks read. ResolveDevice turns a command-line text into a number, creating and registering
 * a virtual device when the text asks for one, while DeviceList and DeviceReport build the text
 * that lists devices.
 */
#include "KRWaveDevice.h"

#include <atomic>

#include "KRWavePortAudio.h"
#include "KRWaveVirtual.h"

using KRVirtualWave::VirtualBase;

uint32_t WavePrepareHeader(TWaveHdr* Hdr) {
  if (!Hdr)
    return KRWaveResult::InvalidParam;
  // Only the flag changes; the buffer's memory is not touched.
  Hdr->dwFlags |= WHDR_PREPARED;
  return KRWaveResult::NoError;
}

uint32_t WaveUnprepareHeader(TWaveHdr* Hdr) {
  if (!Hdr)
    return KRWaveResult::InvalidParam;
  Hdr->dwFlags &= ~WHDR_PREPARED;
  return KRWaveResult::NoError;
}

namespace KRWave {

namespace {
// Read by every playback callback: a gain behind a lock would be a lock on the audio thread.
std::atomic<float> SessionGain{1.0f};
static_assert(std::atomic<float>::is_always_lock_free);
}  // namespace

void SetSessionGain(float Gain) {
  // Values outside 0..1 leave the current gain unchanged. This includes NaN, since every
  // comparison with it is false.
  if (Gain >= 0.0f && Gain <= 1.0f)
    SessionGain.store(Gain, std::memory_order_relaxed);
}

float GetSessionGain() {
  return SessionGain.load(std::memory_order_relaxed);
}

uint32_t DeviceCount(TWaveDirection Direction) {
  return KRPortAudio::DeviceCount(Direction);
}

bool RescanDevices() {
  return KRPortAudio::RescanDevices();
}

bool Shutdown() {
  return KRPortAudio::Shutdown();
}

bool GetDeviceCaps(TWaveDirection Direction, uint32_t DeviceID, TWaveDeviceCaps& Caps) {
  if (DeviceID < VirtualBase)
    return KRPortAudio::GetDeviceCaps(Direction, DeviceID, Caps);
  QString name;
  if (Direction == TWaveDirection::Input) {
    if (auto d = KRVirtualWave::Input(DeviceID))
      name = d->GetName();
  } else if (auto d = KRVirtualWave::Output(DeviceID)) {
    name = d->GetName();
  }
  if (name.isEmpty())
    return false;
  Caps.ProductName = name;
  // Virtual devices report two channels. An unknown number, or a device with an empty name, gives
  // false instead.
  Caps.Channels = 2;
  return true;
}

QStringList DeviceList(TWaveDirection Direction) {
  QStringList list;
  const uint32_t count = DeviceCount(Direction);
  TWaveDeviceCaps caps;
  // Only numbered devices are listed, so virtual ones appear only in DeviceReport's fixed line.
  for (uint32_t n = 0; n < count; ++n)
    if (GetDeviceCaps(Direction, n, caps))
      list << QStringLiteral("%1 (%2)").arg(caps.ProductName).arg(n);
  if (list.isEmpty())
    list << QStringLiteral("- none -");
  return list;
}

QStringList DeviceReport() {
  QStringList lines{QStringLiteral("Capture devices:")};
  for (const QString& line : DeviceList(TWaveDirection::Input))
    lines << QStringLiteral("  ") + line;
  lines << QStringLiteral("Playback devices:");
  for (const QString& line : DeviceList(TWaveDirection::Output))
    lines << QStringLiteral("  ") + line;
  lines << QStringLiteral(
      "Virtual devices: virtual:silence, virtual:tone:HZ, virtual:wav:PATH, "
      "virtual:probe[:HZ] (capture); virtual:null, virtual:wav:PATH (playback)");
  return lines;
}

bool ResolveDevice(TWaveDirection Direction, const QString& Text, uint32_t& DeviceID,
                   QString& Error) {
  const QString text = Text.trimmed();
  const bool input = Direction == TWaveDirection::Input;
  if (text.startsWith(QLatin1String("virtual:"))) {
    // Drops the eight characters of "virtual:", so "virtual:tone:440" passes "tone:440" to the
    // factory.
    const QString spec = text.mid(8);
    if (input) {
      auto device = KRVirtualWave::MakeInput(spec, Error);
      if (!device)
        return false;
      DeviceID = KRVirtualWave::RegisterInput(std::move(device));
    } else {
      auto device = KRVirtualWave::MakeOutput(spec, Error);
      if (!device)
        return false;
      DeviceID = KRVirtualWave::RegisterOutput(std::move(device));
    }
    return true;
  }
  const uint32_t count = DeviceCount(Direction);
  bool isNumber = false;
  const uint32_t number = text.toUInt(&isNumber);
  if (isNumber) {
    // A number at or past count fails at once; it is not tried as a name.
    if (number < count) {
      DeviceID = number;
      return true;
    }
  } else {
    // The search starts at 1, so the default device is reached only by number 0. Names compare
    // case-insensitively, and the first match wins.
    for (uint32_t n = 1; n < count; ++n)
      if (KRPortAudio::DeviceName(Direction, n).compare(text, Qt::CaseInsensitive) == 0) {
        DeviceID = n;
        return true;
      }
  }
  // The message quotes the trimmed text.
  Error = QStringLiteral("No %1 device \"%2\"").arg(input ? "capture" : "playback", text);
  return false;
}

uint32_t QueryIn(uint32_t DeviceID, const TACMWaveFormat& Format) {
  return DeviceID >= VirtualBase ? KRVirtualWave::QueryIn(DeviceID, Format)
                                 : KRPortAudio::Query(TWaveDirection::Input, DeviceID, Format);
}

uint32_t OpenIn(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                std::unique_ptr<TWaveInHandle>& Handle) {
  // A null queue is refused before any backend is asked, because without it the device could
  // deliver no notification.
  if (!Callback)
    return KRWaveResult::InvalidParam;
  return DeviceID >= VirtualBase ? KRVirtualWave::OpenIn(DeviceID, Format, Callback, Handle)
                                 : KRPortAudio::OpenIn(DeviceID, Format, Callback, Handle);
}

uint32_t QueryOut(uint32_t DeviceID, const TACMWaveFormat& Format) {
  return DeviceID >= VirtualBase ? KRVirtualWave::QueryOut(DeviceID, Format)
                                 : KRPortAudio::Query(TWaveDirection::Output, DeviceID, Format);
}

uint32_t OpenOut(uint32_t DeviceID, const TACMWaveFormat& Format, TWaveMessageQueue* Callback,
                 std::unique_ptr<TWaveOutHandle>& Handle) {
  if (!Callback)
    return KRWaveResult::InvalidParam;
  return DeviceID >= VirtualBase ? KRVirtualWave::OpenOut(DeviceID, Format, Callback, Handle)
                                 : KRPortAudio::OpenOut(DeviceID, Format, Callback, Handle);
}

}  // namespace KRWave
