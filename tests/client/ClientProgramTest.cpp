// The real KavrelClient and KavrelServer programs on loopback, with virtual sound devices and
// settings files of the test's own.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "ClientTestUtil.h"
#include "KRSettings.h"
#include "KRTypes.h"
#include "PtyShim.h"
#include "RemoteServerSettings.h"

using namespace kavrel_test;

namespace {

// The server's stock login; its virtual capture device plays a 700 Hz tone at half scale.
const QString User = QStringLiteral("TEST");
// Both programs get the password through KAVREL_PASSWORD in SetUp's environment, not on their
// command lines.
const QString Password = QStringLiteral("qoxa");
constexpr double ToneHz = 700;
// RMS of a sine at half scale: the peak is 0.5 * 32767 = 16383.5, and dividing by the square root
// of 2 gives about 11585; every measured tone is compared with this within a per-case fraction.
constexpr double ToneRms = 0.5 * 32767 / M_SQRT2;

class ClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    // Tests that start several servers in a row take a new port for each one.
    Port = FreePort();
    Env = QProcessEnvironment::systemEnvironment();
    Env.insert("XDG_CONFIG_HOME", Dir.path());  // nothing leaves the test's folder
    Env.insert("KAVREL_PASSWORD", Password);
  }

  // Runs the server on Port with server.ini; a virtual tone at ToneHz for capture and a null
  // output unless Args name their own devices. It returns the program even when "Server active"
  // never shows, since the wait is an EXPECT, not an ASSERT.
  std::unique_ptr<TProgram> StartServer(const QStringList& Args = {},
                                        const QProcessEnvironment* ServerEnv = nullptr) {
    auto S = std::make_unique<TProgram>(KAVREL_SERVER_PROGRAM, ServerEnv ? *ServerEnv : Env);
    QStringList Defaults = {"--headless", "--config", ServerConfig(), "--port",
                            QString::number(Port)};
    // Defaults are added only for devices the caller left out, so no device option is given twice.
    if (!Args.contains("--input-device"))
      Defaults << "--input-device" << QString("virtual:tone:%1").arg(ToneHz);
    if (!Args.contains("--output-device"))
      Defaults << "--output-device"
               << "virtual:null";
    S->Start(Defaults + Args);
    EXPECT_TRUE(S->WaitLog("Server active")) << S->Log.toStdString();
    return S;
  }
  // Waits for nothing: callers wait on the exit code or on a line in the log.
  std::unique_ptr<TProgram> StartClient(const QStringList& Args) {
    auto C = std::make_unique<TProgram>(KAVREL_CLIENT_PROGRAM, Env);
    C->Start(QStringList{"--headless", "--config", ClientConfig()} + Args);
    return C;
  }
  // --host arguments for the test's server.
  QStringList Host() const {
    // Port is read at call time, so a test that changes Port must call Host afterwards, as the
    // tone and silent-server tests do.
    return {"--host", "127.0.0.1", "--port", QString::number(Port), "--user", User};
  }
  QString ServerConfig() const { return Dir.filePath("server.ini"); }
  QString ClientConfig() const { return Dir.filePath("client.ini"); }
  // Sends the terminate request (SIGTERM on Unix) and returns the exit code; tests expect 0, a
  // clean exit on that signal.
  static int Stop(TProgram& P) {
    P.Process.terminate();
    return P.WaitExit();
  }

  QTemporaryDir Dir;
  quint16 Port = 0;
  QProcessEnvironment Env;
};

TEST_F(ClientProgramTest, TheServersToneArrivesInTheClientsRecording) {
  struct TCase {
    QStringList Codec;
    uint16_t Channels;
    uint32_t Rate;
    double MinPurity, LevelTolerance;
  };
  const TCase Cases[] = {
      {{"--codec", "PCM8", "--channels", "1", "--bits", "8"}, 1, 8000, 0.9, 0.1},
      {{"--codec", "PCM44", "--channels", "2", "--bits", "16"}, 2, 44100, 0.95, 0.1},
      {{"--codec", "GSM610_8"}, 1, 8000, 0.8, 0.25},
      {{"--codec", "OPUS8"}, 1, 8000, 0.9, 0.15},
      {{"--codec", "OPUS16"}, 1, 16000, 0.9, 0.15},
      {{"--codec", "OPUS48"}, 1, 48000, 0.9, 0.15},
  };
  // Numbers the recordings, so each case writes heard1.wav, heard2.wav and so on, and never reads
  // an earlier case's file.
  int Run = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Codec.join(' ').toStdString());
    // A fresh server each time: its first login settles its format.
    Port = FreePort();
    // Deleting server.ini keeps a format stored by the previous case's server from carrying over.
    QFile::remove(ServerConfig());
    auto Server = StartServer();
    const QString Recording = Dir.filePath(QString("heard%1.wav").arg(++Run));
    auto Client = StartClient(Host() + C.Codec +
                              QStringList{"--output-device", "virtual:wav:" + Recording,
                                          "--input-device", "virtual:silence", "--seconds", "3"});
    // The client ends on its own after --seconds 3; it must exit 0 before its recording is read.
    ASSERT_EQ(Client->WaitExit(), 0) << Client->Log.toStdString();
    EXPECT_TRUE(Client->Log.contains("Status: connected"));
    EXPECT_EQ(Stop(*Server), 0) << Server->Log.toStdString();

    // The recording's header shows the format the client played in: PCM44 stereo 16-bit gives 2
    // channels at 44100, OPUS16 one channel at 16000.
    const TWav Wav = ReadWav(Recording);
    EXPECT_EQ(Wav.Channels, C.Channels);
    EXPECT_EQ(Wav.Rate, C.Rate);
    const TToneMeasure M = MeasureTone(Wav, ToneHz);
    // At least five measured blocks are needed before purity and level mean anything; lossy codecs
    // get looser limits, GSM the loosest at 0.8 purity and 25 % level.
    ASSERT_GE(M.Blocks, 5) << Client->Log.toStdString();
    EXPECT_GE(M.Purity, C.MinPurity);
    EXPECT_NEAR(M.Rms, ToneRms, ToneRms * C.LevelTolerance);
  }
}

TEST_F(ClientProgramTest, TransmittedAudioReachesTheServersPlayback) {
  const QString Spoken = Dir.filePath("spoken.wav");
  const QString Played = Dir.filePath("played.wav");
  // The microphone plays 1000 Hz from a WAV file, apart from the 700 Hz the server captures, so
  // measuring the server's playback at 1000 Hz finds only what the client sent.
  WriteToneWav(Spoken, 1000, 8000, 1.0);
  auto Server = StartServer({"--output-device", "virtual:wav:" + Played});
  auto Client =
      StartClient(Host() + QStringList{"--transmit", "--input-device", "virtual:wav:" + Spoken,
                                       "--output-device", "virtual:null", "--seconds", "3"});
  ASSERT_EQ(Client->WaitExit(), 0) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains("Transmitting"));
  ASSERT_EQ(Stop(*Server), 0) << Server->Log.toStdString();

  const TToneMeasure M = MeasureTone(ReadWav(Played), 1000);
  ASSERT_GE(M.Blocks, 5) << Server->Log.toStdString();
  EXPECT_GE(M.Purity, 0.9);
  EXPECT_NEAR(M.Rms, ToneRms, ToneRms * 0.1);
}

// Opus from the microphone to the radio: the client's capture and the server's playback set
// to the same Opus codec in their settings files, the client asking for Opus as well (so the
// server has told it that it speaks Opus). Buffer lengths that are no packet duration round
// to one.
TEST_F(ClientProgramTest, OpusFromTheMicrophoneReachesTheServersPlayback) {
  struct TCase {
    const char* Codec;
    uint32_t Rate;
    int BufferLength;
  } Cases[] = {{"OPUS8", 8000, 10}, {"OPUS16", 16000, 25}, {"OPUS48", 48000, 100}};
  int Run = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Codec);
    Port = FreePort();
    // Spoken takes Run before it is counted up and Played after, so the first case reads
    // spoken0.wav and records played1.wav.
    const QString Spoken = Dir.filePath(QString("spoken%1.wav").arg(Run));
    const QString Played = Dir.filePath(QString("played%1.wav").arg(++Run));
    WriteToneWav(Spoken, 1000, C.Rate, 1.0);
    QFile::remove(ServerConfig());
    QFile::remove(ClientConfig());
    // The same codec, buffer length and 32 kbit/s Opus bitrate go into the server's playback
    // section and the client's capture section, one file after the other.
    for (const auto& [File, Section] : {std::pair{ServerConfig(), QString("Server\\AudioOutput")},
                                        std::pair{ClientConfig(), QString("Client\\AudioInput")}}) {
      TSettingsStore::SetFileName(File);
      auto View = TSettingsStore::Open();
      View->WriteString(KavrelKey + Section, "Codec", C.Codec);
      View->WriteInteger(KavrelKey + Section, "BufferLength", C.BufferLength);
      View->WriteInteger(KavrelKey + Section, "OpusBitrate", 32);
      ASSERT_TRUE(View->Commit());
      // Cleared after each commit, so the test's own store is not left pointing at a program's
      // file.
      TSettingsStore::SetFileName(QString());
    }
    auto Server = StartServer({"--output-device", "virtual:wav:" + Played});
    auto Client =
        StartClient(Host() + QStringList{"--codec", C.Codec, "--transmit", "--input-device",
                                         "virtual:wav:" + Spoken, "--output-device", "virtual:null",
                                         "--seconds", "3"});
    ASSERT_EQ(Client->WaitExit(), 0) << Client->Log.toStdString();
    ASSERT_EQ(Stop(*Server), 0) << Server->Log.toStdString();

    const TWav Wav = ReadWav(Played);
    // The server plays at the codec's own rate: 8000, 16000 or 48000.
    EXPECT_EQ(Wav.Rate, C.Rate);
    const TToneMeasure M = MeasureTone(Wav, 1000);
    ASSERT_GE(M.Blocks, 5) << Server->Log.toStdString();
    EXPECT_GE(M.Purity, 0.9);
    EXPECT_NEAR(M.Rms, ToneRms, ToneRms * 0.15);
  }
}

TEST_F(ClientProgramTest, ServerPTTIsKeyedWhileTransmittingAndReleasedAtTheEnd) {
  // Keyed reads the RTS bit that Lines records for the pty's slave side; the server's PTT settings
  // put pinPTT on RTS, so a set bit means the radio is keyed.
  TPtyLines Lines(Dir.filePath("lines"), false);
  TPtyPair Pair;
  ASSERT_TRUE(Pair.Start(Dir.path()));
  {
    TSettingsStore::SetFileName(ServerConfig());
    auto View = TSettingsStore::Open();
    View->WriteString(KavrelKey + "Server\\PTT", "Port", Pair.PortA());
    View->WriteInteger(KavrelKey + "Server\\PTT", "RTSPin", static_cast<int>(TPinType::pinPTT));
    ASSERT_TRUE(View->Commit());
    TSettingsStore::SetFileName(QString());
  }
  // Only the server runs with the pty shim, which records its line changes in Lines' file.
  const QProcessEnvironment ServerEnv = WithPtyShim(Env, Lines.FileName());
  auto Server = StartServer({}, &ServerEnv);
  // The server logs "PTT off" before any client has connected.
  ASSERT_TRUE(Server->WaitLog("PTT off")) << Server->Log.toStdString();
  const auto Keyed = [&] { return (Lines.Get(Pair.SlaveA()) & TIOCM_RTS) != 0; };

  // Ended by a signal: the close order still releases the radio before the connection goes.
  auto Client =
      StartClient(Host() + QStringList{"--transmit", "--ptt", "--input-device", "virtual:silence",
                                       "--output-device", "virtual:null"});
  ASSERT_TRUE(WaitFor(Keyed, NetWaitMs)) << Client->Log.toStdString();
  ASSERT_TRUE(Client->WaitLog("Transmitting"));
  // The client is ended by a signal while still transmitting; it must still exit 0, log the
  // signal, store its settings and let RTS drop.
  EXPECT_EQ(Stop(*Client), 0) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains("Stopping (SIGTERM)"));
  EXPECT_TRUE(Client->Log.contains("Settings stored"));
  EXPECT_TRUE(WaitFor([&] { return !Keyed(); }, NetWaitMs));
  EXPECT_TRUE(Server->WaitLog("PTT on"));
  EXPECT_EQ(Stop(*Server), 0);
}

// A server that takes the connection and never answers the login: "no response", and the run
// ends as one that could not connect.
TEST_F(ClientProgramTest, ServerThatNeverAnswersTheLoginEndsTheRunAsNotConnected) {
  // Silent listens on loopback and never answers; Port is switched to it before Host() builds the
  // client's arguments.
  QTcpServer Silent;
  ASSERT_TRUE(Silent.listen(QHostAddress::LocalHost));
  Port = Silent.serverPort();
  auto Client = StartClient(Host());
  // Exit code 3, as for a refused connection in the start-failure table.
  EXPECT_EQ(Client->WaitExit(), 3) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains("Status: no response")) << Client->Log.toStdString();
}

TEST_F(ClientProgramTest, EchoTestWithAStoredServerNamedOnTheCommandLine) {
  {
    using namespace RemoteServerSettings;
    TSettingsStore::SetFileName(ClientConfig());
    auto View = TSettingsStore::Open();
    // Two stored servers: "Radio" on the test server's port and inactive, "Elsewhere" on port 1
    // and active; the command line has to pick the inactive one.
    const struct {
      QString Name;
      quint16 Port;
      bool Active;
    } Stored[] = {{"Radio", Port, false}, {"Elsewhere", 1, true}};
    for (int I = 0; I < 2; ++I) {
      const QString S = BaseSection(RemoteBasesKey, I);
      View->WriteString(S, HostnameValue, Stored[I].Name);
      View->WriteString(S, IPValue, "127.0.0.1");
      View->WriteInteger(S, AudioPortValue, Stored[I].Port);
      View->WriteString(S, UsernameValue, User);
      View->WriteString(S, PasswordValue, Password);
      View->WriteBool(S, ActiveValue, Stored[I].Active);
    }
    ASSERT_TRUE(View->Commit());
  }
  auto Server = StartServer();
  // The name is given in quotes and upper case, and the run is still expected to reach "Radio"; no
  // --host, so host, port and user come from the stored entry.
  auto Client = StartClient({"-c", "\"RADIO\"", "--echo-test", "--input-device", "virtual:silence",
                             "--output-device", "virtual:null", "--seconds", "3"});
  ASSERT_EQ(Client->WaitExit(), 0) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains(QRegularExpression("Response time: \\d+ ms")))
      << Client->Log.toStdString();

  // The named server is the stored active one now; the run's devices were not stored.
  auto View = TSettingsStore::Open();
  const QString Base0 = RemoteServerSettings::BaseSection(RemoteServerSettings::RemoteBasesKey, 0);
  const QString Base1 = RemoteServerSettings::BaseSection(RemoteServerSettings::RemoteBasesKey, 1);
  EXPECT_EQ(View->ReadString(Base0, "Active", ""), "1");
  EXPECT_EQ(View->ReadString(Base1, "Active", ""), "0");
  // 0 and not the -1 default, so the key exists with the value 0 rather than the virtual devices
  // the run used.
  EXPECT_EQ(View->ReadInteger(KavrelKey + "Client\\AudioInput", "DeviceId", -1), 0);
  EXPECT_EQ(View->ReadInteger(KavrelKey + "Client\\AudioOutput", "DeviceId", -1), 0);
  TSettingsStore::SetFileName(QString());
  EXPECT_EQ(Stop(*Server), 0);
}

TEST_F(ClientProgramTest, TheLatencyLogDatesEachPlayedBlockByTheServersProbeStamp) {
  // The probe stamps each 10 ms capture buffer with its steady-clock time; PCM 16-bit mono
  // carries the stamp bit for bit.
  auto Server = StartServer({"--input-device", "virtual:probe"});
  const QString Latency = Dir.filePath("latency.log");
  auto Client = StartClient(Host() + QStringList{"--codec", "PCM8", "--channels", "1", "--bits",
                                                 "16", "--input-device", "virtual:silence",
                                                 "--output-device", "virtual:null",
                                                 "--latency-log", Latency, "--seconds", "3"});
  ASSERT_EQ(Client->WaitExit(), 0) << Client->Log.toStdString();
  EXPECT_EQ(Stop(*Server), 0);

  // Each line is either "S" with 8 fields or "B stamp arrival at" with 4; a block counts as played
  // only when its last field is non-zero.
  QFile File(Latency);
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  std::vector<int64_t> Stamps;
  int Played = 0, StatLines = 0;
  while (!File.atEnd()) {
    const QByteArrayList F = File.readLine().trimmed().split(' ');
    if (F[0] == "S") {
      EXPECT_EQ(F.size(), 8) << F.join(' ').toStdString();
      ++StatLines;
      continue;
    }
    ASSERT_EQ(F[0], "B");
    ASSERT_EQ(F.size(), 4) << F.join(' ').toStdString();
    const int64_t Stamp = F[1].toLongLong(), Arrival = F[2].toLongLong(), At = F[3].toLongLong();
    // Over loopback a block arrives within a second of its capture, and plays after that:
    // not a device tick (5 ms) early, though the device's frame grid may put its start a
    // sample period before the moment it came.
    EXPECT_GT(Arrival, Stamp);
    // The 10 ms step below is checked as 10000000, so the stamps are nanoseconds: this bound is
    // one second, and the lower bound on At is one millisecond.
    EXPECT_LT(Arrival - Stamp, 1000000000);
    if (At != 0) {
      EXPECT_GE(At, Arrival - 1000000);
      ++Played;
    }
    Stamps.push_back(Stamp);
  }
  // Three seconds of 10 ms buffers less the connection's start, handed back in order.
  ASSERT_GE(Stamps.size(), 100u);
  // At least 80 % of the blocks must have played: with 250 stamps, 200.
  EXPECT_GE(Played, int(Stamps.size()) * 8 / 10);
  std::vector<int64_t> Steps;
  for (size_t I = 1; I < Stamps.size(); ++I) Steps.push_back(Stamps[I] - Stamps[I - 1]);
  // A smallest step above zero means the stamps strictly increase: blocks came back in order with
  // none repeated.
  EXPECT_GT(*std::min_element(Steps.begin(), Steps.end()), 0);
  // The median step has to be 10 ms within 1 ms; a few bunched or late buffers cannot move the
  // median.
  std::nth_element(Steps.begin(), Steps.begin() + Steps.size() / 2, Steps.end());
  EXPECT_NEAR(Steps[Steps.size() / 2], 10000000, 1000000);
  EXPECT_GE(StatLines, 2);
}

// The owner turns TLS on and reads the fingerprint; the operator's client logs in over TLS only
// with that fingerprint pinned, and hears the server as over the plain port. Ports wired the
// wrong way round end at once with a message that says so.
TEST_F(ClientProgramTest, TlsLinkNeedsThePinnedCertificateAndCarriesTheSameAudio) {
  const quint16 TlsPort = FreePort();
  auto Owner = std::make_unique<TProgram>(KAVREL_SERVER_PROGRAM, Env);
  // The server program runs twice on its own to set things up: first it stores the TLS port in
  // server.ini, then it prints the fingerprint on standard output.
  ASSERT_EQ(Owner->Run({"--config", ServerConfig(), "--set-tls-port", QString::number(TlsPort)}), 0)
      << Owner->Log.toStdString();
  ASSERT_EQ(Owner->Run({"--config", ServerConfig(), "--tls-fingerprint"}), 0)
      << Owner->Log.toStdString();
  const QString Fingerprint = QString::fromLatin1(Owner->Process.readAllStandardOutput()).trimmed();
  ASSERT_TRUE(Fingerprint.startsWith("SHA256:")) << Fingerprint.toStdString();
  // The private key written next to server.ini must not be readable or writable by its group or by
  // others.
  const QFileInfo Key(Dir.filePath("server-tls.key"));
  ASSERT_TRUE(Key.exists());
  EXPECT_EQ(Key.permissions() &
                (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());

  // Reported once the ports listen, after "Server active".
  auto Server = StartServer();
  EXPECT_TRUE(
      Server->WaitLog(QString("TLS on port %1, certificate %2").arg(TlsPort).arg(Fingerprint)))
      << Server->Log.toStdString();
  // The fingerprint as a user might type it: "SHA256:" (7 characters) cut off, lower case, colons
  // removed; the pinned case expects this form to be accepted.
  QString Typed = Fingerprint.mid(7).toLower();
  Typed.remove(':');
  const QString Recording = Dir.filePath("heard-tls.wav");
  // Arguments every case shares, for a given port; each case adds its own.
  const auto To = [&](quint16 P) {
    return QStringList{"--host", "127.0.0.1",      "--port",          QString::number(P), "--user",
                       User,     "--input-device", "virtual:silence", "--seconds",        "3"};
  };
  const struct {
    const char* Name;
    QStringList Args;
    int Exit;
    QString Says;
  } Cases[] = {
      {"nothing pinned",
       To(TlsPort) << "--tls"
                   << "--output-device"
                   << "virtual:null",
       3, "--tls-fingerprint " + Fingerprint},
      {"certificate changed",
       To(TlsPort) << "--tls-fingerprint"
                   << "SHA256:" + QString("AB:").repeated(31) + "AB"
                   << "--output-device"
                   << "virtual:null",
       3, "the server's certificate changed"},
      {"TLS client on the plain port",
       To(Port) << "--tls-fingerprint" << Fingerprint << "--output-device"
                << "virtual:null",
       3, "is it the server's TLS port?"},
      {"plain client on the TLS port",
       To(TlsPort) << "--output-device"
                   << "virtual:null",
       4, "Server: This is the TLS port: connect with TLS on"},
      {"pinned",
       To(TlsPort) << "--tls-fingerprint" << Typed << "--output-device"
                   << "virtual:wav:" + Recording,
       0, "Status: connected"},
  };
  // All cases run against the one server, in order; only the pinned case records audio, which is
  // measured once the server has stopped.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Client = StartClient(C.Args);
    EXPECT_EQ(Client->WaitExit(), C.Exit) << Client->Log.toStdString();
    EXPECT_TRUE(Client->Log.contains(C.Says)) << Client->Log.toStdString();
  }
  EXPECT_EQ(Stop(*Server), 0) << Server->Log.toStdString();
  const TToneMeasure M = MeasureTone(ReadWav(Recording), ToneHz);
  ASSERT_GE(M.Blocks, 5);
  EXPECT_GE(M.Purity, 0.9);
  EXPECT_NEAR(M.Rms, ToneRms, ToneRms * 0.1);
}

TEST_F(ClientProgramTest, AWrongPasswordIsRefused) {
  auto Server = StartServer();
  // Changed after the server has started, so only the client gets the wrong password.
  Env.insert("KAVREL_PASSWORD", "wrong");
  auto Client = StartClient(Host() + QStringList{"--output-device", "virtual:null"});
  EXPECT_EQ(Client->WaitExit(), 4) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains("Server: Invalid user or password"));
  EXPECT_EQ(Stop(*Server), 0);
}

TEST_F(ClientProgramTest, StoppingTheServerEndsTheClient) {
  auto Server = StartServer();
  auto Client = StartClient(Host() + QStringList{"--output-device", "virtual:null"});
  // "Codec: " in the log shows the codec answer has arrived, so the server is stopped in the
  // middle of a session; the client must exit 5 and show the server's message.
  ASSERT_TRUE(Client->WaitLog("Codec: ")) << Client->Log.toStdString();
  EXPECT_EQ(Stop(*Server), 0);
  EXPECT_EQ(Client->WaitExit(), 5) << Client->Log.toStdString();
  EXPECT_TRUE(Client->Log.contains("Server: Server Shutdown"));
}

TEST_F(ClientProgramTest, StartsThatCannotWorkEndWithAClearMessage) {
  struct TCase {
    QStringList Args;
    bool WithPassword;
    int Exit;
    QString Message;
  };
  // A fresh free port with nothing listening, so the connection is refused.
  const QStringList Refused = {
      "--host", "127.0.0.1", "--port",          QString::number(FreePort()),
      "--user", User,        "--output-device", "virtual:null"};
  // Exit codes: 2 for wrong or missing options, 1 for a stored server or device that cannot be
  // used, 3 for a refused connection.
  const TCase Cases[] = {
      {Refused, true, 3, "Status: connection refused"},
      {Refused, false, 2, "needs the password in KAVREL_PASSWORD or in --password-file"},
      {{"--codec", "MP3"}, true, 2, "unknown codec 'MP3'"},
      {{"--bits", "12"}, true, 2, "--bits needs 8 or 16"},
      {{"--user", "X"}, true, 2, "--user goes with --host"},
      {{"-c", "a", "--host", "b", "--user", "X"}, true, 2, "either -c NAME or --host"},
      {{"--bogus"}, true, 2, "Unknown option 'bogus'"},
      {{"-c", "nowhere"}, true, 1, "No usable stored server named \"nowhere\""},
      {Refused + QStringList{"--input-device", "virtual:nonsense"}, true, 1,
       "Unknown virtual capture device"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args.join(' ').toStdString());
    QProcessEnvironment E = Env;
    // With no password the same refused arguments end with 2 rather than 3, so the password is
    // checked before the client tries to connect.
    if (!C.WithPassword)
      E.remove("KAVREL_PASSWORD");
    TProgram P(KAVREL_CLIENT_PROGRAM, E);
    EXPECT_EQ(P.Run(QStringList{"--config", ClientConfig()} + C.Args), C.Exit);
    EXPECT_TRUE(P.Log.contains(C.Message)) << P.Log.toStdString();
  }
}

}  // namespace
