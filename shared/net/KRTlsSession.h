// The server's side of one TLS 1.3 connection as pure byte work on OpenSSL: ciphertext read
// from the socket goes in, the plain frames come out; frames to send go in, the ciphertext to
// hand to the socket comes out. The transport keeps its own socket and send path, so a TLS
// frame leaves as a plain one does (one send(2), the same backlog bounds) with the cipher as
// the only extra work.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "KRTlsIdentity.h"

struct ssl_ctx_st;
struct ssl_st;

// What all server sessions share: the certificate, its key and the protocol settings.
class TKRTlsContext {
 public:
  // Empty Error: usable.
  explicit TKRTlsContext(const KRTlsIdentity::TIdentity& Identity);
  ~TKRTlsContext();
  TKRTlsContext(const TKRTlsContext&) = delete;
  TKRTlsContext& operator=(const TKRTlsContext&) = delete;

  bool Valid() const { return FContext != nullptr; }
  QString Error() const { return FError; }
  ssl_ctx_st* Handle() const { return FContext; }

 private:
  ssl_ctx_st* FContext = nullptr;
  QString FError;
};

class TKRTlsSession {
 public:
  explicit TKRTlsSession(const TKRTlsContext& Context);
  ~TKRTlsSession();
  TKRTlsSession(const TKRTlsSession&) = delete;
  TKRTlsSession& operator=(const TKRTlsSession&) = delete;

  // Takes ciphertext from the peer; appends what it decrypts to Plain and what must go back
  // (handshake messages) to Output. False once the session has failed (Error() says why): the
  // connection must end.
  bool Receive(const char* Data, qsizetype Size, QByteArray& Plain, QByteArray& Output);
  // Encrypts Data into Output (one record per call, for a frame). False when it cannot (not
  // established yet, failed): nothing was appended then.
  bool Send(const char* Data, qsizetype Size, QByteArray& Output);
  // The close_notify alert to send before closing; empty when there is none to send.
  QByteArray Close();

  bool Established() const { return FEstablished; }
  QString Error() const { return FError; }

 private:
  bool Drain(QByteArray& Output);
  bool Fail(const QString& What);

  ssl_st* FSsl = nullptr;
  struct bio_st* FIn = nullptr;   // owned by FSsl
  struct bio_st* FOut = nullptr;  // owned by FSsl
  bool FEstablished = false;
  bool FFailed = false;
  QString FError;
};
