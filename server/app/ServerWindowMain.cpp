#include "ServerWindowMain.h"

#include <QApplication>
#include <QTimer>

#include "DataModuleServer.h"
#include "KRCommandLine.h"
#include "ServerMainForm.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"

int RunServerWindow() {
  TSingleInstance Instance(ServerInstanceName);
  if (!Instance.Claim())
    return 0;
  // Hidden in the tray the window is not closed; the program ends when the window says so.
  QApplication::setQuitOnLastWindowClosed(false);

  TDMServer DM;
  TServerMainForm Form(DM);
  Instance.OnBringToFront = [&Form] { Form.TrayIconClick(); };
  Form.OnClosed = [] {
    QTimer::singleShot(THeadlessLoop::GoodbyeGraceMs, qApp, &QCoreApplication::quit);
  };
  // A log-out or a kill stops the server in order too, and keeps the settings.
  TSignalWatcher Signals;
  Signals.OnSignal = [&Form](const QString&) { Form.close(); };
  Form.show();
  return QApplication::exec();
}
