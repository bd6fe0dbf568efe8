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

constexpr int MaxClientPasswordLength = 16;

int Failure(const QString& Text) {
  Print(stderr, QStringLiteral("KavrelServer: %1").arg(Text));
  return KRCommandLine::ExitFailure;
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
  if (!Number(QStringLiteral("rig-model"), 1, 999999, Options.RigModel) ||
      !Number(QStringLiteral("rig-speed"), 0, 4000000, Options.RigSpeed))
    return KRCommandLine::ExitUsage;
  if (Parser.isSet(QStringLiteral("rig-port")))
    Options.RigPort = Parser.value(QStringLiteral("rig-port"));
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
  if (Parser.isSet(QStringLiteral("ptt-method"))) {
    TPTTMethod Method;
    if (!PTTMethodFromKey(Parser.value(QStringLiteral("ptt-method")), Method))
      return UsageError(QStringLiteral("--ptt-method needs serial, cat or rigctld, not '%1'")
                            .arg(Parser.value(QStringLiteral("ptt-method"))));
    Options.PTTMethod = Method;
  }
  if (Options.PTTMethod == TPTTMethod::pmHamlib && !HamlibAvailable())
    return Failure(HamlibMissingText());
  return 0;
}

int RunHeadless(const TRunOptions& Options) {
  TKRLog Log;
  Log.Line(QStringLiteral("Kavrel Server %1").arg(QStringLiteral(KAVREL_VERSION)));
  THeadlessServer Server(Log, Options);
  THeadlessLoop Loop(Log, [&] { return Server.Stop(); });
  if (!Server.Start())
    Loop.Quit(KRCommandLine::ExitFailure);
  else
    KRSystemd::NotifyReady();
  return Loop.Exec();
}

}  // namespace

int main(int argc, char** argv) {
  // --headless, an option that changes a headless run only (the window stores its settings
  // at close), or one that ends without running (these must work without a display).
  const bool Windowed = KRCommandLine::WindowWanted(
      argc, argv,
      {"--headless", "--port", "--input-device", "--output-device", "--verbose", "--list-devices",
       "--ptt-method", "--rig-model", "--rig-port", "--rig-speed", "--rigctld", "--list-rigs",
       "--set-users", "--set-password", "-h", "--help", "--help-all", "-?", "-v", "--version"});
  // GLib's dispatcher walks a list of every socket on each notifier change; with hundreds of
  // listeners Qt's own dispatcher costs far less.
  if (!Windowed)
    qputenv("QT_NO_GLIB", "1");
  const std::unique_ptr<QCoreApplication> App =
      KRProgramStart::MakeApplication(Windowed, argc, argv, QStringLiteral("KavrelServer"));

  KRCommandLine::TParser Parser;
  Parser.SetDescription(QStringLiteral(
      "Kavrel - Remote Audio Server: carries a transceiver's audio to remote operators over "
      "TCP and keys its PTT line.\n"
      "On a display it shows its status window. With --headless, any of --port, --input-device, "
      "--output-device, --verbose and the PTT method options, or without a display, it runs "
      "without windows, logging to standard error until stopped by SIGINT or SIGTERM."));
  Parser.AddOptions(KRProgramStart::LeadingOptions());
  Parser.AddOptions({
      {QStringLiteral("port"),
       QStringLiteral("Listen on TCP port <n> (1 to 49151), this run only."), QStringLiteral("n")},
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
      {QStringLiteral("verbose"), QStringLiteral("Log the traffic rates every second.")},
  });
  if (const std::optional<int> Exit = KRCommandLine::Parse(Parser))
    return *Exit;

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
  if (const int Exit = ReadPTTOptions(Parser, Options); Exit != 0)
    return Exit;
  if (const std::optional<int> Exit = KRProgramStart::ApplySettingsAndDevices(Parser))
    return *Exit;
  if (Parser.isSet(QStringLiteral("list-rigs")))
    return ListRigs();
  if (!KRProgramStart::SettingsFileUsable(Windowed, QStringLiteral("Kavrel Server"),
                                          QStringLiteral("KavrelServer")))
    return KRCommandLine::ExitFailure;
  const bool SetUsers = Parser.isSet(QStringLiteral("set-users"));
  const bool SetPassword = Parser.isSet(QStringLiteral("set-password"));
  if (SetUsers || SetPassword)
    return StoreSettings(Parser, SetUsers, SetPassword);
  if (Windowed)
    return RunServerWindow();
  return RunHeadless(Options);
}
