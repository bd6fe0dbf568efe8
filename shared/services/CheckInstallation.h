// Carries the settings of the older installation (KavrelOldKey) over to the current key the
// first time a program starts, or else seeds the main window's placement. Runs at every start;
// once the program's own section exists it does nothing.
#pragma once

#include <QString>

class TSettingsView;

// Both work on the given view and leave the commit to the caller.
void CheckServerInstallation(TSettingsView& Settings);
void CheckClientInstallation(TSettingsView& Settings);

// On the user's settings store, committed; false with Error when the store could not be written.
bool CheckServerInstallation(QString* Error = nullptr);
bool CheckClientInstallation(QString* Error = nullptr);

// The placement texts written when there is nothing to copy.
inline const QString ServerDefaultPlacement = QStringLiteral("0 1 -1 -1 -1 -1 25 26 355 172 ");
inline const QString ClientDefaultPlacement = QStringLiteral("0 1 -1 -1 -1 -1 25 185 355 331 ");
