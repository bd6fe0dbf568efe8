/*
 * Makes and reads the server's certificate and key with libcrypto, and turns SHA-256 fingerprints
 * between digest bytes and text. LoadOrCreate picks the named files or the defaults beside the
 * settings; on first use Create has MakePair build both as PEM in memory and WriteNewFile store
 * each one, and Load then reads them through Qt and checks with libcrypto that the key matches the
 * certificate. Failures return false or nullopt, with text put in Error only when a pointer is
 * given.
 */
#include "KRTlsIdentity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <cerrno>
#include <cstring>
#include <memory>

namespace KRTlsIdentity {

namespace {

const QString Prefix = QStringLiteral("SHA256:");
constexpr int DigestSize = 32;

// Deleter calling the given OpenSSL free function, so each unique_ptr releases its object on every
// early return.
template <typename T, void (*Free)(T*)>
struct TFree {
  void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

// Fills Error with Text and the first queued OpenSSL error, if any, then empties the queue so a
// later failure does not report a stale one; always false, so callers return it directly.
bool Fail(QString* Error, const QString& Text) {
  if (Error) {
    QString Detail;
    if (const unsigned long Code = ERR_get_error()) {
      char Buffer[256];
      ERR_error_string_n(Code, Buffer, sizeof Buffer);
      Detail = QStringLiteral(" (%1)").arg(QString::fromLatin1(Buffer));
    }
    *Error = Text + Detail;
  }
  ERR_clear_error();
  return false;
}

// The PEM text of what Write puts into a memory BIO.
template <typename F>
QByteArray Pem(F&& Write) {
  TBio Bio(BIO_new(BIO_s_mem()));
  if (!Bio || !Write(Bio.get()))
    return {};
  char* Data = nullptr;
  // The bytes belong to the BIO; the QByteArray constructor copies them before the BIO is freed at
  // return. An empty array means failure.
  const long Size = BIO_get_mem_data(Bio.get(), &Data);
  return QByteArray(Data, Size);
}

// Writes Bytes to a new file of the given mode (set at creation, so a key is never readable
// by others, not even for a moment); an existing file is left alone and reported.
bool WriteNewFile(const QString& Path, const QByteArray& Bytes, mode_t Mode, QString* Error) {
  const QByteArray Native = QFile::encodeName(Path);
  // O_EXCL makes open fail when the path exists, which is how an existing file is left alone.
  const int Fd = ::open(Native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
  if (Fd < 0)
    return Fail(Error, QStringLiteral("cannot create %1: %2")
                           .arg(Path, QString::fromLocal8Bit(std::strerror(errno))));
  qsizetype Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = ::write(Fd, Bytes.constData() + Done, size_t(Bytes.size() - Done));
    // A write interrupted by a signal is retried; another error or a zero-byte write ends the
    // loop, and the short count then fails the check below.
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      break;
    Done += N;
  }
  const bool Ok = Done == Bytes.size() && ::fsync(Fd) == 0;
  // errno is saved before close, which may change it.
  const int Saved = errno;
  ::close(Fd);
  if (!Ok) {
    ::unlink(Native.constData());
    return Fail(Error, QStringLiteral("cannot write %1: %2")
                           .arg(Path, QString::fromLocal8Bit(std::strerror(Saved))));
  }
  return true;
}

bool MakePair(const QString& CommonName, QByteArray& CertificatePem, QByteArray& KeyPem,
              QString* Error) {
  TKey Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!Key)
    return Fail(Error, QStringLiteral("cannot make a P-256 key"));
  TCert Cert(X509_new());
  if (!Cert)
    return Fail(Error, QStringLiteral("cannot make a certificate"));
  unsigned char Serial[16];
  if (RAND_bytes(Serial, sizeof Serial) != 1)
    return Fail(Error, QStringLiteral("no random serial number"));
  // Clearing the top bit of the first, most significant byte keeps the 128-bit serial positive
  // when read as a big-endian integer.
  Serial[0] &= 0x7F;  // a positive number
  std::unique_ptr<BIGNUM, TFree<BIGNUM, BN_free>> Number(BN_bin2bn(Serial, sizeof Serial, nullptr));
  // An empty name falls back to a fixed one; the name is cut to its first 64 QString characters
  // before UTF-8 encoding.
  const QByteArray Name =
      (CommonName.isEmpty() ? QStringLiteral("Kavrel server") : CommonName).left(64).toUtf8();
  X509_NAME* Subject = X509_get_subject_name(Cert.get());
  // Version value 2 means X.509 v3, needed for the extensions; notBefore is a day before now so
  // the certificate already counts as valid on a clock up to a day behind, notAfter is
  // SelfSignedDays ahead, and issuer equal to subject makes it self-signed. Each step runs only if
  // the one before succeeded.
  const bool Built =
      Number && X509_set_version(Cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(Number.get(), X509_get_serialNumber(Cert.get())) &&
      X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -24 * 3600) &&
      X509_time_adj_ex(X509_getm_notAfter(Cert.get()), SelfSignedDays, 0, nullptr) &&
      X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(Name.constData()),
                                 int(Name.size()), -1, 0) == 1 &&
      X509_set_issuer_name(Cert.get(), Subject) == 1 && X509_set_pubkey(Cert.get(), Key.get()) == 1;
  if (!Built)
    return Fail(Error, QStringLiteral("cannot fill in the certificate"));
  X509V3_CTX Context;
  X509V3_set_ctx_nodb(&Context);
  // Issuer and subject are both this certificate, as it signs itself.
  X509V3_set_ctx(&Context, Cert.get(), Cert.get(), nullptr, nullptr, 0);
  // Not a CA, digital signatures only, for TLS server authentication.
  for (const auto& [Nid, Value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
    const bool Added = Ext && X509_add_ext(Cert.get(), Ext, -1) == 1;
    X509_EXTENSION_free(Ext);
    if (!Added)
      return Fail(Error, QStringLiteral("cannot fill in the certificate"));
  }
  // Signing comes after every field and extension is set, since the signature covers them.
  if (X509_sign(Cert.get(), Key.get(), EVP_sha256()) <= 0)
    return Fail(Error, QStringLiteral("cannot sign the certificate"));
  CertificatePem = Pem([&](BIO* B) { return PEM_write_bio_X509(B, Cert.get()) == 1; });
  KeyPem = Pem([&](BIO* B) {
    // The key is written without a cipher or passphrase, the unencrypted form Load reads.
    return PEM_write_bio_PrivateKey(B, Key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (CertificatePem.isEmpty() || KeyPem.isEmpty())
    return Fail(Error, QStringLiteral("cannot encode the certificate or key"));
  return true;
}

}  // namespace

QString DefaultCertificateFile(const QString& SettingsFile) {
  return QFileInfo(SettingsFile).absoluteDir().filePath(QStringLiteral("server-tls.crt"));
}

QString DefaultKeyFile(const QString& SettingsFile) {
  return QFileInfo(SettingsFile).absoluteDir().filePath(QStringLiteral("server-tls.key"));
}

bool Create(const QString& CertificateFile, const QString& KeyFile, const QString& CommonName,
            QString* Error) {
  QByteArray CertificatePem, KeyPem;
  if (!MakePair(CommonName, CertificatePem, KeyPem, Error))
    return false;
  // The mkpath results are not checked; a missing directory shows up as a failed open in
  // WriteNewFile.
  QDir().mkpath(QFileInfo(KeyFile).absolutePath());
  QDir().mkpath(QFileInfo(CertificateFile).absolutePath());
  // The key goes first; if the certificate cannot then be written, the key is removed so the pair
  // is left whole or not at all.
  if (!WriteNewFile(KeyFile, KeyPem, 0600, Error))
    return false;
  if (!WriteNewFile(CertificateFile, CertificatePem, 0644, Error)) {
    QFile::remove(KeyFile);
    return false;
  }
  return true;
}

std::optional<TIdentity> Load(const QString& CertificateFile, const QString& KeyFile,
                              QString* Error) {
  // On failure it sets Error and returns false, so a missing certificate is reported before the
  // key file is tried.
  const auto Read = [&](const QString& Path, QByteArray& Bytes) {
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly)) {
      if (Error)
        *Error = QStringLiteral("cannot read %1: %2").arg(Path, File.errorString());
      return false;
    }
    Bytes = File.readAll();
    return true;
  };
  QByteArray CertificatePem, KeyPem;
  if (!Read(CertificateFile, CertificatePem) || !Read(KeyFile, KeyPem))
    return std::nullopt;
  TIdentity Identity;
  const QList<QSslCertificate> Certificates = QSslCertificate::fromData(CertificatePem);
  if (Certificates.isEmpty() || Certificates.first().isNull()) {
    if (Error)
      *Error = QStringLiteral("%1 holds no PEM certificate").arg(CertificateFile);
    return std::nullopt;
  }
  Identity.Certificate = Certificates.first();
  // Whatever certificates follow the first in the file become the chain.
  Identity.Chain = Certificates.mid(1);
  // The key is tried as EC first, then RSA; the first one Qt can parse is kept.
  for (const QSsl::KeyAlgorithm Algorithm : {QSsl::Ec, QSsl::Rsa}) {
    Identity.Key = QSslKey(KeyPem, Algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!Identity.Key.isNull())
      break;
  }
  if (Identity.Key.isNull()) {
    if (Error)
      *Error = QStringLiteral("%1 holds no unencrypted EC or RSA private key in PEM").arg(KeyFile);
    return std::nullopt;
  }
  // The key must be the certificate's: compare the public halves through libcrypto.
  TBio CertBio(BIO_new_mem_buf(CertificatePem.constData(), int(CertificatePem.size())));
  TBio KeyBio(BIO_new_mem_buf(KeyPem.constData(), int(KeyPem.size())));
  TCert Cert(CertBio ? PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr) : nullptr);
  TKey Key(KeyBio ? PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // X509_check_private_key returns 1 only when the private key matches the certificate's public
  // key; a parse failure here is reported as the same mismatch.
  if (!Cert || !Key || X509_check_private_key(Cert.get(), Key.get()) != 1) {
    Fail(Error, QStringLiteral("the key in %1 does not belong to the certificate in %2")
                    .arg(KeyFile, CertificateFile));
    return std::nullopt;
  }
  return Identity;
}

std::optional<TIdentity> LoadOrCreate(const QString& CertificateFile, const QString& KeyFile,
                                      const QString& SettingsFile, bool* Created, QString* Error) {
  if (Created)
    *Created = false;
  // Exactly one name given is an error: a named pair must be complete.
  if (CertificateFile.isEmpty() != KeyFile.isEmpty()) {
    if (Error)
      *Error = QStringLiteral("name both the certificate file and the key file, or neither");
    return std::nullopt;
  }
  if (!CertificateFile.isEmpty())
    return Load(CertificateFile, KeyFile, Error);
  const QString Cert = DefaultCertificateFile(SettingsFile);
  const QString Key = DefaultKeyFile(SettingsFile);
  const bool HasCert = QFileInfo::exists(Cert), HasKey = QFileInfo::exists(Key);
  if (HasCert != HasKey) {
    // A lone key may be the one clients have pinned: it is not replaced behind the owner's back.
    if (Error)
      *Error = QStringLiteral(
                   "%1 is there without %2; restore it, or remove it to make a new "
                   "certificate (clients must then accept the new fingerprint)")
                   .arg(HasCert ? Cert : Key, HasCert ? Key : Cert);
    return std::nullopt;
  }
  // Neither default file exists: make both with the host name as common name, then load them like
  // any other pair.
  if (!HasCert) {
    const QString Host = QSysInfo::machineHostName();
    if (!Create(Cert, Key, Host, Error))
      return std::nullopt;
    if (Created)
      *Created = true;
  }
  return Load(Cert, Key, Error);
}

QString FormatFingerprint(const QByteArray& Digest) {
  // Example: digest bytes 0xAB 0x01 give "SHA256:AB:01"; 32 bytes give 32 pairs joined by 31
  // colons.
  return Prefix + QString::fromLatin1(Digest.toHex(':').toUpper());
}

QString Fingerprint(const QSslCertificate& Certificate) {
  return Certificate.isNull() ? QString()
                              : FormatFingerprint(Certificate.digest(QCryptographicHash::Sha256));
}

std::optional<QByteArray> ParseFingerprint(const QString& Text) {
  QString Hex = Text.trimmed();
  // The prefix match ignores case, so a lower-case sha256: is stripped as well.
  if (Hex.startsWith(Prefix, Qt::CaseInsensitive))
    Hex = Hex.mid(Prefix.size());
  // Colons and spaces are removed anywhere, not only between pairs.
  Hex.remove(u':').remove(u' ');
  // 64 hex digits are exactly the 32 bytes of a SHA-256 digest; anything shorter, longer or not
  // hex is refused.
  static const QRegularExpression HexOnly(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  if (!HexOnly.match(Hex).hasMatch())
    return std::nullopt;
  return QByteArray::fromHex(Hex.toLatin1());
}

QString NormalizeFingerprint(const QString& Text) {
  const std::optional<QByteArray> Digest = ParseFingerprint(Text);
  // Parsing then formatting turns any accepted spelling into the one written form.
  return Digest ? FormatFingerprint(*Digest) : QString();
}

}  // namespace KRTlsIdentity
