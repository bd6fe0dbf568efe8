// What both ends of a voice session do alike, without a socket: seal the audio frames this
// end sends (each datagram repeating as many earlier frames as the peer's reports ask for),
// open what the peer sends, put its frames in order (TKRVoiceReceiver), and keep the path's
// state and figures (TKRVoicePath). The caller supplies the time in microseconds.
//
// Capture times are the sender's monotonic clock in 48 kHz ticks at the moment the frame is
// sent: both programs send a buffer the moment it is captured.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "KRDatagram.h"
#include "KRRedundancyControl.h"
#include "KRVoiceChannel.h"
#include "KRVoicePath.h"
#include "KRVoiceReceiver.h"

class TKRVoiceLink {
 public:
  static constexpr int TicksPerSecond = 48000;
  // How late a frame that came by datagram can be handed on: never resent, it waits at most
  // for its repair in a later datagram, up to the receiver's hold. The playback buffer holds
  // this much from the start rather than learning it from the first gaps.
  static constexpr uint16_t LatenessMs = TKRVoiceReceiver::DefaultHoldUs / 1000;
  // The largest datagram that crosses common internet paths (IPv6's 1280-byte minimum MTU
  // less its headers) unfragmented.
  static constexpr qsizetype MaxUnfragmentedSize = 1200;

  TKRVoiceLink(const KRVoiceKeys::TKeys& Keys, uint32_t Session, bool IsClient);

  bool Valid() const { return FChannel.Valid(); }
  TKRVoicePath& Path() { return FPath; }
  const TKRVoicePath& Path() const { return FPath; }

  // One Voice datagram for an audio frame, into Out; false when it cannot be made (the frame
  // then goes over the connection).
  bool SealVoice(const void* Data, qsizetype Size, int64_t NowUs, QByteArray& Out);
  // The same for a frame many links send: each keeps it for its repeats without a copy.
  bool SealVoice(const QByteArray& Frame, int64_t NowUs, QByteArray& Out);
  bool SealPing(KRDatagram::TType Type, const KRDatagram::TPing& Ping, QByteArray& Out);
  // The Report of the second gone by, of the peer's audio; false when none came in it.
  bool SealReport(QByteArray& Out);

  // An authentic datagram not seen before goes to the path, its voice to the receiver, its
  // report to the redundancy; its type is returned (nullopt for anything else, which changes
  // nothing). After a Ping or Hello (server), Answer is the pong to send.
  std::optional<KRDatagram::TType> Open(const char* Data, qsizetype Size, int64_t NowUs,
                                        KRDatagram::TPing* Answer = nullptr);

  // The peer's frames due at NowUs, in order; missing ones are left to the playback buffer's
  // own concealment. Deadline: when the next one falls due if nothing else comes.
  void Deliver(int64_t NowUs, const std::function<void(const QByteArray&)>& Play);
  std::optional<int64_t> Deadline() const { return FReceiver.Deadline(); }

  // The audio the peer's last report covered: lost and concealed in %.
  double VoiceLossPercent() const { return FVoiceLossPercent; }
  int Redundancy() const { return FRedundancy.Redundancy(); }

 private:
  TKRVoiceChannel FChannel;
  TKRVoiceReceiver FReceiver;
  TKRRedundancyControl FRedundancy;
  TKRVoicePath FPath;
  uint32_t FSequence = 0;
  struct TSent {
    uint32_t Capture = 0;
    QByteArray Data;
  };
  std::deque<TSent> FRecent;  // newest first: the frames a datagram may repeat
  QByteArray FPlain;
  double FVoiceLossPercent = 0;
};
