// What both programs' start-ups have in common: output, usage errors, the choice between the
// window and a run without one, and the main loop of the latter.
#pragma once

#include <QByteArrayList>
#include <QCommandLineParser>
#include <QString>
#include <cstdio>
#include <functional>
#include <optional>

#include "KRCommandLineDocs.h"
#include "KRLog.h"
#include "SignalWatcher.h"

namespace KRCommandLine {

inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// The parser of a program's command line. It keeps the description and the options given to
// it, so that the hidden --man-page and --bash-completion print the manual page and the shell
// completion from the same table as --help (the build installs what they print). --help and
// --version come with it.
class TParser : public QCommandLineParser {
 public:
  TParser();
  void SetDescription(const QString& Text);
  void AddOptions(const QList<QCommandLineOption>& Options);
  KRCommandLineDocs::TProgramText ProgramText() const;

 private:
  QString FDescription;
  QList<QCommandLineOption> FOptions;
};

void Print(FILE* Out, const QString& Text);
// "<program>: Text" and a pointer to --help on standard error; returns ExitUsage.
int UsageError(const QString& Text);

// Parses the program's arguments and answers --help, --version, --man-page, --bash-completion
// and stray arguments; the exit code when the program ends there.
std::optional<int> Parse(TParser& Parser);

// The window, unless there is no display to show it on or one of HeadlessOnly is given. Decided
// before the arguments are parsed: the window needs its application object from the start.
bool WindowWanted(int argc, char** argv, const QByteArrayList& HeadlessOnly);

}  // namespace KRCommandLine

// The first lines of a run without windows: where the settings are, and anything that went
// wrong carrying them over or reading them.
void LogSettingsCheck(TKRLog& Log, bool (*CheckInstallation)(QString* Error));

// The main loop of a run without windows. Stopping, whether asked by SIGINT/SIGTERM or by
// Quit, happens once: Stop runs, and the loop ends a moment later so the goodbye frames can
// leave before the sockets go away with the program.
class THeadlessLoop {
 public:
  static constexpr int GoodbyeGraceMs = 300;

  // Stop is false when the settings could not be stored; an exit code of 0 then becomes
  // ExitFailure.
  THeadlessLoop(TKRLog& Log, std::function<bool()> Stop);

  void Quit(int Code);
  // The exit code.
  int Exec();

 private:
  TKRLog& FLog;
  std::function<bool()> FStop;
  TSignalWatcher FSignals;
  int FExitCode = 0;
  bool FStopping = false;
};
