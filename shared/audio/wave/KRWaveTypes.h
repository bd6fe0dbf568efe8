// The model of the wave layer: buffer headers, result codes and the notifications a device
// sends to its owner. It follows the classic multimedia API closely, so the components above
// it read the same on every backend.
#pragma once

#include <QString>
#include <cstdint>

// One buffer handed to a device. The owner allocates header and data and keeps both alive
// until the device hands the header back in a notification.
struct TWaveHdr {
  uint8_t* lpData = nullptr;
  uint32_t dwBufferLength = 0;
  uint32_t dwBytesRecorded = 0;
  uintptr_t dwUser = 0;
  uint32_t dwFlags = 0;
  uint32_t dwLoops = 0;
  // Steady-clock nanoseconds at which the device completed this buffer (capture) or began to
  // play it (playback); for latency measurements.
  int64_t TimeNs = 0;
};

inline constexpr uint32_t WHDR_DONE = 0x01;
inline constexpr uint32_t WHDR_PREPARED = 0x02;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

// Result codes; their numbers are those the error texts are keyed by.
namespace KRWaveResult {
inline constexpr uint32_t NoError = 0;
inline constexpr uint32_t Error = 1;
inline constexpr uint32_t BadDeviceID = 2;
inline constexpr uint32_t Allocated = 4;
inline constexpr uint32_t InvalidHandle = 5;
inline constexpr uint32_t NoDriver = 6;
inline constexpr uint32_t NoMem = 7;
inline constexpr uint32_t InvalidParam = 11;
inline constexpr uint32_t BadFormat = 32;
inline constexpr uint32_t Unprepared = 514;
}  // namespace KRWaveResult

// The six notifications, numbered as the multimedia API numbers them.
enum class TWaveMsg : uint16_t {
  WOM_OPEN = 0x3BB,
  WOM_CLOSE = 0x3BC,
  WOM_DONE = 0x3BD,
  WIM_OPEN = 0x3BE,
  WIM_CLOSE = 0x3BF,
  WIM_DATA = 0x3C0,
};

enum class TWaveDirection : uint8_t { Input, Output };

// What a playback device reports of its adaptive buffer. Counters only grow while the
// device is open; frames are the device's.
struct TPlayoutCounters {
  uint64_t Consumed = 0;       // received frames taken from the queue: played or drained
  uint64_t DryFrames = 0;      // frames made up while the queue was empty after playing
  uint64_t Drained = 0;        // received frames left out to shorten the delay
  uint64_t Concealed = 0;      // frames of the dry spells that ended with audio arriving
  uint32_t Gaps = 0;           // such dry spells
  uint32_t LatencyFrames = 0;  // frames between leaving the queue and the device (resampler)
  uint64_t Output = 0;         // frames handed to the device: its clock
  uint32_t Period = 0;         // the most frames it asked for ahead of hearing them
};

// What the owner asks of it.
struct TPlayoutCommand {
  uint64_t DrainTotal = 0;  // frames to have drained since the open, in all
  bool Urgent = false;      // over the ceiling: drain at once, quiet or not
  int32_t RatePpm = 0;      // play this much faster (negative: slower) than the device clock
  uint32_t StartDelay = 0;  // a stream that has not started yet starts after this much silence
};

// The message for a result code, as both device components report it.
QString WaveErrorText(uint32_t Code);
