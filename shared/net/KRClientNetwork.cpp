#include "KRClientNetwork.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

#include "KRDeadPeer.h"
#include "KRTlsIdentity.h"
#include "KRVoiceLink.h"

namespace {

constexpr qsizetype ReadChunk = 64 * 1024;
// What Qt may hold unread for us; beyond it the server is slowed by TCP flow control instead
// of growing memory while a handler is busy or the reader has ended.
constexpr qint64 ReadBufferLimit = 256 * 1024;
// How long a closed connection may take to hand its last bytes (a PTT release, say) to the
// system before it is cut.
constexpr int LingerMs = 5000;

QString CleanMessage(QString text) {
  return text.trimmed().replace(u'\r', u' ').replace(u'\n', u' ');
}

}  // namespace

// Socket notifications come straight from the event loop; nothing a handler throws may
// unwind through it. What one throws is reported to the owner instead.
template <typename F>
void TKRClientNetwork::Shielded(F&& f) {
  try {
    f();
  } catch (...) {
    ReportException(CurrentExceptionText());
  }
}

void TKRClientNetwork::ReportException(const QString& Text) {
  try {
    Raise(OnNetworkException, Text);
  } catch (...) {
    // A failing error handler has nowhere left to report to.
  }
}

TKRClientNetwork::TKRClientNetwork() : FReadBuffer(ReadChunk, Qt::Uninitialized) {
  FFrameReader.SetKeepLimit(KRWire::MaxAudioBody);
  FConnectTimer.setSingleShot(true);
  QObject::connect(&FConnectTimer, &QTimer::timeout,
                   [this] { Shielded([&] { DoConnectTimeout(); }); });
  FLoginAnswerTimer.setSingleShot(true);
  QObject::connect(&FLoginAnswerTimer, &QTimer::timeout,
                   [this] { Shielded([&] { DoLoginAnswerTimeout(); }); });
}

TKRClientNetwork::~TKRClientNetwork() {
  ReleaseSocket(true);
}

QString TKRClientNetwork::ConnectionStatusText(TConnectionStatus Value) {
  switch (Value) {
    case TConnectionStatus::cConnecting:
      return QStringLiteral("connecting...");
    case TConnectionStatus::cNoRespone:
      return QStringLiteral("no response");
    case TConnectionStatus::cRefused:
      return QStringLiteral("connection refused");
    case TConnectionStatus::cConnected:
      return QStringLiteral("connected");
    case TConnectionStatus::cDisconnected:
      return QStringLiteral("disconnected");
    case TConnectionStatus::cNone:
    case TConnectionStatus::cInvalid:
      break;
  }
  return {};
}

void TKRClientNetwork::SetConnectionStatus(TConnectionStatus Value) {
  FConnectionStatus = Value;
  Raise(OnConnectionStatus, Value, ConnectionStatusText(Value));
}

void TKRClientNetwork::SetConnectTimeout(int Ms) {
  FConnectTimeout = std::clamp(Ms, 1, MaxConnectTimeout);
}

// ---------------------------------------------------------------------------------------------
// Connecting and closing

void TKRClientNetwork::Connect() {
  if (Host.isEmpty() || AudioPort == 0)
    return;
  if (FSocket) {
    // A second click while an attempt runs, or while connected, must not tear it down.
    if (FConnecting || FConnected)
      return;
    // The server said goodbye on this one but has not closed it yet.
    ReleaseSocket(true);
  }

  QTcpSocket* socket = nullptr;
  QSslSocket* ssl = nullptr;
  if (Secure) {
    ssl = new QSslSocket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_3OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    ssl->setSslConfiguration(config);
    socket = ssl;
  } else {
    socket = new QTcpSocket;
  }
  socket->setReadBufferSize(ReadBufferLimit);
  FTlsRefused = false;
  FSocket = socket;
  ++FGeneration;
  FConnecting = true;
  FConnectingReported = false;
  FFrameReader.Reset();
  FToldOversize = false;

  // The socket is the context of every connection, so releasing it (which disconnects its
  // signals) cuts it off from this transport at once.
  using S = QAbstractSocket;
  QObject::connect(socket, &S::stateChanged, socket,
                   [this](S::SocketState s) { Shielded([&] { DoSocketStateChanged(s); }); });
  // A TLS connection is up once its handshake is done and the server trusted.
  if (ssl) {
    QObject::connect(ssl, &QSslSocket::encrypted, socket,
                     [this] { Shielded([&] { DoSocketConnected(); }); });
    QObject::connect(ssl, &QSslSocket::sslErrors, socket,
                     [this](const QList<QSslError>& e) { Shielded([&] { DoSslErrors(e); }); });
  } else {
    QObject::connect(socket, &S::connected, socket,
                     [this] { Shielded([&] { DoSocketConnected(); }); });
  }
  QObject::connect(socket, &S::errorOccurred, socket,
                   [this](S::SocketError e) { Shielded([&] { DoSocketError(e); }); });
  QObject::connect(socket, &S::disconnected, socket,
                   [this] { Shielded([&] { DoSocketDisconnected(); }); });
  QObject::connect(socket, &S::readyRead, socket, [this] { Shielded([&] { DoReadyRead(); }); });

  // The handshake counts toward the connect time-out.
  FConnectTimer.start(FConnectTimeout);
  if (ssl)
    ssl->connectToHostEncrypted(Host, AudioPort);
  else
    socket->connectToHost(Host, AudioPort);
}

// Called when the chain does not verify for the host name (a self-signed certificate, a
// changed one): only the pinned certificate is let through.
void TKRClientNetwork::DoSslErrors(const QList<QSslError>& Errors) {
  Q_UNUSED(Errors);
  auto* ssl = qobject_cast<QSslSocket*>(FSocket);
  if (!ssl)
    return;
  TTlsRefusal refusal;
  refusal.Seen = KRTlsIdentity::Fingerprint(ssl->peerCertificate());
  refusal.Pinned = KRTlsIdentity::NormalizeFingerprint(PinnedFingerprint);
  if (!refusal.Seen.isEmpty() && refusal.Seen == refusal.Pinned) {
    ssl->ignoreSslErrors();
    return;
  }
  const QString where = QStringLiteral("%1:%2").arg(Host).arg(AudioPort);
  if (refusal.Pinned.isEmpty()) {
    refusal.Kind = TTlsRefusal::TKind::Unknown;
    refusal.Text = QStringLiteral(
                       "The server %1 shows a certificate that is not known here, "
                       "fingerprint %2; connect only after checking it with the "
                       "server's owner (--tls-fingerprint %2)")
                       .arg(where, refusal.Seen);
  } else {
    refusal.Kind = TTlsRefusal::TKind::Changed;
    refusal.Text = QStringLiteral(
                       "Refused: the server's certificate changed (%1 shows %2, the "
                       "pinned certificate is %3)")
                       .arg(where, refusal.Seen, refusal.Pinned);
  }
  RefuseTls(std::move(refusal));
}

void TKRClientNetwork::RefuseTls(TTlsRefusal Refusal) {
  if (FTlsRefused)
    return;
  FTlsRefused = true;
  ReportException(Refusal.Text);
  if (OnTlsRefused)
    OnTlsRefused(Refusal);
}

void TKRClientNetwork::Disconnect() {
  FReady = false;
  const bool wasOpen = IsOpen();
  ReleaseSocket(true);
  if (wasOpen) {
    TCPClientDisconnected();
    StatusNotification(TConnectionStatus::cDisconnected);
  }
  SetConnectionStatus(TConnectionStatus::cDisconnected);
  FConnected = false;
}

bool TKRClientNetwork::IsOpen() const {
  return FSocket && FSocket->state() == QAbstractSocket::ConnectedState;
}

void TKRClientNetwork::ReleaseSocket(bool Graceful) {
  FConnectTimer.stop();
  FLoginAnswerTimer.stop();
  ++FGeneration;
  FConnecting = false;
  FReaderRunning = false;
  FFrameReader.Reset();
  if (FVoice) {
    // It may be the caller (its audio handler ended the connection): it goes at the next turn.
    FVoice->Stop();
    QTimer::singleShot(0, [Voice = std::shared_ptr<TKRVoiceClient>(std::move(FVoice))] {});
  }
  FAudioByDatagram = false;
  FVoiceOffered = false;
  QTcpSocket* socket = std::exchange(FSocket, nullptr);
  if (!socket)
    return;
  // Only our own connections start at the socket; Qt's internal ones end at it.
  socket->disconnect();
  // Called from inside the socket's own notifications too, hence deleteLater throughout.
  if (Graceful && socket->state() == QAbstractSocket::ConnectedState) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // A TLS socket closes with an alert that waits in its buffer: it goes to the system now,
    // so a close on a link that keeps up ends at once, as a plain one does.
    socket->flush();
    if (socket->state() != QAbstractSocket::UnconnectedState) {
      QTimer::singleShot(LingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
      });
      return;
    }
  } else {
    socket->abort();
  }
  socket->deleteLater();
}

void TKRClientNetwork::FailConnect(TConnectionStatus Value) {
  ReleaseSocket(false);
  SetConnectionStatus(Value);
}

void TKRClientNetwork::DoConnectTimeout() {
  if (FConnecting)
    FailConnect(TConnectionStatus::cNoRespone);
}

// A server that takes the connection but never answers the login (or stops halfway through
// the answer) is no server to stay "connected" to.
void TKRClientNetwork::DoLoginAnswerTimeout() {
  if (!FSocket)
    return;
  ReleaseSocket(false);
  FConnected = false;
  FReady = false;
  SetConnectionStatus(TConnectionStatus::cNoRespone);
}

void TKRClientNetwork::SetKeyed(bool Value) {
  FKeyed = Value;
  if (FSocket && !FConnecting)
    KRDeadPeer::SetTimeout(FSocket->socketDescriptor(),
                           FKeyed ? KRDeadPeer::KeyedMs : KRDeadPeer::IdleMs);
}

// ---------------------------------------------------------------------------------------------
// Socket notifications

void TKRClientNetwork::DoSocketStateChanged(QAbstractSocket::SocketState State) {
  // Reported once the name is resolved, so an unknown host never shows "connecting...".
  if (State == QAbstractSocket::ConnectingState && FConnecting && !FConnectingReported) {
    FConnectingReported = true;
    StatusNotification(TConnectionStatus::cConnecting);
  }
}

void TKRClientNetwork::DoSocketConnected() {
  FConnectTimer.stop();
  FConnecting = false;
  // Nagle plus delayed ACKs would hold small audio frames back by up to hundreds of ms.
  FSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  SetKeyed(FKeyed);

  // Any handler below may disconnect (and even reconnect); then this connection is done.
  const uint64_t generation = FGeneration;
  StatusNotification(TConnectionStatus::cConnected);
  if (generation != FGeneration)
    return;
  TCPClientConnected();
  if (generation != FGeneration)
    return;

  FAskToStop = false;
  FReaderRunning = true;
  FConnected = true;
  SetConnectionStatus(TConnectionStatus::cConnected);
  FReady = true;
  if (generation == FGeneration)
    ReadFrames();
}

void TKRClientNetwork::DoSocketError(QAbstractSocket::SocketError Error) {
  // A TLS attempt that got a connection but no handshake: a plain port, most likely.
  if (FConnecting && Secure && FSocket && !FTlsRefused &&
      Error != QAbstractSocket::ConnectionRefusedError &&
      Error != QAbstractSocket::HostNotFoundError && Error != QAbstractSocket::SocketTimeoutError &&
      Error != QAbstractSocket::NetworkError) {
    TTlsRefusal refusal;
    refusal.Text = QStringLiteral(
                       "No TLS handshake with %1:%2 (%3); is it the server's TLS "
                       "port?")
                       .arg(Host)
                       .arg(AudioPort)
                       .arg(CleanMessage(FSocket->errorString()));
    RefuseTls(std::move(refusal));
  }
  if (FConnecting) {
    if (FTlsRefused) {
      FailConnect(TConnectionStatus::cRefused);
      return;
    }
    FailConnect(Error == QAbstractSocket::ConnectionRefusedError ? TConnectionStatus::cRefused
                                                                 : TConnectionStatus::cNoRespone);
    return;
  }
  // Errors on an established connection end it; Qt normally follows with disconnected(),
  // this covers the case where it does not.
  if (FSocket && FSocket->state() == QAbstractSocket::UnconnectedState)
    PeerClosed();
}

void TKRClientNetwork::DoSocketDisconnected() {
  PeerClosed();
}

void TKRClientNetwork::PeerClosed() {
  // Frames the server wrote before closing (its goodbye, typically) are still due.
  const uint64_t generation = FGeneration;
  ReadFrames();
  if (generation != FGeneration)
    return;
  ReleaseSocket(false);
  // A link that dropped is no connection to transmit on.
  FConnected = false;
  StatusNotification(TConnectionStatus::cDisconnected);
}

void TKRClientNetwork::EndConnection() {
  ReleaseSocket(true);
  TCPClientDisconnected();
  StatusNotification(TConnectionStatus::cDisconnected);
}

void TKRClientNetwork::StatusNotification(TConnectionStatus Value) {
  if (!OnConnectionStatus)
    return;
  OnConnectionStatus(Value, ConnectionStatusText(Value));
  if (Value == TConnectionStatus::cConnected) {
    SetConnectionStatus(TConnectionStatus::cConnected);
  } else if (Value == TConnectionStatus::cDisconnected) {
    SetConnectionStatus(TConnectionStatus::cDisconnected);
    FReady = false;
  }
}

void TKRClientNetwork::TCPClientConnected() {
  if (OnConnectCommand) {
    const uint64_t generation = FGeneration;
    QString command;
    OnConnectCommand(this, command);
    if (generation != FGeneration)
      return;
    if (!command.isEmpty()) {
      SendCommand(command);
      FLoginAnswerTimer.start(FLoginAnswerTimeout);
    }
  }
  SetConnectionStatus(TConnectionStatus::cConnected);
  FReady = true;
}

void TKRClientNetwork::TCPClientDisconnected() {
  SetConnectionStatus(TConnectionStatus::cDisconnected);
  FConnected = false;
  FReady = false;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TKRClientNetwork::DoReadyRead() {
  ReadFrames();
}

void TKRClientNetwork::ReadFrames() {
  // A handler that runs a nested event loop (a message box) must not re-enter reading of the
  // same connection: the outer loop still owns FReadBuffer and picks up what arrives.
  if (!FSocket || FReadingGeneration == FGeneration)
    return;
  const uint64_t generation = FGeneration;
  const uint64_t outer = std::exchange(FReadingGeneration, generation);
  struct TRestore {
    uint64_t& Field;
    uint64_t Value;
    ~TRestore() { Field = Value; }
  } restore{FReadingGeneration, outer};

  QTcpSocket* socket = FSocket;
  while (FReaderRunning) {
    const qint64 got = socket->read(FReadBuffer.data(), FReadBuffer.size());
    if (got <= 0)
      return;
    const char* data = FReadBuffer.constData();
    qsizetype left = got;
    for (;;) {
      if (FAskToStop) {
        FReaderRunning = false;
        return;
      }
      const auto result = FFrameReader.Read(data, left, FFrame);
      if (result == KRWire::TFrameReader::TResult::NeedMore)
        break;
      if (result == KRWire::TFrameReader::TResult::Error) {
        EndConnection();
        return;
      }
      if (result == KRWire::TFrameReader::TResult::Skipped) {
        // Audio larger than any setting makes: dropped, told once for the connection.
        if (!FToldOversize) {
          FToldOversize = true;
          const QString text = QStringLiteral(
                                   "Audio from the server dropped: a frame of %1 bytes, "
                                   "more than the %2 bytes of any codec's longest buffer")
                                   .arg(FFrameReader.SkippedLength())
                                   .arg(KRWire::MaxAudioBody);
          if (OnNetworkException)
            Raise(OnNetworkException, text);
          else
            qWarning("%s", qPrintable(text));
        }
        continue;
      }
      // A handler that fails loses its frame, is reported, and the next frame is delivered
      // as usual: a connection that says "connected" keeps playing.
      try {
        DoReceivedData(FFrame.data(), FFrame.size());
      } catch (...) {
        ReportException(CurrentExceptionText());
      }
      if (generation != FGeneration || !FReaderRunning)
        return;
    }
  }
}

void TKRClientNetwork::DoReceivedData(char* Data, qsizetype Size) {
  FReady = false;
  struct TReadyAgain {
    bool& Ready;
    ~TReadyAgain() { Ready = true; }
  } readyAgain{FReady};

  if (Size != KRWire::CommandBlockSize) {
    FAudioByDatagram = false;
    Raise(OnAudioStream, static_cast<void*>(Data), static_cast<uint32_t>(Size));
    return;
  }
  const std::optional<QString> command = KRWire::DecodeCommandBlock(Data, Size);
  if (!command)
    return;
  const KRProtocol::TClientCommand recognized = KRProtocol::RecognizeClientCommand(*command);
  switch (recognized.Kind) {
    case KRProtocol::TClientCommandKind::Information:
      Raise(OnMessage, recognized.Message);
      break;
    case KRProtocol::TClientCommandKind::Disconnect:
      FLoginAnswerTimer.stop();
      TCPClientDisconnected();
      if (!recognized.Message.isEmpty())
        Raise(OnMessage, recognized.Message);
      break;
    case KRProtocol::TClientCommandKind::CodecAnswer: {
      FLoginAnswerTimer.stop();
      bool validLogin = true;
      QString user;
      QString codecMessage;
      Raise(OnLoginRequest, *command, validLogin, user, codecMessage);
      OfferVoice(*command);
      break;
    }
    case KRProtocol::TClientCommandKind::VoiceAnswer:
      StartVoice(*command);
      break;
  }
}

// Once per connection, and only to a server known to be of this project.
void TKRClientNetwork::OfferVoice(const QString& CodecAnswer) {
  if (!UseUdp || FVoiceOffered || !IsOpen() || !(Secure || KRProtocol::ConfirmsOpus(CodecAnswer)))
    return;
  FVoiceOffered = true;
  FVoice = std::make_unique<TKRVoiceClient>();
  FVoice->SetClock(VoiceClock);
  const QString Offer = FVoice->Offer();
  if (Offer.isEmpty()) {
    FVoice.reset();
    return;
  }
  FVoice->OnAudio = [this](char* Data, qsizetype Size) {
    FAudioByDatagram = true;
    Raise(OnAudioStream, static_cast<void*>(Data), static_cast<uint32_t>(Size));
  };
  SendCommand(Offer);
}

// The datagrams go to the address the connection reached, at the port the server names.
void TKRClientNetwork::StartVoice(const QString& Answer) {
  const auto Read = KRProtocol::ReadVoiceAnswer(Answer);
  if (!FVoice || FVoice->Active() || !Read || !FSocket)
    return;
  if (!FVoice->Start(*Read, FSocket->peerAddress()))
    FVoice.reset();
}

// ---------------------------------------------------------------------------------------------
// Sending

void TKRClientNetwork::SendCommand(const QString& Command) {
  if (IsOpen())
    Write(KRWire::BuildCommandFrame(Command));
}

void TKRClientNetwork::SendStream(const void* Data, qsizetype Size) {
  if (!IsOpen())
    return;
  if (FVoice && FVoice->Send(Data, Size))
    return;
  // A stalled link must not grow memory without bound; a late audio frame is worthless.
  if (Unsent() + KRWire::FrameHeaderSize + Size > FSendBacklogLimit) {
    ++FDroppedFrames;
    return;
  }
  Write(KRWire::BuildFrame(Data, Size));
}

// A TLS socket keeps the bytes not yet encrypted and the ciphertext the system did not take
// apart; both wait.
qint64 TKRClientNetwork::Unsent() const {
  if (const auto* ssl = qobject_cast<const QSslSocket*>(FSocket))
    return ssl->bytesToWrite() + ssl->encryptedBytesToWrite();
  return FSocket->bytesToWrite();
}

void TKRClientNetwork::Write(const QByteArray& Frame) {
  if (FSocket->write(Frame) != Frame.size())
    Raise(OnNetworkException, CleanMessage(FSocket->errorString()));
}

qintptr TKRClientNetwork::GetSocketDescriptor() const {
  return FSocket ? FSocket->socketDescriptor() : -1;
}

int TKRClientNetwork::RoundTripMs() const {
  return FSocket ? KRTcpInfo::RoundTripMs(FSocket->socketDescriptor()) : -1;
}

// A datagram is never sent again: only the stream's resends make audio late by a round trip.
uint16_t TKRClientNetwork::ResendLatenessMs() const {
  if (FAudioByDatagram)
    return TKRVoiceLink::LatenessMs;
  return FSocket ? FResendLateness.Get(FSocket->socketDescriptor()) : 0;
}
