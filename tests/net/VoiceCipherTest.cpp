// AES-256-GCM for the datagrams: the published answers, the nonce's layout, what fails to
// open, and the sealer's refusal to use a counter twice.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <vector>

#include "KRDatagram.h"
#include "KRVoiceCipher.h"

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Hex(const char* Text) {
  const QByteArray Raw = QByteArray::fromHex(Text);
  return TBytes(Raw.begin(), Raw.end());
}

KRVoiceKeys::TDirectionKey KeyOf(uint8_t Fill, uint8_t SaltFill) {
  KRVoiceKeys::TDirectionKey Key;
  Key.Key.fill(Fill);
  Key.Salt.fill(SaltFill);
  return Key;
}

// ASSERT_* may only be used in functions that return void, so a failed seal is recorded with
// EXPECT_TRUE and the buffer is still returned.
TBytes SealBytes(TKRVoiceCipher& Cipher, uint64_t Counter, const TBytes& Aad, const TBytes& Plain) {
  // The output is the plaintext's length plus TagSize, so the ciphertext is as long as the
  // plaintext and the tag follows it.
  TBytes Out(Plain.size() + TKRVoiceCipher::TagSize);
  EXPECT_TRUE(Cipher.Seal(Counter, Aad.data(), Aad.size(), Plain.data(), Plain.size(), Out.data()));
  return Out;
}

}  // namespace

TEST(VoiceCipher, MatchesThePublishedGcmAnswersForAZeroKeyAndNonce) {
  // Test cases 13 and 14 of the GCM authors' published vectors: key and nonce all zeros (salt 0,
  // counter 0).
  TKRVoiceCipher Cipher(KeyOf(0, 0), TKRVoiceCipher::TMode::Seal);
  // Both answers are checked by length too: empty input seals to the 16-byte tag alone, and 16
  // zero bytes seal to 32 bytes, the ciphertext followed by the tag.
  ASSERT_TRUE(Cipher.Valid());
  EXPECT_EQ(SealBytes(Cipher, 0, {}, {}), Hex("530f8afbc74536b9a963b4f1c4cb738b"));
  // A fresh cipher, so counter 0 is this sealer's first use of it.
  TKRVoiceCipher Again(KeyOf(0, 0), TKRVoiceCipher::TMode::Seal);
  EXPECT_EQ(SealBytes(Again, 0, {}, TBytes(16, 0)),
            Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST(VoiceCipher, NonceIsTheSaltThenTheCounterBigEndian) {
  const auto Key = KeyOf(0x42, 0xA5);
  TKRVoiceCipher Cipher(Key, TKRVoiceCipher::TMode::Seal);
  const TBytes Aad = {1, 2, 3}, Plain = {9, 8, 7, 6, 5};
  // The counter 0x0102030405060708 should appear in the nonce as the bytes 1 through 8 in that
  // order, after four salt bytes of 0xA5.
  const TBytes Sealed = SealBytes(Cipher, 0x0102030405060708ull, Aad, Plain);

  // The same with OpenSSL's one-shot use and the nonce written out by hand.
  const uint8_t Nonce[12] = {0xA5, 0xA5, 0xA5, 0xA5, 1, 2, 3, 4, 5, 6, 7, 8};
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  TBytes Expected(Plain.size() + 16);
  int Length = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(Ctx, EVP_aes_256_gcm(), nullptr, Key.Key.data(), Nonce), 1);
  // A null output buffer tells OpenSSL that these bytes are additional authenticated data, not
  // plaintext.
  EVP_EncryptUpdate(Ctx, nullptr, &Length, Aad.data(), int(Aad.size()));
  EVP_EncryptUpdate(Ctx, Expected.data(), &Length, Plain.data(), int(Plain.size()));
  // For GCM the final call writes no bytes, so the end of the ciphertext is where the tag goes
  // next.
  EVP_EncryptFinal_ex(Ctx, Expected.data() + Plain.size(), &Length);
  EVP_CIPHER_CTX_ctrl(Ctx, EVP_CTRL_GCM_GET_TAG, 16, Expected.data() + Plain.size());
  EVP_CIPHER_CTX_free(Ctx);
  EXPECT_EQ(Sealed, Expected);
}

TEST(VoiceCipher, OnlyTheUntouchedDatagramOpens) {
  const auto Key = KeyOf(7, 3);
  TKRVoiceCipher Sealer(Key, TKRVoiceCipher::TMode::Seal);
  TKRVoiceCipher Opener(Key, TKRVoiceCipher::TMode::Open);
  const QByteArray Plain = QByteArrayLiteral("twenty ms of voice");
  QByteArray Datagram;
  ASSERT_TRUE(Sealer.SealDatagram({KRDatagram::TType::Voice, 0xCAFE, 41}, Plain, Datagram));
  // The datagram grows only by the fixed MinSize; the sealed voice adds exactly the plaintext's
  // length.
  ASSERT_EQ(Datagram.size(), KRDatagram::MinSize + Plain.size());

  QByteArray Opened;
  const auto Header = KRDatagram::ReadHeader(Datagram.constData(), Datagram.size());
  ASSERT_TRUE(Header);
  // The opener gets the parsed header and the whole datagram, so changes to the header bytes are
  // also caught, as the loop below shows.
  ASSERT_TRUE(Opener.OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Opened));
  EXPECT_EQ(Opened, Plain);
  // Opening twice works: replays are the window's business, not the cipher's.
  EXPECT_TRUE(Opener.OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Opened));

  // Every single bit flipped anywhere (header, ciphertext, tag) fails.
  for (qsizetype Byte = 0; Byte < Datagram.size(); ++Byte)
    for (int Bit = 0; Bit < 8; ++Bit) {
      QByteArray Bad = Datagram;
      Bad[Byte] = char(Bad[Byte] ^ (1 << Bit));
      auto BadHeader = KRDatagram::ReadHeader(Bad.constData(), Bad.size());
      // Flips that make ReadHeader refuse the header never reach the opener.
      if (!BadHeader)
        continue;  // a header no reader takes
      EXPECT_FALSE(Opener.OpenDatagram(*BadHeader, Bad.constData(), Bad.size(), Opened))
          << Byte << "/" << Bit;
    }
  // The other direction's key, a cut tag.
  TKRVoiceCipher Other(KeyOf(7, 4), TKRVoiceCipher::TMode::Open);
  // Only the salt fill differs (4 instead of 3), so the failure shows that the salt is part of the
  // nonce.
  EXPECT_FALSE(Other.OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Opened));
  // Dropping the last byte leaves the tag one byte short.
  EXPECT_FALSE(Opener.OpenDatagram(*Header, Datagram.constData(), Datagram.size() - 1, Opened));
}

TEST(VoiceCipher, SealerNeverUsesACounterTwice) {
  TKRVoiceCipher Sealer(KeyOf(1, 1), TKRVoiceCipher::TMode::Seal);
  QByteArray Datagram;
  const QByteArray Plain(20, 'x');
  EXPECT_TRUE(Sealer.SealDatagram({KRDatagram::TType::Ping, 1, 5}, Plain, Datagram));
  // Counter 5 was already used by the ping, so the counter is shared across datagram types, and a
  // refused seal leaves the output empty.
  EXPECT_FALSE(Sealer.SealDatagram({KRDatagram::TType::Voice, 1, 5}, Plain, Datagram));
  EXPECT_TRUE(Datagram.isEmpty());
  // A counter below the last one is refused too: counters must rise.
  EXPECT_FALSE(Sealer.SealDatagram({KRDatagram::TType::Voice, 1, 4}, Plain, Datagram));
  EXPECT_TRUE(Sealer.SealDatagram({KRDatagram::TType::Voice, 1, 6}, Plain, Datagram));
  // Too large for a datagram.
  EXPECT_FALSE(Sealer.SealDatagram({KRDatagram::TType::Voice, 1, 7},
                                   QByteArray(KRDatagram::MaxPlainSize + 1, 'x'), Datagram));
  // An opener does not seal.
  TKRVoiceCipher Opener(KeyOf(1, 1), TKRVoiceCipher::TMode::Open);
  EXPECT_FALSE(Opener.SealDatagram({KRDatagram::TType::Voice, 1, 8}, Plain, Datagram));
}

TEST(VoiceCipher, SealsAndOpensInPlace) {
  const auto Key = KeyOf(9, 9);
  TKRVoiceCipher Sealer(Key, TKRVoiceCipher::TMode::Seal);
  TKRVoiceCipher Opener(Key, TKRVoiceCipher::TMode::Open);
  // 24 bytes: 8 bytes of plaintext followed by 16 bytes of room for the tag.
  TBytes Buffer = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The input and output pointers are the same buffer.
  ASSERT_TRUE(Sealer.Seal(3, nullptr, 0, Buffer.data(), 8, Buffer.data()));
  EXPECT_NE(Buffer[0], 1);
  // Open is given all 24 bytes, ciphertext and tag, and writes the 8 plaintext bytes back over the
  // front.
  ASSERT_TRUE(Opener.Open(3, nullptr, 0, Buffer.data(), Buffer.size(), Buffer.data()));
  EXPECT_EQ(TBytes(Buffer.begin(), Buffer.begin() + 8), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
}
