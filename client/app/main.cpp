// KavrelClient: the program at the operator's place.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <memory>

#include "ClientWindowMain.h"
#include "HeadlessClient.h"
#include "KRCodec.h"
#include "KRCommandLine.h"
#include "KRSettings.h"
#include "KRTlsIdentity.h"
#include "KRVersion.h"
#include "ProgramStart.h"

namespace {

using KRCommandLine::Print;
using KRCommandLine::UsageError;

// Read only for --host, and only when no --password-file is given.
const char PasswordVariable[] = "KAVREL_PASSWORD";

// The first line of the file, without its line end.
bool ReadPasswordFile(const QString& Path, QString& Password, QString& Error) {
  // An empty file gives an empty password and still returns true. Spaces in the line are kept;
  // only line ends are stripped.
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly)) {
    Error = QStringLiteral("cannot read %1: %2").arg(Path, File.errorString());
    return false;
  }
  Password = QString::fromUtf8(File.readLine());
  while (Password.endsWith(u'\n') || Password.endsWith(u'\r')) Password.chop(1);
  return true;
}

// Value is written even when the text fails or is out of range. A caller that passes its own
// field, as --seconds does with Options.Seconds, is then left holding the rejected number, and
// only the false return stops its use. For example, "0" for the port reads fine but is below Min,
// so the result is false.
bool ParseNumber(const QString& Text, int Min, int Max, int& Value) {
  bool Ok = false;
  Value = Text.toInt(&Ok);
  return Ok && Value >= Min && Value <= Max;
}

// Fills Options from the parsed command line; an error text when something does not fit.
QString ReadRunOptions(const QCommandLineParser& Parser, TClientRunOptions& Options) {
  // -c and -C mean the same thing. Named lets the --host branch reject a stored name given
  // alongside it.
  const bool Named = Parser.isSet(QStringLiteral("c")) || Parser.isSet(QStringLiteral("C"));
  if (Parser.isSet(QStringLiteral("c")) && Parser.isSet(QStringLiteral("C")))
    return QStringLiteral("give -c or -C, not both");
  if (Named) {
    const QString Name =
        Parser.value(Parser.isSet(QStringLiteral("c")) ? QStringLiteral("c") : QStringLiteral("C"));
    // Stored names are compared in lower case; quotes left over from a shell are dropped.
    Options.ConnectionName = QString(Name).remove(u'"').toLower();
    if (Options.ConnectionName.isEmpty())
      return QStringLiteral("-c needs a server name");
  }

  if (Parser.isSet(QStringLiteral("host"))) {
    if (Named)
      return QStringLiteral("give either -c NAME or --host, not both");
    // The password is looked for only once host and user are present, so a missing host or call
    // sign is reported first.
    Options.Host = Parser.value(QStringLiteral("host"));
    Options.User = Parser.value(QStringLiteral("user"));
    if (Options.Host.isEmpty() || Options.User.isEmpty())
      return QStringLiteral("--host needs a host name and --user a call sign");
    int Port = 0;
    // Without --port, the struct's default KRProtocol::DefaultPort stays.
    if (Parser.isSet(QStringLiteral("port"))) {
      if (!ParseNumber(Parser.value(QStringLiteral("port")), 1, TKRClient::MaxAudioPort, Port))
        return QStringLiteral("--port needs a number from 1 to %1").arg(TKRClient::MaxAudioPort);
      Options.Port = static_cast<uint16_t>(Port);
    }
    // A password file takes precedence over the environment variable. With neither, the command
    // line is refused rather than logging in without a password.
    if (Parser.isSet(QStringLiteral("password-file"))) {
      QString Error;
      if (!ReadPasswordFile(Parser.value(QStringLiteral("password-file")), Options.Password, Error))
        return Error;
    } else if (qEnvironmentVariableIsSet(PasswordVariable)) {
      Options.Password = qEnvironmentVariable(PasswordVariable);
    } else {
      return QStringLiteral("--host needs the password in %1 or in --password-file")
          .arg(QLatin1String(PasswordVariable));
    }
  } else {
    // Without --host these options would be silently ignored, so each one is rejected by name.
    for (const char* Option : {"port", "user", "password-file"})
      if (Parser.isSet(QLatin1String(Option)))
        return QStringLiteral("--%1 goes with --host").arg(QLatin1String(Option));
  }

  Options.Secure = Parser.isSet(QStringLiteral("tls"));
  // A non-empty normalized result is the only sign that the text was a fingerprint. A valid one
  // also turns TLS on, whether or not --tls was given.
  if (Parser.isSet(QStringLiteral("tls-fingerprint"))) {
    Options.TlsFingerprint =
        KRTlsIdentity::NormalizeFingerprint(Parser.value(QStringLiteral("tls-fingerprint")));
    if (Options.TlsFingerprint.isEmpty())
      return QStringLiteral(
                 "--tls-fingerprint needs a SHA-256 fingerprint (64 hex digits, "
                 "colons and a SHA256: prefix allowed), not '%1'")
          .arg(Parser.value(QStringLiteral("tls-fingerprint")));
    Options.Secure = true;
  }

  Options.InputDevice = Parser.value(QStringLiteral("input-device"));
  Options.OutputDevice = Parser.value(QStringLiteral("output-device"));
  if (Parser.isSet(QStringLiteral("codec"))) {
    const QString Name = Parser.value(QStringLiteral("codec"));
    // The name must survive a round trip unchanged, so a name StringToCodec does not know, or one
    // that differs only in case such as "pcm8", fails the case-sensitive comparison and is
    // refused.
    const TCodec Codec = StringToCodec(Name);
    if (CodecToString(Codec) != Name)
      return QStringLiteral(
                 "unknown codec '%1' (PCM8, PCM11, PCM22, PCM44, GSM610_8, "
                 "GSM610_11, GSM610_22, OPUS8, OPUS16, OPUS48)")
          .arg(Name);
    Options.Codec = Codec;
  }
  int Number = 0;
  if (Parser.isSet(QStringLiteral("channels"))) {
    if (!ParseNumber(Parser.value(QStringLiteral("channels")), 1, 2, Number))
      return QStringLiteral("--channels needs 1 or 2");
    Options.Channels = static_cast<uint8_t>(Number);
  }
  if (Parser.isSet(QStringLiteral("bits"))) {
    // The range check alone would let 9 to 15 through, so the second test narrows it to exactly 8
    // or 16.
    if (!ParseNumber(Parser.value(QStringLiteral("bits")), 8, 16, Number) ||
        (Number != 8 && Number != 16))
      return QStringLiteral("--bits needs 8 or 16");
    Options.Bits = static_cast<uint8_t>(Number);
  }
  if (Parser.isSet(QStringLiteral("seconds"))) {
    // The upper bound is 2,073,600 seconds (24 × 24 × 3600). The number is written straight into
    // Options.Seconds, which stays 0 (run until a signal or the end of the connection) when the
    // option is absent.
    if (!ParseNumber(Parser.value(QStringLiteral("seconds")), 1, 24 * 24 * 3600, Options.Seconds))
      return QStringLiteral("--seconds needs a whole number of seconds above 0");
  }
  Options.Transmit = Parser.isSet(QStringLiteral("transmit"));
  Options.UsePTT = Parser.isSet(QStringLiteral("ptt"));
  Options.EchoTest = Parser.isSet(QStringLiteral("echo-test"));
  Options.Verbose = Parser.isSet(QStringLiteral("verbose"));
  // The option takes a value, so being set is not enough. An empty file name given on the command
  // line is refused.
  if (Parser.isSet(QStringLiteral("latency-log"))) {
    Options.LatencyLog = Parser.value(QStringLiteral("latency-log"));
    if (Options.LatencyLog.isEmpty())
      return QStringLiteral("--latency-log needs a file name");
  }
  // An empty text is the caller's sign that every option fitted.
  return QString();
}

// Client is declared before Loop, so the loop is destroyed first, and the references captured by
// both lambdas stay valid for all of Exec. OnFinished turns the client's exit reason into the
// loop's exit status.
int RunHeadless(const TClientRunOptions& Options) {
  TKRLog Log;
  Log.Line(QStringLiteral("Kavrel Client %1").arg(QStringLiteral(KAVREL_VERSION)));
  THeadlessClient Client(Log, Options);
  // The last frames, the PTT release above all, leave in the loop's grace time.
  THeadlessLoop Loop(Log, [&] { return Client.Stop(); });
  Client.OnFinished = [&](TClientExit Exit) { Loop.Quit(static_cast<int>(Exit)); };
  if (!Client.Start())
    Loop.Quit(static_cast<int>(TClientExit::Failure));
  return Loop.Exec();
}

}  // namespace

// Any option in the list means a run without windows. A display is then not needed even where one
// exists, and help or version output works without one.
int main(int argc, char** argv) {
  // --headless, an option that changes a headless run only (the window stores its settings
  // at close), or one that ends without running (these must work without a display).
  const bool Windowed = KRCommandLine::WindowWanted(argc, argv,
                                                    {"--headless",
                                                     "--host",
                                                     "--port",
                                                     "--user",
                                                     "--password-file",
                                                     "--tls",
                                                     "--tls-fingerprint",
                                                     "--input-device",
                                                     "--output-device",
                                                     "--codec",
                                                     "--channels",
                                                     "--bits",
                                                     "--transmit",
                                                     "--ptt",
                                                     "--echo-test",
                                                     "--seconds",
                                                     "--verbose",
                                                     "--latency-log",
                                                     "--list-devices",
                                                     "-h",
                                                     "--help",
                                                     "--help-all",
                                                     "-?",
                                                     "-v",
                                                     "--version"});
  // The application object is created before parsing, and depends on whether a window is wanted.
  const std::unique_ptr<QCoreApplication> App =
      KRProgramStart::MakeApplication(Windowed, argc, argv, QStringLiteral("KavrelClient"));

  KRCommandLine::TParser Parser;
  Parser.SetDescription(QStringLiteral(
      "Kavrel - Remote Audio Client: plays a transceiver's audio from a KavrelServer and sends "
      "the microphone while transmitting.\n"
      "On a display it shows its status window (-c NAME and --config apply to it too). With "
      "--headless, any other option below that changes a run, or without a display, it runs "
      "without windows: it connects to the active stored server, to the one named by -c, or "
      "to --host; it ends after --seconds, on SIGINT or SIGTERM, or when the connection ends. "
      "Everything it reports then goes to standard error, one time-stamped line each.\n"
      "Exit status: 0 normal end, 1 cannot run (device, settings), 2 bad command line, "
      "3 connection refused or not answered, 4 login refused, 5 connection ended by the "
      "server."));
  Parser.AddOptions(KRProgramStart::LeadingOptions());
  Parser.AddOptions({
      {QStringLiteral("c"), QStringLiteral("Connect to the stored server named <name>."),
       QStringLiteral("name")},
      {QStringLiteral("C"), QStringLiteral("Same as -c."), QStringLiteral("name")},
      {QStringLiteral("host"),
       QStringLiteral("Connect to the server at <host> instead of a stored one; the password "
                      "comes from the environment variable KAVREL_PASSWORD or "
                      "--password-file."),
       QStringLiteral("host")},
      {QStringLiteral("port"),
       QStringLiteral("TCP port of --host (default %1).").arg(KRProtocol::DefaultPort),
       QStringLiteral("n")},
      {QStringLiteral("user"), QStringLiteral("Call sign to log in to --host with."),
       QStringLiteral("call")},
      {QStringLiteral("password-file"),
       QStringLiteral("Read the password for --host from the first line of <file>."),
       QStringLiteral("file")},
      {QStringLiteral("tls"),
       QStringLiteral("Connect with TLS (the port is then the server's TLS port), this run only. "
                      "A certificate that does not verify for the host name is trusted only "
                      "with its fingerprint pinned: stored with the server, or given with "
                      "--tls-fingerprint.")},
      {QStringLiteral("tls-fingerprint"),
       QStringLiteral("Trust the server's certificate with the SHA-256 fingerprint <sha256> "
                      "(as the server's owner reads it with KavrelServer --tls-fingerprint; "
                      "implies --tls), this run only."),
       QStringLiteral("sha256")},
  });
  Parser.AddOptions(KRProgramStart::DeviceOptions());
  Parser.AddOptions({
      {QStringLiteral("codec"),
       QStringLiteral("Ask for the playback codec <name> (PCM8 ... GSM610_22, OPUS8, OPUS16, "
                      "OPUS48), this run only."),
       QStringLiteral("name")},
      {QStringLiteral("channels"), QStringLiteral("Ask for <n> playback channels, this run only."),
       QStringLiteral("n")},
      {QStringLiteral("bits"), QStringLiteral("Ask for <n> bits per sample, this run only."),
       QStringLiteral("n")},
      {QStringLiteral("transmit"),
       QStringLiteral("Transmit from the moment the server's codec answer arrives until the end.")},
      {QStringLiteral("ptt"), QStringLiteral("Key the radio's PTT through the server while "
                                             "transmitting, this run only.")},
      {QStringLiteral("echo-test"),
       QStringLiteral("Run one echo test once logged in and log the response time in ms.")},
      {QStringLiteral("seconds"), QStringLiteral("Disconnect and end after <n> seconds."),
       QStringLiteral("n")},
      {QStringLiteral("verbose"),
       QStringLiteral("Log the traffic rates and the playback buffer (delay/target, concealed, "
                      "drained) every second.")},
      {QStringLiteral("latency-log"),
       QStringLiteral("Diagnostics: write a line \"B <stamp_ns> <arrival_ns> <played_ns>\" for "
                      "every block the playback device hands back (stamp: the block's first 8 "
                      "bytes, little endian, as a server capturing from virtual:probe puts "
                      "them; played 0: left out) and once a second \"S <now_ns> <target_ms> "
                      "<delay_ms> <concealed_ms> <drained_ms> <gaps> <rate_ppm>\" to <file>; "
                      "steady-clock nanoseconds."),
       QStringLiteral("file")},
  });
  // A value here means the run ends now, for example after help or version output or a parse
  // error, and it is the exit status.
  if (const std::optional<int> Exit = KRCommandLine::Parse(Parser))
    return *Exit;
  // Settings and device options are handled before the run options are read. They can also end the
  // program, for example after --list-devices.
  if (const std::optional<int> Exit = KRProgramStart::ApplySettingsAndDevices(Parser))
    return *Exit;

  TClientRunOptions Options;
  // Run options are read only after the parse has succeeded. The first misfit is reported through
  // UsageError and nothing is run.
  if (const QString Error = ReadRunOptions(Parser, Options); !Error.isEmpty())
    return UsageError(Error);
  // Settings that cannot be used stop both kinds of run with status 1.
  if (!KRProgramStart::SettingsFileUsable(Windowed, QStringLiteral("Kavrel Client"),
                                          QStringLiteral("KavrelClient")))
    return static_cast<int>(TClientExit::Failure);
  // The window takes only the server name from the run options. Every other run option is handled
  // by the headless path.
  if (Windowed)
    return RunClientWindow(Options.ConnectionName);
  return RunHeadless(Options);
}
