// A program with its status window: one instance per user, until the window is closed.
#pragma once

#include <QString>
#include <functional>

class TStatusWindow;

// Needs a QApplication. MakeWindow builds the window (and what it stands on; the caller keeps
// them) once this instance may run. Returns the program's exit code; a second start returns
// 0 at once after asking the running one to come to the front.
int RunStatusWindow(const QString& InstanceName,
                    const std::function<TStatusWindow&()>& MakeWindow);
