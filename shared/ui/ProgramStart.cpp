/*
 * Holds the start-up steps both programs share: building the application object, the shared
 * command-line options, --config and --list-devices, and the settings-file check.
 * ApplySettingsAndDevices sets the settings file name, so it goes before SettingsFileUsable checks
 * that file.
 */
#include "ProgramStart.h"

#include <QApplication>
#include <QMessageBox>

#include "KRCommandLine.h"
#include "KRSettings.h"
#include "KRVersion.h"
#include "wave/KRWaveDevice.h"

namespace KRProgramStart {

std::unique_ptr<QCoreApplication> MakeApplication(bool Windowed, int& argc, char** argv,
                                                  const QString& Name) {
  // Only QApplication can hold widgets; the headless run builds a QCoreApplication, which needs no
  // display.
  std::unique_ptr<QCoreApplication> app =
      Windowed ? std::make_unique<QApplication>(argc, argv)
               : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(Name);
  QCoreApplication::setApplicationVersion(QStringLiteral(KAVREL_VERSION));
  return app;
}

QList<QCommandLineOption> LeadingOptions() {
  return {
      {QStringLiteral("headless"),
       QStringLiteral("Run without windows (also chosen when there is no display).")},
      {QStringLiteral("config"), QStringLiteral("Use the settings file <file>."),
       QStringLiteral("file")},
  };
}

QList<QCommandLineOption> DeviceOptions() {
  return {
      {QStringLiteral("input-device"),
       QStringLiteral("Capture from <device> (number, name or virtual:...), this run only."),
       QStringLiteral("device")},
      {QStringLiteral("output-device"),
       QStringLiteral("Play into <device> (number, name or virtual:...), this run only."),
       QStringLiteral("device")},
      {QStringLiteral("list-devices"), QStringLiteral("List the sound devices and exit.")},
  };
}

std::optional<int> ApplySettingsAndDevices(const QCommandLineParser& Parser) {
  if (Parser.isSet(QStringLiteral("config"))) {
    // An empty value ends the program with a usage error before any file name is set.
    if (Parser.value(QStringLiteral("config")).isEmpty())
      return KRCommandLine::UsageError(QStringLiteral("--config needs a file name"));
    TSettingsStore::SetFileName(Parser.value(QStringLiteral("config")));
  }
  // Handled after --config. It returns exit code 0, so the program stops after printing the list.
  if (Parser.isSet(QStringLiteral("list-devices"))) {
    KRCommandLine::Print(stdout, KRWave::DeviceReport().join(u'\n'));
    return 0;
  }
  return std::nullopt;
}

bool SettingsFileUsable(bool Windowed, const QString& Title, const QString& Program) {
  QString error;
  if (TSettingsStore::CheckFile(&error))
    return true;
  // The message box needs widgets, so only a windowed run shows it. Standard error gets the text
  // either way, prefixed by the program name.
  if (Windowed)
    QMessageBox::critical(nullptr, Title, error);
  KRCommandLine::Print(stderr, QStringLiteral("%1: %2").arg(Program, error));
  return false;
}

}  // namespace KRProgramStart
