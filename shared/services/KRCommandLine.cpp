/*
 * Shared start-up plumbing for both programs. TParser collects the description and options so that
 * Parse can answer --help, --version and the hidden documentation options from one table.
 * WindowWanted decides before any parsing whether a window is wanted, and THeadlessLoop runs the
 * windowless main loop. Parse returns an exit code when the program should end right there, or
 * nullopt to go on. THeadlessLoop funnels both signals and Quit into a single stop that runs Stop
 * once and lets the event loop end after a grace period.
 */
#include "KRCommandLine.h"

#include <QCoreApplication>
#include <QTimer>

#include "KRSettings.h"

namespace KRCommandLine {

void Print(FILE* Out, const QString& Text) {
  // The newline is appended before conversion so the whole line, in the locale's 8-bit encoding,
  // goes out in one fwrite.
  const QByteArray Bytes = (Text + u'\n').toLocal8Bit();
  std::fwrite(Bytes.constData(), 1, Bytes.size(), Out);
}

int UsageError(const QString& Text) {
  const QString Program = QCoreApplication::applicationName();
  Print(stderr, QStringLiteral("%1: %2").arg(Program, Text));
  Print(stderr, QStringLiteral("Try '%1 --help'.").arg(Program));
  return ExitUsage;
}

namespace {

const QString ManPageOption = QStringLiteral("man-page");
const QString CompletionOption = QStringLiteral("bash-completion");

}  // namespace

// Help and version go into FOptions so the manual page lists them. The two documentation options
// are added only to the parser and hidden from help, so they appear neither in --help nor in the
// generated documents.
TParser::TParser() {
  FOptions += addHelpOption();
  FOptions += addVersionOption();
  for (const QString& Name : {ManPageOption, CompletionOption}) {
    QCommandLineOption Hidden(Name, QStringLiteral("Print the %1 and exit.").arg(Name));
    Hidden.setFlags(QCommandLineOption::HiddenFromHelp);
    addOption(Hidden);
  }
}

// Kept here for ProgramText and also in the parser for --help.
void TParser::SetDescription(const QString& Text) {
  FDescription = Text;
  setApplicationDescription(Text);
}

void TParser::AddOptions(const QList<QCommandLineOption>& Options) {
  FOptions += Options;
  addOptions(Options);
}

KRCommandLineDocs::TProgramText TParser::ProgramText() const {
  return {QCoreApplication::applicationName(), QCoreApplication::applicationVersion(), FDescription,
          FOptions};
}

// The order sets precedence: a failed parse is reported before anything else, and with both --help
// and --version only the help is printed.
std::optional<int> Parse(TParser& Parser) {
  if (!Parser.parse(QCoreApplication::arguments()))
    return UsageError(Parser.errorText());
  if (Parser.isSet(QStringLiteral("help"))) {
    Print(stdout, Parser.helpText());
    return 0;
  }
  if (Parser.isSet(QStringLiteral("version"))) {
    Print(stdout, QStringLiteral("%1 %2").arg(QCoreApplication::applicationName(),
                                              QCoreApplication::applicationVersion()));
    return 0;
  }
  if (Parser.isSet(ManPageOption)) {
    Print(stdout, KRCommandLineDocs::ManPage(Parser.ProgramText()).trimmed());
    return 0;
  }
  if (Parser.isSet(CompletionOption)) {
    Print(stdout, KRCommandLineDocs::BashCompletion(Parser.ProgramText()).trimmed());
    return 0;
  }
  // Only the first stray argument is named, e.g. "prog foo bar" reports "unexpected argument
  // 'foo'".
  if (!Parser.positionalArguments().isEmpty())
    return UsageError(
        QStringLiteral("unexpected argument '%1'").arg(Parser.positionalArguments().first()));
  return std::nullopt;
}

// Reads raw argv because the application object does not exist yet. Only the text before any '='
// is compared, so "--config=a" matches a HeadlessOnly entry "--config".
bool WindowWanted(int argc, char** argv, const QByteArrayList& HeadlessOnly) {
  // The build runs these, with or without a display.
  const QByteArrayList Documentation = {"--man-page", "--bash-completion"};
  for (int I = 1; I < argc; ++I) {
    const QByteArray Arg(argv[I]);
    const qsizetype Equals = Arg.indexOf('=');
    const QByteArray Name = Equals < 0 ? Arg : Arg.left(Equals);
    if (HeadlessOnly.contains(Name) || Documentation.contains(Name))
      return false;
  }
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  // On Unix other than macOS, a window needs X11 or Wayland; with neither variable set, the
  // program runs without one.
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

}  // namespace KRCommandLine

void LogSettingsCheck(TKRLog& Log, bool (*CheckInstallation)(QString* Error)) {
  Log.Line(QStringLiteral("Settings file %1").arg(TSettingsStore::FileName()));
  QString Error;
  if (!CheckInstallation(&Error))
    Log.Error(Error);
  if (const QString Warning = TSettingsStore::LoadWarning(); !Warning.isEmpty())
    Log.Error(Warning);
}

THeadlessLoop::THeadlessLoop(TKRLog& Log, std::function<bool()> Stop)
    : FLog(Log), FStop(std::move(Stop)) {
  // A signal only asks for a stop; once stopping has begun, a second SIGINT is ignored rather than
  // forcing anything.
  FSignals.OnSignal = [this](const QString& Name) {
    if (FStopping)
      return;
    FLog.Line(QStringLiteral("Stopping (%1)").arg(Name));
    Quit(0);
  };
}

void THeadlessLoop::Quit(int Code) {
  if (FStopping)
    return;
  FStopping = true;
  // Stop runs before the exit code is fixed: a failed store turns a clean exit into ExitFailure,
  // but a nonzero Code passes through unchanged.
  if (!FStop() && Code == 0)
    Code = KRCommandLine::ExitFailure;
  FExitCode = Code;
  // quit is deferred by GoodbyeGraceMs so pending output still gets turns of the event loop;
  // FStopping keeps a second Quit from scheduling it again.
  QTimer::singleShot(GoodbyeGraceMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

// Returns the code Quit stored, not exec's own result; if the loop ends without Quit, it is 0.
int THeadlessLoop::Exec() {
  QCoreApplication::exec();
  return FExitCode;
}
