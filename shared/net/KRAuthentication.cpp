#include "KRAuthentication.h"

#include <openssl/evp.h>

#include <QRandomGenerator>
#include <algorithm>
#include <optional>

#include "KRProtocol.h"
#include "KRWire.h"

namespace {

constexpr QStringView Scheme = u"pbkdf2-sha256";
constexpr int SaltSize = 16;
constexpr int HashSize = 32;

struct TVerifier {
  int Iterations = 0;
  QByteArray Salt;
  QByteArray Hash;
};

std::optional<TVerifier> ParseVerifier(const QString& text) {
  const QList<QStringView> parts = QStringView(text).split(u'$');
  if (parts.size() != 4 || parts[0] != Scheme)
    return std::nullopt;
  bool ok = false;
  TVerifier v;
  v.Iterations = parts[1].toInt(&ok);
  if (!ok || v.Iterations < 1 || v.Iterations > TKRAuthentication::MaxIterations)
    return std::nullopt;
  const auto salt =
      QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const auto hash =
      QByteArray::fromBase64Encoding(parts[3].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!salt || !hash || salt.decoded.isEmpty() || hash.decoded.size() != HashSize)
    return std::nullopt;
  v.Salt = salt.decoded;
  v.Hash = hash.decoded;
  return v;
}

// The C library's PBKDF2 rather than Qt's: the same bytes, at a sixth of the time or less
// (Qt rebuilds the HMAC at every round), which is what makes a current round count bearable.
QByteArray Derive(const QString& password, const QByteArray& salt, int iterations) {
  const QByteArray utf8 = password.toUtf8();
  QByteArray key(HashSize, Qt::Uninitialized);
  if (PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                        reinterpret_cast<const unsigned char*>(salt.constData()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), HashSize,
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return QByteArray();  // matches no stored hash
  return key;
}

// Looks at every byte whatever the first difference, so the time taken does not tell how
// much of a guess was right.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

bool TKRAuthentication::CheckLogin(const QString& Command, QString& User) const {
  User.clear();
  const std::optional<KRProtocol::TLoginFields> login = KRProtocol::ReadLogin(Command);
  if (!login)
    return false;
  const QString& name = login->User;
  const QString& password = login->Password;

  QStringList users;
  QString verifier;
  {
    const std::lock_guard lock(FLock);
    users = FUsers;
    verifier = FPasswordVerifier;
  }
  // The password is checked whatever the name, so a refusal takes as long for an unknown
  // name as for a wrong password.
  // An empty password never admits anyone, whatever verifier a settings file holds.
  if (!VerifyPassword(password, verifier) || password.isEmpty() ||
      !users.contains(name, Qt::CaseSensitive))
    return false;
  User = name;
  Upgrade(verifier, password);
  return true;
}

// Only an admitted login has the password a stronger verifier needs; the derivation runs here,
// on the checking thread, like the check.
void TKRAuthentication::Upgrade(const QString& Verifier, const QString& Password) const {
  {
    const std::lock_guard lock(FLock);
    if (!FUpgradeHandler || Iterations(Verifier) >= DefaultIterations)
      return;
  }
  const QString Stronger = MakeVerifier(Password);
  const std::lock_guard lock(FLock);
  // Another login may have done it meanwhile, or the owner set another password.
  if (!FUpgradeHandler || FPasswordVerifier != Verifier)
    return;
  FPasswordVerifier = Stronger;
  FUpgradeHandler(Verifier, Stronger);
}

void TKRAuthentication::SetUpgradeHandler(TUpgradeHandler Handler) {
  const std::lock_guard lock(FLock);
  FUpgradeHandler = std::move(Handler);
}

void TKRAuthentication::SetCredentials(const QStringList& Users, const QString& PasswordVerifier) {
  const std::lock_guard lock(FLock);
  FUsers = Users;
  FPasswordVerifier = PasswordVerifier;
}

QStringList TKRAuthentication::GetUsers() const {
  const std::lock_guard lock(FLock);
  return FUsers;
}

QString TKRAuthentication::GetPasswordVerifier() const {
  const std::lock_guard lock(FLock);
  return FPasswordVerifier;
}

QString TKRAuthentication::MakeVerifier(const QString& Password, int Iterations) {
  Iterations = std::clamp(Iterations, 1, MaxIterations);
  quint32 words[SaltSize / 4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray salt(reinterpret_cast<const char*>(words), SaltSize);
  const QByteArray hash = Derive(Password, salt, Iterations);
  return QStringLiteral("%1$%2$%3$%4")
      .arg(Scheme.toString(), QString::number(Iterations), QString::fromLatin1(salt.toBase64()),
           QString::fromLatin1(hash.toBase64()));
}

bool TKRAuthentication::VerifyPassword(const QString& Password, const QString& Verifier) {
  const std::optional<TVerifier> v = ParseVerifier(Verifier);
  if (!v)
    return false;
  return SameBytes(Derive(Password, v->Salt, v->Iterations), v->Hash);
}

bool TKRAuthentication::IsVerifier(const QString& Text) {
  return ParseVerifier(Text).has_value();
}

int TKRAuthentication::Iterations(const QString& Verifier) {
  const std::optional<TVerifier> v = ParseVerifier(Verifier);
  return v ? v->Iterations : 0;
}
