/*
 * Tests a login checker that reads the U: and P: fields from a login command and matches them
 * against a list of names sharing one password verifier. A verifier is text of the form
 * pbkdf2-sha256$rounds$salt$hash, with salt and hash in base64; VerifyPassword, IsVerifier and
 * Iterations read it, and MakeVerifier makes one with a fresh salt. The login tests drive tables
 * of command texts through ExpectLogins and use a small round count to stay fast. Other tests
 * cover upgrading weak verifiers through the upgrade handler, malformed verifiers, and a check
 * that runs while credentials are being replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KRAuthentication.h"
#include "KRWire.h"

namespace {

// Verifiers made cheap for the semantic tests; the real cost is exercised separately.
constexpr int FastIterations = 8;

// One table row: the command text, whether CheckLogin must admit it, and the user it must leave in
// its out-parameter afterwards.
struct TLoginCase {
  const char* command;
  bool admitted;
  const char* user;  // expected User after the check
};

// The user starts as "stale" so each row also shows that CheckLogin overwrites the out-parameter,
// with an empty name on rejection. The command text goes into each failure message, so a failing
// row can be told apart.
void ExpectLogins(const TKRAuthentication& auth, std::initializer_list<TLoginCase> cases) {
  for (const TLoginCase& c : cases) {
    QString user = QStringLiteral("stale");
    EXPECT_EQ(auth.CheckLogin(QString::fromUtf8(c.command), user), c.admitted) << c.command;
    EXPECT_EQ(user, QString::fromUtf8(c.user)) << c.command;
  }
}

}  // namespace

TEST(Authentication, NamesAndPasswordAreComparedExactly) {
  TKRAuthentication auth;
  // Three names share one verifier. The name "AP:X" contains "P:" so that the row at the end of
  // the table can show where the password is read from.
  auth.SetCredentials({"TEST", "DL1ABC", "AP:X"},
                      TKRAuthentication::MakeVerifier("qoxa", FastIterations));
  // Field order does not matter and trailing fields are ignored. Name and password must match
  // exactly: any change of case, or a space on either side, rejects the login, and so does an
  // unknown name.
  ExpectLogins(auth, {
                         {"U:TEST||P:qoxa||C:PCM8||M:1||B:8||", true, "TEST"},
                         {"U:DL1ABC||P:qoxa||", true, "DL1ABC"},
                         {"P:qoxa||U:TEST||", true, "TEST"},
                         {"U:test||P:qoxa||", false, ""},
                         {"U:TEST||P:qoxa ||", false, ""},
                         {"U:TEST||P: qoxa||", false, ""},
                         {"U:TEST ||P:qoxa||", false, ""},
                         {"U:TEST||P:QOXA||", false, ""},
                         {"U:NOBODY||P:qoxa||", false, ""},
                         // The first "P:" is inside the name, so the password read is "X".
                         {"U:AP:X||P:qoxa||", false, ""},
                     });
}

TEST(Authentication, MissingFields) {
  TKRAuthentication auth;
  auth.SetCredentials({"TEST"}, TKRAuthentication::MakeVerifier("qoxa", FastIterations));
  // Each row lacks one piece: the whole command, the U: field, the P: field, a non-empty password,
  // or the "||" that closes the password. The last row has no name, and the list holds no empty
  // entry to match it.
  ExpectLogins(auth, {
                         {"", false, ""},
                         {"C:PCM8||M:1||B:8||", false, ""},
                         {"U:TEST||", false, ""},
                         {"U:TEST||P:||", false, ""},
                         {"U:TEST||P:qoxa", false, ""},  // no separator: no password
                         {"P:qoxa||", false, ""},        // no name, and no empty entry
                     });
}

TEST(Authentication, AnEmptyPasswordNeverAdmitsAnyone) {
  // Even where the stored verifier is that of the empty password (a settings file that lost
  // its password): such a station would be open to everyone who knows a call sign.
  TKRAuthentication auth;
  // The list holds the empty name, and the verifier is that of the empty password. The rows still
  // show that no login is admitted, whether or not a password field is present.
  auth.SetCredentials({"TEST", ""}, TKRAuthentication::MakeVerifier("", FastIterations));
  ExpectLogins(auth, {
                         {"U:TEST||", false, ""},
                         {"U:TEST||P:||", false, ""},
                         {"U:||P:||", false, ""},
                         {"U:TEST||P:x||", false, ""},
                         {"E:1x||", false, ""},  // neither field
                     });
}

TEST(Authentication, EmptyEntryAdmitsAnEmptyOrAbsentName) {
  TKRAuthentication auth;
  // With an empty entry in the list, a login with no U: field or an empty one is admitted and
  // reports an empty user. A wrong password is still refused, and a listed name still reports
  // itself.
  auth.SetCredentials({"TEST", ""}, TKRAuthentication::MakeVerifier("qoxa", FastIterations));
  ExpectLogins(auth, {
                         {"P:qoxa||", true, ""},
                         {"U:||P:qoxa||", true, ""},
                         {"U:||P:bad||", false, ""},
                         {"U:TEST||P:qoxa||", true, "TEST"},
                     });
}

TEST(Authentication, NoValidVerifierAdmitsNobody) {
  // Neither the empty string nor plain text without the verifier format admits the right password.
  // The default-constructed object below has never been given credentials and refuses everyone as
  // well.
  for (const QString& verifier : {QString(), QStringLiteral("qoxa")}) {
    TKRAuthentication auth;
    auth.SetCredentials({"TEST", ""}, verifier);
    ExpectLogins(auth, {{"U:TEST||P:qoxa||", false, ""}, {"U:TEST||", false, ""}});
  }
  TKRAuthentication fresh;
  ExpectLogins(fresh, {{"U:||P:||", false, ""}, {"U:TEST||", false, ""}});
}

TEST(Authentication, DefaultLoginThroughTheWire) {
  TKRAuthentication auth;
  // Uses the default round count, so this one test pays the real cost of the derivation.
  auth.SetCredentials({"TEST"}, TKRAuthentication::MakeVerifier("qoxa"));
  // The full path a login takes: padded, built into a wire block and decoded again before the
  // check.
  const QByteArray block = KRWire::BuildCommandBlock(
      KRWire::PadCommand(QStringLiteral("KAVREL||U:TEST||P:qoxa||C:GSM610_8||M:1||B:16||")));
  const std::optional<QString> command = KRWire::DecodeCommandBlock(block.data(), block.size());
  ASSERT_TRUE(command);
  QString user;
  EXPECT_TRUE(auth.CheckLogin(*command, user));
  EXPECT_EQ(user, QStringLiteral("TEST"));
}

TEST(Authentication, LongestNameAndPasswordSurviveTheCut) {
  const QString name = QStringLiteral("DL1ABCDEFGHIJKLMNOPQ");
  const QString password = QStringLiteral("0123456789abcdef");
  // The lengths are asserted so the test keeps checking a 20-character name and a 16-character
  // password passing unchanged through padding and block encoding.
  ASSERT_EQ(name.size(), 20);
  ASSERT_EQ(password.size(), 16);
  TKRAuthentication auth;
  auth.SetCredentials({name}, TKRAuthentication::MakeVerifier(password, FastIterations));
  const QString login =
      QStringLiteral("KAVREL||U:%1||P:%2||C:GSM610_22||M:1||B:16||").arg(name, password);
  const QByteArray block = KRWire::BuildCommandBlock(KRWire::PadCommand(login));
  const std::optional<QString> command = KRWire::DecodeCommandBlock(block.data(), block.size());
  ASSERT_TRUE(command);
  QString user;
  EXPECT_TRUE(auth.CheckLogin(*command, user));
  EXPECT_EQ(user, name);
}

TEST(Authentication, ACheckSeesOneAssignment) {
  TKRAuthentication auth;
  // One round each keeps every check cheap, so the checker thread runs many checks during the 2000
  // reassignments.
  const QString verifierA = TKRAuthentication::MakeVerifier("a", 1);
  const QString verifierB = TKRAuthentication::MakeVerifier("b", 1);
  auth.SetCredentials({"A"}, verifierA);
  std::atomic<bool> stop = false;
  std::atomic<int> mixed = 0;
  // Tries only the crossed pairs. Either one would succeed only if a single check took the name
  // from one assignment and the verifier from the other.
  std::thread checker([&] {
    while (!stop) {
      QString user;
      // "A" with the password of "B" (or the reverse) would mean a check mixed two
      // assignments.
      if (auth.CheckLogin(QStringLiteral("U:A||P:b||"), user) ||
          auth.CheckLogin(QStringLiteral("U:B||P:a||"), user))
        ++mixed;
    }
  });
  // Even i assigns A and odd i assigns B. The last i is 1999, which is odd, so B with verifierB is
  // left in force, as the final expectations check.
  for (int i = 0; i < 2000; ++i)
    auth.SetCredentials(i % 2 ? QStringList{"B"} : QStringList{"A"}, i % 2 ? verifierB : verifierA);
  stop = true;
  checker.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(auth.GetUsers(), QStringList{"B"});
  EXPECT_EQ(auth.GetPasswordVerifier(), verifierB);
}

TEST(AuthenticationVerifier, RoundTripAndWrongPasswords) {
  // Made with the default round count, which the prefix check expects to see in the verifier's
  // second field.
  const QString verifier = TKRAuthentication::MakeVerifier(QStringLiteral("qoxa"));
  EXPECT_TRUE(verifier.startsWith(
      QStringLiteral("pbkdf2-sha256$%1$").arg(TKRAuthentication::DefaultIterations)));
  EXPECT_FALSE(verifier.contains(QStringLiteral("qoxa")));
  EXPECT_TRUE(TKRAuthentication::IsVerifier(verifier));
  EXPECT_TRUE(TKRAuthentication::VerifyPassword(QStringLiteral("qoxa"), verifier));
  // Wrong candidates: empty, a trailing space, a changed case, a prefix and a doubled password.
  for (const char* wrong : {"", "qoxa ", "Qoxa", "qox", "qoxaqoxa"})
    EXPECT_FALSE(TKRAuthentication::VerifyPassword(QString::fromUtf8(wrong), verifier)) << wrong;

  // A fresh salt each time: equal passwords give different verifiers.
  EXPECT_NE(TKRAuthentication::MakeVerifier(QStringLiteral("qoxa")), verifier);

  // At this level the empty password matches its own verifier; only CheckLogin refuses empty
  // passwords, as the earlier test shows.
  const QString empty = TKRAuthentication::MakeVerifier(QString(), FastIterations);
  EXPECT_TRUE(TKRAuthentication::VerifyPassword(QString(), empty));
  EXPECT_FALSE(TKRAuthentication::VerifyPassword(QStringLiteral(" "), empty));

  // Non-ASCII characters must give the same bytes when the verifier is made and when it is
  // checked.
  const QString accented =
      TKRAuthentication::MakeVerifier(QStringLiteral("pässwörd"), FastIterations);
  EXPECT_TRUE(TKRAuthentication::VerifyPassword(QStringLiteral("pässwörd"), accented));
  EXPECT_FALSE(TKRAuthentication::VerifyPassword(QStringLiteral("passwort"), accented));
}

// Verifiers made elsewhere (the published PBKDF2-HMAC-SHA256 vectors, as earlier versions
// stored them) still match: the derivation gives the same bytes whatever does it.
TEST(AuthenticationVerifier, PublishedVectorsMatch) {
  struct TCase {
    int Iterations;
    const char* Hash;  // hex
  };
  for (const TCase& c :
       {TCase{1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        TCase{4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"}}) {
    // Assembled by hand from round count, base64 of the salt text "salt" and base64 of the hash
    // bytes, so the parser is checked against a verifier it did not make.
    const QString verifier = QStringLiteral("pbkdf2-sha256$%1$%2$%3")
                                 .arg(c.Iterations)
                                 .arg(QString::fromLatin1(QByteArray("salt").toBase64()),
                                      QString::fromLatin1(QByteArray::fromHex(c.Hash).toBase64()));
    EXPECT_TRUE(TKRAuthentication::VerifyPassword(QStringLiteral("password"), verifier))
        << c.Iterations;
    EXPECT_FALSE(TKRAuthentication::VerifyPassword(QStringLiteral("passwort"), verifier));
    // Iterations reads the round count back from the second field.
    EXPECT_EQ(TKRAuthentication::Iterations(verifier), c.Iterations);
  }
}

// A verifier of fewer rounds is made anew by the first admitted login, once, and only where
// an owner takes the new one; the handler's word and what is in force agree.
TEST(AuthenticationVerifier, WeakerVerifiersAreUpgradedByAnAdmittedLogin) {
  // 4000 rounds is weaker than the default, so an admitted login should replace this verifier.
  const QString weak = TKRAuthentication::MakeVerifier(QStringLiteral("qoxa"), 4000);
  TKRAuthentication auth;
  auth.SetCredentials({"TEST"}, weak);
  QString user;
  ASSERT_TRUE(auth.CheckLogin("U:TEST||P:qoxa||", user));
  // Without an upgrade handler, the check passes and the weak verifier stays in force.
  EXPECT_EQ(auth.GetPasswordVerifier(), weak);  // no owner: only checked

  std::vector<std::pair<QString, QString>> upgrades;
  auth.SetUpgradeHandler(
      [&](const QString& from, const QString& to) { upgrades.emplace_back(from, to); });
  // Neither a wrong password nor an unknown name may trigger an upgrade.
  EXPECT_FALSE(auth.CheckLogin("U:TEST||P:wrong||", user));
  EXPECT_FALSE(auth.CheckLogin("U:NOBODY||P:qoxa||", user));
  EXPECT_TRUE(upgrades.empty());
  ASSERT_TRUE(auth.CheckLogin("U:TEST||P:qoxa||", user));
  // The first admitted login calls the handler exactly once, passing the old verifier and the new
  // one now in force at the default round count.
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].first, weak);
  EXPECT_EQ(upgrades[0].second, auth.GetPasswordVerifier());
  EXPECT_EQ(TKRAuthentication::Iterations(upgrades[0].second),
            TKRAuthentication::DefaultIterations);
  // The verifier in force now has the default rounds, so a further login does not call the
  // handler.
  ASSERT_TRUE(auth.CheckLogin("U:TEST||P:qoxa||", user));
  EXPECT_EQ(upgrades.size(), 1u);
  // The handler captures upgrades by reference, so it is removed before that vector goes out of
  // scope.
  auth.SetUpgradeHandler(nullptr);
}

TEST(AuthenticationVerifier, MalformedVerifiersMatchNothing) {
  const QString good = TKRAuthentication::MakeVerifier(QStringLiteral("x"), FastIterations);
  // Salt and hash are taken from a good verifier, so each malformed entry below differs in only
  // one respect.
  const QStringList parts = good.split(u'$');
  ASSERT_EQ(parts.size(), 4);
  const QString salt = parts[2];
  const QString hash = parts[3];
  // Entries: empty; a single field; another algorithm name; an upper-case name; zero, negative,
  // very large or non-numeric rounds; an empty salt; an empty hash; a shortened hash; a trailing
  // character; a fifth field.
  const QString malformed[] = {
      QString(),
      QStringLiteral("x"),
      QStringLiteral("pbkdf2-sha1$8$%1$%2").arg(salt, hash),
      QStringLiteral("PBKDF2-SHA256$8$%1$%2").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$0$%1$%2").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$-8$%1$%2").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$99999999$%1$%2").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$eight$%1$%2").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$8$$%1").arg(hash),
      QStringLiteral("pbkdf2-sha256$8$%1$").arg(salt),
      QStringLiteral("pbkdf2-sha256$8$%1$%2").arg(salt, hash.left(hash.size() - 4)),
      QStringLiteral("pbkdf2-sha256$8$%1$%2!").arg(salt, hash),
      QStringLiteral("pbkdf2-sha256$8$%1$%2$").arg(salt, hash),
  };
  for (const QString& verifier : malformed) {
    EXPECT_FALSE(TKRAuthentication::IsVerifier(verifier)) << verifier.toStdString();
    EXPECT_FALSE(TKRAuthentication::VerifyPassword(QStringLiteral("x"), verifier))
        << verifier.toStdString();
  }
}
