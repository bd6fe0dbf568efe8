// The login check on any command text: it admits only a listed user with the right password,
// names that user, and reads a stored verifier of any shape without harm.
#include "FuzzCommon.h"
#include "KRAuthentication.h"
#include "KRProtocol.h"
#include "KRWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // One iteration keeps the derivation cheap; the count does not change the logic.
  static const QString Verifier = TKRAuthentication::MakeVerifier(QStringLiteral("qoxa"), 1);
  static const QStringList Users = {QStringLiteral("TEST"), QStringLiteral("DL1ABC"),
                                    QStringLiteral("")};
  static TKRAuthentication Auth;
  static const bool Ready = (Auth.SetCredentials(Users, Verifier), true);
  FUZZ_CHECK(Ready);

  const QString Command = Utf16Text(Data, Size);
  QString User = QStringLiteral("stale");
  const bool Admitted = Auth.CheckLogin(Command, User);
  if (Admitted) {
    FUZZ_CHECK(Users.contains(User, Qt::CaseSensitive));
    FUZZ_CHECK(KRProtocol::ReadField(Command, u"U").value_or(QString()) == User);
    // PBKDF2 keys HMAC with the password, and HMAC pads a short key with zero bytes: "qoxa"
    // followed by NULs derives the same hash. Anyone sending that knows the password anyway.
    QString Password = KRProtocol::ReadField(Command, u"P").value_or(QString());
    while (Password.endsWith(QChar(0))) Password.chop(1);
    FUZZ_CHECK(Password == QStringLiteral("qoxa"));
  } else {
    FUZZ_CHECK(User.isEmpty());
  }

  // The same text as a stored verifier: only the well-formed ones count, and a parse that
  // accepts it must be one a check can use. Deriving with the text's own count could take a
  // second per run, so the check is made only for small counts.
  if (TKRAuthentication::IsVerifier(Command)) {
    const QStringList Parts = Command.split(u'$');
    FUZZ_CHECK(Parts.size() == 4 && Parts[0] == QStringLiteral("pbkdf2-sha256"));
    if (Parts[1].toInt() <= 64)
      TKRAuthentication::VerifyPassword(QStringLiteral("qoxa"), Command);
  } else {
    FUZZ_CHECK(!TKRAuthentication::VerifyPassword(QStringLiteral("qoxa"), Command));
  }
  return 0;
}
