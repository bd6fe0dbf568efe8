// KavrelServer: the program next to the radio.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <optional>

#include "CheckInstallation.h"
#include "DataModuleServer.h"
#include "HamlibPort.h"
#include "HeadlessServer.h"
#include "KRCommandLine.h"
#include "KRSettings.h"
#include "KRSystemd.h"
#include "KRVersion.h"
#include "ProgramStart.h"
#include "ServerWindowMain.h"

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace {

using KRCommandLine::Print;
using KRCommandLine::UsageError;

// Only a warning threshold: StoreSettings still stores a longer password and merely prints that
// clients accept at most this many characters.
constexpr int MaxClientPasswordLength = 16;

// Prefixes the program name, writes to standard error and returns the failure exit code, so
// callers can return its result in one step.
int Failure(const QString& Text) {
  Print(stderr, QStringLiteral("KavrelServer: %1").arg(Text));
  return KRCommandLine::ExitFailure;
}

// One line from standard input, without echo when it is a terminal.
std::optional<QString> ReadPasswordLine() {
#ifdef Q_OS_UNIX
  // Echo is turned off and the prompt shown only when standard input is a terminal whose
  // attributes could be read; piped input, as from echo secret | KavrelServer --set-password, is
  // read as it comes, with no prompt.
  const bool Terminal = ::isatty(STDIN_FILENO);
  termios Saved = {};
  if (Terminal && ::tcgetattr(STDIN_FILENO, &Saved) == 0) {
    termios Quiet = Saved;
    Quiet.c_lflag &= ~ECHO;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    // The prompt goes to standard error, so standard output carries nothing but what the program
    // prints there on purpose.
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
#endif
  QTextStream In(stdin);
  QString Line;
  // False only when standard input ends before any line, which the caller reports as no password;
  // an empty line still gives true and an empty string.
  const bool Got = In.readLineInto(&Line);
#ifdef Q_OS_UNIX
  // The saved attributes are put back before the result is checked, so echo returns even when
  // nothing could be read; the newline stands in for the one the unechoed Enter did not show.
  if (Terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved);
    std::fputs("\n", stderr);
  }
#endif
  if (!Got)
    return std::nullopt;
  // With a CR LF line end the CR is still in Line; it is dropped so it never becomes the
  // password's last character.
  if (Line.endsWith(u'\r'))
    Line.chop(1);
  return Line;
}

// The --set-* options of the TLS port and its certificate.
const QStringList TlsSetOptions = {"set-tls-port", "set-plain-port", "set-tls-certificate",
                                   "set-tls-key"};

// Parses a port number 0 (off) or 1 to 49151 for Option; a usage error text otherwise.
QString ReadTlsPort(const QCommandLineParser& Parser, const QString& Option, int Min,
                    uint16_t& Port) {
  // toUInt fails on anything that is not a whole non-negative number; with Min 0, '0' passes and
  // means TLS off, while 'abc' or a value beyond TKRServerNetwork::MaxPort returns the error text
  // and leaves Port as it was.
  bool Ok = false;
  const uint Value = Parser.value(Option).toUInt(&Ok);
  if (!Ok || Value < uint(Min) || Value > TKRServerNetwork::MaxPort)
    return QStringLiteral("--%1 needs a number from %2 to %3, not '%4'")
        .arg(Option)
        .arg(Min)
        .arg(TKRServerNetwork::MaxPort)
        .arg(Parser.value(Option));
  // The range check above keeps Value within a uint16_t, so the cast loses nothing.
  Port = static_cast<uint16_t>(Value);
  return QString();
}

// --set-tls-port, --set-plain-port, --set-tls-certificate, --set-tls-key; 0 or the exit code.
int StoreTlsSettings(const QCommandLineParser& Parser, TDMServer& DM) {
  // Changes only the settings in memory; StoreSettings writes them with IniWrite afterwards, so a
  // usage error returned from here stores nothing at all.
  TKRServer& Server = DM.KRServer;
  if (Parser.isSet(QStringLiteral("set-tls-port"))) {
    uint16_t Port = 0;
    if (const QString Error = ReadTlsPort(Parser, QStringLiteral("set-tls-port"), 0, Port);
        !Error.isEmpty())
      return UsageError(Error);
    Server.TlsPort = Port;
  }
  if (Parser.isSet(QStringLiteral("set-plain-port"))) {
    // Case and surrounding spaces are ignored, so ' OFF ' turns the plain port off; any other word
    // is a usage error.
    const QString Word = Parser.value(QStringLiteral("set-plain-port")).trimmed().toLower();
    if (Word != QLatin1String("on") && Word != QLatin1String("off"))
      return UsageError(QStringLiteral("--set-plain-port needs on or off, not '%1'")
                            .arg(Parser.value(QStringLiteral("set-plain-port"))));
    Server.PlainPortOff = Word == QLatin1String("off");
  }
  // The file names are passed as given, an empty one included, which per the option's help goes
  // back to the server's own certificate.
  if (Parser.isSet(QStringLiteral("set-tls-certificate")))
    DM.SetTlsCertificateFile(Parser.value(QStringLiteral("set-tls-certificate")));
  if (Parser.isSet(QStringLiteral("set-tls-key")))
    DM.SetTlsKeyFile(Parser.value(QStringLiteral("set-tls-key")));
  // Checked after all four options, against the stored values as well: with TLS stored as 0,
  // --set-plain-port off alone fails, while --set-tls-port 8443 --set-plain-port off together
  // pass.
  if (Server.PlainPortOff && Server.TlsPort == 0)
    return UsageError(
        QStringLiteral("the plain port cannot be off while TLS is off (--set-tls-port N)"));
  return 0;
}

// The one-line text printed after storing: TlsPort 0 gives only the plain port; otherwise both
// ports, with 'off' for a plain port that is off, plus the certificate and key only when a
// certificate file is set, e.g. 'TLS port 8443; plain port off'.
QString TlsSummary(const TDMServer& DM) {
  const TKRServer& Server = DM.KRServer;
  if (Server.TlsPort == 0)
    return QStringLiteral("TLS off; plain port %1").arg(Server.AudioPort);
  QString Text =
      QStringLiteral("TLS port %1; plain port %2")
          .arg(Server.TlsPort)
          .arg(Server.PlainPortOff ? QStringLiteral("off") : QString::number(Server.AudioPort));
  if (!DM.GetTlsCertificateFile().isEmpty())
    Text += QStringLiteral("; certificate %1, key %2")
                .arg(DM.GetTlsCertificateFile(), DM.GetTlsKeyFile());
  return Text;
}

// --tls-fingerprint: the fingerprint of the TLS certificate (the server's own made now if it
// has none yet) on standard output.
int PrintTlsFingerprint() {
  // PrepareTls runs even while TLS is off, so operators can be given the fingerprint before the
  // port is turned on; the note about TLS being off is then printed as well.
  QString Error;
  if (!CheckServerInstallation(&Error))
    return Failure(Error);
  TDMServer DM;
  DM.IniRead();
  if (!DM.PrepareTls(&Error))
    return Failure(QStringLiteral("no TLS certificate: %1").arg(Error));
  // The notes go to standard error, so standard output holds the fingerprint alone and can be
  // captured by a script.
  if (DM.GetTlsCreated())
    Print(stderr, QStringLiteral("KavrelServer: made a new TLS certificate and key beside %1")
                      .arg(TSettingsStore::FileName()));
  if (DM.KRServer.TlsPort == 0)
    Print(stderr, QStringLiteral("KavrelServer: note: TLS is off; turn it on with "
                                 "--set-tls-port N"));
  Print(stdout, DM.GetTlsFingerprint());
  return 0;
}

// --set-users, --set-password and the TLS settings: change the stored settings and end.
int StoreSettings(const QCommandLineParser& Parser, bool SetUsers, bool SetPassword, bool SetTls) {
  // TLS options are applied first, then users, then the password; any rejected option returns
  // before IniWrite and before the password is asked for, so nothing is stored and no prompt
  // appears for a command that cannot succeed.
  QString Error;
  if (!CheckServerInstallation(&Error))
    return Failure(Error);
  TDMServer DM;
  DM.IniRead();
  if (SetTls)
    if (const int Exit = StoreTlsSettings(Parser, DM); Exit != 0)
      return Exit;
  if (SetUsers) {
    // The checks apply to what NormalizeUsers returns, not to the raw comma-separated pieces: an
    // empty result is a usage error, as is one with more than MaxUsers names.
    const QStringList Users =
        TDMServer::NormalizeUsers(Parser.value(QStringLiteral("set-users")).split(u','));
    if (Users.isEmpty())
      return UsageError(QStringLiteral("--set-users needs at least one user name"));
    if (Users.size() > TDMServer::MaxUsers)
      return UsageError(
          QStringLiteral("--set-users takes at most %1 user names").arg(TDMServer::MaxUsers));
    DM.SetUsers(Users);
  }
  if (SetPassword) {
    const std::optional<QString> Password = ReadPasswordLine();
    if (!Password)
      return Failure(QStringLiteral("no password on standard input; nothing stored"));
    if (Password->isEmpty())
      return Failure(QStringLiteral("the password is empty; nothing stored"));
    if (Password->size() > MaxClientPasswordLength)
      Print(stderr, QStringLiteral("KavrelServer: warning: clients accept at most %1 characters")
                        .arg(MaxClientPasswordLength));
    DM.SetPassword(*Password);
  }
  if (!DM.IniWrite())
    return Failure(QStringLiteral("settings not stored: %1").arg(DM.GetSettingsErrorText()));
  // These lines print only after IniWrite succeeded, and the user list is read back from DM, so it
  // shows the names as stored rather than as typed.
  if (SetUsers)
    Print(stderr, QStringLiteral("Users stored: %1").arg(DM.GetUsers().join(QStringLiteral(", "))));
  if (SetPassword)
    Print(stderr, QStringLiteral("Password stored"));
  if (SetTls)
    Print(stderr, QStringLiteral("Stored: %1").arg(TlsSummary(DM)));
  return 0;
}

// Fails before printing anything when Hamlib is missing; otherwise a header and one row per model,
// the number right-aligned in 5 columns and maker and name padded to 20 and 25, longer texts
// pushing the rest of their row to the right.
int ListRigs() {
  if (!HamlibAvailable())
    return Failure(HamlibMissingText());
  QStringList Lines{QStringLiteral("Model  Maker                Name                      Status")};
  for (const THamlibModel& M : HamlibModels())
    Lines << QStringLiteral("%1  %2 %3 %4")
                 .arg(M.Model, 5)
                 .arg(M.Maker.leftJustified(20), M.Name.leftJustified(25), M.Status);
  Print(stdout, Lines.join(u'\n'));
  return 0;
}

// The PTT method options; 0, or the exit code of a usage error. --rig-model alone means
// the library, --rigctld alone the network.
int ReadPTTOptions(const QCommandLineParser& Parser, TRunOptions& Options) {
  // True when the option is absent or valid; on a bad value it prints the usage error and returns
  // false, and the caller returns ExitUsage itself, since the lambda only reports success.
  const auto Number = [&](const QString& Name, int Min, int Max, std::optional<int>& Out) {
    if (!Parser.isSet(Name))
      return true;
    bool Ok = false;
    const int Value = Parser.value(Name).toInt(&Ok);
    if (!Ok || Value < Min || Value > Max) {
      UsageError(QStringLiteral("--%1 needs a number from %2 to %3, not '%4'")
                     .arg(Name)
                     .arg(Min)
                     .arg(Max)
                     .arg(Parser.value(Name)));
      return false;
    }
    Out = Value;
    return true;
  };
  // The short-circuit stops at the first bad option, so only one error is printed; --rig-speed 0
  // passes and, per its help, means the model's own rate.
  if (!Number(QStringLiteral("rig-model"), 1, 999999, Options.RigModel) ||
      !Number(QStringLiteral("rig-speed"), 0, 4000000, Options.RigSpeed))
    return KRCommandLine::ExitUsage;
  if (Parser.isSet(QStringLiteral("rig-port")))
    Options.RigPort = Parser.value(QStringLiteral("rig-port"));
  // The address is only checked here and stored as typed; --rigctld is looked at before
  // --rig-model, so giving both picks rigctld unless --ptt-method says otherwise.
  if (Parser.isSet(QStringLiteral("rigctld"))) {
    QString Host, Error;
    quint16 Port = 0;
    if (!ParseRigctldAddress(Parser.value(QStringLiteral("rigctld")), Host, Port, &Error))
      return UsageError(QStringLiteral("--rigctld: %1").arg(Error));
    Options.Rigctld = Parser.value(QStringLiteral("rigctld"));
    Options.PTTMethod = TPTTMethod::pmRigctld;
  } else if (Options.RigModel) {
    Options.PTTMethod = TPTTMethod::pmHamlib;
  }
  // An explicit method overrides the one chosen above: --rig-model 1 --ptt-method serial keeps the
  // model number in Options but keys the serial lines.
  if (Parser.isSet(QStringLiteral("ptt-method"))) {
    TPTTMethod Method;
    if (!PTTMethodFromKey(Parser.value(QStringLiteral("ptt-method")), Method))
      return UsageError(QStringLiteral("--ptt-method needs serial, cat or rigctld, not '%1'")
                            .arg(Parser.value(QStringLiteral("ptt-method"))));
    Options.PTTMethod = Method;
  }
  // Checked after --ptt-method is applied and only for the CAT method, so choosing serial or
  // rigctld does not need Hamlib here.
  if (Options.PTTMethod == TPTTMethod::pmHamlib && !HamlibAvailable())
    return Failure(HamlibMissingText());
  return 0;
}

// Logs the version, then runs the server under a loop whose stop handler calls Server.Stop; a
// failed start asks the loop to end with ExitFailure, and readiness is sent to systemd only after
// a successful start.
int RunHeadless(const TRunOptions& Options) {
  TKRLog Log;
  Log.Line(QStringLiteral("Kavrel Server %1").arg(QStringLiteral(KAVREL_VERSION)));
  THeadlessServer Server(Log, Options);
  THeadlessLoop Loop(Log, [&] { return Server.Stop(); });
  const KRSystemd::TWatchdog Watchdog;
  if (!Server.Start())
    Loop.Quit(KRCommandLine::ExitFailure);
  else
    KRSystemd::NotifyReady();
  return Loop.Exec();
}

}  // namespace

// Order matters: the window choice is made before the application object, run-only options are
// checked next, then the one-shot actions (list, store, fingerprint) end the program, and only
// then does it run windowed or headless.
int main(int argc, char** argv) {
  // --headless, an option that changes a headless run only (the window stores its settings
  // at close), or one that ends without running (these must work without a display).
  const bool Windowed = KRCommandLine::WindowWanted(argc, argv,
                                                    {"--headless",
                                                     "--port",
                                                     "--tls-port",
                                                     "--input-device",
                                                     "--output-device",
                                                     "--verbose",
                                                     "--list-devices",
                                                     "--ptt-method",
                                                     "--rig-model",
                                                     "--rig-port",
                                                     "--rig-speed",
                                                     "--rigctld",
                                                     "--list-rigs",
                                                     "--set-users",
                                                     "--set-password",
                                                     "--set-tls-port",
                                                     "--set-plain-port",
                                                     "--set-tls-certificate",
                                                     "--set-tls-key",
                                                     "--tls-fingerprint",
                                                     "-h",
                                                     "--help",
                                                     "--help-all",
                                                     "-?",
                                                     "-v",
                                                     "--version"});
  // GLib's dispatcher walks a list of every socket on each notifier change; with hundreds of
  // listeners Qt's own dispatcher costs far less.
  if (!Windowed)
    qputenv("QT_NO_GLIB", "1");
  // QT_NO_GLIB has to be set before this point, because the event dispatcher is chosen when the
  // application object is made; passing Windowed lets headless and one-shot starts do without a
  // display.
  const std::unique_ptr<QCoreApplication> App =
      KRProgramStart::MakeApplication(Windowed, argc, argv, QStringLiteral("KavrelServer"));

  KRCommandLine::TParser Parser;
  Parser.SetDescription(QStringLiteral(
      "Kavrel - Remote Audio Server: carries a transceiver's audio to remote operators over "
      "TCP and keys its PTT line. Besides the plain port it can listen on a TLS port that "
      "carries the same traffic encrypted (--set-tls-port); --tls-fingerprint prints the "
      "certificate's fingerprint for the operators to check.\n"
      "On a display it shows its status window. With --headless, any of --port, --input-device, "
      "--output-device, --verbose and the PTT method options, or without a display, it runs "
      "without windows, logging to standard error until stopped by SIGINT or SIGTERM."));
  Parser.AddOptions(KRProgramStart::LeadingOptions());
  // --port and --tls-port only fill TRunOptions, unlike the --set-* options, which change the
  // stored settings.
  Parser.AddOptions({
      {QStringLiteral("port"),
       QStringLiteral("Listen on TCP port <n> (1 to 49151), this run only."), QStringLiteral("n")},
      {QStringLiteral("tls-port"),
       QStringLiteral("Listen for TLS on TCP port <n> (1 to 49151; 0: TLS off), this run only."),
       QStringLiteral("n")},
  });
  Parser.AddOptions(KRProgramStart::DeviceOptions());
  Parser.AddOptions({
      {QStringLiteral("ptt-method"),
       QStringLiteral("Key PTT by <method>: serial (the port's RTS/DTR lines), cat (Hamlib) or "
                      "rigctld, this run only."),
       QStringLiteral("method")},
      {QStringLiteral("rig-model"),
       QStringLiteral("Hamlib model number <n> of the radio (see --list-rigs), this run only."),
       QStringLiteral("n")},
      {QStringLiteral("rig-port"),
       QStringLiteral("The radio's CAT port <device> (/dev/ttyUSB0), this run only."),
       QStringLiteral("device")},
      {QStringLiteral("rig-speed"),
       QStringLiteral("The CAT port's baud rate <n> (0: the model's own), this run only."),
       QStringLiteral("n")},
      {QStringLiteral("rigctld"),
       QStringLiteral("Key PTT through the rigctld at <host:port>, this run only."),
       QStringLiteral("host:port")},
      {QStringLiteral("list-rigs"),
       QStringLiteral("List the radio models Hamlib knows (for --rig-model) and exit.")},
      {QStringLiteral("set-users"),
       QStringLiteral(
           "Store the user names <list> (comma-separated; upper-cased, sorted) and exit."),
       QStringLiteral("list")},
      {QStringLiteral("set-password"),
       QStringLiteral("Read the common password from standard input, store it and exit.")},
      {QStringLiteral("set-tls-port"),
       QStringLiteral("Store the TLS port <n> (1 to 49151; 0: TLS off) and exit. The server "
                      "makes its own certificate the first time it needs one."),
       QStringLiteral("n")},
      {QStringLiteral("set-plain-port"),
       QStringLiteral("Store whether the plain port is <on> or <off> (only TLS clients) and exit."),
       QStringLiteral("on|off")},
      {QStringLiteral("set-tls-certificate"),
       QStringLiteral("Store the certificate file <file> (PEM, a CA-signed one, say) for the TLS "
                      "port and exit; an empty name goes back to the server's own."),
       QStringLiteral("file")},
      {QStringLiteral("set-tls-key"),
       QStringLiteral("Store the private key file <file> (PEM) of that certificate and exit."),
       QStringLiteral("file")},
      {QStringLiteral("tls-fingerprint"),
       QStringLiteral("Print the TLS certificate's SHA-256 fingerprint, which operators pin, and "
                      "exit (the server's own certificate is made first if there is none).")},
      {QStringLiteral("verbose"), QStringLiteral("Log the traffic rates every second.")},
  });
  // An exit code when parsing alone already ends the program; nothing otherwise, and the run goes
  // on.
  if (const std::optional<int> Exit = KRCommandLine::Parse(Parser))
    return *Exit;

  TRunOptions Options;
  // --port needs 1 or more, whereas --tls-port goes through ReadTlsPort with Min 0, so 0 turns TLS
  // off for this run.
  if (Parser.isSet(QStringLiteral("port"))) {
    bool Ok = false;
    const uint Port = Parser.value(QStringLiteral("port")).toUInt(&Ok);
    if (!Ok || Port < 1 || Port > TKRServerNetwork::MaxPort)
      return UsageError(QStringLiteral("--port needs a number from 1 to %1, not '%2'")
                            .arg(TKRServerNetwork::MaxPort)
                            .arg(Parser.value(QStringLiteral("port"))));
    Options.Port = static_cast<uint16_t>(Port);
  }
  if (Parser.isSet(QStringLiteral("tls-port"))) {
    uint16_t Port = 0;
    if (const QString Error = ReadTlsPort(Parser, QStringLiteral("tls-port"), 0, Port);
        !Error.isEmpty())
      return UsageError(Error);
    Options.TlsPort = Port;
  }
  // An option that is not given yields an empty text, which the run takes as keeping the stored
  // device.
  Options.InputDevice = Parser.value(QStringLiteral("input-device"));
  Options.OutputDevice = Parser.value(QStringLiteral("output-device"));
  Options.Verbose = Parser.isSet(QStringLiteral("verbose"));
  // All run options are checked even when the program will only list rigs, store settings or print
  // the fingerprint, so a bad --port or --rig-model fails every kind of call.
  if (const int Exit = ReadPTTOptions(Parser, Options); Exit != 0)
    return Exit;
  if (const std::optional<int> Exit = KRProgramStart::ApplySettingsAndDevices(Parser))
    return *Exit;
  // Handled before the settings file check, so listing the models does not need a usable settings
  // file.
  if (Parser.isSet(QStringLiteral("list-rigs")))
    return ListRigs();
  if (!KRProgramStart::SettingsFileUsable(Windowed, QStringLiteral("Kavrel Server"),
                                          QStringLiteral("KavrelServer")))
    return KRCommandLine::ExitFailure;
  const bool SetUsers = Parser.isSet(QStringLiteral("set-users"));
  const bool SetPassword = Parser.isSet(QStringLiteral("set-password"));
  // Any one of the four TLS --set options sends all of them through StoreTlsSettings, together
  // with users and password, in a single write.
  const bool SetTls = std::any_of(TlsSetOptions.begin(), TlsSetOptions.end(),
                                  [&](const QString& O) { return Parser.isSet(O); });
  // Storing comes before --tls-fingerprint: when both are given, only the settings are stored and
  // the program ends without printing the fingerprint.
  if (SetUsers || SetPassword || SetTls)
    return StoreSettings(Parser, SetUsers, SetPassword, SetTls);
  if (Parser.isSet(QStringLiteral("tls-fingerprint")))
    return PrintTlsFingerprint();
  // Windowed came from the raw arguments before parsing, so any of the listed options, even one
  // that was only validated above, leads to the headless run.
  if (Windowed)
    return RunServerWindow();
  return RunHeadless(Options);
}
