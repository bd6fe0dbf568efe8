// KavrelServer with its window: one instance per user, the data module first, then the main
// window, until the window is closed.
#pragma once

// Needs a QApplication. Returns the program's exit code; a second start returns 0 at once
// after asking the running one to come to the front.
int RunServerWindow();
