#include "KRVoiceChannel.h"

#include <cstring>

TKRVoiceChannel::TKRVoiceChannel(const KRVoiceKeys::TKeys& Keys, uint32_t Session, bool IsClient)
    : FSession(Session),
      FSeal(IsClient ? Keys.ClientToServer : Keys.ServerToClient, TKRVoiceCipher::TMode::Seal),
      FOpen(IsClient ? Keys.ServerToClient : Keys.ClientToServer, TKRVoiceCipher::TMode::Open) {}

bool TKRVoiceChannel::Seal(KRDatagram::TType Type, const QByteArray& Plain, QByteArray& Out) {
  if (Plain.size() > KRDatagram::MaxPlainSize)
    return false;
  const KRDatagram::THeader Header{Type, FSession, ++FCounter};
  Out.resize(KRDatagram::HeaderSize + Plain.size() + KRDatagram::TagSize);
  auto* Bytes = reinterpret_cast<uint8_t*>(Out.data());
  KRDatagram::WriteHeader(Out.data(), Header);
  return FSeal.Seal(Header.Counter, Bytes, KRDatagram::HeaderSize,
                    reinterpret_cast<const uint8_t*>(Plain.constData()),
                    static_cast<size_t>(Plain.size()), Bytes + KRDatagram::HeaderSize);
}

// The window is asked before the (costlier) authentication and moved only after it, so a
// forgery can neither cost a decryption for a counter already taken nor block a real one.
std::optional<KRDatagram::TType> TKRVoiceChannel::Open(const char* Data, qsizetype Size,
                                                       QByteArray& Plain) {
  const auto Header = KRDatagram::ReadHeader(Data, Size);
  if (!Header || Header->Session != FSession || !FWindow.Check(Header->Counter))
    return std::nullopt;
  const qsizetype SealedSize = Size - KRDatagram::HeaderSize;
  Plain.resize(SealedSize - KRDatagram::TagSize);
  // The cipher writes the plaintext as it goes, so a failed check leaves it in Plain: cleared.
  if (!FOpen.Open(Header->Counter, reinterpret_cast<const uint8_t*>(Data), KRDatagram::HeaderSize,
                  reinterpret_cast<const uint8_t*>(Data + KRDatagram::HeaderSize),
                  static_cast<size_t>(SealedSize), reinterpret_cast<uint8_t*>(Plain.data()))) {
    Plain.clear();
    return std::nullopt;
  }
  FWindow.Accept(Header->Counter);
  return Header->Type;
}
