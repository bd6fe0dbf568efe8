/*
 * Carries SIGINT and SIGTERM from their handler to the main loop, where Deliver names them for
 * OnSignal. On Windows the console handler queues a call on the application object. Elsewhere the
 * handler writes the signal number as one byte into a socket pair, and a notifier on the read end
 * delivers it. The single Instance pointer allows one live watcher at a time. The destructor
 * restores default signal handling before it closes the pair.
 */
#include "SignalWatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

TSignalWatcher* Instance = nullptr;

#ifdef Q_OS_WIN
BOOL WINAPI ConsoleHandler(DWORD Event) {
  if (!Instance)
    return FALSE;
  // Any console event other than Ctrl+C, such as a close or logoff, is reported as SIGTERM.
  const int Signal = Event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  // Runs on a thread of the system's: hand the signal to the main loop.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [Signal] {
        if (Instance)
          Instance->Deliver(Signal);
      },
      Qt::QueuedConnection);
  return TRUE;
}
#else
// The self-pipe: the handler may only write a byte; the main loop reads it.
int Pipe[2] = {-1, -1};

void Handler(int Signal) {
  // errno is restored because write may change it beneath the code the signal interrupted.
  const int Saved = errno;
  const char Byte = static_cast<char>(Signal);
  [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], &Byte, 1);
  errno = Saved;
}
#endif

}  // namespace

TSignalWatcher::TSignalWatcher() {
  Instance = this;
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pipe) != 0)
    return;
  ::fcntl(Pipe[1], F_SETFL, ::fcntl(Pipe[1], F_GETFL) | O_NONBLOCK);
  FNotifier = new QSocketNotifier(Pipe[0], QSocketNotifier::Read, &FContext);
  QObject::connect(FNotifier, &QSocketNotifier::activated, &FContext, [this] {
    char Byte = 0;
    if (::read(Pipe[0], &Byte, 1) == 1)
      Deliver(Byte);
  });
  struct sigaction Action = {};
  Action.sa_handler = Handler;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGTERM, &Action, nullptr);
#endif
}

TSignalWatcher::~TSignalWatcher() {
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
#else
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  delete FNotifier;
  FNotifier = nullptr;
  for (int& Fd : Pipe) {
    if (Fd >= 0)
      ::close(Fd);
    Fd = -1;
  }
#endif
  Instance = nullptr;
}

void TSignalWatcher::Deliver(int Signal) {
  if (OnSignal)
    OnSignal(Signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
}
