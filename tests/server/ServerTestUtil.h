// Helpers for the server tests: a client that speaks raw bytes, and the texts it sends.
#pragma once

#include <QHostAddress>
#include <QTcpSocket>
#include <vector>

#include "KRWire.h"
#include "TestUtil.h"

namespace kavrel_test {

inline constexpr int NetWaitMs = 15000;

inline QString LoginCommand(const QString& User, const QString& Password,
                            const QString& Codec = QStringLiteral("PCM8"), int Channels = 1,
                            int Bits = 8) {
  return QStringLiteral("KAVREL||U:%1||P:%2||C:%3||M:%4||B:%5||")
      .arg(User, Password, Codec)
      .arg(Channels)
      .arg(Bits);
}

// The 150-byte body a command text travels as.
inline QByteArray CommandBody(const QString& Text) {
  return KRWire::BuildCommandBlock(Text);
}

// Keeps every frame it receives, in order.
class TRawClient {
 public:
  explicit TRawClient(quint16 Port) {
    QObject::connect(&Socket, &QTcpSocket::readyRead, [this] { Pump(); });
    Socket.connectToHost(QHostAddress::LocalHost, Port);
  }

  bool WaitConnected() {
    return WaitFor([this] { return Socket.state() == QAbstractSocket::ConnectedState; }, NetWaitMs);
  }
  bool WaitClosed() {
    return WaitFor([this] { return Socket.state() == QAbstractSocket::UnconnectedState; },
                   NetWaitMs);
  }
  bool WaitFrames(size_t N) {
    return WaitFor([this, N] { return Frames.size() >= N; }, NetWaitMs);
  }

  void Send(const QString& Text) { Write(KRWire::BuildCommandFrame(Text)); }
  void SendAudio(const QByteArray& Body) { Write(KRWire::BuildFrame(Body)); }

  // Frames that are command blocks, and the audio frames, as received.
  std::vector<QByteArray> Commands() const {
    std::vector<QByteArray> Out;
    for (const QByteArray& F : Frames)
      if (F.size() == KRWire::CommandBlockSize)
        Out.push_back(F);
    return Out;
  }
  size_t AudioCount() const { return Frames.size() - Commands().size(); }

  QTcpSocket Socket;
  std::vector<QByteArray> Frames;

 private:
  void Write(const QByteArray& Bytes) {
    Socket.write(Bytes);
    Socket.flush();
  }
  void Pump() {
    const QByteArray Bytes = Socket.readAll();
    const char* Data = Bytes.constData();
    qsizetype Size = Bytes.size();
    QByteArray Frame;
    while (FReader.Read(Data, Size, Frame) == KRWire::TFrameReader::TResult::Frame)
      Frames.push_back(Frame);
  }

  KRWire::TFrameReader FReader;
};

}  // namespace kavrel_test
