#include "SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtDebug>

#include "KRTypes.h"

namespace {

const QByteArray BringToFrontMessage = QByteArrayLiteral("KAVREL-BRING-TO-FRONT\n");
// A waiting second start should not hang a user's click; a running first answers at once.
constexpr int RequestTimeoutMs = 2000;

QString RuntimeFolder() {
  // Per user (a shared temporary folder would let one user's instance block another's).
  QString Dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (Dir.isEmpty())
    Dir = QDir::tempPath();
  return Dir;
}

}  // namespace

TSingleInstance::TSingleInstance(const QString& Name) {
  const QString Base = RuntimeFolder() + QStringLiteral("/Kavrel-") + Name;
  FLockPath = Base + QStringLiteral(".lock");
  FSocketPath = Base + QStringLiteral(".sock");
  FServer.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&FServer, &QLocalServer::newConnection, &FServer, [this] { DoNewConnection(); });
}

TSingleInstance::~TSingleInstance() {
  FServer.close();
}

bool TSingleInstance::Claim() {
  if (FLock)
    return true;
  auto Lock = std::make_unique<QLockFile>(FLockPath);
  Lock->setStaleLockTime(0);  // only a lock of a process that is gone is stale
  if (!Lock->tryLock(0)) {
    if (Lock->error() != QLockFile::LockFailedError) {
      qWarning().noquote() << "Cannot make the single-instance lock" << FLockPath;
      return true;
    }
    FAlreadyRunning = true;
    QLocalSocket Socket;
    Socket.connectToServer(FSocketPath);
    if (Socket.waitForConnected(RequestTimeoutMs)) {
      Socket.write(BringToFrontMessage);
      Socket.waitForBytesWritten(RequestTimeoutMs);
      Socket.disconnectFromServer();
    }
    return false;
  }
  FLock = std::move(Lock);
  QLocalServer::removeServer(FSocketPath);  // left behind by an instance that crashed
  if (!FServer.listen(FSocketPath))
    qWarning().noquote() << "Cannot listen for later starts:" << FServer.errorString();
  return true;
}

void TSingleInstance::DoNewConnection() {
  while (QLocalSocket* Socket = FServer.nextPendingConnection()) {
    QObject::connect(Socket, &QLocalSocket::disconnected, Socket, &QObject::deleteLater);
    QObject::connect(Socket, &QLocalSocket::readyRead, Socket, [this, Socket] {
      if (Socket->bytesAvailable() < BringToFrontMessage.size())
        return;
      const bool Ours = Socket->read(BringToFrontMessage.size()) == BringToFrontMessage;
      Socket->abort();
      if (Ours)
        Raise(OnBringToFront);
    });
  }
}
