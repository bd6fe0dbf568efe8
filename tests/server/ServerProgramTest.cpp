// The real KavrelServer program, run headless on a free port with virtual sound devices and
// a settings file of the test's own; clients speak raw bytes to it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstring>
#include <memory>

#include "KRSettings.h"
#include "KRTypes.h"
#include "PtyShim.h"
#include "RigctldProcess.h"
#include "ServerTestUtil.h"

using namespace kavrel_test;

namespace {

const QString Shutdown = QStringLiteral("KAVREL||D:Server Shutdown||");

quint16 FreePort() {
  QTcpServer Probe;
  Probe.listen(QHostAddress::Any, 0);
  return Probe.serverPort();
}

// One run of the program; its standard error is the log.
class TServerProcess {
 public:
  explicit TServerProcess(const QString& Dir) : FDir(Dir) {
    FEnv = QProcessEnvironment::systemEnvironment();
    FEnv.insert("XDG_CONFIG_HOME", Dir);  // the autostart entry stays in the test's folder
    FEnv.remove("DISPLAY");
    FEnv.remove("WAYLAND_DISPLAY");
    QObject::connect(&Process, &QProcess::readyReadStandardError,
                     [this] { Log += QString::fromLocal8Bit(Process.readAllStandardError()); });
  }
  ~TServerProcess() {
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(10000);
    }
  }

  QString ConfigFile() const { return FDir + "/Kavrel.ini"; }
  void SetEnvironment(const QProcessEnvironment& Env) { FEnv = Env; }
  QProcessEnvironment Environment() const { return FEnv; }

  void Start(const QStringList& Args) {
    Process.setProcessEnvironment(FEnv);
    Process.start(KAVREL_SERVER_PROGRAM, QStringList{"--config", ConfigFile()} + Args);
  }
  // A run on Port with virtual devices, up and listening.
  bool Serve(quint16 Port) {
    Start({"--headless", "--port", QString::number(Port), "--input-device", "virtual:tone:440",
           "--output-device", "virtual:null"});
    return WaitLog("Server active");
  }
  bool WaitLog(const QString& Text) {
    return WaitFor([&] { return Log.contains(Text) || Process.state() == QProcess::NotRunning; },
                   NetWaitMs) &&
           Log.contains(Text);
  }
  // Exit code, or -1 when it did not end normally in time.
  int WaitExit() {
    if (!WaitFor([&] { return Process.state() == QProcess::NotRunning; }, 30000))
      return -1;
    Log += QString::fromLocal8Bit(Process.readAllStandardError());
    return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  }
  // Runs the program to its end with Input on standard input.
  int Run(const QStringList& Args, const QByteArray& Input = {}) {
    Start(Args);
    Process.write(Input);
    Process.closeWriteChannel();
    return WaitExit();
  }

  QProcess Process;
  QString Log;

 private:
  QString FDir;
  QProcessEnvironment FEnv;
};

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Server = std::make_unique<TServerProcess>(Dir.path());
    TSettingsStore::SetFileName(Server->ConfigFile());
  }
  void TearDown() override {
    Server.reset();
    TSettingsStore::SetFileName(QString());
  }

  std::unique_ptr<TRawClient> LoggedIn(quint16 Port, const QString& Login) {
    auto C = std::make_unique<TRawClient>(Port);
    EXPECT_TRUE(C->WaitConnected());
    C->Send(Login);
    EXPECT_TRUE(C->WaitFrames(1));
    return C;
  }

  QTemporaryDir Dir;
  std::unique_ptr<TServerProcess> Server;
};

TEST_F(ServerProgramTest, LoginGetsTheCodecBlockThenAudioAtTheCaptureRate) {
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log.toStdString();
  auto C = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  EXPECT_EQ(C->Frames[0], CommandBody("KAVREL||C:PCM8||M:1||B:8||"));

  // 10 ms buffers of 8 kHz 8-bit mono: 80 bytes each, 100 a second. A loaded machine can only
  // make them later, never earlier, so the lower bound is safe.
  ASSERT_TRUE(C->WaitFrames(2));
  QElapsedTimer Clock;
  Clock.start();
  ASSERT_TRUE(C->WaitFrames(102));
  EXPECT_GE(Clock.elapsed(), 500);
  for (size_t I = 1; I < C->Frames.size(); ++I) ASSERT_EQ(C->Frames[I].size(), 80) << I;
  EXPECT_TRUE(Server->Log.contains("Users: TEST"));
}

TEST_F(ServerProgramTest, VerboseLogsTheLinkEverySecond) {
  const quint16 Port = FreePort();
  Server->Start({"--headless", "--verbose", "--port", QString::number(Port), "--input-device",
                 "virtual:tone:440", "--output-device", "virtual:null"});
  ASSERT_TRUE(Server->WaitLog("Server active")) << Server->Log.toStdString();
  auto C = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  // The tone goes out at about half of full scale; the clients send nothing. A client that
  // negotiated no voice datagrams is on TCP.
  const QRegularExpression Line(
      "round trip \\d+ ms, RX peak -inf dBFS, TX peak -\\d+ dBFS, TEST path TCP\\n");
  ASSERT_TRUE(WaitFor([&] { return Line.match(Server->Log).hasMatch(); }, NetWaitMs))
      << Server->Log.toStdString();
}

TEST_F(ServerProgramTest, WrongPasswordGetsTheRefusalAndTheClose) {
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port));
  auto C = LoggedIn(Port, LoginCommand("TEST", "wrong"));
  ASSERT_TRUE(C->WaitClosed());
  ASSERT_EQ(C->Frames.size(), 1u);
  EXPECT_EQ(C->Frames[0], CommandBody("KAVREL||D:Invalid user or password||"));
}

TEST_F(ServerProgramTest, SigtermSaysGoodbyeToEveryClientAndStoresTheSettings) {
  ASSERT_EQ(Server->Run({"--set-users", "bravo,alpha,ALPHA"}), 0) << Server->Log.toStdString();
  ASSERT_EQ(Server->Run({"--set-password"}, "s3cret\n"), 0) << Server->Log.toStdString();

  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port));
  auto A = LoggedIn(Port, LoginCommand("ALPHA", "s3cret", "PCM11", 1, 16));
  auto B = LoggedIn(Port, LoginCommand("BRAVO", "s3cret"));
  EXPECT_EQ(A->Frames[0], CommandBody("KAVREL||C:PCM11||M:1||B:16||"));
  EXPECT_EQ(B->Frames[0], CommandBody("KAVREL||C:PCM11||M:1||B:16||"));

  Server->Process.terminate();
  for (TRawClient* C : {A.get(), B.get()}) {
    ASSERT_TRUE(C->WaitClosed());
    EXPECT_EQ(C->Frames.back(), CommandBody(Shutdown));
  }
  ASSERT_EQ(Server->WaitExit(), 0) << Server->Log.toStdString();
  EXPECT_TRUE(Server->Log.contains("Settings stored"));

  // The codec settled by the login is stored; what the command line chose for this run only
  // is not, and neither is any clear password.
  auto View = TSettingsStore::Open();
  const QString Key = KavrelKey + "Server";
  EXPECT_EQ(View->ReadString(Key + "\\AudioInput", "Codec", ""), "PCM11");
  EXPECT_EQ(View->ReadInteger(Key + "\\AudioInput", "BitsPerSample", 0), 16);
  EXPECT_EQ(View->ReadInteger(Key + "\\AudioInput", "DeviceId", -1), 0);
  EXPECT_EQ(View->ReadInteger(Key, "Port", 0), 4000);
  EXPECT_EQ(View->ReadSection(Key + "\\Users"), QStringList({"User0", "User1"}));
  EXPECT_EQ(View->ReadString(Key + "\\Users", "User0", ""), "ALPHA");
  EXPECT_FALSE(View->ValueExists(Key, "Pwd"));
  EXPECT_TRUE(View->ValueExists(Key, "PwdHash"));
}

TEST_F(ServerProgramTest, StartsThatCannotWorkEndWithAClearMessage) {
  QTcpServer Busy;
  ASSERT_TRUE(Busy.listen(QHostAddress::Any, 0));
  struct TCase {
    QStringList Args;
    int Exit;
    QString Message;
  };
  const TCase Cases[] = {
      {{"--port", "abc"}, 2, "--port needs a number"},
      {{"--port", "50000"}, 2, "--port needs a number"},
      {{"--bogus"}, 2, "Unknown option 'bogus'"},
      {{"stray"}, 2, "unexpected argument 'stray'"},
      {{"--input-device", "virtual:nonsense"}, 1, "Unknown virtual capture device"},
      {{"--port", QString::number(Busy.serverPort()), "--input-device", "virtual:silence"},
       1,
       "Cannot listen on port"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args.join(' ').toStdString());
    TServerProcess P(Dir.path());
    EXPECT_EQ(P.Run(C.Args), C.Exit);
    EXPECT_TRUE(P.Log.contains(C.Message)) << P.Log.toStdString();
  }
}

TEST_F(ServerProgramTest, ClientPTTKeysTheSerialLinesWithTheirDelaysAndTimeout) {
  TPtyLines Lines(Dir.filePath("lines"), false);
  TPtyPair Pair;
  ASSERT_TRUE(Pair.Start(Dir.path()));
  {
    auto View = TSettingsStore::Open();
    const QString PTT = KavrelKey + "Server\\PTT";
    View->WriteString(KavrelKey + "Server", "AutoStart", "1");
    View->WriteString(PTT, "Port", Pair.PortA());
    View->WriteInteger(PTT, "RTSPin", static_cast<int>(TPinType::pinPTT));
    View->WriteInteger(PTT, "DTRPin", static_cast<int>(TPinType::pinAlwaysOn));
    View->WriteInteger(PTT, "Lead", 100);
    View->WriteInteger(PTT, "Tail", 100);
    View->WriteInteger(PTT, "Timeout", 1);
    ASSERT_TRUE(View->Commit());
  }
  Server->SetEnvironment(WithPtyShim(Server->Environment(), Lines.FileName()));
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log.toStdString();
  ASSERT_TRUE(Server->WaitLog("PTT off")) << Server->Log.toStdString();
  const QString Slave = Pair.SlaveA();
  const auto Line = [&](int Bit) { return (Lines.Get(Slave) & Bit) != 0; };
  const auto WaitLine = [&](int Bit, bool On) {
    return WaitFor([&] { return Line(Bit) == On; }, NetWaitMs);
  };
  EXPECT_FALSE(Line(TIOCM_RTS));
  EXPECT_TRUE(Line(TIOCM_DTR));

  auto A = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  A->Send("KAVREL||P:1||");
  EXPECT_TRUE(WaitLine(TIOCM_RTS, true));
  A->Send("KAVREL||P:0||");
  EXPECT_TRUE(WaitLine(TIOCM_RTS, false));

  // The keying client vanishing releases the radio.
  A->Send("KAVREL||P:1||");
  EXPECT_TRUE(WaitLine(TIOCM_RTS, true));
  A->Socket.abort();
  EXPECT_TRUE(WaitLine(TIOCM_RTS, false));

  // A client that keys and never releases is cut off by the one-second time-out, and told.
  auto B = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  B->Send("KAVREL||P:1||");
  EXPECT_TRUE(WaitLine(TIOCM_RTS, true));
  EXPECT_TRUE(WaitLine(TIOCM_RTS, false));
  ASSERT_TRUE(WaitFor([&] { return B->Commands().size() >= 2; }, NetWaitMs));
  EXPECT_EQ(B->Commands().back(),
            CommandBody("KAVREL||I:PTT released: time-out (1 s); key again to transmit||"));
  EXPECT_EQ(B->Socket.state(), QAbstractSocket::ConnectedState);
  EXPECT_TRUE(Line(TIOCM_DTR));

  Server->Process.terminate();
  EXPECT_EQ(Server->WaitExit(), 0) << Server->Log.toStdString();
}

// PTT by rigctld, chosen on the command line for this run: a client's PTT keys the radio as
// the radio itself reports, the radio's frequency is logged with --verbose, and the stop
// releases a radio still keyed; the stored settings keep the serial lines.
TEST_F(ServerProgramTest, ClientPTTKeysTheRadioThroughRigctld) {
  TRigctld Rig;
  ASSERT_TRUE(Rig.Start());
  ASSERT_TRUE(Rig.KeyFromOutside());  // the server's start leaves it receiving
  const quint16 Port = FreePort();
  Server->Start({"--headless", "--port", QString::number(Port), "--input-device",
                 "virtual:tone:440", "--output-device", "virtual:null", "--verbose", "--rigctld",
                 Rig.Address()});
  ASSERT_TRUE(Server->WaitLog("Server active")) << Server->Log.toStdString();
  ASSERT_TRUE(Server->WaitLog("PTT off")) << Server->Log.toStdString();
  EXPECT_EQ(Rig.Ptt(), false);
  EXPECT_TRUE(Server->WaitLog("Radio: 145.000000 MHz FM")) << Server->Log.toStdString();

  auto A = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  A->Send("KAVREL||P:1||");
  EXPECT_TRUE(WaitFor([&] { return Rig.Ptt() == true; }, NetWaitMs));
  A->Send("KAVREL||P:0||");
  EXPECT_TRUE(WaitFor([&] { return Rig.Ptt() == false; }, NetWaitMs));

  A->Send("KAVREL||P:1||");
  EXPECT_TRUE(WaitFor([&] { return Rig.Ptt() == true; }, NetWaitMs));
  Server->Process.terminate();
  EXPECT_EQ(Server->WaitExit(), 0) << Server->Log.toStdString();
  EXPECT_EQ(Rig.Ptt(), false);
  EXPECT_TRUE(Server->Log.contains("PTT by rigctld")) << Server->Log.toStdString();

  // This run's method was not stored.
  auto View = TSettingsStore::Open();
  EXPECT_FALSE(View->ValueExists(KavrelKey + "Server\\PTT", "Method"));
  EXPECT_FALSE(View->ValueExists(KavrelKey + "Server\\PTT", "Rigctld"));
}

// A client keying as fast as it can send: the log tells key changes about once a second and
// ends in the state the radio is left in. A keying client that then sends no audio is
// released after the keying-silence limit, and the log says why.
TEST_F(ServerProgramTest, FastKeyingIsLoggedSparselyAndSilentKeyingIsReleased) {
  TPtyLines Lines(Dir.filePath("lines"), false);
  TPtyPair Pair;
  ASSERT_TRUE(Pair.Start(Dir.path()));
  {
    auto View = TSettingsStore::Open();
    const QString PTT = KavrelKey + "Server\\PTT";
    View->WriteString(PTT, "Port", Pair.PortA());
    View->WriteInteger(PTT, "RTSPin", static_cast<int>(TPinType::pinPTT));
    View->WriteInteger(PTT, "KeyingSilence", 500);
    ASSERT_TRUE(View->Commit());
  }
  Server->SetEnvironment(WithPtyShim(Server->Environment(), Lines.FileName()));
  const quint16 Port = FreePort();
  ASSERT_TRUE(Server->Serve(Port)) << Server->Log.toStdString();
  ASSERT_TRUE(Server->WaitLog("PTT off")) << Server->Log.toStdString();
  const auto Keyed = [&] { return (Lines.Get(Pair.SlaveA()) & TIOCM_RTS) != 0; };

  auto A = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  const qsizetype LogBefore = Server->Log.size();
  const auto LogSince = [&] { return Server->Log.mid(LogBefore); };
  const auto KeyLines = [&] {
    return LogSince().split('\n').filter(QRegularExpression("PTT (on|off)"));
  };
  QElapsedTimer Clock;
  Clock.start();
  for (int I = 0; I < 400; ++I) {
    A->Send(I % 2 == 0 ? "KAVREL||P:1||" : "KAVREL||P:0||");
    A->SendAudio(QByteArray(80, '\x80'));
    if (I % 10 == 0)
      Spin(5);
  }
  // How many changes the pacing lets through depends on how the burst meets its interval; what
  // holds is the end. The server has read every request once it has seen the client leave,
  // and the radio and the log then settle on the last one.
  A->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return LogSince().contains("no users connected"); }, NetWaitMs))
      << Server->Log.toStdString();
  ASSERT_TRUE(WaitFor(
      [&] {
        const QStringList Keying = KeyLines();
        return !Keyed() && !Keying.isEmpty() && Keying.last().contains("PTT off");
      },
      NetWaitMs))
      << Server->Log.toStdString();
  const qint64 Elapsed = Clock.elapsed();
  const QStringList Keying = KeyLines();
  EXPECT_GE(Keying.size(), 2) << Keying.join('\n').toStdString();
  EXPECT_LE(Keying.size(), Elapsed / 1000 + 2) << Keying.join('\n').toStdString();

  auto B = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  B->Send("KAVREL||P:1||");
  ASSERT_TRUE(WaitFor(Keyed, NetWaitMs));
  ASSERT_TRUE(Server->WaitLog("PTT released: no audio from TEST at 127.0.0.1 for 0.5 s"))
      << Server->Log.toStdString();
  EXPECT_TRUE(WaitFor([&] { return !Keyed(); }, NetWaitMs));
  ASSERT_TRUE(WaitFor([&] { return B->Commands().size() >= 2; }, NetWaitMs));
  EXPECT_EQ(B->Commands().back(),
            CommandBody("KAVREL||I:PTT released: no audio for 0.5 s; key again to transmit||"));

  Server->Process.terminate();
  EXPECT_EQ(Server->WaitExit(), 0) << Server->Log.toStdString();
}

// As the systemd unit runs it: readiness on the notification socket once it listens, log
// lines in the journal's format when standard error is the journal, and on SIGTERM the radio
// released and every client told goodbye.
TEST_F(ServerProgramTest, UnderTheServiceManagerItReportsReadyLogsToTheJournalAndStopsCleanly) {
  const QString NotifyPath = Dir.filePath("notify");
  const int Notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Notify, 0);
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  std::strncpy(Address.sun_path, NotifyPath.toLocal8Bit().constData(),
               sizeof(Address.sun_path) - 1);
  ASSERT_EQ(::bind(Notify, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
  const timeval Wait = {NetWaitMs / 1000, 0};
  ::setsockopt(Notify, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof(Wait));

  // Standard error is a file here; JOURNAL_STREAM names it as systemd names the journal's
  // stream.
  const QString ErrPath = Dir.filePath("stderr");
  QFile(ErrPath).open(QIODevice::WriteOnly);
  struct stat Info = {};
  ASSERT_EQ(::stat(ErrPath.toLocal8Bit().constData(), &Info), 0);
  Server->Process.setStandardErrorFile(ErrPath, QIODevice::Append);
  const auto Log = [&] {
    QFile F(ErrPath);
    return F.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(F.readAll()) : QString();
  };

  TPtyLines Lines(Dir.filePath("lines"), false);
  TPtyPair Pair;
  ASSERT_TRUE(Pair.Start(Dir.path()));
  {
    auto View = TSettingsStore::Open();
    const QString PTT = KavrelKey + "Server\\PTT";
    View->WriteString(PTT, "Port", Pair.PortA());
    View->WriteInteger(PTT, "RTSPin", static_cast<int>(TPinType::pinPTT));
    ASSERT_TRUE(View->Commit());
  }
  QProcessEnvironment Env = WithPtyShim(Server->Environment(), Lines.FileName());
  Env.insert("NOTIFY_SOCKET", NotifyPath);
  Env.insert("JOURNAL_STREAM",
             QStringLiteral("%1:%2").arg(qulonglong(Info.st_dev)).arg(qulonglong(Info.st_ino)));
  Server->SetEnvironment(Env);
  const quint16 Port = FreePort();
  Server->Start({"--headless", "--port", QString::number(Port), "--input-device",
                 "virtual:tone:440", "--output-device", "virtual:null"});

  char Message[256] = {};
  const ssize_t Got = ::recv(Notify, Message, sizeof(Message) - 1, 0);
  ::close(Notify);
#ifdef KAVREL_HAVE_LIBSYSTEMD
  ASSERT_GT(Got, 0) << Log().toStdString();
  EXPECT_EQ(QByteArray(Message, int(Got)), "READY=1");
  // Ready means listening: a client gets in at once.
  EXPECT_TRUE(Log().contains("<6>Server active\n")) << Log().toStdString();
#else
  EXPECT_LE(Got, 0);
#endif
  auto A = LoggedIn(Port, LoginCommand("TEST", "qoxa"));
  A->Send("KAVREL||P:1||");
  const QString Slave = Pair.SlaveA();
  ASSERT_TRUE(WaitFor([&] { return (Lines.Get(Slave) & TIOCM_RTS) != 0; }, NetWaitMs));

  Server->Process.terminate();
  ASSERT_TRUE(A->WaitClosed());
  EXPECT_EQ(A->Frames.back(), CommandBody(Shutdown));
  EXPECT_EQ(Server->WaitExit(), 0) << Log().toStdString();
  EXPECT_EQ(Lines.Get(Slave) & TIOCM_RTS, 0);

  const QString Text = Log();
  EXPECT_TRUE(Text.contains("<6>Stopping (SIGTERM)\n")) << Text.toStdString();
  EXPECT_TRUE(Text.contains("<6>Settings stored\n")) << Text.toStdString();
  // No line carries a time stamp of its own (the sound libraries may add lines of theirs).
  EXPECT_FALSE(
      QRegularExpression("^(<\\d>)?\\d\\d:\\d\\d:\\d\\d ", QRegularExpression::MultilineOption)
          .match(Text)
          .hasMatch())
      << Text.toStdString();
}

}  // namespace
