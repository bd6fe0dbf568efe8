// The radio behind a running rigctld, spoken to over TCP in its extended answer form: every
// answer ends in "RPRT <code>", so a command is done when that line comes.
//
//   > +T 1            < set_ptt: 1          > +f               < get_freq:
//                     < RPRT 0                                 < Frequency: 14074000
//                                                              < RPRT 0
#include <QHostAddress>
#include <QTcpSocket>
#include <array>

#include "CatPort.h"

namespace {

// Hamlib's error codes as rigctld reports them (negated).
QString HamlibErrorText(int Code) {
  static const std::array<const char*, 18> Texts = {"no error",
                                                    "invalid parameter",
                                                    "invalid configuration",
                                                    "out of memory",
                                                    "not implemented",
                                                    "communication timed out",
                                                    "I/O error",
                                                    "internal Hamlib error",
                                                    "protocol error",
                                                    "command rejected",
                                                    "argument truncated",
                                                    "function not available",
                                                    "VFO not targetable",
                                                    "error talking on the bus",
                                                    "collision on the bus",
                                                    "invalid argument",
                                                    "invalid VFO",
                                                    "argument out of domain"};
  const int Index = Code < 0 ? -Code : Code;
  if (Index < static_cast<int>(Texts.size()))
    return QString::fromLatin1(Texts[Index]);
  return QStringLiteral("error %1").arg(Code);
}

// A failed read that says the radio itself is gone, not merely that it cannot tell.
bool RadioGone(int Code) {
  const int Index = Code < 0 ? -Code : Code;
  return Index == 5 || Index == 6 || Index == 8 || Index == 13 || Index == 14;
}

class TRigctldPort final : public TCatPort {
 public:
  // Far beyond the longest answer to what is asked here (three lines, a few dozen bytes).
  static constexpr qsizetype MaxLineBytes = 1024;
  static constexpr int MaxAnswerLines = 16;

  explicit TRigctldPort(const QString& Address) : FAddress(Address.trimmed()) {}
  ~TRigctldPort() override { Close(); }

  void SetPort(const QString& Name) override { FAddress = Name.trimmed(); }
  QString GetPort() const override { return FAddress; }
  void SetBaudRate(int) override {}

 protected:
  QString Where() const override { return QStringLiteral("rigctld at %1").arg(FAddress); }

  void LinkConnect() override {
    QString Host, Error;
    quint16 Port = 0;
    FSocket = std::make_unique<QTcpSocket>();
    QTcpSocket* S = FSocket.get();
    if (!ParseRigctldAddress(FAddress, Host, Port, &Error)) {
      // Answered later, like every other attempt.
      QTimer::singleShot(0, S, [this, Error, Gen = FGen] {
        if (Gen == FGen)
          LinkFailed(Error);
      });
      return;
    }
    QObject::connect(S, &QTcpSocket::connected, S, [this] {
      FSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      Send("+T 0\n", 1);  // receiving before anything else
    });
    // Qt's own buffer is bounded too, so a flood waits in the kernel until it is dropped.
    S->setReadBufferSize(64 * 1024);
    QObject::connect(S, &QTcpSocket::readyRead, S, [this] { Read(); });
    // Handled once the socket's own signal is over: closing it from inside leaves the socket
    // to go on with a descriptor that is gone (Qt warns of an invalid socket then).
    QObject::connect(S, &QTcpSocket::errorOccurred, S, [this, S](QAbstractSocket::SocketError E) {
      const QString Error = E == QAbstractSocket::RemoteHostClosedError
                                ? QStringLiteral("rigctld closed the connection")
                                : S->errorString();
      QTimer::singleShot(0, S, [this, Error, Gen = FGen] {
        if (Gen == FGen)
          LinkFailed(Error);
      });
    });
    FSocket->connectToHost(Host, Port);
  }

  void LinkSetPtt(bool On) override { Send(On ? "+T 1\n" : "+T 0\n", 1); }

  void LinkPoll() override {
    FPolled = TRigState();
    Send("+f\n+m\n+t\n", 3);
  }

  void LinkClose() override {
    if (!FSocket)
      return;
    QTcpSocket* S = FSocket.get();
    QObject::disconnect(S, nullptr, nullptr, nullptr);
    // The way out releases the radio: rigctld carries out what it has read even when the
    // connection ends right after it.
    if (S->state() == QAbstractSocket::ConnectedState) {
      S->write("T 0\n");
      S->flush();
      S->disconnectFromHost();
      if (S->state() != QAbstractSocket::UnconnectedState)
        S->waitForDisconnected(1000);  // only when the kernel's buffer was full
    } else if (S->state() != QAbstractSocket::UnconnectedState) {
      S->abort();
    }
    // Possibly inside one of its own signals: it goes when the loop comes back.
    FSocket.release()->deleteLater();
    ++FGen;
    FBuffer.clear();
    FAnswers = 0;
  }

 private:
  void Send(const char* Commands, int Answers) {
    FAnswers = Answers;
    FBlock.clear();
    FSocket->write(Commands);
  }

  // A peer that floods us (no rigctld, or one gone wrong) is dropped at the first sign of it:
  // nothing it sends is kept beyond these bounds, and the link's loss is its one report.
  void Read() {
    while (FSocket) {
      const QByteArray Chunk = FSocket->read(MaxLineBytes + 1 - FBuffer.size());
      if (Chunk.isEmpty())
        return;
      FBuffer += Chunk;
      qsizetype End;
      while ((End = FBuffer.indexOf('\n')) >= 0) {
        const QString Line = QString::fromUtf8(FBuffer.left(End)).trimmed();
        FBuffer.remove(0, End + 1);
        if (!Line.startsWith(QStringLiteral("RPRT "))) {
          FBlock << Line;
          if (FBlock.size() > MaxAnswerLines) {
            LinkFailed(QStringLiteral("more lines than any answer has (is it rigctld?)"));
            return;
          }
          continue;
        }
        bool Ok = false;
        const int Code = Line.mid(5).toInt(&Ok);
        // The port may be gone once a command is over.
        if (!Answer(Ok ? Code : -8))
          return;
      }
      if (FBuffer.size() > MaxLineBytes) {
        LinkFailed(QStringLiteral("answer line too long (is it rigctld?)"));
        return;
      }
    }
  }

  // One complete answer; false once the command is over (done or failed).
  bool Answer(int Code) {
    const QStringList Block = std::exchange(FBlock, {});
    if (FAnswers <= 0)
      return true;  // nothing asked: ignored
    const bool Poll = !Block.isEmpty() && Block.first().startsWith(QStringLiteral("get_"));
    if (!Poll) {
      FAnswers = 0;
      if (Code != 0) {
        LinkFailed(QStringLiteral("PTT refused (%1)").arg(HamlibErrorText(Code)));
        return false;
      }
      LinkDone();
      return false;
    }
    if (Code != 0 && RadioGone(Code)) {
      FAnswers = 0;
      LinkFailed(QStringLiteral("the radio does not answer (%1)").arg(HamlibErrorText(Code)));
      return false;
    }
    for (const QString& Line : Block) {
      if (Line.startsWith(QStringLiteral("Frequency:")))
        FPolled.Frequency = Line.mid(10).trimmed().toDouble();
      else if (Line.startsWith(QStringLiteral("Mode:")))
        FPolled.Mode = Line.mid(5).trimmed();
      else if (Line.startsWith(QStringLiteral("PTT:")))
        FPolled.Ptt = Line.mid(4).trimmed() != QStringLiteral("0");
    }
    if (--FAnswers > 0)
      return true;
    const TRigState State = FPolled;
    LinkDone(&State);
    return false;
  }

  QString FAddress;
  std::unique_ptr<QTcpSocket> FSocket;
  QByteArray FBuffer;
  QStringList FBlock;  // the lines of the answer being read
  int FAnswers = 0;    // answers still expected for the command in flight
  int FGen = 0;        // links closed so far: what a closed one left queued is dropped
  TRigState FPolled;
};

}  // namespace

bool ParseRigctldAddress(const QString& Address, QString& Host, quint16& Port, QString* Error) {
  const QString Text = Address.trimmed();
  QString PortText;
  if (Text.startsWith(u'[')) {
    const qsizetype Close = Text.indexOf(u']');
    Host = Close > 0 ? Text.mid(1, Close - 1) : QString();
    if (Close > 0 && Close + 1 < Text.size()) {
      if (Text[Close + 1] != u':')
        Host.clear();
      PortText = Text.mid(Close + 2);
    }
  } else if (Text.count(u':') == 1) {
    Host = Text.section(u':', 0, 0);
    PortText = Text.section(u':', 1);
  } else if (Text.count(u':') == 0) {
    Host = Text;
  } else {
    Host = Text;  // a bare IPv6 address
  }
  bool Ok = true;
  const uint Number = PortText.isEmpty() ? DefaultRigctldPort : PortText.toUInt(&Ok);
  if (Host.isEmpty() || !Ok || Number < 1 || Number > 65535 ||
      (Host.contains(u':') && QHostAddress(Host).isNull())) {
    if (Error)
      *Error = QStringLiteral("'%1' is no rigctld address (host:port, port 1 to 65535)").arg(Text);
    return false;
  }
  Port = static_cast<quint16>(Number);
  return true;
}

std::unique_ptr<TCatPort> CreateRigctldPort(const QString& Address) {
  return std::make_unique<TRigctldPort>(Address);
}
