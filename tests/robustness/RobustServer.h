// The real KavrelServer for fault and abuse tests, and plain blocking sockets to abuse it
// with: a socket that stops reading, binds another loopback address, sends broken bytes or
// is left behind by a killed process needs more control than QTcpSocket gives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>
#include <functional>
#include <vector>

#include "KRWire.h"

namespace kavrel_robust {

inline constexpr int WaitMs = 20000;

inline quint16 FreePort() {
  QTcpServer Probe;
  Probe.listen(QHostAddress::Any, 0);
  return Probe.serverPort();
}

// Polls Pred until it holds or the time is up (no event loop needed: the server is another
// process and its log goes to a file).
inline bool Eventually(const std::function<bool()>& Pred, int TimeoutMs = WaitMs) {
  QDeadlineTimer Deadline(TimeoutMs);
  while (!Pred()) {
    if (Deadline.hasExpired())
      return Pred();
    QThread::msleep(5);
  }
  return true;
}

inline QString LoginText(const QString& User, const QString& Password,
                         const QString& Codec = QStringLiteral("PCM8"), int Channels = 1,
                         int Bits = 8) {
  return QStringLiteral("KAVREL||U:%1||P:%2||C:%3||M:%4||B:%5||")
      .arg(User, Password, Codec)
      .arg(Channels)
      .arg(Bits);
}

inline QByteArray Header(int32_t Length) {
  QByteArray H(4, '\0');
  qToBigEndian<int32_t>(Length, H.data());
  return H;
}

// One run of the program, headless, its log (standard error) written to a file.
class TServer {
 public:
  explicit TServer(const QString& Dir) : FDir(Dir) {
    FEnv = QProcessEnvironment::systemEnvironment();
    FEnv.insert("XDG_CONFIG_HOME", Dir);
    FEnv.remove("DISPLAY");
    FEnv.remove("WAYLAND_DISPLAY");
  }
  ~TServer() { Kill(); }

  QString ConfigFile() const { return FDir + "/Kavrel.ini"; }
  QProcessEnvironment& Environment() { return FEnv; }

  // Starts on Port with virtual devices; true once it listens.
  bool Serve(quint16 Port, const QString& Input = QStringLiteral("virtual:tone:700")) {
    Start({"--headless", "--port", QString::number(Port), "--input-device", Input,
           "--output-device", "virtual:null"});
    return WaitLog("Server active");
  }
  void Start(const QStringList& Args) {
    FLogFile = QStringLiteral("%1/server-%2.log").arg(FDir).arg(++FRuns);
    Process.setProcessEnvironment(FEnv);
    Process.setStandardErrorFile(FLogFile);
    Process.setStandardOutputFile(QProcess::nullDevice());
    Process.start(KAVREL_SERVER_PROGRAM, QStringList{"--config", ConfigFile()} + Args);
    Process.waitForStarted(WaitMs);
  }
  QString Log() const {
    QFile F(FLogFile);
    return F.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(F.readAll()) : QString();
  }
  bool Running() { return Process.state() == QProcess::Running && !Process.waitForFinished(0); }
  bool WaitLog(const QString& Text, int TimeoutMs = WaitMs) {
    Eventually([&] { return Log().contains(Text) || !Running(); }, TimeoutMs);
    return Log().contains(Text);
  }
  qint64 Pid() const { return Process.processId(); }
  // Resident memory in KiB, from /proc; 0 when it cannot be read.
  qint64 RssKb() const {
    QFile F(QStringLiteral("/proc/%1/status").arg(Pid()));
    if (!F.open(QIODevice::ReadOnly))
      return 0;
    for (const QByteArray& Line : F.readAll().split('\n'))
      if (Line.startsWith("VmRSS:"))
        return Line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
  }
  // SIGTERM, then the exit code (-1 for a crash or no exit in time).
  int Stop() {
    Process.terminate();
    if (!Process.waitForFinished(30000))
      return -1;
    return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  }
  void Kill() {
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(10000);
    }
  }

  QProcess Process;

 private:
  QString FDir, FLogFile;
  QProcessEnvironment FEnv;
  int FRuns = 0;
};

// A blocking TCP socket to the server on 127.0.0.1, from Source (another loopback address
// makes another client address). ReceiveBuffer > 0 shrinks the socket's receive buffer before
// the connect, so a client that stops reading stalls the server's sending soon.
class TRawSocket {
 public:
  TRawSocket(quint16 Port, const char* Source = "127.0.0.1", int ReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
      return;
    if (ReceiveBuffer > 0)
      ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    sockaddr_in From{};
    From.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source, &From.sin_addr);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Port);
    ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0)
      Close();
  }
  ~TRawSocket() { Close(); }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;

  bool Connected() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  void Close() {
    if (FFd >= 0)
      ::close(FFd);
    FFd = -1;
  }

  bool Send(const QByteArray& Bytes) {
    qsizetype Sent = 0;
    while (FFd >= 0 && Sent < Bytes.size()) {
      const ssize_t N = ::send(FFd, Bytes.constData() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
      if (N <= 0)
        return false;
      Sent += N;
    }
    return Sent == Bytes.size();
  }
  bool SendCommand(const QString& Text) { return Send(KRWire::BuildCommandFrame(Text)); }

  // Reads what is there within TimeoutMs into Frames; false once the server has closed.
  bool Pump(int TimeoutMs) {
    if (FFd < 0 || FClosed)
      return false;
    pollfd P{FFd, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0)
      return true;
    char Buffer[65536];
    const ssize_t N = ::recv(FFd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (N <= 0) {
      FClosed = N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return !FClosed;
    }
    const char* Data = Buffer;
    qsizetype Size = N;
    QByteArray Frame;
    while (Size > 0) {
      const auto Result = FReader.Read(Data, Size, Frame);
      if (Result == KRWire::TFrameReader::TResult::Frame)
        Frames.push_back(Frame);
      else if (Result == KRWire::TFrameReader::TResult::Error)
        BadFraming = true;
      if (Result != KRWire::TFrameReader::TResult::Frame)
        break;
    }
    return true;
  }
  bool WaitFrames(size_t N, int TimeoutMs = WaitMs) {
    QDeadlineTimer Deadline(TimeoutMs);
    while (Frames.size() < N && !Deadline.hasExpired() && Pump(50)) {
    }
    return Frames.size() >= N;
  }
  // Reads on until the server closes; true when it did within the time.
  bool WaitClosed(int TimeoutMs = WaitMs) {
    QDeadlineTimer Deadline(TimeoutMs);
    while (!Deadline.hasExpired() && Pump(50)) {
    }
    return FClosed;
  }
  // Whether the first frame is the command block with this text.
  bool FirstIs(const QString& Text) const {
    return !Frames.empty() && Frames.front() == KRWire::BuildCommandBlock(Text);
  }
  bool LastIs(const QString& Text) const {
    return !Frames.empty() && Frames.back() == KRWire::BuildCommandBlock(Text);
  }
  size_t AudioFrames() const {
    size_t N = 0;
    for (const QByteArray& F : Frames) N += F.size() != KRWire::CommandBlockSize;
    return N;
  }

  std::vector<QByteArray> Frames;
  bool BadFraming = false;

 private:
  int FFd = -1;
  bool FClosed = false;
  KRWire::TFrameReader FReader;
};

inline const QString CodecPCM8 = QStringLiteral("KAVREL||C:PCM8||M:1||B:8||");
inline const QString Refusal = QStringLiteral("KAVREL||D:Invalid user or password||");
inline const QString Goodbye = QStringLiteral("KAVREL||D:Server Shutdown||");

}  // namespace kavrel_robust
