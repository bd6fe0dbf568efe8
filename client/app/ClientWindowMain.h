// KavrelClient with its window: one instance per user, the data module first, then the main
// window, until the window is closed.
#pragma once

#include <QString>

// Needs a QApplication. ConnectionName: a stored server's display name from the command line
// (empty for the stored active one). Returns the program's exit code; a second start returns
// 0 at once after asking the running one to come to the front.
int RunClientWindow(const QString& ConnectionName);
