/*
 * Builds the core, then the window form bound to it, inside RunStatusWindow's factory; Form is
 * declared after Core, so it is destroyed first.
 */
#include "ServerWindowMain.h"

#include <memory>

#include "SingleInstance.h"
#include "ServerCore.h"
#include "ServerMainForm.h"
#include "StatusWindowRun.h"

int RunServerWindow() {
  std::unique_ptr<TServerCore> Core;
  std::unique_ptr<TServerMainForm> Form;
  return RunStatusWindow(ServerInstanceName, [&]() -> TStatusWindow& {
    Core = std::make_unique<TServerCore>();
    Form = std::make_unique<TServerMainForm>(*Core);
    return *Form;
  });
}
