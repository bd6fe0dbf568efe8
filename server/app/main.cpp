// KavrelServer: the program next to the radio.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>

#include "CheckInstallation.h"
#include "DataModuleServer.h"
#include "HeadlessServer.h"
#include "KRSettings.h"
#include "KRVersion.h"
#include "ServerLog.h"
#include "ServerWindowMain.h"
#include "SignalWatcher.h"
#include "wave/KRWaveDevice.h"

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// Time the goodbye frames get to leave before the sockets go away with the program.
constexpr int GoodbyeGraceMs = 300;
constexpr int MaxClientPasswordLength = 16;

void Print(FILE* Out, const QString& Text) {
  const QByteArray Bytes = (Text + u'\n').toLocal8Bit();
  std::fwrite(Bytes.constData(), 1, Bytes.size(), Out);
}

int UsageError(const QString& Text) {
  Print(stderr, QStringLiteral("KavrelServer: %1").arg(Text));
  Print(stderr, QStringLiteral("Try 'KavrelServer --help'."));
  return ExitUsage;
}

int Failure(const QString& Text) {
  Print(stderr, QStringLiteral("KavrelServer: %1").arg(Text));
  return ExitFailure;
}

// One line from standard input, without echo when it is a terminal.
std::optional<QString> ReadPasswordLine() {
#ifdef Q_OS_UNIX
  const bool Terminal = ::isatty(STDIN_FILENO);
  termios Saved = {};
  if (Terminal && ::tcgetattr(STDIN_FILENO, &Saved) == 0) {
    termios Quiet = Saved;
    Quiet.c_lflag &= ~ECHO;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
#endif
  QTextStream In(stdin);
  QString Line;
  const bool Got = In.readLineInto(&Line);
#ifdef Q_OS_UNIX
  if (Terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved);
    std::fputs("\n", stderr);
  }
#endif
  if (!Got)
    return std::nullopt;
  if (Line.endsWith(u'\r'))
    Line.chop(1);
  return Line;
}

// --set-users and --set-password: change the stored settings and end.
int StoreSettings(const QCommandLineParser& Parser, bool SetUsers, bool SetPassword) {
  QString Error;
  if (!CheckServerInstallation(&Error))
    return Failure(Error);
  TDMServer DM;
  DM.IniRead();
  if (SetUsers) {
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
  if (SetUsers)
    Print(stderr, QStringLiteral("Users stored: %1").arg(DM.GetUsers().join(QStringLiteral(", "))));
  if (SetPassword)
    Print(stderr, QStringLiteral("Password stored"));
  return 0;
}

int ListDevices() {
  Print(stdout, QStringLiteral("Capture devices:"));
  for (const QString& Line : KRWave::DeviceList(TWaveDirection::Input))
    Print(stdout, QStringLiteral("  ") + Line);
  Print(stdout, QStringLiteral("Playback devices:"));
  for (const QString& Line : KRWave::DeviceList(TWaveDirection::Output))
    Print(stdout, QStringLiteral("  ") + Line);
  Print(stdout,
        QStringLiteral("Virtual devices: virtual:silence, virtual:tone:HZ, virtual:wav:PATH, "
                       "virtual:probe (capture); virtual:null, virtual:wav:PATH (playback)"));
  return 0;
}

int RunHeadless(const TRunOptions& Options) {
  TServerLog Log;
  Log.Line(QStringLiteral("Kavrel Server %1").arg(QStringLiteral(KAVREL_VERSION)));
  THeadlessServer Server(Log, Options);
  TSignalWatcher Signals;
  int ExitCode = 0;
  bool Stopping = false;
  const auto StopAndQuit = [&](int Code) {
    if (Stopping)
      return;
    Stopping = true;
    if (!Server.Stop() && Code == 0)
      Code = ExitFailure;
    ExitCode = Code;
    QTimer::singleShot(GoodbyeGraceMs, QCoreApplication::instance(), &QCoreApplication::quit);
  };
  Signals.OnSignal = [&](const QString& Name) {
    if (Stopping)
      return;
    Log.Line(QStringLiteral("Stopping (%1)").arg(Name));
    StopAndQuit(0);
  };
  if (!Server.Start()) {
    StopAndQuit(ExitFailure);
  }
  QCoreApplication::exec();
  return ExitCode;
}

// The window, unless there is no display to show it on, --headless is given, an option that
// changes a headless run only (the window stores its settings at close), or one that ends
// without running (these must work without a display). Decided before the arguments are
// parsed: the window needs its application object from the start.
bool WindowWanted(int argc, char** argv) {
  const QByteArrayList HeadlessOnly = {
      "--headless", "--port",         "--input-device", "--output-device",
      "--verbose",  "--list-devices", "--set-users",    "--set-password",
      "-h",         "--help",         "--help-all",     "-?",
      "-v",         "--version"};
  for (int I = 1; I < argc; ++I) {
    const QByteArray Arg(argv[I]);
    const qsizetype Equals = Arg.indexOf('=');
    if (HeadlessOnly.contains(Equals < 0 ? Arg : Arg.left(Equals)))
      return false;
  }
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const bool Windowed = WindowWanted(argc, argv);
  // GLib's dispatcher walks a list of every socket on each notifier change; with hundreds of
  // listeners Qt's own dispatcher costs far less.
  if (!Windowed)
    qputenv("QT_NO_GLIB", "1");
  const std::unique_ptr<QCoreApplication> App =
      Windowed ? std::make_unique<QApplication>(argc, argv)
               : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("KavrelServer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KAVREL_VERSION));

  QCommandLineParser Parser;
  Parser.setApplicationDescription(QStringLiteral(
      "Kavrel - Remote Audio Server: carries a transceiver's audio to remote operators over "
      "TCP and keys its PTT line.\n"
      "On a display it shows its status window. With --headless, any of --port, --input-device, "
      "--output-device and --verbose, or without a display, it runs without windows, logging to "
      "standard error until stopped by SIGINT or SIGTERM."));
  Parser.addHelpOption();
  Parser.addVersionOption();
  Parser.addOptions({
      {QStringLiteral("headless"),
       QStringLiteral("Run without windows (also chosen when there is no display).")},
      {QStringLiteral("config"), QStringLiteral("Use the settings file <file>."),
       QStringLiteral("file")},
      {QStringLiteral("port"),
       QStringLiteral("Listen on TCP port <n> (1 to 49151), this run only."), QStringLiteral("n")},
      {QStringLiteral("input-device"),
       QStringLiteral("Capture from <device> (number, name or virtual:...), this run only."),
       QStringLiteral("device")},
      {QStringLiteral("output-device"),
       QStringLiteral("Play into <device> (number, name or virtual:...), this run only."),
       QStringLiteral("device")},
      {QStringLiteral("list-devices"), QStringLiteral("List the sound devices and exit.")},
      {QStringLiteral("set-users"),
       QStringLiteral(
           "Store the user names <list> (comma-separated; upper-cased, sorted) and exit."),
       QStringLiteral("list")},
      {QStringLiteral("set-password"),
       QStringLiteral("Read the common password from standard input, store it and exit.")},
      {QStringLiteral("verbose"), QStringLiteral("Log the traffic rates every second.")},
  });
  if (!Parser.parse(QCoreApplication::arguments()))
    return UsageError(Parser.errorText());
  if (Parser.isSet(QStringLiteral("help"))) {
    Print(stdout, Parser.helpText());
    return 0;
  }
  if (Parser.isSet(QStringLiteral("version"))) {
    Print(stdout, QStringLiteral("KavrelServer %1").arg(QStringLiteral(KAVREL_VERSION)));
    return 0;
  }
  if (!Parser.positionalArguments().isEmpty())
    return UsageError(
        QStringLiteral("unexpected argument '%1'").arg(Parser.positionalArguments().first()));

  TRunOptions Options;
  if (Parser.isSet(QStringLiteral("port"))) {
    bool Ok = false;
    const uint Port = Parser.value(QStringLiteral("port")).toUInt(&Ok);
    if (!Ok || Port < 1 || Port > TKRServerNetwork::MaxPort)
      return UsageError(QStringLiteral("--port needs a number from 1 to %1, not '%2'")
                            .arg(TKRServerNetwork::MaxPort)
                            .arg(Parser.value(QStringLiteral("port"))));
    Options.Port = static_cast<uint16_t>(Port);
  }
  Options.InputDevice = Parser.value(QStringLiteral("input-device"));
  Options.OutputDevice = Parser.value(QStringLiteral("output-device"));
  Options.Verbose = Parser.isSet(QStringLiteral("verbose"));
  if (Parser.isSet(QStringLiteral("config"))) {
    if (Parser.value(QStringLiteral("config")).isEmpty())
      return UsageError(QStringLiteral("--config needs a file name"));
    TSettingsStore::SetFileName(Parser.value(QStringLiteral("config")));
  }

  if (Parser.isSet(QStringLiteral("list-devices")))
    return ListDevices();
  const bool SetUsers = Parser.isSet(QStringLiteral("set-users"));
  const bool SetPassword = Parser.isSet(QStringLiteral("set-password"));
  if (SetUsers || SetPassword)
    return StoreSettings(Parser, SetUsers, SetPassword);
  if (Windowed)
    return RunServerWindow();
  return RunHeadless(Options);
}
