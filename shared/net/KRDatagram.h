// The voice datagrams between two peers of this project, as pure code: bytes in, values out.
// Only the header travels in the clear; the rest is sealed with the direction's key
// (TKRVoiceCipher), the header being its associated data.
//
//   0        1                5                                13                Size-16
//   +--------+----------------+--------------------------------+-------...-------+--------+
//   | v/type | session (BE32) | packet counter (uint64, BE)    | ciphertext      | tag 16 |
//   +--------+----------------+--------------------------------+-------...-------+--------+
//
// v/type: the version in the high four bits (1), the type in the low four. The counter is
// the sender's, one up per datagram in its direction, and is the nonce (never reused).
//
// Plaintexts, by type (all integers big-endian):
//
//   Voice:  0          4       5          9        11        11+length
//           +----------+-------+----------+--------+---...---+----------+-- ...
//           | sequence | count | capture  | length | bytes   | capture  |  (count frames,
//           +----------+-------+----------+--------+---...---+----------+-- ...  newest first)
//            frame i (0 = the current) has sequence - i; capture is that frame's capture time
//            in samples (uint32, wraps), length 1..65535. Nothing may follow the last frame.
//   Hello, Ping, Pong (20 bytes):
//           | send time | echo time | sent | received | jitter |
//            times in the sender's microseconds (uint32, wraps); a Pong echoes the ping's send
//            time (a Ping and a Hello carry 0). sent/received: the datagrams of this kind the
//            sender has sent, and of the peer's matching kind it has received (pinger: pings
//            sent, pongs received; ponger: pongs sent, pings received); jitter: the sender's
//            estimate of the jitter of what it receives, in microseconds.
//            A Hello is the client's first datagram (a ping that also binds its address).
//   Report (24 bytes), the receiver's last second of voice:
//           | expected | lost | concealed | late | duplicate | longest burst |
//
// Readers never read past the end and refuse every length that does not add up exactly.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <span>

namespace KRDatagram {

inline constexpr uint8_t Version = 1;
enum class TType : uint8_t { Hello = 1, Voice = 2, Ping = 3, Pong = 4, Report = 5 };

inline constexpr int HeaderSize = 13;
inline constexpr int TagSize = 16;
inline constexpr int MinSize = HeaderSize + TagSize;
// Largest datagram read or built. Compressed voice needs a few hundred bytes; a receiver
// reads into one buffer of this size. Raw PCM frames may not fit with redundancy: the builder
// then leaves out the oldest frames (see BuildVoice).
inline constexpr int MaxSize = 8192;
inline constexpr int MaxPlainSize = MaxSize - MinSize;

inline constexpr int MaxFrames = 3;  // the current one and up to two before it
inline constexpr int VoiceHeaderSize = 5;
inline constexpr int FrameHeaderSize = 6;
inline constexpr int PingSize = 20;
inline constexpr int ReportSize = 24;

struct THeader {
  TType Type = TType::Voice;
  uint32_t Session = 0;
  uint64_t Counter = 0;
};

// Writes the 13 header bytes at To.
void WriteHeader(char* To, const THeader& Header);
// The header of a datagram of Size bytes: nullopt when it is too short to hold a tag, too
// long, of another version or of an unknown type.
std::optional<THeader> ReadHeader(const char* Data, qsizetype Size);

// A frame as read: Data points into the buffer it was read from.
struct TVoiceFrame {
  uint32_t Capture = 0;
  const char* Data = nullptr;
  qsizetype Size = 0;
};

struct TVoice {
  uint32_t Sequence = 0;  // of Frames[0]; Frames[i] has Sequence - i
  int Count = 0;
  TVoiceFrame Frames[MaxFrames];
};

// The Voice plaintext into Plain (its buffer reused): Sequence is the newest frame's, Frames
// newest first (1..3 of them). Older frames that would take the plaintext past MaxPlainSize
// are left out; false (Plain empty) when no frame is given, more than three are, one is empty
// or longer than 65535 bytes, or the newest alone does not fit.
bool BuildVoice(uint32_t Sequence, std::span<const TVoiceFrame> Frames, QByteArray& Plain);
std::optional<TVoice> ReadVoice(const char* Data, qsizetype Size);

struct TPing {
  uint32_t SendTime = 0;  // microseconds, the sender's clock
  uint32_t EchoTime = 0;  // a Pong: the ping's SendTime
  uint32_t Sent = 0;
  uint32_t Received = 0;
  uint32_t Jitter = 0;  // microseconds
};
void BuildPing(const TPing& Ping, QByteArray& Plain);
std::optional<TPing> ReadPing(const char* Data, qsizetype Size);

struct TReport {
  uint32_t Expected = 0;      // frame sequences due in the second
  uint32_t Lost = 0;          // of those, how many did not come as the current frame of a datagram
  uint32_t Concealed = 0;     // of the lost, how many no redundant copy repaired in time
  uint32_t Late = 0;          // frames that came after their place had passed
  uint32_t Duplicate = 0;     // datagrams or frames that came twice
  uint32_t LongestBurst = 0;  // the longest run of consecutive lost frames
  friend bool operator==(const TReport&, const TReport&) = default;
};
void BuildReport(const TReport& Report, QByteArray& Plain);
std::optional<TReport> ReadReport(const char* Data, qsizetype Size);

}  // namespace KRDatagram
