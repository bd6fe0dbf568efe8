/*
 * Derives the per-direction voice keys and salts, either from a finished TLS session's exporter or
 * from an X25519 exchange expanded with HKDF-SHA256. It also reads and writes public keys as
 * unpadded base64url text. Both derivations end in FromExported, which splits one block of
 * MaterialSize bytes in a fixed order, so both ends get the same keys. Secret intermediates sit in
 * TSecret buffers that are wiped when they leave scope.
 */
#include "KRVoiceKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <QByteArray>
#include <algorithm>
#include <cstring>
#include <memory>

namespace KRVoiceKeys {

namespace {

struct TPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* Ctx) const { EVP_PKEY_CTX_free(Ctx); }
};
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree>;

struct TPkeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;

// Wipes a buffer of secret bytes when it goes out of scope, whichever way.
template <size_t N>
struct TSecret {
  std::array<uint8_t, N> Bytes{};
  // OPENSSL_cleanse is used so the wipe is not optimised away as a dead store.
  ~TSecret() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

constexpr auto Base64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

}  // namespace

void TKeys::Wipe() {
  // Overwrites every byte of the object, keys and salts of both directions.
  OPENSSL_cleanse(this, sizeof(*this));
}

std::array<uint8_t, 4> SessionContext(uint32_t SessionId) {
  // Most significant byte first: session 0x01020304 gives {1, 2, 3, 4}.
  return {uint8_t(SessionId >> 24), uint8_t(SessionId >> 16), uint8_t(SessionId >> 8),
          uint8_t(SessionId)};
}

std::optional<TKeys> FromExported(const uint8_t* Material, size_t Size) {
  // Anything other than exactly MaterialSize bytes is refused, so the four Takes below never read
  // past the end.
  if (!Material || Size != size_t(MaterialSize))
    return std::nullopt;
  TKeys Keys;
  const uint8_t* At = Material;
  auto Take = [&At](auto& To) {
    std::memcpy(To.data(), At, To.size());
    At += To.size();
  };
  // The order is client-to-server key, its salt, server-to-client key, its salt; both ends must
  // split the same way.
  Take(Keys.ClientToServer.Key);
  Take(Keys.ClientToServer.Salt);
  Take(Keys.ServerToClient.Key);
  Take(Keys.ServerToClient.Salt);
  return Keys;
}

std::optional<TKeys> FromTls(ssl_st* Ssl, uint32_t SessionId) {
  // Keying material can only be exported once the handshake has finished.
  if (!Ssl || !SSL_is_init_finished(Ssl))
    return std::nullopt;
  const auto Context = SessionContext(SessionId);
  TSecret<MaterialSize> Material;
  // The final 1 makes the session bytes part of the export, so each session id yields different
  // keys from the same TLS connection.
  if (SSL_export_keying_material(Ssl, Material.Bytes.data(), Material.Bytes.size(), ExporterLabel,
                                 sizeof(ExporterLabel) - 1, Context.data(), Context.size(), 1) != 1)
    return std::nullopt;
  return FromExported(Material.Bytes.data(), Material.Bytes.size());
}

QString PublicKeyText(const TPublicKey& Key) {
  const QByteArray Raw(reinterpret_cast<const char*>(Key.data()), qsizetype(Key.size()));
  return QString::fromLatin1(Raw.toBase64(Base64Url));
}

std::optional<TPublicKey> ReadPublicKeyText(QStringView Text) {
  // The length is checked before decoding, so text of the wrong size is never decoded.
  if (Text.size() != PublicTextLength)
    return std::nullopt;
  const QByteArray Latin = Text.toLatin1();
  auto Decoded =
      QByteArray::fromBase64Encoding(Latin, Base64Url | QByteArray::AbortOnBase64DecodingErrors);
  if (!Decoded || Decoded.decoded.size() != PublicKeySize)
    return std::nullopt;
  // 43 characters carry 258 bits: a text whose last two bits are set names the same key as
  // another text. Only the form we write is read, so a key has one text.
  if (Decoded.decoded.toBase64(Base64Url) != Latin)
    return std::nullopt;
  TPublicKey Key;
  std::memcpy(Key.data(), Decoded.decoded.constData(), Key.size());
  return Key;
}

// ---------------------------------------------------------------------------------------------

TExchange::TExchange() {
  TPkeyCtx Ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* Made = nullptr;
  // On any failure FKey stays null and Derive refuses; the half-made key is freed by TPkey.
  if (!Ctx || EVP_PKEY_keygen_init(Ctx.get()) != 1 || EVP_PKEY_keygen(Ctx.get(), &Made) != 1)
    return;
  TPkey Key(Made);
  size_t Length = FPublic.size();
  if (EVP_PKEY_get_raw_public_key(Key.get(), FPublic.data(), &Length) != 1 ||
      Length != FPublic.size())
    return;
  // Ownership passes to FKey only once the public key has been read whole.
  FKey = Key.release();
}

TExchange::~TExchange() {
  EVP_PKEY_free(FKey);
}

std::optional<TKeys> TExchange::Derive(const TPublicKey& Peer, uint32_t SessionId,
                                       bool IsClient) const {
  if (!FKey)
    return std::nullopt;
  TPkey PeerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Peer.data(), Peer.size()));
  TPkeyCtx Ctx(EVP_PKEY_CTX_new(FKey, nullptr));
  TSecret<32> Shared;
  size_t SharedLength = Shared.Bytes.size();
  // OpenSSL refuses to derive the all-zero secret a low-order peer key would give.
  if (!PeerKey || !Ctx || EVP_PKEY_derive_init(Ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(Ctx.get(), PeerKey.get()) != 1 ||
      EVP_PKEY_derive(Ctx.get(), Shared.Bytes.data(), &SharedLength) != 1 ||
      SharedLength != Shared.Bytes.size())
    return std::nullopt;

  // Salt: both public keys, the client's first; info: the purpose and the session id.
  std::array<uint8_t, 2 * PublicKeySize> Salt;
  // The salt is ordered by role, not by own and peer key, so client and server build the same salt
  // and derive the same material.
  const TPublicKey& ClientKey = IsClient ? FPublic : Peer;
  const TPublicKey& ServerKey = IsClient ? Peer : FPublic;
  std::copy(ClientKey.begin(), ClientKey.end(), Salt.begin());
  std::copy(ServerKey.begin(), ServerKey.end(), Salt.begin() + PublicKeySize);
  // The info is the label without its last char, then the four session bytes.
  std::array<uint8_t, sizeof(HkdfInfo) - 1 + 4> Info;
  std::memcpy(Info.data(), HkdfInfo, sizeof(HkdfInfo) - 1);
  const auto Context = SessionContext(SessionId);
  std::copy(Context.begin(), Context.end(), Info.begin() + sizeof(HkdfInfo) - 1);

  TPkeyCtx Kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  TSecret<MaterialSize> Material;
  size_t MaterialLength = Material.Bytes.size();
  // HKDF's default extract-and-expand mode with SHA-256 over the shared secret; MaterialLength
  // must come back exactly as requested.
  if (!Kdf || EVP_PKEY_derive_init(Kdf.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(Kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(Kdf.get(), Salt.data(), int(Salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(Kdf.get(), Shared.Bytes.data(), int(Shared.Bytes.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(Kdf.get(), Info.data(), int(Info.size())) != 1 ||
      EVP_PKEY_derive(Kdf.get(), Material.Bytes.data(), &MaterialLength) != 1 ||
      MaterialLength != Material.Bytes.size())
    return std::nullopt;
  return FromExported(Material.Bytes.data(), Material.Bytes.size());
}

}  // namespace KRVoiceKeys
