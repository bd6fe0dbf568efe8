#include "ClientWindowMain.h"

#include <QApplication>
#include <QTimer>

#include "ClientMainForm.h"
#include "DataModuleClient.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"

namespace {

// Time the last frames (the PTT release above all) get to leave before the socket goes away
// with the program.
constexpr int GoodbyeGraceMs = 300;

}  // namespace

int RunClientWindow(const QString& ConnectionName) {
  TSingleInstance Instance(ClientInstanceName);
  if (!Instance.Claim())
    return 0;
  // Hidden in the tray the window is not closed; the program ends when the window says so.
  QApplication::setQuitOnLastWindowClosed(false);

  TDMClient DM;
  TClientMainForm Form(DM);
  Form.SetConnectionName(ConnectionName);
  Instance.OnBringToFront = [&Form] { Form.TrayIconClick(); };
  Form.OnClosed = [] { QTimer::singleShot(GoodbyeGraceMs, qApp, &QCoreApplication::quit); };
  // A log-out or a kill closes the window in its order too, and keeps the settings.
  TSignalWatcher Signals;
  Signals.OnSignal = [&Form](const QString&) { Form.close(); };
  Form.show();
  return QApplication::exec();
}
