// The audio format of one audio component, and the texts that carry it between the programs.
//
// The Opus codecs (OPUS8, OPUS16, OPUS48: mono, one packet per buffer, a bit rate of their
// own) are spoken only between two peers of this project. A component whose peer has not
// shown that it speaks Opus (OpusAllowed false) runs an Opus setting as PCM8 on its device,
// the format an existing peer makes of a name it does not know.
//
// Every setting has a current value (what the open device uses) and a pending value (XNew).
// While the device is open, writers touch only the pending values; closing the device makes
// them current. So the settings dialogs and the peer may change the format while audio runs,
// and the change takes effect at the next reopen.
#pragma once

#include <QString>
#include <cstdint>

#include "KRTypes.h"

// One row of the codec table.
struct TCodecInfo {
  TCodec Codec;
  const char* WireName;  // "PCM8", "GSM610_22", ...
  const char* Label;     // "PCM 8", "GSM 22", ...
  uint32_t SamplesPerSec;
  bool IsGsm;                // GSM 06.10, always mono
  const char* TransferText;  // GSM only: the fixed transfer-rate text
  bool IsOpus = false;       // Opus, always mono
};

// The table row of a codec; nullptr for a value outside the table.
const TCodecInfo* CodecInfo(TCodec Codec);
bool IsGsmCodec(TCodec Codec);
bool IsOpusCodec(TCodec Codec);

// The wire name; empty for a value outside the table.
QString CodecToString(TCodec Codec);
// Exact, case-sensitive; anything that names no codec gives PCM8.
TCodec StringToCodec(const QString& Name);

class TKRCodec {
 public:
  TKRCodec() = default;

  // Codec, BitsPerSample, Channels and DeviceID read the pending value while active.
  TCodec GetCodec() const { return FActive ? FCodecNew : FCodec; }
  void SetCodec(TCodec Value);
  uint8_t GetBitsPerSample() const { return FActive ? FBitsPerSampleNew : FBitsPerSample; }
  void SetBitsPerSample(uint8_t Value);  // clamped to 8..16
  uint8_t GetChannels() const { return FActive ? FChannelsNew : FChannels; }
  void SetChannels(uint8_t Value);  // 0 and 1 give mono, anything above stereo
  uint32_t GetDeviceID() const { return FActive ? FDeviceIDNew : FDeviceID; }
  void SetDeviceID(uint32_t Value);

  // Opus only: the encoder's bit rate in kb/s, clamped to KROpus' range; pending while active.
  uint16_t GetOpusKbps() const { return FActive ? FOpusKbpsNew : FOpusKbps; }
  void SetOpusKbps(uint16_t Value);
  // Whether an Opus setting may run as Opus (see above); true unless the owner says otherwise.
  bool GetOpusAllowed() const { return FOpusAllowed; }
  void SetOpusAllowed(bool Value) { FOpusAllowed = Value; }
  // The codec the device runs for a setting: PCM8 for Opus while Opus is not allowed.
  TCodec PlayableCodec(TCodec Codec) const;

  // These two always read the current value: they describe the open device.
  uint8_t GetBufferCount() const { return FBufferCount; }
  void SetBufferCount(uint8_t Value);  // at least 2
  uint16_t GetBufferLength() const { return FBufferLength; }
  void SetBufferLength(uint16_t Value);  // milliseconds, at least 10
  // The length set last: the next open's, and what the settings store.
  uint16_t GetPendingBufferLength() const { return FBufferLengthNew; }
  // The lengths the settings offer. A longer buffer makes frames that a receiver refuses
  // (one second of the richest format is 176,400 bytes).
  static constexpr uint16_t MinBufferLength = 10;
  static constexpr uint16_t MaxBufferLength = 1000;

  // From the current codec; 8000 for a value outside the table.
  uint32_t GetSamplesPerSec() const;

  // Computes the wave format for the device and remembers it for GetBufferSize.
  TACMWaveFormat GetACMWaveFormat();
  void SetACMWaveFormat(const TACMWaveFormat& Value) { FACMWaveFormat = Value; }
  // Bytes of one capture buffer; valid after GetACMWaveFormat for the present settings.
  uint32_t GetBufferSize() const;

  QString GetCodecText() const;
  QString GetCodecMessage() const;     // from the current values (the codec as it runs)
  QString GetNewCodecMessage() const;  // from the pending values
  static QString GetTransferRate(TCodec ACodec, uint8_t ABitsPerSample, uint8_t AChannels,
                                 uint16_t AOpusKbps = 24);

  // Applies the C, M and B fields of a login or codec command (and R, the Opus bit rate, when
  // present); true when a value changed.
  // ChangeAllowed is carried for the callers' sake; UserChosenCodec is the only gate.
  bool CodecRequest(const QString& Command, bool ChangeAllowed);

  bool GetActive() const { return FActive; }
  void SetActive(bool Value);

  bool GetUserChosenCodec() const { return FUserChosenCodec; }
  void SetUserChosenCodec(bool Value) { FUserChosenCodec = Value; }

 private:
  TACMWaveFormat FACMWaveFormat = {};
  bool FActive = false;
  uint8_t FBitsPerSample = 8, FBitsPerSampleNew = 8;
  uint8_t FBufferCount = 4, FBufferCountNew = 4;
  uint16_t FBufferLength = 10, FBufferLengthNew = 10;
  uint8_t FChannels = 1, FChannelsNew = 1;
  TCodec FCodec = TCodec::PCM8, FCodecNew = TCodec::PCM8;
  uint32_t FDeviceID = 0, FDeviceIDNew = 0;
  bool FUserChosenCodec = true;
  uint16_t FOpusKbps = 24, FOpusKbpsNew = 24;
  bool FOpusAllowed = true;
};
