// Decides whether a login command may use the server: a fixed list of user names (call signs)
// sharing one common password.
//
// The password itself is never kept: only a verifier text, a salted PBKDF2-SHA256 hash of it,
//
//   pbkdf2-sha256$<iterations>$<salt, base64>$<32-byte hash, base64>
//
// and a login is checked by hashing the password it carries. A login with an empty password is
// refused whatever the verifier (a station left without a password would be open to anyone);
// an empty or malformed verifier admits nobody.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

class TKRAuthentication {
 public:
  // One check costs one derivation, a few tenths of a second (the server runs it on a worker
  // thread). The count travels inside each verifier, so verifiers made with fewer rounds
  // (4 000 in earlier versions) stay valid, and are made anew at the next admitted login (see
  // SetUpgradeHandler). Verifiers of this count are read by those versions as well.
  static constexpr int DefaultIterations = 600000;
  static constexpr int MaxIterations = 1000000;
  // Called on the checking thread, with the verifier in force and the one that replaced it,
  // after an admitted login whose verifier had fewer than DefaultIterations rounds; the new
  // one is already in force here. The owner stores it (on its own thread).
  using TUpgradeHandler = std::function<void(const QString& From, const QString& To)>;

  // True when the command's "U:" field names a listed user (exactly: case-sensitive,
  // untrimmed) and its "P:" field holds the password, which is not empty. An absent field
  // reads as empty; a command with neither field is refused. User gets the admitted name, or is
  // emptied.
  bool CheckLogin(const QString& Command, QString& User) const;

  // The list and the verifier change together, so a check never pairs the list of one
  // assignment with the password of another.
  void SetCredentials(const QStringList& Users, const QString& PasswordVerifier);
  QStringList GetUsers() const;
  QString GetPasswordVerifier() const;
  // Without one, weaker verifiers are only checked. Once this returns with nullptr, no call
  // of the handler is running or follows.
  void SetUpgradeHandler(TUpgradeHandler Handler);

  // A new verifier for Password with a fresh random salt.
  static QString MakeVerifier(const QString& Password, int Iterations = DefaultIterations);
  // Whether Password matches Verifier; false for a malformed verifier. Constant time in the
  // password's content.
  static bool VerifyPassword(const QString& Password, const QString& Verifier);
  // Whether Text has the verifier's form (tells a stored verifier from anything else).
  static bool IsVerifier(const QString& Text);
  // The rounds a verifier was made with; 0 for anything else.
  static int Iterations(const QString& Verifier);

 private:
  void Upgrade(const QString& Verifier, const QString& Password) const;

  // A standard mutex, so that thread checkers see the hand-over between the loop and workers.
  mutable std::mutex FLock;
  QStringList FUsers;
  mutable QString FPasswordVerifier;  // a check may put a stronger one in force
  TUpgradeHandler FUpgradeHandler;
};
