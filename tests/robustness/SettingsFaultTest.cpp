// The real server against settings files that go wrong: one it cannot use, a full disk, and
// one changed by a --set-* command while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QTemporaryDir>
#include <memory>

#include "KRAuthentication.h"
#include "KRSettings.h"
#include "RobustServer.h"

using namespace kavrel_robust;

namespace {

const QString ServerKey = KavrelKey + "Server";

struct TRun {
  int Exit = -1;
  QString Errors;
};

class SettingsFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Server = std::make_unique<TServer>(Dir.path());
    TSettingsStore::SetFileName(Server->ConfigFile());
  }
  void TearDown() override {
    Server.reset();
    TSettingsStore::SetFileName(QString());
  }

  // One run of the program that ends by itself (--set-users, --set-password, or a start that
  // is refused). FileSizeLimit > 0 makes every write past that many bytes fail, as on a full
  // disk.
  TRun Run(const QStringList& Args, const QByteArray& Input = {}, rlim_t FileSizeLimit = 0) {
    QProcess P;
    P.setProcessEnvironment(Server->Environment());
    if (FileSizeLimit > 0)
      P.setChildProcessModifier([FileSizeLimit] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit Limit{FileSizeLimit, FileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &Limit);
      });
    P.start(KAVREL_SERVER_PROGRAM, QStringList{"--config", Server->ConfigFile()} + Args);
    EXPECT_TRUE(P.waitForStarted(WaitMs));
    P.write(Input);
    P.closeWriteChannel();
    EXPECT_TRUE(P.waitForFinished(WaitMs));
    return {P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1,
            QString::fromLocal8Bit(P.readAllStandardError())};
  }
  QByteArray Raw() const {
    QFile F(Server->ConfigFile());
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  // Whether a login with these credentials is admitted. Refusals are spread over several
  // addresses, so the throttle for failed logins never gets in the way.
  bool Admits(quint16 Port, const QString& User, const QString& Password) {
    const QByteArray Source = QStringLiteral("127.0.0.%1").arg(2 + FLogins++ % 250).toLatin1();
    TRawSocket S(Port, Source.constData());
    if (!S.Connected() || !S.SendCommand(LoginText(User, Password)) || !S.WaitFrames(1))
      return false;
    return S.FirstIs(CodecPCM8);
  }

  QTemporaryDir Dir;
  std::unique_ptr<TServer> Server;

 private:
  int FLogins = 0;
};

TEST_F(SettingsFaultTest, AFileThatCannotBeUsedStopsTheServerAndIsLeftAsItWas) {
  // Each would once have started the server on defaults: open to TEST/qoxa, the owner's
  // call signs and password refused, the PTT port gone.
  struct TCase {
    const char* Name;
    std::function<void(const QString& Path)> Make;
    const char* Said;
  };
  const TCase Cases[] = {
      {"malformed",
       [](const QString& Path) {
         QFile F(Path);
         ASSERT_TRUE(F.open(QIODevice::WriteOnly));
         F.write("[Software\\Vendril\\Kavrel 64bit\\Server\ni:Port=40 00\n");
       },
       "malformed"},
      {"a folder", [](const QString& Path) { ASSERT_TRUE(QDir().mkpath(Path)); }, "cannot be read"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    QTemporaryDir Case;
    Server = std::make_unique<TServer>(Case.path());
    C.Make(Server->ConfigFile());
    const QByteArray Before = Raw();
    for (const QStringList& Args :
         {QStringList{"--headless", "--port", QString::number(FreePort()), "--input-device",
                      "virtual:silence", "--output-device", "virtual:null"},
          QStringList{"--set-users", "ALICE"}, QStringList{"--set-password"}}) {
      SCOPED_TRACE(Args.join(' ').toStdString());
      const TRun R = Run(Args, "n3w\n");
      EXPECT_NE(R.Exit, 0);
      EXPECT_TRUE(R.Errors.contains(C.Said)) << R.Errors.toStdString();
      EXPECT_TRUE(R.Errors.contains(Server->ConfigFile())) << R.Errors.toStdString();
      EXPECT_FALSE(R.Errors.contains("Server active"));
      EXPECT_EQ(Raw(), Before);
    }
    EXPECT_EQ(QDir(Case.path()).entryList({"Kavrel.ini*"}, QDir::AllEntries | QDir::Hidden),
              QStringList{"Kavrel.ini"});
  }
}

TEST_F(SettingsFaultTest, ALatin1CommentKeepsTheOwnersSettings) {
  const quint16 Port = FreePort();
  {
    auto View = TSettingsStore::Open();
    View->WriteString(ServerKey + "\\Users", "User0", "OWNER");
    View->WriteString(ServerKey, "PwdHash", TKRAuthentication::MakeVerifier("s3cret"));
  }
  {
    QFile F(Server->ConfigFile());
    ASSERT_TRUE(F.open(QIODevice::Append));
    F.write("# edited by Andr\xe9\n");
  }
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  EXPECT_TRUE(Admits(Port, "OWNER", "s3cret"));
  EXPECT_FALSE(Admits(Port, "TEST", "qoxa"));
  EXPECT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
}

TEST_F(SettingsFaultTest, SettingUsersOnAFullDiskFailsAndKeepsTheOldFile) {
  ASSERT_EQ(Run({"--set-users", "ALICE,BOB"}).Exit, 0);
  const QByteArray Before = Raw();
  ASSERT_GT(Before.size(), 300);
  // Room for the lock file, not for the new settings.
  const TRun R = Run({"--set-users", "CAROL"}, {}, 200);
  EXPECT_NE(R.Exit, 0) << R.Errors.toStdString();
  EXPECT_FALSE(R.Errors.contains("Users stored")) << R.Errors.toStdString();
  EXPECT_TRUE(R.Errors.contains("Cannot write")) << R.Errors.toStdString();
  EXPECT_EQ(Raw(), Before);
  EXPECT_EQ(QDir(Dir.path()).entryList({"Kavrel.ini*"}, QDir::Files | QDir::Hidden),
            QStringList{"Kavrel.ini"});
  const TRun Password = Run({"--set-password"}, "n3w\n", 200);
  EXPECT_NE(Password.Exit, 0) << Password.Errors.toStdString();
  EXPECT_EQ(Raw(), Before);
}

TEST_F(SettingsFaultTest, SetCommandsWhileTheServerRunsTakeEffectAndSurviveItsStop) {
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log().toStdString();
  ASSERT_TRUE(Admits(Port, "TEST", "qoxa"));

  // Each is in force without a restart, once the server has seen the file change.
  ASSERT_EQ(Run({"--set-users", "ALICE"}).Exit, 0);
  ASSERT_TRUE(Eventually([&] { return Server->Log().contains("now in force: users ALICE"); }))
      << Server->Log().toStdString();
  const qsizetype Seen = Server->Log().count("now in force");
  ASSERT_EQ(Run({"--set-password"}, "n3w\n").Exit, 0);
  ASSERT_TRUE(Eventually([&] { return Server->Log().count("now in force") > Seen; }))
      << Server->Log().toStdString();
  EXPECT_TRUE(Admits(Port, "ALICE", "n3w"));
  EXPECT_FALSE(Admits(Port, "TEST", "qoxa"));
  EXPECT_FALSE(Admits(Port, "ALICE", "qoxa"));
  EXPECT_TRUE(Server->Log().contains("ALICE"));

  // The stop stores the server's own settings, not its old users and password over the new.
  ASSERT_EQ(Server->Stop(), 0) << Server->Log().toStdString();
  auto View = TSettingsStore::Open();
  EXPECT_EQ(View->ReadSection(ServerKey + "\\Users"), QStringList{"User0"});
  EXPECT_EQ(View->ReadString(ServerKey + "\\Users", "User0", ""), "ALICE");
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("n3w", View->ReadString(ServerKey, "PwdHash", "")));
  TServer Again(Dir.path());
  ASSERT_TRUE(Again.Serve(Port)) << Again.Log().toStdString();
  EXPECT_TRUE(Admits(Port, "ALICE", "n3w"));
  EXPECT_FALSE(Admits(Port, "TEST", "qoxa"));
  EXPECT_EQ(Again.Stop(), 0);
}

}  // namespace
