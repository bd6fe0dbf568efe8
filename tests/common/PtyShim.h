// Serial ports for tests, without hardware: a pty pair from socat plus the modem-line shim.
//
// Ptys refuse the modem-line ioctls. The shim library kavrel_pty_shim (tests/services/shim/)
// answers TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC for pty slaves from a state file named by the
// environment variable KAVREL_PTY_STATE; without the variable it changes nothing. The program
// under test drives RTS/DTR through the real QSerialPort path and the test reads them from the
// file; the test raises CTS/DSR/DCD/RING in the file and the program reads them back.
//
// In a test program (the port is opened in the test's own process):
//   CMakeLists.txt of the test folder:  kavrel_link_pty_shim(<suite target>)
//   QTemporaryDir Dir;
//   kavrel_test::TPtyLines Lines(Dir.filePath("lines"));  // sets KAVREL_PTY_STATE while alive
//   kavrel_test::TPtyPair Pair;
//   ASSERT_TRUE(Pair.Start(Dir.path()));                   // ports Dir/A and Dir/B
//   ... open Pair.PortA() with the product's serial port ...
//   Lines.Set(Pair.SlaveA(), TIOCM_CTS, true);
//   EXPECT_TRUE(Lines.Get(Pair.SlaveA()) & TIOCM_RTS);
//
// In a child program (KavrelServer, KavrelClient): start it with
//   WithPtyShim(QProcessEnvironment::systemEnvironment(), Lines.FileName()),
// which preloads the shim; make the suite depend on it with kavrel_link_pty_shim(<suite>) or
// add_dependencies(<suite> kavrel_pty_shim).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>

namespace kavrel_test {

inline constexpr char PtyStateVariable[] = "KAVREL_PTY_STATE";

#ifdef KAVREL_BINARY_DIR
inline QString PtyShimLibrary() {
  return QStringLiteral(KAVREL_BINARY_DIR "/tests/shim/libkavrel_pty_shim.so");
}

// The environment of a child program with the shim preloaded and reading StateFile.
inline QProcessEnvironment WithPtyShim(QProcessEnvironment Env, const QString& StateFile) {
  const QString Preload = Env.value("LD_PRELOAD");
  Env.insert("LD_PRELOAD", Preload.isEmpty() ? PtyShimLibrary() : PtyShimLibrary() + ' ' + Preload);
  Env.insert(PtyStateVariable, StateFile);
  // A sanitizer build insists on being first in the library list; the shim comes before it.
  const QString Asan = Env.value("ASAN_OPTIONS");
  Env.insert("ASAN_OPTIONS", (Asan.isEmpty() ? QString() : Asan + ':') +
                                 QStringLiteral("verify_asan_link_order=0"));
  return Env;
}
#endif

// Whether the shim is in this process (linked with kavrel_link_pty_shim or preloaded).
inline bool PtyShimLoaded() {
  return dlsym(RTLD_DEFAULT, "kavrel_pty_shim_loaded") != nullptr;
}

// The state file: "/dev/pts/<n> <TIOCM_* bits>" per line, under flock() as the shim keeps it.
class TPtyLines {
 public:
  explicit TPtyLines(QString File, bool SetVariable = true)
      : FFile(std::move(File)), FSetVariable(SetVariable) {
    if (FSetVariable)
      qputenv(PtyStateVariable, QFile::encodeName(FFile));
  }
  ~TPtyLines() {
    if (FSetVariable)
      qunsetenv(PtyStateVariable);
  }
  TPtyLines(const TPtyLines&) = delete;
  TPtyLines& operator=(const TPtyLines&) = delete;

  QString FileName() const { return FFile; }

  // All TIOCM_* bits of the pty slave (as TPtyPair::SlaveA() names it).
  int Get(const QString& Slave) const {
    int Bits = 0;
    Locked(LOCK_SH, [&](QList<QByteArray>& Lines) {
      for (const QByteArray& L : Lines)
        if (L.startsWith(Slave.toUtf8() + ' '))
          Bits = L.mid(Slave.toUtf8().size() + 1).toInt();
      return false;
    });
    return Bits;
  }

  // Raises (On) or lowers the given lines, e.g. TIOCM_CTS | TIOCM_RNG.
  void Set(const QString& Slave, int Mask, bool On) {
    const QByteArray Key = Slave.toUtf8() + ' ';
    Locked(LOCK_EX, [&](QList<QByteArray>& Lines) {
      int Bits = 0;
      for (qsizetype I = Lines.size() - 1; I >= 0; --I)
        if (Lines[I].startsWith(Key))
          Bits = Lines.takeAt(I).mid(Key.size()).toInt();
      Bits = On ? (Bits | Mask) : (Bits & ~Mask);
      Lines << Key + QByteArray::number(Bits);
      return true;
    });
  }

 private:
  template <typename F>
  void Locked(int Mode, F Edit) const {
    const int Fd = ::open(QFile::encodeName(FFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Fd < 0)
      return;
    if (::flock(Fd, Mode) == 0) {
      QByteArray Text(8192, '\0');
      const ssize_t Got = ::pread(Fd, Text.data(), Text.size(), 0);
      Text.resize(Got > 0 ? Got : 0);
      QList<QByteArray> Lines = Text.split('\n');
      Lines.removeAll(QByteArray());
      if (Edit(Lines)) {
        const QByteArray Out = Lines.join('\n') + '\n';
        if (::ftruncate(Fd, 0) != 0 || ::pwrite(Fd, Out.constData(), Out.size(), 0) < 0)
          qWarning("cannot write the pty state file");
      }
    }
    ::close(Fd);
  }

  QString FFile;
  bool FSetVariable;
};

// Two linked ptys from socat: Dir/A and Dir/B. Data written to one comes out of the other.
class TPtyPair {
 public:
  TPtyPair() = default;
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;
  ~TPtyPair() { Stop(); }

  bool Start(const QString& Dir, int TimeoutMs = 20000) {
    FA = Dir + "/A";
    FB = Dir + "/B";
    FSocat.start("socat", {"-d", "-d", "pty,raw,echo=0,link=" + FA, "pty,raw,echo=0,link=" + FB});
    if (!FSocat.waitForStarted(TimeoutMs))
      return false;
    QDeadlineTimer Deadline(TimeoutMs);
    while (!(QFileInfo::exists(FA) && QFileInfo::exists(FB))) {
      if (Deadline.hasExpired() || FSocat.state() != QProcess::Running)
        return false;
      QThread::msleep(10);
    }
    return true;
  }
  void Stop() {
    if (FSocat.state() == QProcess::NotRunning)
      return;
    FSocat.terminate();
    if (!FSocat.waitForFinished(10000)) {
      FSocat.kill();
      FSocat.waitForFinished(10000);
    }
  }

  QString PortA() const { return FA; }
  QString PortB() const { return FB; }
  // The pty slave behind each link, as the state file names it ("/dev/pts/<n>").
  QString SlaveA() const { return QFileInfo(FA).canonicalFilePath(); }
  QString SlaveB() const { return QFileInfo(FB).canonicalFilePath(); }

 private:
  QProcess FSocat;
  QString FA, FB;
};

}  // namespace kavrel_test
