// A real rigctld serving Hamlib's dummy radio on a free local port, and rigctl to ask it.
#pragma once

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <memory>
#include <optional>

#include "TestUtil.h"

namespace kavrel_test {

inline quint16 FreeLocalPort() {
  QTcpServer Probe;
  Probe.listen(QHostAddress::LocalHost, 0);
  return Probe.serverPort();
}

// rigctld serving Hamlib's dummy radio, which keeps and reports PTT with PTT type RIG.
class TRigctld {
 public:
  TRigctld() : Port(FreeLocalPort()) {}
  ~TRigctld() { Kill(); }

  bool Start() {
    FProcess = std::make_unique<QProcess>();
    FProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProcess->start("rigctld",
                    {"-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", QString::number(Port)});
    if (!FProcess->waitForStarted(5000))
      return false;
    // Up once it answers.
    return WaitFor([this] { return Ptt().has_value(); }, 10000);
  }
  void Kill() {
    if (FProcess && FProcess->state() != QProcess::NotRunning) {
      FProcess->kill();
      FProcess->waitForFinished(5000);
    }
    FProcess.reset();
  }

  // rigctl's own words; it exits 0 even when it failed, so the output is what counts.
  QString Rigctl(const QStringList& Command) const {
    QProcess P;
    P.start("rigctl", QStringList{"-m", "2", "-r", Address()} + Command);
    if (!P.waitForFinished(10000))
      return QString();
    return QString::fromLocal8Bit(P.readAllStandardOutput()).trimmed();
  }
  // What the radio says of its PTT; nothing when it cannot be asked.
  std::optional<bool> Ptt() const {
    const QString Out = Rigctl({"t"});
    if (Out == "0")
      return false;
    if (Out == "1")
      return true;
    return std::nullopt;
  }
  bool KeyFromOutside() const { return Rigctl({"T", "1"}).isEmpty() && Ptt() == true; }
  QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(Port); }

  const quint16 Port;

 private:
  std::unique_ptr<QProcess> FProcess;
};

}  // namespace kavrel_test
