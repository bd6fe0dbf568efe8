// A stand-in for rigctld in this process, for what a real one cannot be made to do on cue: a
// radio that stops answering, a peer that floods, a daemon that dies mid-sentence. While it
// answers it speaks rigctld's extended answer form for the commands the rigctld port sends.
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <vector>

namespace kavrel_test {

class TFakeRigctld {
 public:
  enum class TMode {
    Answer,      // like rigctld in front of a working radio
    Silent,      // reads, answers nothing (a radio or daemon that hangs)
    FloodLines,  // "x\n" in 32 KB chunks every 2 ms
    FloodLine,   // one line that never ends, at the same pace
  };

  TFakeRigctld() {
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, [this] { Accept(); });
    FFlood.setInterval(2);
    QObject::connect(&FFlood, &QTimer::timeout, [this] { Flood(); });
  }

  QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(FServer.serverPort()); }
  void SetMode(TMode Mode) {
    FMode = Mode;
    if (Flooding())
      FFlood.start();
    else
      FFlood.stop();
  }
  // Gone, as a killed daemon is: the connections end and nothing listens any more.
  void Kill() {
    FFlood.stop();
    FServer.close();
    for (const auto& S : FSockets) S->abort();
  }

  bool Ptt = false;         // as last set by a command
  int Connections = 0;      // accepted so far
  qint64 BytesFlooded = 0;  // what a flood got out

 private:
  bool Flooding() const { return FMode == TMode::FloodLines || FMode == TMode::FloodLine; }

  void Accept() {
    while (QTcpSocket* S = FServer.nextPendingConnection()) {
      ++Connections;
      FSockets.emplace_back(S);
      QObject::connect(S, &QTcpSocket::readyRead, [this, S] { Read(S); });
    }
  }

  void Read(QTcpSocket* S) {
    while (S->canReadLine()) {
      const QByteArray Line = S->readLine().trimmed();
      if (Line.endsWith("T 1") || Line.endsWith("T 0"))
        Ptt = Line.endsWith('1');
      if (FMode != TMode::Answer || !Line.startsWith('+'))
        continue;
      if (Line.startsWith("+T "))
        S->write("set_ptt: " + Line.mid(3) + "\nRPRT 0\n");
      else if (Line == "+f")
        S->write("get_freq:\nFrequency: 14074000\nRPRT 0\n");
      else if (Line == "+m")
        S->write("get_mode:\nMode: USB\nPassband: 2400\nRPRT 0\n");
      else if (Line == "+t")
        S->write(QByteArray("get_ptt:\nPTT: ") + (Ptt ? "1" : "0") + "\nRPRT 0\n");
    }
  }

  // Never more than a little waits in this process: the flood is the peer's, not ours.
  void Flood() {
    const QByteArray Chunk = FMode == TMode::FloodLines
                                 ? QByteArray(16 * 1024, 'x').replace("x", "x\n")
                                 : QByteArray(32 * 1024, 'x');
    for (const auto& S : FSockets)
      if (S->state() == QAbstractSocket::ConnectedState && S->bytesToWrite() < 256 * 1024)
        BytesFlooded += S->write(Chunk);
  }

  QTcpServer FServer;
  std::vector<std::unique_ptr<QTcpSocket>> FSockets;
  QTimer FFlood;
  TMode FMode = TMode::Answer;
};

}  // namespace kavrel_test
