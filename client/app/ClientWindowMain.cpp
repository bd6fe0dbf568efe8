/*
 * Runs the windowed client: RunStatusWindow gets a factory that builds the core, then the main
 * form on it.
 */
#include "ClientWindowMain.h"

#include <memory>

#include "ClientCore.h"
#include "ClientMainForm.h"
#include "SingleInstance.h"
#include "StatusWindowRun.h"

int RunClientWindow(const QString& ConnectionName) {
  // Declared outside the factory to outlive it; Form, declared last, is destroyed before its Core.
  std::unique_ptr<TClientCore> Core;
  std::unique_ptr<TClientMainForm> Form;
  return RunStatusWindow(ClientInstanceName, [&]() -> TStatusWindow& {
    Core = std::make_unique<TClientCore>();
    Form = std::make_unique<TClientMainForm>(*Core);
    Form->SetConnectionName(ConnectionName);
    return *Form;
  });
}
