/*
 * Seals and opens AES-256-GCM packets for one direction, with the key loaded into an EVP context
 * once and only the nonce reset per packet. Seal and Open feed the associated data, then the
 * payload, then make or check the tag. SealDatagram and OpenDatagram wrap them around a
 * KRDatagram, whose header bytes are the associated data.
 */
#include "KRVoiceCipher.h"

#include <openssl/evp.h>

#include <climits>

TKRVoiceCipher::TKRVoiceCipher(const KRVoiceKeys::TDirectionKey& Key, TMode Mode)
    : FMode(Mode), FSalt(Key.Salt) {
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  if (!Ctx)
    return;
  // The key is set once; each packet only sets its nonce (the default GCM nonce is 12 bytes).
  const int Done =
      Mode == TMode::Seal
          ? EVP_EncryptInit_ex(Ctx, EVP_aes_256_gcm(), nullptr, Key.Key.data(), nullptr)
          : EVP_DecryptInit_ex(Ctx, EVP_aes_256_gcm(), nullptr, Key.Key.data(), nullptr);
  // On failure FCtx stays null, so Valid() is false and every later Seal or Open refuses.
  if (Done != 1) {
    EVP_CIPHER_CTX_free(Ctx);
    return;
  }
  FCtx = Ctx;
}

TKRVoiceCipher::~TKRVoiceCipher() {
  EVP_CIPHER_CTX_free(FCtx);  // clears the key schedule
}

bool TKRVoiceCipher::SetNonce(uint64_t Counter) {
  uint8_t Nonce[NonceSize];
  for (int i = 0; i < 4; ++i) Nonce[i] = FSalt[i];
  // The counter follows the 4 salt bytes, most significant byte first: counter 258 puts 1 in byte
  // 10 and 2 in byte 11, the other counter bytes zero.
  for (int i = 0; i < 8; ++i) Nonce[4 + i] = uint8_t(Counter >> (56 - 8 * i));
  // With a null cipher and key the loaded key schedule is kept and only the IV is set, which also
  // restarts the GCM state for this packet.
  return FMode == TMode::Seal ? EVP_EncryptInit_ex(FCtx, nullptr, nullptr, nullptr, Nonce) == 1
                              : EVP_DecryptInit_ex(FCtx, nullptr, nullptr, nullptr, Nonce) == 1;
}

bool TKRVoiceCipher::Seal(uint64_t Counter, const uint8_t* Aad, size_t AadSize,
                          const uint8_t* Plain, size_t PlainSize, uint8_t* Out) {
  // The first seal takes any counter; after it each counter must be strictly above FLastSealed.
  // The INT_MAX bounds exist because EVP takes int lengths.
  if (!FCtx || FMode != TMode::Seal || (FSealedAny && Counter <= FLastSealed) ||
      AadSize > INT_MAX || PlainSize > INT_MAX)
    return false;
  int Length = 0;
  // An update with a null output feeds associated data only; GCM's final step writes no bytes, so
  // the tag is fetched to the place right after the ciphertext.
  if (!SetNonce(Counter) ||
      (AadSize > 0 && EVP_EncryptUpdate(FCtx, nullptr, &Length, Aad, int(AadSize)) != 1) ||
      (PlainSize > 0 && EVP_EncryptUpdate(FCtx, Out, &Length, Plain, int(PlainSize)) != 1) ||
      EVP_EncryptFinal_ex(FCtx, Out + PlainSize, &Length) != 1 ||
      EVP_CIPHER_CTX_ctrl(FCtx, EVP_CTRL_GCM_GET_TAG, TagSize, Out + PlainSize) != 1)
    return false;
  // Recorded only after full success, so a failed seal does not use up its counter.
  FSealedAny = true;
  FLastSealed = Counter;
  return true;
}

bool TKRVoiceCipher::Open(uint64_t Counter, const uint8_t* Aad, size_t AadSize,
                          const uint8_t* Sealed, size_t SealedSize, uint8_t* Plain) {
  // No counter order is checked here; rejecting replays is left to the caller.
  if (!FCtx || FMode != TMode::Open || SealedSize < size_t(TagSize) || AadSize > INT_MAX ||
      SealedSize > INT_MAX)
    return false;
  const size_t CipherSize = SealedSize - TagSize;
  // The tag is copied out first: Plain may overlap Sealed.
  uint8_t Tag[TagSize];
  for (int i = 0; i < TagSize; ++i) Tag[i] = Sealed[CipherSize + i];
  int Length = 0;
  // The expected tag must be set before the final step, which is where a mismatch shows as a
  // result other than 1; the ciphertext decrypted into Plain by then stays there.
  return SetNonce(Counter) &&
         (AadSize == 0 || EVP_DecryptUpdate(FCtx, nullptr, &Length, Aad, int(AadSize)) == 1) &&
         (CipherSize == 0 ||
          EVP_DecryptUpdate(FCtx, Plain, &Length, Sealed, int(CipherSize)) == 1) &&
         EVP_CIPHER_CTX_ctrl(FCtx, EVP_CTRL_GCM_SET_TAG, TagSize, Tag) == 1 &&
         EVP_DecryptFinal_ex(FCtx, Plain + CipherSize, &Length) == 1;
}

bool TKRVoiceCipher::SealDatagram(const KRDatagram::THeader& Header, const QByteArray& Plain,
                                  QByteArray& Datagram) {
  Datagram.clear();
  if (Plain.size() > KRDatagram::MaxPlainSize)
    return false;
  // Seal below writes Plain.size() + TagSize bytes starting at HeaderSize, so the buffer must
  // reach that far.
  Datagram.resize(KRDatagram::MinSize + Plain.size());
  auto* Bytes = reinterpret_cast<uint8_t*>(Datagram.data());
  KRDatagram::WriteHeader(Datagram.data(), Header);
  if (!Seal(Header.Counter, Bytes, KRDatagram::HeaderSize,
            reinterpret_cast<const uint8_t*>(Plain.constData()), size_t(Plain.size()),
            Bytes + KRDatagram::HeaderSize)) {
    // Cleared so a refusal gives the empty Datagram the caller expects, not a header with partial
    // ciphertext.
    Datagram.clear();
    return false;
  }
  return true;
}

bool TKRVoiceCipher::OpenDatagram(const KRDatagram::THeader& Header, const char* Data,
                                  qsizetype Size, QByteArray& Plain) {
  // Only the counter is taken from Header; the header bytes that are authenticated come from Data
  // itself.
  if (!Data || Size < KRDatagram::MinSize || Size > KRDatagram::MaxSize)
    return false;
  Plain.resize(Size - KRDatagram::MinSize);
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Data);
  // An empty plaintext still needs somewhere to point.
  uint8_t Empty = 0;
  uint8_t* To = Plain.isEmpty() ? &Empty : reinterpret_cast<uint8_t*>(Plain.data());
  return Open(Header.Counter, Bytes, KRDatagram::HeaderSize, Bytes + KRDatagram::HeaderSize,
              size_t(Size - KRDatagram::HeaderSize), To);
}
