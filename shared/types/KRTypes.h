// Types shared by both programs: enumerations, the wave format record and the event
// signatures the components use to talk to each other.
#pragma once

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

// Codec and sample rate in one value; the order is part of the stored settings. The Opus
// codecs are spoken only between two peers of this project (see KRCodec.h).
enum class TCodec : uint8_t {
  PCM8,
  PCM11,
  PCM22,
  PCM44,
  GSM610_8,
  GSM610_11,
  GSM610_22,
  OPUS8,
  OPUS16,
  OPUS48
};
inline constexpr int CodecCount = 10;

enum class TConnectionStatus : uint8_t {
  cNone,
  cInvalid,
  cConnecting,
  cNoRespone,
  cRefused,
  cConnected,
  cDisconnected
};

enum class TPTTStatus : uint8_t {
  pttNone,     // no port configured
  pttWaiting,  // port configured but not openable; retried
  pttOff,      // open, released
  pttOn        // open, keyed
};

// The status as the windows' lamp hint and the headless logs name it.
inline QString PTTStatusText(TPTTStatus Status) {
  switch (Status) {
    case TPTTStatus::pttNone:
      return QStringLiteral("PTT n/a");
    case TPTTStatus::pttWaiting:
      return QStringLiteral("PTT waiting");
    case TPTTStatus::pttOff:
      return QStringLiteral("PTT off");
    case TPTTStatus::pttOn:
      return QStringLiteral("PTT on");
  }
  return QString();
}

// The role of one serial modem-control line.
enum class TPinType : uint8_t { pinAlwaysOff, pinAlwaysOn, pinPTT };

enum class TAudioComponentType : uint8_t { actNone, actWaveIn, actWaveOut, acmTest, ASIOOut };

// WAVEFORMATEX followed by wSamplesPerBlock, as the GSM 06.10 format needs it.
#pragma pack(push, 1)
struct TWaveFormatEx {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
struct TACMWaveFormat {
  TWaveFormatEx wfx;
  uint16_t wSamplesPerBlock;
};
#pragma pack(pop)
static_assert(sizeof(TWaveFormatEx) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(TACMWaveFormat) == 20, "TACMWaveFormat is 20 bytes, packed");

inline constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;
// One Opus packet per buffer; wSamplesPerBlock is the packet's duration in samples.
inline constexpr uint16_t WAVE_FORMAT_OPUS = 0x704F;

// Events. Each is raised only when assigned. Buffers handed through TAudioDataEvent are lent
// for the duration of the call; a receiver that keeps them copies them.
using TActiveEvent = std::function<void(bool Active)>;
using TAudioDataEvent = std::function<void(void* Buffer, uint32_t Size)>;
using TConnectedUsersEvent =
    std::function<void(int ConnectedUsersCount, const QString& ConnectedUsers)>;
using TConnectionStatusEvent = std::function<void(TConnectionStatus Value, const QString& Text)>;
using TExceptionEvent = std::function<void(const QString& ExceptionMessage)>;
using TLoginRequestEvent = std::function<void(const QString& Command, bool& ValidLogin,
                                              QString& User, QString& CodecMessage)>;
using TMessageEvent = std::function<void(const QString& Msg)>;
using TPTTStatusEvent = std::function<void(TPTTStatus Status)>;
using TTrafficEvent = std::function<void(const QString& Received, const QString& Transmitted)>;
// One entry of a program's stream of status changes and errors: where it comes from ("Server",
// "Capture device", ...), what to tell the user, and how serious it is. Windows and logs only
// show these; they decide nothing from them.
enum class TSeverity : uint8_t { Info, Warning, Error };
struct TReport {
  QString Source;
  QString Text;
  TSeverity Severity = TSeverity::Info;
};
using TReportEvent = std::function<void(const TReport& Report)>;
// The plain notification; Sender is the component that raised it.
using TNotifyEvent = std::function<void(void* Sender)>;

// Inside a catch block: what the exception being handled says.
inline QString CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// An object held here, or one lent by the caller that outlives the holder. Made from anything
// else T is made from, it holds a T of its own made from that.
template <typename T>
class THeld {
 public:
  THeld(T& Lent) : FObject(Lent) {}
  THeld(std::unique_ptr<T> Own) : FOwn(std::move(Own)), FObject(*FOwn) {}
  template <typename TFrom>
    requires(!std::is_same_v<TFrom, T> && std::is_constructible_v<T, TFrom&>)
  THeld(TFrom& From) : THeld(std::make_unique<T>(From)) {}
  THeld(THeld&&) = default;

  T& Get() const { return FObject; }
  bool Owned() const { return FOwn != nullptr; }

 private:
  std::unique_ptr<T> FOwn;
  T& FObject;
};

// Raise an event only when it is assigned.
template <typename F, typename... Args>
inline void Raise(const F& event, Args&&... args) {
  if (event)
    event(std::forward<Args>(args)...);
}
