// What both programs do first, before their own options: the application object (with widgets
// when a window is wanted), the options they share, and the settings file they use.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QList>
#include <memory>
#include <optional>

namespace KRProgramStart {

// The application object, named Name, with the program's version.
std::unique_ptr<QCoreApplication> MakeApplication(bool Windowed, int& argc, char** argv,
                                                  const QString& Name);

// --headless and --config, which lead the option list.
QList<QCommandLineOption> LeadingOptions();
// --input-device, --output-device and --list-devices.
QList<QCommandLineOption> DeviceOptions();

// Applies --config and answers --list-devices: the exit code when the program ends there.
std::optional<int> ApplySettingsAndDevices(const QCommandLineParser& Parser);

// A settings file that exists but cannot be used is never replaced by the defaults (they
// would lose what it holds at the next save, and the server's would open the station with
// the published password): the reason in a box when windowed, on standard error always.
bool SettingsFileUsable(bool Windowed, const QString& Title, const QString& Program);

}  // namespace KRProgramStart
