#include "ClientWindowMain.h"

#include <QApplication>
#include <QTimer>

#include "ClientMainForm.h"
#include "DataModuleClient.h"
#include "KRCommandLine.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"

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
  Form.OnClosed = [] {
    QTimer::singleShot(THeadlessLoop::GoodbyeGraceMs, qApp, &QCoreApplication::quit);
  };
  // A log-out or a kill closes the window in its order too, and keeps the settings.
  TSignalWatcher Signals;
  Signals.OnSignal = [&Form](const QString&) { Form.close(); };
  Form.show();
  return QApplication::exec();
}
