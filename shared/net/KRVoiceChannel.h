// One voice session's datagrams as this end sees them: seals what it sends with its own
// direction's key and a counter that only goes up, and opens what the peer sends, taking
// each counter once. Nothing is acted upon that did not authenticate: a forged, altered,
// replayed or foreign datagram leaves every state here as it was.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

#include "KRDatagram.h"
#include "KRReplayWindow.h"
#include "KRVoiceCipher.h"
#include "KRVoiceKeys.h"

class TKRVoiceChannel {
 public:
  // The client seals with the client-to-server key and opens with the other; the server the
  // other way round.
  TKRVoiceChannel(const KRVoiceKeys::TKeys& Keys, uint32_t Session, bool IsClient);

  bool Valid() const { return FSeal.Valid() && FOpen.Valid(); }
  uint32_t Session() const { return FSession; }

  // The whole datagram of Type carrying Plain, into Out (its buffer reused). False when the
  // cipher fails or Plain is too long for a datagram.
  bool Seal(KRDatagram::TType Type, const QByteArray& Plain, QByteArray& Out);

  // The plaintext of an authentic datagram not taken before, into Plain; its type, or
  // nullopt for anything else (nothing then changes).
  std::optional<KRDatagram::TType> Open(const char* Data, qsizetype Size, QByteArray& Plain);

 private:
  uint32_t FSession;
  TKRVoiceCipher FSeal;
  TKRVoiceCipher FOpen;
  TKRReplayWindow FWindow;
  uint64_t FCounter = 0;
};
