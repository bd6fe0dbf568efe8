// The capture and playback devices that a run's command line names: they replace the stored
// choice for this run only, and the stored choice goes back before the settings are written.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class TKRCodec;

class TRunDevices {
 public:
  // An empty text keeps that side's stored device. False and Error when a text names no
  // device; a side already applied is still put back by Restore.
  bool Apply(TKRCodec& In, TKRCodec& Out, const QString& InText, const QString& OutText,
             QString& Error);
  void Restore(TKRCodec& In, TKRCodec& Out) const;

 private:
  std::optional<uint32_t> FStoredIn, FStoredOut;
};
