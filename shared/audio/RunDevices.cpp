/*
 * Overrides each codec's device for one run. Apply resolves each non-empty text and remembers the
 * device ID it replaces. Restore writes back only the sides that were remembered, so it must
 * follow Apply.
 */
#include "RunDevices.h"

#include "KRCodec.h"
#include "wave/KRWaveDevice.h"

namespace {

bool ApplyOne(TWaveDirection Direction, TKRCodec& Codec, const QString& Text,
              std::optional<uint32_t>& Stored, QString& Error) {
  if (Text.isEmpty())
    return true;
  uint32_t device = 0;
  if (!KRWave::ResolveDevice(Direction, Text, device, Error))
    return false;
  // Saved before the overwrite, so Restore can put the old device back.
  Stored = Codec.GetDeviceID();
  Codec.SetDeviceID(device);
  return true;
}

}  // namespace

bool TRunDevices::Apply(TKRCodec& In, TKRCodec& Out, const QString& InText,
                        const QString& OutText, QString& Error) {
  return ApplyOne(TWaveDirection::Input, In, InText, FStoredIn, Error) &&
         ApplyOne(TWaveDirection::Output, Out, OutText, FStoredOut, Error);
}

void TRunDevices::Restore(TKRCodec& In, TKRCodec& Out) const {
  if (FStoredIn)
    In.SetDeviceID(*FStoredIn);
  if (FStoredOut)
    Out.SetDeviceID(*FStoredOut);
}
