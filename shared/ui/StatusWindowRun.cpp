#include "StatusWindowRun.h"

#include <QApplication>
#include <QTimer>

#include "KRCommandLine.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "StatusWindow.h"

int RunStatusWindow(const QString& InstanceName,
                    const std::function<TStatusWindow&()>& MakeWindow) {
  TSingleInstance Instance(InstanceName);
  if (!Instance.Claim())
    return 0;
  // Hidden in the tray the window is not closed; the program ends when the window says so.
  QApplication::setQuitOnLastWindowClosed(false);

  TStatusWindow& Form = MakeWindow();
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
