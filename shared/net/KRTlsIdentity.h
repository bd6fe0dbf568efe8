// The server's TLS identity: its certificate and private key, read from PEM files or, the
// first time, made as a self-signed pair (ECDSA P-256) by OpenSSL's libcrypto. Also the one
// written form of a certificate's fingerprint, SHA-256 over its DER encoding, which both
// programs show and the client pins.
//
// Nothing here touches a socket; the transports take the loaded identity.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <optional>

namespace KRTlsIdentity {

struct TIdentity {
  QSslCertificate Certificate;   // the server's own
  QList<QSslCertificate> Chain;  // any further certificates of the file (CA-signed)
  QSslKey Key;
};

// How long a made certificate is valid.
inline constexpr int SelfSignedDays = 20 * 365;

// The files beside the settings file that a server with TLS on and no files of its own uses.
QString DefaultCertificateFile(const QString& SettingsFile);
QString DefaultKeyFile(const QString& SettingsFile);

// Makes a new P-256 key and a self-signed certificate for CommonName and writes both as PEM:
// the key file created owner-only (mode 0600 from the start), the certificate readable. An
// existing file is never overwritten. False with Error when anything fails; nothing half
// written is left behind.
bool Create(const QString& CertificateFile, const QString& KeyFile, const QString& CommonName,
            QString* Error);

// Reads the certificate (with any chain after it) and the key (EC or RSA, unencrypted PEM),
// and checks that they belong together.
std::optional<TIdentity> Load(const QString& CertificateFile, const QString& KeyFile,
                              QString* Error);

// The identity a server uses: the files named (owner's own) or, with both names empty, the
// default files beside the settings, made on first use (Created tells). Error says why not.
std::optional<TIdentity> LoadOrCreate(const QString& CertificateFile, const QString& KeyFile,
                                      const QString& SettingsFile, bool* Created, QString* Error);

// "SHA256:" and the 32 bytes as colon-separated upper-case hex pairs.
QString Fingerprint(const QSslCertificate& Certificate);
QString FormatFingerprint(const QByteArray& Digest);
// The 32 digest bytes of a fingerprint as a person may type it: with or without the prefix
// (any case) and the colons (or spaces), hex in any case. nullopt when it is not one.
std::optional<QByteArray> ParseFingerprint(const QString& Text);
// Text in the written form; empty when it is no fingerprint.
QString NormalizeFingerprint(const QString& Text);

}  // namespace KRTlsIdentity
