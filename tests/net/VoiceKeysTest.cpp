// Voice keys from both sources: the X25519 exchange as the two sides run it, and the TLS
// exporter on a real in-memory handshake; the public key's text form.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <QByteArray>
#include <numeric>

#include "KRTlsSession.h"
#include "KRVoiceKeys.h"
#include "TlsTestUtil.h"

using namespace KRVoiceKeys;
using kavrel_test::TestIdentity;

namespace {

bool SameKeys(const TKeys& A, const TKeys& B) {
  // Keys match only if all four arrays agree: the key and salt in each direction.
  return A.ClientToServer.Key == B.ClientToServer.Key &&
         A.ClientToServer.Salt == B.ClientToServer.Salt &&
         A.ServerToClient.Key == B.ServerToClient.Key &&
         A.ServerToClient.Salt == B.ServerToClient.Salt;
}

}  // namespace

TEST(VoiceKeys, ExportedBytesSplitInTheDocumentedOrder) {
  std::array<uint8_t, MaterialSize> Material;
  // Each byte equals its own offset, so the values read back show where every field was cut from.
  std::iota(Material.begin(), Material.end(), uint8_t(0));
  const auto Keys = FromExported(Material.data(), Material.size());
  ASSERT_TRUE(Keys);
  EXPECT_EQ(Keys->ClientToServer.Key[0], 0);
  EXPECT_EQ(Keys->ClientToServer.Key[31], 31);
  EXPECT_EQ(Keys->ClientToServer.Salt, (std::array<uint8_t, 4>{32, 33, 34, 35}));
  EXPECT_EQ(Keys->ServerToClient.Key[0], 36);
  // Traced from the offsets: bytes 0 to 31 form the client-to-server key, 32 to 35 its salt, 36 to
  // 67 the server-to-client key, and 68 to 71 its salt.
  EXPECT_EQ(Keys->ServerToClient.Salt, (std::array<uint8_t, 4>{68, 69, 70, 71}));
  // One byte short of MaterialSize yields no keys.
  EXPECT_FALSE(FromExported(Material.data(), Material.size() - 1));
  // The session id becomes four bytes, most significant byte first.
  EXPECT_EQ(SessionContext(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(VoiceKeys, BothSidesOfTheExchangeDeriveTheSameKeysBoundToTheSession) {
  TExchange Client, Server;
  ASSERT_TRUE(Client.Valid() && Server.Valid());
  EXPECT_NE(Client.PublicKey(), Server.PublicKey());

  const auto OnClient = Client.Derive(Server.PublicKey(), 7, true);
  // The server passes false as the third argument where the client passes true, and both still
  // arrive at identical keys.
  const auto OnServer = Server.Derive(Client.PublicKey(), 7, false);
  ASSERT_TRUE(OnClient && OnServer);
  EXPECT_TRUE(SameKeys(*OnClient, *OnServer));
  EXPECT_NE(OnClient->ClientToServer.Key, OnClient->ServerToClient.Key);

  // Another session id, a swapped role or a third party's key give other keys.
  const auto OtherSession = Client.Derive(Server.PublicKey(), 8, true);
  const auto SwappedRole = Client.Derive(Server.PublicKey(), 7, false);
  TExchange Intruder;
  const auto WithIntruder = Intruder.Derive(Client.PublicKey(), 7, false);
  ASSERT_TRUE(OtherSession && SwappedRole && WithIntruder);
  // Only the client-to-server key is compared; any change there is enough to show the inputs
  // matter.
  for (const TKeys* Other : {&*OtherSession, &*SwappedRole, &*WithIntruder})
    EXPECT_NE(Other->ClientToServer.Key, OnClient->ClientToServer.Key);

  // A low-order point (here all zeros) would make the secret known to anyone: refused.
  EXPECT_FALSE(Client.Derive(TPublicKey{}, 7, true));
}

TEST(VoiceKeys, PublicKeyTextIs43Base64UrlCharactersReadBackStrictly) {
  TPublicKey Key;
  // 32 bytes running from 0xE0 to 0xFF.
  std::iota(Key.begin(), Key.end(), uint8_t(0xE0));  // bytes that need '-' and '_'
  const QString Text = PublicKeyText(Key);
  // 32 bytes are 256 bits, and 43 characters of 6 bits carry 258, so the last character has two
  // spare bits that a key always leaves at zero.
  EXPECT_EQ(Text, QStringLiteral("4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8"));
  EXPECT_EQ(ReadPublicKeyText(Text), Key);

  TExchange Side;
  EXPECT_EQ(Side.PublicText().size(), PublicTextLength);
  EXPECT_EQ(ReadPublicKeyText(Side.PublicText()), Side.PublicKey());

  const QString Refused[] = {
      Text.left(42),                        // short
      Text + u'A',                          // long
      Text + u'=',                          // padded
      Text.left(42) + u'9',                 // last character with bits no key has
      Text.left(10) + u'+' + Text.mid(11),  // base64, not base64url
      Text.left(10) + u' ' + Text.mid(11),
      Text.left(10) + QChar(0x00E9) + Text.mid(11),
  };
  // The text is printed with each failure to show which variant was wrongly accepted.
  for (const QString& T : Refused) EXPECT_FALSE(ReadPublicKeyText(T)) << T.toStdString();
}

TEST(VoiceKeys, BothEndsOfATlsSessionExportTheSameKeys) {
  TKRTlsContext ServerContext(TestIdentity());
  ASSERT_TRUE(ServerContext.Valid());
  SSL_CTX* ClientContext = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(ClientContext);
  SSL* Server = SSL_new(ServerContext.Handle());
  SSL* Client = SSL_new(ClientContext);
  // A memory pipe: what one end writes the other reads.
  BIO *ServerEnd = nullptr, *ClientEnd = nullptr;
  // A size of 0 asks OpenSSL for its default buffer size on each end.
  ASSERT_EQ(BIO_new_bio_pair(&ServerEnd, 0, &ClientEnd, 0), 1);
  // One BIO serves as both the read and write side; the SSL object takes ownership and frees it.
  SSL_set_bio(Server, ServerEnd, ServerEnd);
  SSL_set_bio(Client, ClientEnd, ClientEnd);
  SSL_set_accept_state(Server);
  SSL_set_connect_state(Client);

  EXPECT_FALSE(FromTls(Server, 1)) << "nothing to export before the handshake";
  // Each side advances as far as it can and then waits for the other; ten rounds is only an upper
  // bound.
  for (int Round = 0; Round < 10 && !(SSL_is_init_finished(Server) && SSL_is_init_finished(Client));
       ++Round) {
    SSL_do_handshake(Client);
    SSL_do_handshake(Server);
  }
  ASSERT_TRUE(SSL_is_init_finished(Server) && SSL_is_init_finished(Client));

  const auto OnServer = FromTls(Server, 1);
  const auto OnClient = FromTls(Client, 1);
  // A different session id exported from the same connection gives different keys.
  const auto OtherSession = FromTls(Server, 2);
  ASSERT_TRUE(OnServer && OnClient && OtherSession);
  EXPECT_TRUE(SameKeys(*OnServer, *OnClient));
  EXPECT_NE(OnServer->ClientToServer.Key, OnServer->ServerToClient.Key);
  EXPECT_NE(OtherSession->ClientToServer.Key, OnServer->ClientToServer.Key);

  // Freeing each SSL also frees the BIO pair ends it owns.
  SSL_free(Client);
  SSL_free(Server);
  SSL_CTX_free(ClientContext);
}
