// The keys of the voice datagrams: one AES-256 key and one 4-byte nonce salt per direction,
// never fixed and never derived from a password. Two sources:
//
// - A TLS connection: both ends export the same 72 bytes from the session (RFC 8446 exporter,
//   label "EXPORTER-kavrel-voice", context = the voice session id, 4 bytes big-endian), so no
//   key material crosses the wire. The server holds the SSL object (FromTls). The client's
//   QSslSocket offers no exporter in Qt 6 (no native handle, no keying-material call in
//   QSslSocket, QSslConfiguration or the public TLS backend API), so a client on TLS uses the
//   exchange below inside the TLS connection instead; FromExported is there for a client
//   whose TLS stack can export.
// - An X25519 exchange in command blocks (plain port, or TLS without an exporter): each side
//   sends a fresh public key, both derive the shared secret, and HKDF-SHA256 stretches it
//   with both public keys and the session id bound in, so a passive observer learns nothing
//   and a key from another session gives other keys.
//
// The 72 bytes, from either source, are split in this order:
//
//   0                 32       36                68       72
//   +-----------------+--------+-----------------+--------+
//   | key c->s        | salt   | key s->c        | salt   |
//   +-----------------+--------+-----------------+--------+
//
// A public key travels as 43 characters of base64url without padding, e.g. in a field
// "X:<43 chars>||" (47 characters, well inside the 67 a command block has after "KAVREL||").
#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>
#include <optional>

struct ssl_st;
struct evp_pkey_st;

namespace KRVoiceKeys {

inline constexpr int KeySize = 32;
inline constexpr int SaltSize = 4;
inline constexpr int MaterialSize = 2 * (KeySize + SaltSize);
inline constexpr int PublicKeySize = 32;
inline constexpr int PublicTextLength = 43;
inline constexpr char ExporterLabel[] = "EXPORTER-kavrel-voice";
inline constexpr char HkdfInfo[] = "kavrel voice keys";

struct TDirectionKey {
  using TSaltBytes = std::array<uint8_t, SaltSize>;
  std::array<uint8_t, KeySize> Key{};
  TSaltBytes Salt{};
};

struct TKeys {
  TDirectionKey ClientToServer;
  TDirectionKey ServerToClient;
  // Overwrites the key bytes (for a copy that is no longer needed).
  void Wipe();
};

// The exporter's context for a session id: its 4 bytes, big-endian.
std::array<uint8_t, 4> SessionContext(uint32_t SessionId);

// The keys from the 72 bytes laid out above; nullopt for any other size.
std::optional<TKeys> FromExported(const uint8_t* Material, size_t Size);

// Exports from an established TLS 1.3 session (either end gives the same keys); nullopt when
// the session cannot export (not established, failed).
std::optional<TKeys> FromTls(ssl_st* Ssl, uint32_t SessionId);

using TPublicKey = std::array<uint8_t, PublicKeySize>;

// The 43-character text of a public key, and its strict reading: exactly 43 characters of
// the base64url alphabet in their one canonical form; nullopt for anything else.
QString PublicKeyText(const TPublicKey& Key);
std::optional<TPublicKey> ReadPublicKeyText(QStringView Text);

// One side of an X25519 exchange: a fresh key pair, used for one session.
class TExchange {
 public:
  TExchange();  // makes the key pair; Valid() says whether that worked
  ~TExchange();
  TExchange(const TExchange&) = delete;
  TExchange& operator=(const TExchange&) = delete;

  bool Valid() const { return FKey != nullptr; }
  const TPublicKey& PublicKey() const { return FPublic; }
  QString PublicText() const { return PublicKeyText(FPublic); }

  // The keys from the peer's public key. Client and server call it with the same session id
  // and get the same keys; IsClient says which of the two public keys is this side's. nullopt
  // when the peer's key is unusable (a low-order point gives an all-zero secret).
  std::optional<TKeys> Derive(const TPublicKey& Peer, uint32_t SessionId, bool IsClient) const;

 private:
  evp_pkey_st* FKey = nullptr;
  TPublicKey FPublic{};
};

}  // namespace KRVoiceKeys
