// The TLS identity files and fingerprints, and the real transports meeting over TLS: which
// certificates the client trusts, and what ports wired the wrong way round say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <optional>
#include <vector>

#include "KRClientNetwork.h"
#include "KRProtocol.h"
#include "KRServerNetwork.h"
#include "KRTlsIdentity.h"
#include "KRWire.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"

using kavrel_test::TestIdentity;
using kavrel_test::WaitFor;
namespace Tls = KRTlsIdentity;

namespace {

constexpr int WaitMs = 15000;

// Looks up the file's mode through its locally encoded name and masks it with 07777, so only the
// permission bits are compared; a failed stat is recorded as a test failure and, since St starts
// zeroed, yields 0.
mode_t ModeOf(const QString& Path) {
  struct stat St {};
  EXPECT_EQ(::stat(QFile::encodeName(Path).constData(), &St), 0) << Path.toStdString();
  return St.st_mode & 07777;
}

// Empty certificate and key paths select the default pair beside the settings file; the first call
// must make it and the second must only read it.
TEST(TlsIdentity, MadeOnceOwnerOnlyAndThenReadBack) {
  QTemporaryDir Dir;
  const QString Settings = Dir.filePath(QStringLiteral("Kavrel/Kavrel.ini"));
  // A lax umask must not widen the key's mode: it is created owner-only.
  const mode_t Old = ::umask(0);
  bool Created = false;
  QString Error;
  // Created is an out-flag that tells whether new files were written; Error receives the reason on
  // failure.
  const auto First = Tls::LoadOrCreate({}, {}, Settings, &Created, &Error);
  ::umask(Old);
  ASSERT_TRUE(First) << Error.toStdString();
  EXPECT_TRUE(Created);
  EXPECT_EQ(ModeOf(Tls::DefaultKeyFile(Settings)), 0600u);
  // The temporary directory starts empty, so the default key sitting in the Kavrel subdirectory
  // shows that the call made that directory itself.
  EXPECT_EQ(QFileInfo(Tls::DefaultKeyFile(Settings)).dir(), QFileInfo(Settings).dir());
  EXPECT_EQ(First->Certificate.subjectInfo(QSslCertificate::CommonName).value(0),
            QSysInfo::machineHostName());
  EXPECT_GT(First->Certificate.expiryDate(), QDateTime::currentDateTimeUtc().addYears(10));

  // The same arguments again must find the existing files: Created turns false and the fingerprint
  // matches the first pair.
  const auto Again = Tls::LoadOrCreate({}, {}, Settings, &Created, &Error);
  ASSERT_TRUE(Again) << Error.toStdString();
  EXPECT_FALSE(Created);
  EXPECT_EQ(Tls::Fingerprint(Again->Certificate), Tls::Fingerprint(First->Certificate));

  // Making a pair never replaces files that are there.
  EXPECT_FALSE(Tls::Create(Tls::DefaultCertificateFile(Settings), Tls::DefaultKeyFile(Settings),
                           QStringLiteral("x"), &Error));
  EXPECT_EQ(Tls::Fingerprint(Tls::Load(Tls::DefaultCertificateFile(Settings),
                                       Tls::DefaultKeyFile(Settings), &Error)
                                 ->Certificate),
            Tls::Fingerprint(First->Certificate));
}

// Every case must fail, and its error text must contain the case's phrase, so each refusal names
// its own reason.
TEST(TlsIdentity, FilesThatDoNotMakeAnIdentityAreRefusedWithTheReason) {
  QTemporaryDir Dir;
  const QString Settings = Dir.filePath(QStringLiteral("Kavrel.ini"));
  const QString A = Dir.filePath(QStringLiteral("a.crt")),
                AKey = Dir.filePath(QStringLiteral("a.key"));
  const QString B = Dir.filePath(QStringLiteral("b.crt")),
                BKey = Dir.filePath(QStringLiteral("b.key"));
  QString Error;
  ASSERT_TRUE(Tls::Create(A, AKey, QStringLiteral("a"), &Error));
  ASSERT_TRUE(Tls::Create(B, BKey, QStringLiteral("b"), &Error));
  // A lone default key (its certificate lost) is not replaced behind the owner's back.
  ASSERT_TRUE(QFile::copy(AKey, Tls::DefaultKeyFile(Settings)));
  struct {
    const char* Name;
    QString Cert, Key;
    const char* Says;
  } const Cases[] = {
      {"key of another certificate", A, BKey, "does not belong"},
      {"only one file named", A, QString(), "name both"},
      {"missing file", Dir.filePath(QStringLiteral("none.crt")), AKey, "cannot read"},
      {"a key where the certificate goes", AKey, AKey, "no PEM certificate"},
      {"lone default key", QString(), QString(), "is there without"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Error.clear();
    // Created is passed as nullptr, so the function is also exercised without that out-flag.
    EXPECT_FALSE(Tls::LoadOrCreate(C.Cert, C.Key, Settings, nullptr, &Error));
    EXPECT_TRUE(Error.contains(QLatin1String(C.Says))) << Error.toStdString();
  }
  // After all cases, no default certificate exists, so the lone-key case did not quietly make a
  // new pair.
  EXPECT_FALSE(QFileInfo::exists(Tls::DefaultCertificateFile(Settings)));
}

// The written form is "SHA256:" followed by 32 upper-case hex bytes joined by colons.
TEST(TlsFingerprint, OneWrittenFormAndAnyTypedOne) {
  const QString Written = Tls::Fingerprint(TestIdentity().Certificate);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^SHA256:([0-9A-F]{2}:){31}[0-9A-F]{2}$"))
                  .match(Written)
                  .hasMatch())
      << Written.toStdString();
  // mid(7) drops the seven characters of "SHA256:", and removing the colons leaves the 64 bare hex
  // digits.
  QString Bare = Written.mid(7);
  Bare.remove(u':');
  // Valid typings differ only in case, colons, spaces and surrounding blanks. Invalid ones have 62
  // or 66 digits, a non-hex digit, another algorithm's prefix, or are empty.
  const struct {
    QString Typed;
    bool Valid;
  } Cases[] = {
      {Written, true},
      {Written.toLower(), true},
      {Bare, true},
      {Bare.toLower(), true},
      {QStringLiteral(" sha256:") + Written.mid(7).replace(u':', u' ') + u' ', true},
      {Bare.left(62), false},
      {Bare + QStringLiteral("00"), false},
      {Bare.left(63) + u'G', false},
      {QStringLiteral("MD5:") + Bare, false},
      {QString(), false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Typed.toStdString());
    // Every valid typing must normalize to exactly the written form, and every invalid one to an
    // empty string.
    EXPECT_EQ(Tls::NormalizeFingerprint(C.Typed), C.Valid ? Written : QString());
  }
}

// A server transport with both ports and a client transport meeting it.
class TlsLinkTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick free ports; the tests read them back through GetBoundPort and
  // GetBoundTlsPort.
  void SetUp() override {
    Server.SetPort(0);
    Server.SetTlsPort(0);
    Server.SetTlsEnabled(true);
    Server.SetTlsIdentity(TestIdentity());
    Server.OnException = [this](const QString& Text) { ServerErrors.push_back(Text); };
    // Every login is admitted, with the U field as its user name and a fixed codec answer. Logins
    // counts how many requests reached the server's check, so refused TLS attempts can be shown to
    // stop before it.
    Server.OnLoginRequest = [this](const QString& Command, bool& Valid, QString& User,
                                   QString& Codec) {
      ++Logins;
      Valid = true;
      User = KRProtocol::ReadField(Command, u"U").value_or(QString());
      Codec = QStringLiteral("KAVREL||C:PCM8||M:1||B:8||");
    };
    Server.SetActive(true);
    ASSERT_TRUE(Server.GetActive());

    Client.Host = QStringLiteral("127.0.0.1");
    Client.SetLoginAnswerTimeout(60000);  // a hang would show as no status at all
    Client.OnConnectCommand = [](TKRClientNetwork*, QString& Command) {
      Command = QStringLiteral("KAVREL||U:DL1ABC||P:x||C:PCM8||M:1||B:8||");
    };
    Client.OnConnectionStatus = [this](TConnectionStatus Value, const QString&) {
      Statuses.push_back(Value);
    };
    // Answers counts login answers the client received; an accepted case waits for exactly one.
    Client.OnLoginRequest = [this](const QString&, bool&, QString&, QString&) { ++Answers; };
    Client.OnAudioStream = [this](void* Data, uint32_t Size) {
      Audio.emplace_back(static_cast<const char*>(Data), Size);
    };
    Client.OnNetworkException = [this](const QString& Text) { ClientErrors.push_back(Text); };
    Client.OnTlsRefused = [this](const TTlsRefusal& R) { Refusal = R; };
    Client.OnMessage = [this](const QString& Text) { Messages.push_back(Text); };
  }

  // Counts refused and disconnected entries over the whole history, so either one ends a wait;
  // Statuses is cleared before each attempt for that reason.
  bool Ended() const {
    return std::count(Statuses.begin(), Statuses.end(), TConnectionStatus::cRefused) +
               std::count(Statuses.begin(), Statuses.end(), TConnectionStatus::cDisconnected) >
           0;
  }

  TKRServerNetwork Server;
  TKRClientNetwork Client;
  std::vector<QString> ServerErrors, ClientErrors, Messages;
  std::vector<TConnectionStatus> Statuses;
  std::vector<QByteArray> Audio;
  std::optional<TTlsRefusal> Refusal;
  int Logins = 0, Answers = 0;
};

// The pinned certificate, in any written form, is let in; no pin or another pin ends the
// attempt before the login leaves, saying what was seen.
TEST_F(TlsLinkTest, OnlyThePinnedCertificateIsTrusted) {
  // Right and Other come from two different test identities. Typed is Right without its prefix or
  // colons, in lower case, as a user might type it.
  const QString Right = Tls::Fingerprint(TestIdentity().Certificate);
  const QString Other = Tls::Fingerprint(TestIdentity(1).Certificate);
  QString Typed = Right.mid(7).toLower();
  Typed.remove(u':');
  const struct {
    const char* Name;
    QString Pin;
    std::optional<TTlsRefusal::TKind> Refused;
    const char* Says;
  } Cases[] = {
      {"pinned", Right, std::nullopt, ""},
      {"pinned as typed", Typed, std::nullopt, ""},
      {"nothing pinned", QString(), TTlsRefusal::TKind::Unknown, "--tls-fingerprint"},
      {"certificate changed", Other, TTlsRefusal::TKind::Changed,
       "the server's certificate changed"},
  };
  // Per-attempt state is reset before each case, and the same client reconnects to the TLS port.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Statuses.clear();
    ClientErrors.clear();
    Refusal.reset();
    Logins = Answers = 0;
    Client.Secure = true;
    Client.PinnedFingerprint = C.Pin;
    Client.AudioPort = static_cast<uint16_t>(Server.GetBoundTlsPort());
    Client.Connect();
    // An accepted link must log in once and carry a 333-byte broadcast intact. The case then waits
    // until the server has no users, so the next case starts against an empty server.
    if (!C.Refused) {
      ASSERT_TRUE(WaitFor([&] { return Answers == 1; }, WaitMs));
      EXPECT_EQ(Logins, 1);
      Server.Broadcast(QByteArray(333, 'r'));
      ASSERT_TRUE(WaitFor([&] { return !Audio.empty(); }, WaitMs));
      EXPECT_EQ(Audio.back(), QByteArray(333, 'r'));
      EXPECT_FALSE(Refusal);
      Client.Disconnect();
      ASSERT_TRUE(WaitFor([&] { return Server.GetConnectedUsersCount() == 0; }, WaitMs));
      continue;
    }
    // In both refused cases, Seen and the text carry the server's real fingerprint, even when
    // another one was pinned. The refusal is also the client's only error, and no login reached
    // the server.
    ASSERT_TRUE(WaitFor([&] { return Ended(); }, WaitMs));
    EXPECT_EQ(Statuses.back(), TConnectionStatus::cRefused);
    ASSERT_TRUE(Refusal);
    EXPECT_EQ(Refusal->Kind, *C.Refused);
    EXPECT_EQ(Refusal->Seen, Right);
    EXPECT_TRUE(Refusal->Text.contains(QLatin1String(C.Says))) << Refusal->Text.toStdString();
    EXPECT_TRUE(Refusal->Text.contains(Right));
    ASSERT_EQ(ClientErrors.size(), 1u);
    EXPECT_EQ(ClientErrors[0], Refusal->Text);
    EXPECT_EQ(Logins, 0);
    EXPECT_FALSE(Client.GetConnected());
  }
}

// Each side says what happened, long before any login time-out.
TEST_F(TlsLinkTest, PortsWiredTheWrongWayRoundFailAtOnceAndSaySo) {
  // A TLS client on the plain port must end with a handshake refusal that points to the TLS port,
  // while the server reports the mismatch from its side.
  SCOPED_TRACE("TLS client on the plain port");
  Client.Secure = true;
  Client.PinnedFingerprint = Tls::Fingerprint(TestIdentity().Certificate);
  Client.AudioPort = static_cast<uint16_t>(Server.GetBoundPort());
  Client.Connect();
  // 5000 ms instead of WaitMs makes the "at once" part of the claim checked, well short of the
  // client's 60000 ms login answer time-out.
  ASSERT_TRUE(WaitFor([&] { return Ended(); }, 5000));
  ASSERT_TRUE(Refusal);
  EXPECT_EQ(Refusal->Kind, TTlsRefusal::TKind::Handshake);
  EXPECT_TRUE(Refusal->Text.contains(QLatin1String("TLS port"))) << Refusal->Text.toStdString();
  ASSERT_TRUE(WaitFor([&] { return !ServerErrors.empty(); }, 5000));
  EXPECT_TRUE(ServerErrors[0].contains(QLatin1String("a TLS client on the plain port")))
      << ServerErrors[0].toStdString();

  // The second half reuses the same client and server, so the lists are cleared first; Logins must
  // still be zero afterwards.
  SCOPED_TRACE("plain client on the TLS port");
  Statuses.clear();
  ServerErrors.clear();
  ClientErrors.clear();
  Client.Secure = false;
  Client.AudioPort = static_cast<uint16_t>(Server.GetBoundTlsPort());
  Client.Connect();
  ASSERT_TRUE(WaitFor([&] { return Ended(); }, 5000));
  EXPECT_FALSE(Client.GetConnected());
  EXPECT_EQ(Logins, 0);
  ASSERT_TRUE(WaitFor([&] { return !ServerErrors.empty(); }, 5000));
  EXPECT_EQ(ServerErrors[0],
            "Connection from 127.0.0.1 closed: a client without TLS on the TLS port");
  // Told in the clear as a goodbye, which any client shows.
  EXPECT_EQ(Messages, std::vector<QString>{QString::fromUtf16(KRProtocol::TlsPortReason)});
}

// A peer that opens the TLS port and never starts a handshake is closed at the login grace,
// like one that never logs in; so is one that stops halfway through it. The plain port can be
// off.
TEST_F(TlsLinkTest, HandshakeCountsTowardTheLoginGraceAndThePlainPortCanBeOff) {
  // A separate server with the plain port off and a 300 ms login grace; its bound plain port reads
  // 0.
  TKRServerNetwork Net;
  Net.SetPlainEnabled(false);
  Net.SetTlsEnabled(true);
  Net.SetTlsPort(0);
  Net.SetTlsIdentity(TestIdentity());
  Net.SetLoginTimeout(300);
  Net.SetActive(true);
  ASSERT_TRUE(Net.GetActive());
  EXPECT_EQ(Net.GetBoundPort(), 0);
  QTcpSocket Silent;
  Silent.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(Net.GetBoundTlsPort()));
  // Waiting first for the connection to be listed makes sure the server saw it; only then does its
  // later closing show the grace at work rather than a connection never accepted.
  ASSERT_TRUE(WaitFor([&] { return Net.GetClientInfos().size() == 1; }, WaitMs));
  ASSERT_TRUE(WaitFor([&] { return Silent.state() == QAbstractSocket::UnconnectedState; }, WaitMs));
  EXPECT_TRUE(Net.GetClientInfos().empty());
  // A handshake record's first bytes, and then nothing.
  QTcpSocket Halfway;
  Halfway.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(Net.GetBoundTlsPort()));
  ASSERT_TRUE(Halfway.waitForConnected(WaitMs));
  Halfway.write(QByteArray("\x16\x03\x01\x02\x00", 5));
  ASSERT_TRUE(WaitFor([&] { return Net.GetClientInfos().size() == 1; }, WaitMs));
  ASSERT_TRUE(
      WaitFor([&] { return Halfway.state() == QAbstractSocket::UnconnectedState; }, WaitMs));
  EXPECT_TRUE(Net.GetClientInfos().empty());

  // A handshake record that makes no sense ends the connection at once, and is said.
  std::vector<QString> Errors;
  // The handler is set only now, so Errors holds only what this connection causes, not the
  // closings of the earlier silent peers.
  Net.OnException = [&](const QString& Text) { Errors.push_back(Text); };
  QTcpSocket Broken;
  Broken.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(Net.GetBoundTlsPort()));
  ASSERT_TRUE(Broken.waitForConnected(WaitMs));
  Broken.write(QByteArray("\x16\x03\x01\x00\x05hello", 10));
  ASSERT_TRUE(WaitFor([&] { return !Errors.empty(); }, 2000));
  EXPECT_TRUE(Errors[0].startsWith("Connection from 127.0.0.1 closed: TLS handshake failed ("))
      << Errors[0].toStdString();
  ASSERT_TRUE(WaitFor([&] { return Broken.state() == QAbstractSocket::UnconnectedState; }, 2000));

  // With the plain port off and TLS never enabled, activation must fail and say there is no port
  // to listen on.
  TKRServerNetwork Neither;
  Neither.SetPlainEnabled(false);
  QString Error;
  Neither.OnException = [&](const QString& Text) { Error = Text; };
  Neither.SetActive(true);
  EXPECT_FALSE(Neither.GetActive());
  EXPECT_TRUE(Error.contains(QLatin1String("no port to listen on"))) << Error.toStdString();
}

}  // namespace
