#include "KRTlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace {

QString OpenSslError() {
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  if (Code == 0)
    return QStringLiteral("unknown error");
  char Buffer[256];
  ERR_error_string_n(Code, Buffer, sizeof Buffer);
  return QString::fromLatin1(Buffer);
}

// The certificate as OpenSSL holds it; nullptr when it cannot be read. The caller owns it.
X509* ToX509(const QSslCertificate& Certificate) {
  const QByteArray Pem = Certificate.toPem();
  BIO* Bio = BIO_new_mem_buf(Pem.constData(), int(Pem.size()));
  X509* Cert = Bio ? PEM_read_bio_X509(Bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(Bio);
  return Cert;
}

// What the reader below takes at once from the session: one frame of the largest kind fits.
constexpr int PlainChunk = 16 * 1024;

}  // namespace

// TLS 1.3 only (it knows no renegotiation), no client certificate (the login proves the
// client), no session tickets (a client connects once and stays).
TKRTlsContext::TKRTlsContext(const KRTlsIdentity::TIdentity& Identity) {
  SSL_CTX* Ctx = SSL_CTX_new(TLS_server_method());
  const auto Fail = [&](const QString& What) {
    FError = What + QStringLiteral(": ") + OpenSslError();
    SSL_CTX_free(Ctx);
  };
  if (!Ctx || SSL_CTX_set_min_proto_version(Ctx, TLS1_3_VERSION) != 1) {
    Fail(QStringLiteral("no TLS 1.3"));
    return;
  }
  SSL_CTX_set_num_tickets(Ctx, 0);
  // Every frame of every listener is encrypted on the server's loop: the cheapest of the
  // suites, all of them sound, goes first.
  SSL_CTX_set_ciphersuites(
      Ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(Ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
  X509* Cert = ToX509(Identity.Certificate);
  const bool CertOk = Cert && SSL_CTX_use_certificate(Ctx, Cert) == 1;
  X509_free(Cert);
  if (!CertOk) {
    Fail(QStringLiteral("certificate not usable"));
    return;
  }
  for (const QSslCertificate& Extra : Identity.Chain) {
    X509* Link = ToX509(Extra);
    // The context takes the certificate over when it accepts it.
    if (!Link || SSL_CTX_add_extra_chain_cert(Ctx, Link) != 1) {
      X509_free(Link);
      Fail(QStringLiteral("chain certificate not usable"));
      return;
    }
  }
  const QByteArray KeyPem = Identity.Key.toPem();
  BIO* KeyBio = BIO_new_mem_buf(KeyPem.constData(), int(KeyPem.size()));
  EVP_PKEY* Key = KeyBio ? PEM_read_bio_PrivateKey(KeyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(KeyBio);
  const bool KeyOk =
      Key && SSL_CTX_use_PrivateKey(Ctx, Key) == 1 && SSL_CTX_check_private_key(Ctx) == 1;
  EVP_PKEY_free(Key);
  if (!KeyOk) {
    Fail(QStringLiteral("key not usable"));
    return;
  }
  FContext = Ctx;
}

TKRTlsContext::~TKRTlsContext() {
  SSL_CTX_free(FContext);
}

TKRTlsSession::TKRTlsSession(const TKRTlsContext& Context) {
  if (!Context.Valid()) {
    Fail(QStringLiteral("no TLS context"));
    return;
  }
  FSsl = SSL_new(Context.Handle());
  FIn = BIO_new(BIO_s_mem());
  FOut = BIO_new(BIO_s_mem());
  if (!FSsl || !FIn || !FOut) {
    BIO_free(FIn);
    BIO_free(FOut);
    FIn = FOut = nullptr;
    Fail(QStringLiteral("no TLS session"));
    return;
  }
  // An empty input is "try again later", not the end of the stream.
  BIO_set_mem_eof_return(FIn, -1);
  SSL_set_bio(FSsl, FIn, FOut);
  SSL_set_accept_state(FSsl);
}

TKRTlsSession::~TKRTlsSession() {
  SSL_free(FSsl);
}

bool TKRTlsSession::Fail(const QString& What) {
  FFailed = true;
  if (FError.isEmpty())
    FError = What;
  return false;
}

bool TKRTlsSession::Drain(QByteArray& Output) {
  const int Pending = int(BIO_ctrl_pending(FOut));
  if (Pending <= 0)
    return true;
  const qsizetype At = Output.size();
  Output.resize(At + Pending);
  const int Got = BIO_read(FOut, Output.data() + At, Pending);
  Output.resize(At + std::max(Got, 0));
  return Got == Pending;
}

bool TKRTlsSession::Receive(const char* Data, qsizetype Size, QByteArray& Plain,
                            QByteArray& Output) {
  if (FFailed)
    return false;
  while (Size > 0) {
    const int Put = BIO_write(FIn, Data, int(std::min<qsizetype>(Size, 1 << 30)));
    if (Put <= 0)
      return Fail(QStringLiteral("cannot buffer the input"));
    Data += Put;
    Size -= Put;
  }
  if (!FEstablished) {
    const int Done = SSL_do_handshake(FSsl);
    const bool Sent = Drain(Output);
    if (Done != 1) {
      const int Why = SSL_get_error(FSsl, Done);
      if (Why != SSL_ERROR_WANT_READ && Why != SSL_ERROR_WANT_WRITE)
        return Fail(OpenSslError());
      return Sent || Fail(QStringLiteral("cannot take the output"));
    }
    FEstablished = true;
  }
  for (;;) {
    const qsizetype At = Plain.size();
    Plain.resize(At + PlainChunk);
    const int Got = SSL_read(FSsl, Plain.data() + At, PlainChunk);
    Plain.resize(At + std::max(Got, 0));
    if (Got > 0)
      continue;
    const int Why = SSL_get_error(FSsl, Got);
    if (Why == SSL_ERROR_WANT_READ)
      break;
    if (Why == SSL_ERROR_ZERO_RETURN)
      break;  // the peer's close_notify; its TCP close follows
    Drain(Output);
    return Fail(OpenSslError());
  }
  return Drain(Output) || Fail(QStringLiteral("cannot take the output"));
}

bool TKRTlsSession::Send(const char* Data, qsizetype Size, QByteArray& Output) {
  if (FFailed || !FEstablished)
    return false;
  if (Size > 0 && SSL_write(FSsl, Data, int(Size)) != int(Size)) {
    Fail(OpenSslError());
    return false;
  }
  return Drain(Output);
}

QByteArray TKRTlsSession::Close() {
  QByteArray Output;
  if (FSsl && FEstablished && !FFailed) {
    SSL_shutdown(FSsl);
    Drain(Output);
  }
  ERR_clear_error();
  return Output;
}
