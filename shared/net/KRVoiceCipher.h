// AES-256-GCM for one direction of the voice datagrams, on OpenSSL's EVP interface. The
// context keeps its key schedule for the life of the session: a packet costs one nonce
// setting and the cipher itself, no allocation.
//
// The nonce is never sent whole and never reused:
//
//   0        4                                  12
//   +--------+----------------------------------+
//   | salt   | packet counter (uint64, BE)      |
//   +--------+----------------------------------+
//
// The salt is the direction's (KRVoiceKeys), the counter travels in the datagram header, which
// is the associated data: a changed header fails authentication like a changed payload. The
// tag is the full 16 bytes.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "KRDatagram.h"
#include "KRVoiceKeys.h"

struct evp_cipher_ctx_st;

class TKRVoiceCipher {
 public:
  enum class TMode { Seal, Open };
  static constexpr int NonceSize = 12;
  static constexpr int TagSize = 16;

  TKRVoiceCipher(const KRVoiceKeys::TDirectionKey& Key, TMode Mode);
  ~TKRVoiceCipher();
  TKRVoiceCipher(const TKRVoiceCipher&) = delete;
  TKRVoiceCipher& operator=(const TKRVoiceCipher&) = delete;

  bool Valid() const { return FCtx != nullptr; }

  // Encrypts Plain into Out (PlainSize bytes of ciphertext, then the 16-byte tag; Out may be
  // Plain itself). Refuses a counter not above the last one sealed, so a nonce can never be
  // used twice with this key whatever the caller does; false then, or when the cipher fails.
  bool Seal(uint64_t Counter, const uint8_t* Aad, size_t AadSize, const uint8_t* Plain,
            size_t PlainSize, uint8_t* Out);

  // Checks and decrypts Sealed (ciphertext + tag, SealedSize >= 16) into Plain
  // (SealedSize - 16 bytes; may be Sealed itself). False when anything does not
  // authenticate; Plain's content is then undefined and must not be used.
  bool Open(uint64_t Counter, const uint8_t* Aad, size_t AadSize, const uint8_t* Sealed,
            size_t SealedSize, uint8_t* Plain);

  // A whole datagram (KRDatagram): Header, then Plain sealed under it, into Datagram (its
  // buffer reused). False, Datagram empty, when Plain is over KRDatagram::MaxPlainSize or
  // Seal refuses.
  bool SealDatagram(const KRDatagram::THeader& Header, const QByteArray& Plain,
                    QByteArray& Datagram);
  // Opens a received datagram whose header KRDatagram::ReadHeader gave: the plaintext into
  // Plain (its buffer reused). False when it does not authenticate.
  bool OpenDatagram(const KRDatagram::THeader& Header, const char* Data, qsizetype Size,
                    QByteArray& Plain);

 private:
  bool SetNonce(uint64_t Counter);

  evp_cipher_ctx_st* FCtx = nullptr;
  TMode FMode;
  KRVoiceKeys::TDirectionKey::TSaltBytes FSalt{};
  bool FSealedAny = false;
  uint64_t FLastSealed = 0;
};
