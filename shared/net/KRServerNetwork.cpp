#include "KRServerNetwork.h"

#include <QObject>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "KRDeadPeer.h"
#include "KRProtocol.h"
#include "KRTcpInfo.h"
#include "KRTlsSession.h"
#include "KRVoiceLink.h"
#include "KRWire.h"

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {

// How long a closing connection may take to hand over its last frames before it is cut.
constexpr int CloseTimeoutMs = 5000;
constexpr qsizetype ReadChunk = 4096;

// IPv4 peers arrive as IPv4-mapped IPv6 addresses on a dual-stack listener; one address must
// give one key however it arrived.
QHostAddress Normalized(const QHostAddress& address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  return isV4 ? QHostAddress(v4) : address;
}

bool IsLoggedIn(const TClientInfo* info) {
  return info && info->IsAuthenticated;
}

qint64 SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Accepted sockets are unbuffered: a write goes straight to the kernel while nothing is
// pending (one system call per frame, no copy into a Qt buffer), and reads go straight into
// the caller's buffer. Only what the kernel does not take is kept, and that is what the
// per-connection bound limits. The TLS port's sockets are the same: their connections
// encrypt and decrypt through a TKRTlsSession of their own and send the ciphertext as the
// plain port sends its frames. A TLS connection counts from its accept, so the login grace
// covers the handshake too.
class TListener : public QTcpServer {
 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QTcpSocket(this);
    if (socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                    QIODevice::ReadWrite | QIODevice::Unbuffered))
      addPendingConnection(socket);
    else
      delete socket;
  }
};

// The first four bytes of a TLS client's hello, read as a frame length: a handshake record
// (22) of version 3.x.
bool LooksLikeTlsHello(int32_t Length) {
  return (static_cast<uint32_t>(Length) >> 16) == 0x1603;
}

// Bytes the kernel holds for the peer that have not been sent yet. Bytes in flight are not
// among them: those cannot be taken back, whatever their age. Elsewhere only our own queue
// is known, so only it is counted.
qint64 KernelUnsent(const QTcpSocket* socket) {
#ifdef Q_OS_LINUX
  int unsent = 0;
  if (::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQNSD, &unsent) == 0)
    return unsent;
#else
  Q_UNUSED(socket);
#endif
  return 0;
}

KRWire::TFrameReader PreLoginReader() {
  KRWire::TFrameReader reader;
  reader.SetKeepLimit(KRWire::CommandBlockSize);
  return reader;
}

}  // namespace

class TKRServerNetwork::TConnection : public QObject {
 public:
  TConnection(QTcpSocket* socket, QObject* parent) : QObject(parent), Socket(socket) {
    socket->setParent(this);
  }

  QTcpSocket* Socket;
  QHostAddress Address;
  // Until the login, nothing but a command block is of use, so nothing larger is kept.
  KRWire::TFrameReader Reader = PreLoginReader();
  QByteArray Frame;             // the last frame read; its buffer is reused for the next
  QByteArray Datagram;          // the last audio frame that came by datagram, likewise
  TClientInfo* Info = nullptr;  // owned by FClientInfos; null once the record is gone
  bool Closing = false;         // nothing more is read from it or sent to it
  bool Dropped = false;         // its disconnect handling has run
  bool Reading = false;
  uint64_t Serial = 0;
  bool Tls = false;         // came in on the TLS port
  bool TlsStarted = false;  // its first byte has been looked at
  // The TLS port's connections. Shared with the handshake worker while a step of its handshake
  // runs there (Handshaking): nothing on the loop touches it then.
  std::shared_ptr<TKRTlsSession> Session;
  bool Handshaking = false;
  bool Stepped = false;  // a handshake step's answer waits in Plain and Cipher
  bool StepOk = false;
  QByteArray Plain;   // what the session decrypted last; its buffer is reused
  QByteArray Cipher;  // what the session encrypted last; its buffer is reused
  // Never below what waits for the peer (our queue and the kernel's unsent bytes): exact when
  // the kernel was last asked, raised by every frame written since. What leaves only lowers
  // the truth, so while this leaves room for a frame the kernel need not be asked.
  qint64 UnsentCeiling = 0;
  // While its login is being checked the connection reads nothing; bytes already read past
  // the login wait here.
  bool LoginPending = false;
  QByteArray Held;
  bool ToldOversize = false;  // an oversized audio frame from it was reported
  bool Counted = false;       // held in the caps on connections not logged in
};

// --- helpers -------------------------------------------------------------------------------

// Removals during the walk leave a null slot, so a connection that drops out in the middle
// (a close that completes at once, or an owner handler) neither shifts the others nor is
// visited again.
template <typename F>
void TKRServerNetwork::ForEachConnection(F Fn) {
  ++FIterating;
  const auto done = qScopeGuard([this] {
    if (--FIterating == 0)
      std::erase(FConnections, nullptr);
  });
  for (size_t i = 0; i < FConnections.size(); ++i)
    if (TConnection* C = FConnections[i])
      Fn(C);
}

// Owner handlers may throw; that is reported and never reaches the event loop or our caller.
template <typename F, typename... Args>
bool TKRServerNetwork::Fire(const F& Event, Args&&... args) {
  try {
    Raise(Event, std::forward<Args>(args)...);
    return true;
  } catch (const std::exception& e) {
    ReportException(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportException(QStringLiteral("Unknown error"));
  }
  return false;
}

void TKRServerNetwork::ReportException(const QString& Message) {
  try {
    Raise(OnException, Message);
  } catch (...) {
    // A failing error handler has nowhere left to report to.
  }
}

// --- construction ----------------------------------------------------------------------

TKRServerNetwork::TKRServerNetwork()
    : FServer(std::make_unique<TListener>()),
      FTlsServer(std::make_unique<TListener>()),
      FClock(SteadyMs) {
  for (QTcpServer* Listener : {FServer.get(), FTlsServer.get()}) {
    QObject::connect(Listener, &QTcpServer::newConnection, FServer.get(),
                     [this, Listener] { DoNewConnection(Listener); });
    QObject::connect(Listener, &QTcpServer::acceptError, FServer.get(),
                     [this, Listener] { DoAcceptError(Listener); });
  }
  FVoice.OnAudio = [this](uint64_t Serial, const char* Data, qsizetype Size) {
    HandleVoiceAudio(Serial, Data, Size);
  };
  FKeyingTimer.setSingleShot(true);
  QObject::connect(&FKeyingTimer, &QTimer::timeout, FServer.get(), [this] { DoKeyingTimer(); });
  FSweepTimer.setInterval(SweepIntervalMs);
  QObject::connect(&FSweepTimer, &QTimer::timeout, FServer.get(), [this] { DoSweep(); });
  FAbortSoon.setSingleShot(true);
  FAbortSoon.setInterval(0);
  QObject::connect(&FAbortSoon, &QTimer::timeout, FServer.get(), [this] { DoSweep(); });
  FResumeAccepting.setSingleShot(true);
  FResumeAccepting.setInterval(SweepIntervalMs);
  QObject::connect(&FResumeAccepting, &QTimer::timeout, FServer.get(), [this] {
    for (QTcpServer* Listener : {FServer.get(), FTlsServer.get()})
      if (Listener->isListening())
        Listener->resumeAccepting();
  });
}

TKRServerNetwork::~TKRServerNetwork() {
  FDestroying = true;
  // A check still running uses the owner's credentials: it is waited for, and its answer,
  // like every answer not delivered yet, is dropped.
  if (FLoginPool)
    FLoginPool->Stop();
  if (FHandshakePool)
    FHandshakePool->Stop();
  FSweepTimer.stop();
  FAbortSoon.stop();
  FResumeAccepting.stop();
  // Whatever a closing connection still holds (a goodbye to a slow client) gets one last
  // chance to reach the kernel before the sockets go.
  for (QTcpSocket* socket : FServer->findChildren<QTcpSocket*>()) socket->flush();
  FTlsServer.reset();
  FServer.reset();
}

// --- properties ----------------------------------------------------------------------------

void TKRServerNetwork::SetActive(bool Value) {
  if (Value == FActive) {
    // Stopping a server that never listened ends its failed start too.
    if (!Value)
      FListenError.clear();
    return;
  }
  if (Value)
    StartServer();
  else
    StopServer();
  if (!FShutdown)
    Fire(OnActive, FActive);
}

void TKRServerNetwork::SetPort(int Value) {
  if (Value == FPort || Listening())
    return;
  FPort = std::clamp(Value, 0, MaxPort);
}

int TKRServerNetwork::GetBoundPort() const {
  return FServer->isListening() ? FServer->serverPort() : 0;
}

void TKRServerNetwork::SetUdpPort(int Value) {
  if (!Listening())
    FUdpPort = std::clamp(Value, -1, 65535);
}

void TKRServerNetwork::SetTlsEnabled(bool Value) {
  if (!Listening())
    FTlsEnabled = Value;
}

void TKRServerNetwork::SetTlsPort(int Value) {
  if (!Listening())
    FTlsPort = std::clamp(Value, 0, MaxPort);
}

void TKRServerNetwork::SetPlainEnabled(bool Value) {
  if (!Listening())
    FPlainEnabled = Value;
}

// TLS 1.3 only: nothing older is offered, and 1.3 has no renegotiation. The client proves
// itself by its login, not by a certificate.
void TKRServerNetwork::SetTlsIdentity(const KRTlsIdentity::TIdentity& Identity) {
  FTlsContext = std::make_unique<TKRTlsContext>(Identity);
}

int TKRServerNetwork::GetBoundTlsPort() const {
  return FTlsServer->isListening() ? FTlsServer->serverPort() : 0;
}

bool TKRServerNetwork::Listening() const {
  return FServer->isListening() || FTlsServer->isListening();
}

// Only logged-in users are named: a connection still at its login has no name to show, and a
// flood of them must not grow the line.
QString TKRServerNetwork::GetConnectedUsers() const {
  QString text;
  for (const auto& info : FClientInfos)
    if (info->IsAuthenticated)
      text += u' ' + info->User;
  if (text.isEmpty())
    return QStringLiteral("no users connected");
  return QStringLiteral("Users:") + text;
}

void TKRServerNetwork::SetConnectedUsersCount(int Value) {
  const int count = std::max(Value, 0);
  FConnectedUsersCount = count;
  if (!FShutdown)
    Fire(OnConnectedUsers, count, GetConnectedUsers());
  if (count == 0) {
    FSessions.ReleasePTT();
    Fire(OnPTT, false);
  }
}

void TKRServerNetwork::SetAudioByteRate(uint32_t BytesPerSec) {
  FAudioByteRate = BytesPerSec;
  FAudioBacklogBytes = qint64(FAudioByteRate) * FAudioBacklogMs / 1000;
}

void TKRServerNetwork::SetAudioBacklogMs(int Ms) {
  FAudioBacklogMs = std::max(Ms, 0);
  SetAudioByteRate(FAudioByteRate);
}

void TKRServerNetwork::SetPreLoginLimits(int Total, int Reserve) {
  FPreLoginTotal = std::max(Total, 1);
  FPreLoginReserve = std::max(Reserve, 1);
}

void TKRServerNetwork::SetClock(TClock Clock) {
  FClock = Clock ? std::move(Clock) : TClock(SteadyMs);
}

// --- start and stop ------------------------------------------------------------------------

void TKRServerNetwork::StartServer() {
  if (Listening())
    return;
  FListenError.clear();
#ifdef Q_OS_UNIX
  // Connections not logged in may hold half the descriptors at most: the rest stay for the
  // users, the devices, the logins that matter and the program itself.
  int Total = FPreLoginTotal, Reserve = FPreLoginReserve;
  rlimit Files{};
  if (::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur != RLIM_INFINITY) {
    const int Half = static_cast<int>(std::min<rlim_t>(Files.rlim_cur / 2, 1 << 20));
    Total = std::min(Total, Half - Half / 8);
    Reserve = std::min(Reserve, Half / 8);
  }
  FCaps.SetLimits(Total, Reserve);
#else
  FCaps.SetLimits(FPreLoginTotal, FPreLoginReserve);
#endif
  const bool Tls = FTlsEnabled;
  if (!FPlainEnabled && !Tls)
    FListenError = QStringLiteral("no port to listen on: the plain port is off and TLS is off");
  else if (Tls && !FTlsContext)
    FListenError = QStringLiteral("the TLS port has no certificate");
  else if (Tls && !FTlsContext->Valid())
    FListenError =
        QStringLiteral("the TLS certificate cannot be used (%1)").arg(FTlsContext->Error());
  // Both ports or neither: a server that silently lacks one would leave its clients guessing.
  FActive = FListenError.isEmpty() && (!FPlainEnabled || Listen(*FServer, FPort)) &&
            (!Tls || Listen(*FTlsServer, FTlsPort));
  if (!FActive) {
    FServer->close();
    FTlsServer->close();
    ReportException(FListenError);
  } else {
    StartVoice();
  }
  Fire(OnActive, FActive);
}

// Without its UDP port the server still serves everyone, over TCP: a port taken by another
// program is told, not fatal.
void TKRServerNetwork::StartVoice() {
  const int Port = FUdpPort >= 0 ? FUdpPort : (FPlainEnabled ? GetBoundPort() : GetBoundTlsPort());
  if (Port == 0)
    return;
  QString Error;
  if (!FVoice.Start(static_cast<uint16_t>(Port), &Error))
    ReportException(QStringLiteral("UDP port %1 cannot be used (%2): voice goes over TCP")
                        .arg(Port)
                        .arg(Error));
}

bool TKRServerNetwork::Listen(QTcpServer& Listener, int Port) {
  // Qt switches address reuse on for listeners on Unix itself, so a restart right after a
  // stop is not refused while old connections linger in TIME_WAIT.
  Listener.setListenBacklogSize(ListenBacklog);
  if (Listener.listen(QHostAddress::Any, static_cast<quint16>(Port)))
    return true;
  // The socket layer's "address in use" does not say which address, nor whose.
  FListenError = Listener.serverError() == QAbstractSocket::AddressInUseError
                     ? QStringLiteral("port %1 is in use by another program").arg(Port)
                     : Listener.errorString();
  return false;
}

void TKRServerNetwork::StopServer() {
  FListenError.clear();
  FShutdown = true;
  SendShutdownNotice();
  DropAllConnections();
  FServer->close();
  FTlsServer->close();
  FVoice.Stop();
  FActive = false;
  FShutdown = false;
  Fire(OnActive, false);
  SetConnectedUsersCount(0);
}

void TKRServerNetwork::Shutdown() {
  FShutdown = true;
  SendShutdownNotice();
  DropAllConnections();
  FServer->close();
  FTlsServer->close();
  FVoice.Stop();
}

// Each goodbye is written, then its socket closes gracefully: what the kernel did not take yet
// stays queued and Qt closes the socket only once it has left, so nothing here waits for a
// client.
void TKRServerNetwork::SendShutdownNotice() {
  FSessions.ReleasePTT();
  Unkeyed();
  Fire(OnPTT, false);
  if (!Listening())
    return;
  const QByteArray frame =
      KRWire::BuildCommandFrame(KRProtocol::GoodbyeCommand(KRProtocol::ShutdownReason));
  ForEachConnection([&](TConnection* C) {
    if (C->Closing)
      return;
    Write(C, frame);
    CloseConnection(C);
  });
}

// --- connections ---------------------------------------------------------------------------

// A connection beyond the caps is closed before anything is spent on it (no TLS session, no
// record, no deadline) and only counted: a flood's thousands are told as one summary. One from
// an address at its own bound takes the place of that address's oldest (see TKRConnectionCaps).
void TKRServerNetwork::DoNewConnection(QTcpServer* Listener) {
  if (FDestroying)
    return;
  CheckKeying();
  while (QTcpSocket* socket = Listener->nextPendingConnection()) {
    const QHostAddress Address = Normalized(socket->peerAddress());
    const uint64_t Serial = FNextSerial + 1;
    if (FCaps.AddressFull(Address))
      MakeRoom(Address);
    if (!FCaps.Admit(Address, Serial)) {
      ++FRefusedConnections;
      if (Tell(FRefused, Address))
        ReportException(QStringLiteral("Connection from %1 closed at once: too many connections "
                                       "not logged in")
                            .arg(Address.toString()));
      socket->abort();
      delete socket;
      continue;
    }
    // Small audio frames must not wait for the peer's delayed ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    KRDeadPeer::SetTimeout(socket->socketDescriptor(), KRDeadPeer::IdleMs);
    auto* C = new TConnection(socket, FServer.get());
    C->Serial = FNextSerial = Serial;
    C->Counted = true;
    C->Tls = Listener == FTlsServer.get();
    if (C->Tls)
      C->Session = std::make_shared<TKRTlsSession>(*FTlsContext);
    C->Address = Address;
    FBySerial.insert(C->Serial, C);
    auto info = std::make_unique<TClientInfo>();
    info->PeerThread = socket;
    C->Info = info.get();
    FClientInfos.push_back(std::move(info));
    FSessions.Open(C->Serial);
    FConnections.push_back(C);

    QObject::connect(socket, &QTcpSocket::readyRead, C, [this, C] { DoReadyRead(C); });
    QObject::connect(socket, &QTcpSocket::disconnected, C, [this, C] { DoDisconnected(C); });
    // An unbuffered socket that meets the peer's close or an error while reading reports
    // the error and falls to the unconnected state without a disconnected signal; look at
    // its state once the error has been handled.
    QObject::connect(
        socket, &QAbstractSocket::errorOccurred, C,
        [this, C] {
          if (C->Socket->state() == QAbstractSocket::UnconnectedState)
            DoDisconnected(C);
        },
        Qt::QueuedConnection);
    // The real client logs in the moment it connects; anything that does not is closed before
    // idle connections can pile up.
    FLoginDeadlines.Arm(C->Serial, FClock() + FLoginTimeoutMs);
    ArmSweep();

    if (socket->state() != QAbstractSocket::ConnectedState)
      DoDisconnected(C);
    else if (socket->bytesAvailable() > 0)
      DoReadyRead(C);
  }
}

// The address's oldest connection not logged in goes, unless its login is being checked: that
// one is its owner's surely, and the queue's own bounds hold it.
void TKRServerNetwork::MakeRoom(const QHostAddress& Address) {
  TConnection* Oldest = Find(FCaps.Oldest(Address));
  if (!Oldest || Oldest->LoginPending)
    return;
  ++FRefusedConnections;
  if (Tell(FRefused, Address))
    ReportException(QStringLiteral("Connection from %1 closed at once: the oldest of too many "
                                   "connections from it not logged in")
                        .arg(Address.toString()));
  Oldest->Closing = true;
  Oldest->Socket->abort();
  DoDisconnected(Oldest);  // at most a second time: it is done once
}

// Qt stops accepting on a listener whose accept failed for want of descriptors or memory, for
// good; it is told (once a flood of them goes on, as a summary) and tries again a moment later,
// by which time the sweep may have freed some.
void TKRServerNetwork::DoAcceptError(QTcpServer* Listener) {
  if (FDestroying)
    return;
  if (Tell(FFailedAccepts, QHostAddress()))
    ReportException(QStringLiteral("Cannot accept a connection on port %1: %2")
                        .arg(Listener->serverPort())
                        .arg(Listener->errorString()));
  FResumeAccepting.start();
}

void TKRServerNetwork::ArmSweep() {
  if (!FSweepTimer.isActive())
    FSweepTimer.start();
}

// True when the event is to be told in full; otherwise it has been counted for the summary.
bool TKRServerNetwork::Tell(TKREventDigest& Digest, const QHostAddress& Address) {
  const bool Full = Digest.Note(Address, FClock());
  ArmSweep();
  return Full;
}

// Every deadline and every digest on one timer, and the trim after a flood. A login still waiting
// for its check when its grace is over is not the client's fault (a flood of others holds the
// workers): it is looked at again a grace later, and the queue's own bound sheds it if the flood
// goes on.
void TKRServerNetwork::DoSweep() {
  if (FDestroying)
    return;
  CheckKeying();
  const qint64 Now = FClock();
  for (const uint64_t Serial : FCloseDeadlines.TakeDue(Now))
    if (TConnection* C = Find(Serial))
      C->Socket->abort();
  for (const uint64_t Serial : FLoginDeadlines.TakeDue(Now)) {
    TConnection* C = Find(Serial);
    if (!C || C->Closing || IsLoggedIn(C->Info))
      continue;
    if (C->LoginPending)
      FLoginDeadlines.Arm(Serial, Now + FLoginTimeoutMs);
    else
      CloseConnection(C);
  }
  bool Digesting = false;
  for (TKREventDigest* Digest :
       {&FFailedHandshakes, &FInvalidData, &FRefused, &FFailedLogins, &FFailedAccepts}) {
    const QString Summary = Digest->Take(Now);
    if (!Summary.isEmpty())
      ReportException(Summary);
    Digesting = Digesting || Digest->Pending();
  }
  if (FTrim.Due(FCaps.Strangers() + FCaps.KnownCount(), Now))
    KRMemory::ReturnFreed();
  if (FLoginDeadlines.Empty() && FCloseDeadlines.Empty() && !Digesting && !FTrim.Pending())
    FSweepTimer.stop();
}

void TKRServerNetwork::DoReadyRead(TConnection* C) {
  // A handler that spins the event loop must not re-enter this connection's read: the outer
  // loop below picks up whatever arrived meanwhile.
  if (FDestroying || C->Reading || C->LoginPending || C->Handshaking)
    return;
  // The keying connection's own audio may be what is waiting here.
  if (C->Serial != FKeyedSerial)
    CheckKeying();
  C->Reading = true;
  const auto done = qScopeGuard([C] { C->Reading = false; });
  try {
    const QByteArray held = std::exchange(C->Held, QByteArray());
    const bool more = std::exchange(C->Stepped, false) ? Received(C, C->StepOk)
                      : held.isEmpty()                 ? true
                                                       : Consume(C, held.constData(), held.size());
    if (more) {
      char buffer[ReadChunk];
      while (!C->Closing && !C->LoginPending && !C->Handshaking) {
        const qint64 got = C->Socket->read(buffer, ReadChunk);
        if (got <= 0 || !(C->Tls ? Decrypt(C, buffer, got) : Consume(C, buffer, got)))
          break;
      }
    }
    if (C->Closing && C->Socket->isOpen())
      C->Socket->skip(C->Socket->bytesAvailable());
  } catch (const std::exception& e) {
    ReportException(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportException(QStringLiteral("Unknown error"));
  }
  // A read that met the peer's close leaves the socket unconnected without a signal.
  if (C->Socket->state() == QAbstractSocket::UnconnectedState)
    DoDisconnected(C);
}

// Hands on every whole frame of Data. Stops at an invalid length, and when a frame starts a
// login check: the rest of Data then waits in C->Held. False when reading should stop.
bool TKRServerNetwork::Consume(TConnection* C, const char* Data, qsizetype Size) {
  while (Size > 0 && !C->Closing) {
    if (C->LoginPending) {
      C->Held = QByteArray(Data, Size);
      return false;
    }
    const auto result = C->Reader.Read(Data, Size, C->Frame);
    if (result == KRWire::TFrameReader::TResult::NeedMore)
      break;
    if (result == KRWire::TFrameReader::TResult::Skipped) {
      // Before the login: anything but a command block. After it: audio larger than any
      // setting makes, told once for the connection (a peer may send nothing else).
      if (IsLoggedIn(C->Info) && !C->ToldOversize) {
        C->ToldOversize = true;
        ReportException(QStringLiteral("Audio from %1 dropped: a frame of %2 bytes, more than the "
                                       "%3 bytes of any codec's longest buffer")
                            .arg(C->Address.toString())
                            .arg(C->Reader.SkippedLength())
                            .arg(KRWire::MaxAudioBody));
      }
      continue;
    }
    if (result == KRWire::TFrameReader::TResult::Error) {
      // A user's connection is told every time: logins are checked and throttled, so that
      // cannot be a flood.
      if (IsLoggedIn(C->Info) || Tell(FInvalidData, C->Address)) {
        if (!C->Tls && !IsLoggedIn(C->Info) && LooksLikeTlsHello(C->Reader.BadLength()))
          ReportException(QStringLiteral("Connection from %1 closed: a TLS client on the plain "
                                         "port")
                              .arg(C->Address.toString()));
        else
          ReportException(QStringLiteral("Connection from %1 closed: invalid frame length %2")
                              .arg(C->Address.toString())
                              .arg(C->Reader.BadLength()));
      }
      C->Closing = true;
      C->Socket->abort();
      return false;
    }
    HandleFrame(C);
  }
  return !C->Closing && !C->LoginPending;
}

// Ciphertext read from a TLS connection: what it decrypts to is handled as a plain
// connection's bytes are; handshake messages go back at once. A TLS client opens with a
// handshake record (22). Anything else on the TLS port is most likely a client without TLS,
// whose login would open with a frame length: it gets, in the clear, a goodbye that says where
// it is, which every client shows, and the close. A failed handshake (a scanner, a broken
// client) ends the connection at once rather than at the login grace. False when reading
// should stop.
bool TKRServerNetwork::Decrypt(TConnection* C, const char* Data, qsizetype Size) {
  if (!C->TlsStarted) {
    C->TlsStarted = true;
    if (Data[0] != 0x16) {
      if (Tell(FFailedHandshakes, C->Address))
        ReportException(QStringLiteral("Connection from %1 closed: a client without TLS on the "
                                       "TLS port")
                            .arg(C->Address.toString()));
      Transmit(C, KRWire::BuildCommandFrame(KRProtocol::GoodbyeCommand(KRProtocol::TlsPortReason)));
      RemoveRecord(C);
      CloseConnection(C);
      return false;
    }
  }
  if (!C->Session->Established()) {
    StepHandshake(C, QByteArray(Data, Size));
    return false;
  }
  C->Plain.resize(0);
  C->Cipher.resize(0);
  return Received(C, C->Session->Receive(Data, Size, C->Plain, C->Cipher));
}

// The handshake's costly steps (the key exchange and the signature, near a millisecond each)
// run on a worker, so a flood of handshakes does not hold up the audio on the loop. The
// connection reads nothing more until the step's answer is in; then it goes on as it would have.
// A connection gone meanwhile leaves the answer to nobody.
void TKRServerNetwork::StepHandshake(TConnection* C, QByteArray Cipher) {
  if (!FHandshakePool)
    FHandshakePool = std::make_unique<TKRWorkerThreads>(1);
  C->Handshaking = true;
  FHandshakePool->Run([this, Serial = C->Serial, Session = C->Session,
                       Cipher = std::move(Cipher)]() -> std::function<void()> {
    // The connection has gone meanwhile (a flood's hellos wait here by the hundred): its step
    // is not worth its millisecond, and its session is freed now.
    if (Session.use_count() == 1)
      return {};
    auto Plain = std::make_shared<QByteArray>();
    auto Output = std::make_shared<QByteArray>();
    const bool Ok = Session->Receive(Cipher.constData(), Cipher.size(), *Plain, *Output);
    return [this, Serial, Ok, Plain, Output] {
      TConnection* C = Find(Serial);
      if (!C || !C->Handshaking)
        return;
      C->Handshaking = false;
      if (C->Closing)
        return;
      C->Plain = std::move(*Plain);
      C->Cipher = std::move(*Output);
      C->Stepped = true;
      C->StepOk = Ok;
      DoReadyRead(C);
    };
  });
}

// What the session made of ciphertext (Plain, and Cipher to send back), handled on the loop.
bool TKRServerNetwork::Received(TConnection* C, bool Ok) {
  if (!C->Cipher.isEmpty())
    Transmit(C, C->Cipher);
  if (!Ok) {
    const bool Established = C->Session->Established();
    if (IsLoggedIn(C->Info) || Tell(Established ? FInvalidData : FFailedHandshakes, C->Address))
      ReportException(QStringLiteral("Connection from %1 closed: %2 (%3)")
                          .arg(C->Address.toString(),
                               Established ? QStringLiteral("TLS error")
                                           : QStringLiteral("TLS handshake failed"),
                               C->Session->Error()));
    C->Closing = true;
    C->Socket->abort();
    return false;
  }
  return C->Plain.isEmpty() || Consume(C, C->Plain.constData(), C->Plain.size());
}

void TKRServerNetwork::DoDisconnected(TConnection* C) {
  if (FDestroying)
    return;
  try {
    DropConnection(C);
  } catch (...) {
    // Only our own bookkeeping runs outside Fire here; it has nothing to report.
  }
  // Only now is its descriptor free: a connection closing slowly still counts toward the caps.
  if (std::exchange(C->Counted, false))
    FCaps.Release(C->Address, C->Serial);
  FCloseDeadlines.Disarm(C->Serial);
  FBySerial.remove(C->Serial);
  C->deleteLater();
}

void TKRServerNetwork::CloseConnection(TConnection* C) {
  C->Closing = true;
  QTcpSocket* socket = C->Socket;
  if (C->Session && !C->Handshaking && socket->state() == QAbstractSocket::ConnectedState)
    Transmit(C, C->Session->Close());
  // Unread input would turn the close into a reset, which can destroy the last frame on its
  // way to the client.
  socket->skip(socket->bytesAvailable());
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) {
    DoDisconnected(C);  // already gone, possibly without a signal
  } else {
    FCloseDeadlines.Arm(C->Serial, FClock() + CloseTimeoutMs);
    ArmSweep();
  }
}

void TKRServerNetwork::DropConnection(TConnection* C) {
  if (C->Dropped)
    return;
  C->Dropped = true;
  C->Closing = true;
  FLoginDeadlines.Disarm(C->Serial);
  if (C->LoginPending) {
    // A check that has not started yet is not run at all.
    const auto queued = std::find_if(FLoginQueue.begin(), FLoginQueue.end(),
                                     [C](const TQueuedCheck& Q) { return Q.Serial == C->Serial; });
    if (queued != FLoginQueue.end())
      FLoginQueue.erase(queued);
  }
  const auto it = std::find(FConnections.begin(), FConnections.end(), C);
  if (it != FConnections.end()) {
    if (FIterating > 0)
      *it = nullptr;
    else
      FConnections.erase(it);
  }
  const bool wasUser = C->Info && C->Info->IsAuthenticated;
  // Its PTT and its echo end with it: the radio must not stay keyed by a client that is gone.
  const TKRServerSessions::TClosed closed = FSessions.Close(C->Serial);
  FVoice.Close(C->Serial);
  if (FKeyedSerial == C->Serial)
    Unkeyed();
  RemoveRecord(C);
  if (wasUser)
    SetConnectedUsersCount(FConnectedUsersCount - 1);
  if (closed.ReleasesPTT)
    Fire(OnPTT, false);
}

void TKRServerNetwork::DropAllConnections() {
  ForEachConnection([this](TConnection* C) {
    if (!C->Closing)
      CloseConnection(C);
    DropConnection(C);
  });
}

void TKRServerNetwork::RemoveRecord(TConnection* C) {
  if (!C->Info)
    return;
  if (FSender == C->Info)
    FSender = nullptr;
  std::erase_if(FClientInfos, [C](const auto& info) { return info.get() == C->Info; });
  C->Info = nullptr;
}

// --- received frames -----------------------------------------------------------------------

void TKRServerNetwork::HandleFrame(TConnection* C) {
  if (C->Frame.size() != KRWire::CommandBlockSize) {
    HandleAudio(C, C->Frame);
    return;
  }
  const auto command = KRWire::DecodeCommandBlock(C->Frame.constData(), C->Frame.size());
  if (command && OnLoginRequest)
    HandleCommand(C, *command);
}

void TKRServerNetwork::HandleCommand(TConnection* C, const QString& Command) {
  // Before its login a connection may do nothing else: no listening in, no keying the
  // transmitter, no talking into the radio. A login on a logged-in connection is ignored
  // without asking the owner: the check costs a password derivation, so a client repeating
  // its login could otherwise keep a core busy.
  using Action = TKRServerSessions::TAction;
  switch (FSessions.Command(C->Serial, Command)) {
    case Action::CheckLogin:
      HandleLogin(C, Command);
      break;
    case Action::PTTOn:
      Keyed(C);
      Fire(OnPTT, true);
      break;
    case Action::PTTOff:
      Unkeyed();
      Fire(OnPTT, false);
      break;
    case Action::CodecRequest: {
      bool valid = false;
      QString user, message;
      const TSenderScope scope(FSender, C->Info);
      if (Fire(OnCodecRequest, Command, valid, user, message) && !message.isEmpty())
        SendCommand(C, message);
      break;
    }
    case Action::VoiceOffer:
      AnswerVoiceOffer(C, Command);
      break;
    case Action::Ignore:
      break;
  }
}

// A blocked address, and one with as many logins waiting as it may have, is refused at once;
// any other login waits for a worker, and for the throttle to let it start.
void TKRServerNetwork::HandleLogin(TConnection* C, const QString& Command) {
  if (!C->Info)
    return;
  const QHostAddress Key = TKRLoginThrottle::Key(C->Address);
  const auto waiting = std::count_if(FLoginQueue.begin(), FLoginQueue.end(), [&](const auto& Q) {
    return TKRLoginThrottle::Key(Q.Address) == Key;
  });
  if (FThrottle.Blocked(C->Address, FClock()) || waiting >= MaxQueuedLoginsPerAddress) {
    if (Tell(FRefused, C->Address))
      ReportException(
          QStringLiteral("Login from %1 refused unchecked: %2")
              .arg(C->Address.toString(), waiting >= MaxQueuedLoginsPerAddress
                                              ? QStringLiteral("too many logins from it at once")
                                              : QStringLiteral("too many failed logins from it")));
    RefuseLogin(C);
    return;
  }
  if (!FLoginCheck) {
    // The owner decides at once, so nothing of this address can be running.
    if (FThrottle.Begin(C->Address, FClock()) != TKRLoginThrottle::TVerdict::Start) {
      RefuseLogin(C);
      return;
    }
    FinishLogin(C, Command, false, QString());
    return;
  }
  if (static_cast<int>(FLoginQueue.size()) >= MaxQueuedLoginChecks)
    ShedOldestLogin();
  C->LoginPending = true;
  FLoginQueue.push_back(TQueuedCheck{C->Serial, Command, C->Address, FCaps.Known(C->Address)});
  StartLoginChecks();
}

// Logins from addresses that have logged in before go first, then the others; within each,
// the newest: in a flood it is the one whose client surely still waits (an owner trying again
// among thousands of strangers), while the oldest are the ones shed. A login whose address has
// as many checks running as its failures allow stays; one whose address has become blocked
// meanwhile is refused.
//
// The price of the known addresses' precedence: while they log in, strangers wait, and a
// stranger behind a known address (the same NAT, the same IPv6 /64) goes first too, but it is
// still held to its address's throttle, so it gains no more guesses than before.
void TKRServerNetwork::StartLoginChecks() {
  for (const bool Known : {true, false}) {
    for (auto it = FLoginQueue.end();
         FLoginChecksRunning < LoginCheckThreads && it != FLoginQueue.begin();) {
      --it;
      if (it->Known != Known)
        continue;
      const TKRLoginThrottle::TVerdict verdict = FThrottle.Begin(it->Address, FClock());
      if (verdict == TKRLoginThrottle::TVerdict::Wait)
        continue;
      TQueuedCheck job = std::move(*it);
      it = FLoginQueue.erase(it);
      if (verdict == TKRLoginThrottle::TVerdict::Start) {
        RunLoginCheck(std::move(job));
        continue;
      }
      if (TConnection* C = Find(job.Serial); C && !C->Closing) {
        C->LoginPending = false;
        RefuseLogin(C);  // may drop the connection now; its entry is gone from the queue already
      }
    }
  }
}

void TKRServerNetwork::RunLoginCheck(TQueuedCheck Job) {
  if (!FLoginPool)
    FLoginPool = std::make_unique<TKRWorkerThreads>(LoginCheckThreads);
  ++FLoginChecksRunning;
  // The answer comes back on the loop; the connection is looked up again by its serial, as it
  // may have gone meanwhile.
  FLoginPool->Run([this, Check = FLoginCheck, Job = std::move(Job)]() -> std::function<void()> {
    QString user, failure;
    bool valid = false;
    // A check that fails refuses the login; why is told on the loop, not on this thread.
    try {
      valid = Check(Job.Command, user);
    } catch (...) {
      failure = CurrentExceptionText();
    }
    return [this, Job, valid, user, failure] { LoginChecked(Job, valid, user, failure); };
  });
}

void TKRServerNetwork::LoginChecked(const TQueuedCheck& Job, bool Valid, const QString& User,
                                    const QString& Failure) {
  --FLoginChecksRunning;
  if (!Failure.isEmpty())
    ReportException(QStringLiteral("Login check failed: ") + Failure);
  TConnection* C = Find(Job.Serial);
  if (C && !C->Closing) {
    C->LoginPending = false;
    FinishLogin(C, Job.Command, Valid, User);
    if (!C->Closing)
      DoReadyRead(C);  // what arrived after the login
  } else {
    // Gone meanwhile: a wrong guess still counts.
    FThrottle.End(Job.Address, Valid, FClock());
  }
  StartLoginChecks();
}

// The oldest login of a stranger goes; a known address's only when nothing else waits.
void TKRServerNetwork::ShedOldestLogin() {
  auto Victim = std::find_if(FLoginQueue.begin(), FLoginQueue.end(),
                             [](const TQueuedCheck& Q) { return !Q.Known; });
  if (Victim == FLoginQueue.end())
    Victim = FLoginQueue.begin();
  const TQueuedCheck Oldest = std::move(*Victim);
  FLoginQueue.erase(Victim);
  ++FShedLogins;
  if (Tell(FRefused, Oldest.Address))
    ReportException(QStringLiteral("Login from %1 closed unchecked: too many logins at once")
                        .arg(Oldest.Address.toString()));
  if (TConnection* C = Find(Oldest.Serial); C && !C->Closing) {
    C->LoginPending = false;
    FSessions.LoginChecked(C->Serial, false);
    RemoveRecord(C);
    CloseConnection(C);
  }
}

// Also finds a connection that has been dropped but not deleted yet (still closing).
TKRServerNetwork::TConnection* TKRServerNetwork::Find(uint64_t Serial) const {
  return FBySerial.value(Serial, nullptr);
}

// Checked: Valid and User are the worker's answer, and the owner is asked only about an
// admitted login. Unchecked: the owner decides.
void TKRServerNetwork::FinishLogin(TConnection* C, const QString& Command, bool Valid,
                                   const QString& User) {
  bool valid = Valid;
  QString user = User, codecMessage;
  bool handled;
  {
    const TSenderScope scope(FSender, C->Info);
    handled = !(valid || !FLoginCheck) || Fire(OnLoginRequest, Command, valid, user, codecMessage);
  }
  if (!handled) {
    FThrottle.Cancel(C->Address);
    FSessions.LoginChecked(C->Serial, false);
    return;  // reported; the connection stays as it was
  }
  FSessions.LoginChecked(C->Serial, valid);
  FThrottle.End(C->Address, valid, FClock());
  // The handler may have stopped the server meanwhile.
  if (C->Closing || !C->Info)
    return;
  if (!valid) {
    if (Tell(FFailedLogins, C->Address))
      ReportException(QStringLiteral("Login refused from %1: wrong name or password")
                          .arg(C->Address.toString()));
    RefuseLogin(C);
    return;
  }
  C->Info->IsAuthenticated = true;
  C->Info->User = user;
  FLoginDeadlines.Disarm(C->Serial);
  FCaps.RememberGood(C->Address);
  if (std::exchange(C->Counted, false))
    FCaps.Release(C->Address, C->Serial);
  C->Reader.SetKeepLimit(KRWire::MaxAudioBody);
  if (!codecMessage.isEmpty())
    SendCommand(C, codecMessage);
  SetConnectedUsersCount(FConnectedUsersCount + 1);
}

void TKRServerNetwork::HandleAudio(TConnection* C, QByteArray& Frame, bool ByDatagram) {
  if (C->Serial == FKeyedSerial)
    FKeyingAudio.start();
  switch (FSessions.Audio(C->Serial, FClock(), FKeyingSilenceMs)) {
    case TKRServerSessions::TAudioAction::EchoBack:
      if (!FVoice.Send(C->Serial, Frame.constData(), Frame.size()))
        SendAudio(C, KRWire::BuildFrame(Frame));
      break;
    case TKRServerSessions::TAudioAction::Play: {
      FAudioSender = C->Socket->socketDescriptor();
      FAudioByDatagram = ByDatagram;
      const TSenderScope scope(FSender, C->Info);
      Fire(OnAudioStream, static_cast<void*>(Frame.data()), static_cast<uint32_t>(Frame.size()));
      break;
    }
    case TKRServerSessions::TAudioAction::Ignore:
      break;
  }
}

// A datagram is never sent again: only the stream's resends make audio late by a round trip.
uint16_t TKRServerNetwork::AudioResendLatenessMs() const {
  return FAudioByDatagram ? TKRVoiceLink::LatenessMs : FResendLateness.Get(FAudioSender);
}

// Only a client known to be this project's (by the TLS port, or by its Opus) offers voice
// datagrams; anything else sending this text is answered as it always was, with nothing.
void TKRServerNetwork::AnswerVoiceOffer(TConnection* C, const QString& Command) {
  if (!C->Info || !(C->Tls || C->Info->SpeaksOpus))
    return;
  SendCommand(C, FVoice.Answer(C->Serial, Command));
}

// Audio that came by datagram meets the rules a frame read from the connection meets: only a
// user's is played, echo goes back, and it counts as the keying connection's audio.
void TKRServerNetwork::HandleVoiceAudio(uint64_t Serial, const char* Data, qsizetype Size) {
  TConnection* C = Find(Serial);
  if (!C || C->Closing || C->LoginPending || Size > KRWire::MaxAudioBody)
    return;
  // A buffer of its own: a frame from the connection may be in the middle of its handling.
  C->Datagram.resize(Size);
  std::memcpy(C->Datagram.data(), Data, static_cast<size_t>(Size));
  HandleAudio(C, C->Datagram, true);
}

void TKRServerNetwork::SendCommandTo(const TClientInfo* Info, const QString& Text) {
  if (!Info)
    return;
  ForEachConnection([&](TConnection* C) {
    if (C->Info == Info)
      SendCommand(C, Text);
  });
}

std::vector<std::pair<QString, int>> TKRServerNetwork::RoundTrips() const {
  std::vector<std::pair<QString, int>> Result;
  for (const TConnection* C : FConnections)
    if (C && !C->Closing && C->Info && C->Info->IsAuthenticated)
      Result.emplace_back(C->Info->User, KRTcpInfo::RoundTripMs(C->Socket->socketDescriptor()));
  return Result;
}

std::vector<std::pair<QString, std::optional<TKRVoiceServer::TPathFigures>>>
TKRServerNetwork::VoicePaths() const {
  std::vector<std::pair<QString, std::optional<TKRVoiceServer::TPathFigures>>> Result;
  for (const TConnection* C : FConnections)
    if (C && !C->Closing && C->Info && C->Info->IsAuthenticated)
      Result.emplace_back(C->Info->User, FVoice.Figures(C->Serial));
  return Result;
}

void TKRServerNetwork::RefuseLogin(TConnection* C, QStringView Reason) {
  SendCommand(C, KRProtocol::GoodbyeCommand(Reason));
  RemoveRecord(C);
  CloseConnection(C);
}

// --- sending -------------------------------------------------------------------------------

// Commands are never dropped; a client so far behind that its backlog passes BacklogLimit
// reads nothing at all and is ended instead. The abort waits for the event loop, so callers
// in the middle of handling this connection's frame finish their bookkeeping first.
void TKRServerNetwork::SendCommand(TConnection* C, const QString& Text) {
  if (C->Closing || !Listening())
    return;
  Write(C, KRWire::BuildCommandFrame(Text));
  if (Queued(C) > BacklogLimit) {
    ReportException(QStringLiteral("Connection from %1 closed: it does not read what it is sent")
                        .arg(C->Address.toString()));
    C->Closing = true;
    FCloseDeadlines.Arm(C->Serial, FClock());
    FAbortSoon.start();
  }
}

// Audio that would push the connection's backlog past its bounds is dropped whole: a late
// frame is worth nothing to a listener, and the bounds keep a stalled client from growing
// memory or delaying anyone else. The byte bound on our own queue guards memory; the time
// bound also counts what the kernel has not sent yet, since during an outage that is where
// the audio piles up (its send buffer takes seconds of it before send(2) refuses anything).
// A frame larger than a bound itself (long capture buffers at a high rate) still goes out
// while nothing waits, or such a setting would send nothing at all; the backlog then stays
// within one frame.
//
// A TLS connection's frame is encrypted into one record, which then goes as a plain frame does.
void TKRServerNetwork::SendAudio(TConnection* C, const QByteArray& Frame) {
  const qint64 pending = Queued(C);
  const bool Keyer = C->Serial == FKeyedSerial;
  if ((pending > 0 && pending + Frame.size() > SendQueueLimit) ||
      !FitsAudioBacklog(C, pending, Frame.size())) {
    ++FDroppedFrames;
    if (C->Info)
      ++C->Info->DroppedFrames;
    if (Keyer && !FKeyerStall.isValid())
      FKeyerStall.start();
    return;
  }
  if (Keyer)
    FKeyerStall.invalidate();
  Write(C, Frame);
}

// One frame to the connection: encrypted first on a TLS connection (dropped there before the
// handshake is done: nothing but a goodbye could be due then, and the close says as much).
void TKRServerNetwork::Write(TConnection* C, const QByteArray& Frame) {
  if (!C->Session) {
    Transmit(C, Frame);
    return;
  }
  if (C->Handshaking)
    return;
  C->Cipher.resize(0);
  if (C->Session->Send(Frame.constData(), Frame.size(), C->Cipher))
    Transmit(C, C->Cipher);
}

// Bytes as they go on the wire. While nothing of ours waits for the kernel they go straight
// to the descriptor: one send(2) per frame, and Qt's write notifier (a registration in the
// event dispatcher each time) stays off. Only what the kernel leaves over, or an error, goes
// through the socket, which queues the rest or reports the error as for any other write.
void TKRServerNetwork::Transmit(TConnection* C, const QByteArray& Bytes) {
  QTcpSocket* socket = C->Socket;
  qsizetype sent = 0;
#ifdef Q_OS_UNIX
  if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
    const ssize_t n = ::send(static_cast<int>(socket->socketDescriptor()), Bytes.constData(),
                             static_cast<size_t>(Bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    sent = n > 0 ? n : 0;
  }
#endif
  if (sent < Bytes.size())
    socket->write(Bytes.constData() + sent, Bytes.size() - sent);
  C->UnsentCeiling += Bytes.size();
}

// The kernel is asked only when the ceiling leaves no room: on a link that keeps up, its
// answer is 0 and the ceiling then lasts for a bound's worth of frames (20 at 10 ms buffers
// and 200 ms), so the listeners' hot path pays about one ioctl per 20 frames, not one per
// frame. A stalled connection is asked at every frame, which its dropped frames' saved
// send(2) pays for.
//
// TCP_NOTSENT_LOWAT is not used: it only stops the kernel from reporting the socket writable
// (and, for new segments, from taking more) past a mark, so the audio would wait in our queue
// instead of the kernel's, no less of it; and the kernel still appends to an unsent tail
// segment past the mark, so its count would be needed all the same.
//
// On a TLS connection the kernel holds ciphertext, each frame a record larger by
// TlsRecordOverhead: frame and bound are both counted in those bytes, so the bound stays the
// same span of time.
bool TKRServerNetwork::FitsAudioBacklog(TConnection* C, qint64 Pending, qsizetype Size) {
  if (FAudioByteRate == 0)
    return true;
  qint64 limit = std::max<qint64>(FAudioBacklogBytes, Size);
  if (C->Tls && Size > 0) {
    limit = limit * (Size + TlsRecordOverhead) / Size;
    Size += TlsRecordOverhead;
  }
  if (C->UnsentCeiling + Size <= limit)
    return true;
  C->UnsentCeiling = Pending + KernelUnsent(C->Socket);
  return C->UnsentCeiling + Size <= limit;
}

// What waits in our own queue (ciphertext, on a TLS connection).
qint64 TKRServerNetwork::Queued(const TConnection* C) const {
  return C->Socket->bytesToWrite();
}

void TKRServerNetwork::Broadcast(const void* Data, qsizetype Size) {
  if (!FActive || Size < 0 || Size > KRWire::MaxFrameBody)
    return;
  try {
    // Sending copies the frame (into the kernel, or into a socket's queue), so the one buffer
    // serves every buffer that follows.
    KRWire::BuildFrameInto(FAudioFrame, Data, Size);
    // The datagrams' one copy of the frame, which their repeats share.
    const QByteArray Frame = FVoice.SessionCount() > 0 && Size > 0
                                 ? QByteArray(static_cast<const char*>(Data), Size)
                                 : QByteArray();
    ForEachConnection([&](TConnection* C) {
      if (!C->Closing && IsLoggedIn(C->Info) &&
          (Frame.isEmpty() || !FVoice.Queue(C->Serial, Frame)))
        SendAudio(C, FAudioFrame);
    });
    FVoice.Flush();
    CheckKeying();
  } catch (const std::exception& e) {
    ReportException(QString::fromUtf8(e.what()));
  }
}

// --- keying ----------------------------------------------------------------------------------

// The keying connection's dead peer is looked for within seconds; any other's within the
// longer bound. The timer is not restarted at every frame: when it fires it looks at the age
// of the last one.
void TKRServerNetwork::Keyed(TConnection* C) {
  if (FKeyedSerial != C->Serial) {
    Unkeyed();
    FKeyedSerial = C->Serial;
    FKeyerStall.invalidate();
    KRDeadPeer::SetTimeout(C->Socket->socketDescriptor(), KRDeadPeer::KeyedMs);
  }
  FKeyingAudio.start();
  if (FKeyingSilenceMs > 0)
    FKeyingTimer.start(FKeyingSilenceMs);
}

void TKRServerNetwork::Unkeyed() {
  FKeyingTimer.stop();
  FKeyerStall.invalidate();
  if (FKeyedSerial == 0)
    return;
  if (TConnection* C = Find(std::exchange(FKeyedSerial, 0)); C && !C->Dropped)
    KRDeadPeer::SetTimeout(C->Socket->socketDescriptor(), KRDeadPeer::IdleMs);
}

void TKRServerNetwork::SetKeyingSilenceLimit(int Ms) {
  FKeyingSilenceMs = std::max(Ms, 0);
  if (FKeyedSerial == 0 || FKeyingSilenceMs == 0) {
    FKeyingTimer.stop();
    return;
  }
  FKeyingTimer.start(
      static_cast<int>(std::max<qint64>(FKeyingSilenceMs - FKeyingAudio.elapsed(), 0)));
}

// The keying connection has gone silent, or has read nothing of its audio, for as long as the
// limit. Its timer alone could fire late behind a loop busy with a flood, so every pass of the
// loop that handles network input looks first (a clock read while nothing is keyed).
void TKRServerNetwork::CheckKeying() {
  if (FKeyedSerial == 0 || FKeyingSilenceMs == 0)
    return;
  if (FKeyingAudio.elapsed() >= FKeyingSilenceMs ||
      (FKeyerStall.isValid() && FKeyerStall.elapsed() >= FKeyingSilenceMs))
    DoKeyingTimer();
}

void TKRServerNetwork::DoKeyingTimer() {
  if (FDestroying || FKeyedSerial == 0 || FKeyingSilenceMs == 0 ||
      FSessions.PTTOwner() != FKeyedSerial)
    return;
  const qint64 Silent = FKeyingAudio.elapsed();
  const qint64 Stalled = FKeyerStall.isValid() ? FKeyerStall.elapsed() : 0;
  if (std::max(Silent, Stalled) < FKeyingSilenceMs) {
    FKeyingTimer.start(static_cast<int>(FKeyingSilenceMs - std::max(Silent, Stalled)));
    return;
  }
  const bool Unread = Silent < FKeyingSilenceMs;
  const TConnection* C = Find(FKeyedSerial);
  QString Who = C ? C->Address.toString() : QString();
  if (C && C->Info && !C->Info->User.isEmpty())
    Who = C->Info->User + QStringLiteral(" at ") + Who;
  const QString Limit = QString::number(FKeyingSilenceMs / 1000.0);
  // (A command block holds 63 characters of text.)
  Revoke((Unread ? QStringLiteral("PTT released: not reading for %1 s; key again to transmit")
                 : QStringLiteral("PTT released: no audio for %1 s; key again to transmit"))
             .arg(Limit),
         (Unread ? QStringLiteral("PTT released: %1 has read none of its audio for %2 s")
                 : QStringLiteral("PTT released: no audio from %1 for %2 s"))
             .arg(Who, Limit));
}

bool TKRServerNetwork::ReleaseKeying(const QString& ClientText) {
  return Revoke(ClientText, QString());
}

// The holder of PTT loses it and is told why, so it has to key again; the owner hears of it
// (OnKeyingEnded, when there is a text for it) before the release itself (OnPTT).
bool TKRServerNetwork::Revoke(const QString& ClientText, const QString& LogText) {
  const std::optional<uint64_t> Holder = FSessions.PTTOwner();
  if (!Holder)
    return false;
  FSessions.RevokePTT();
  Unkeyed();
  if (TConnection* C = Find(*Holder); C && !C->Closing)
    SendCommand(C, KRProtocol::InfoCommand(ClientText));
  if (!LogText.isEmpty())
    Fire(OnKeyingEnded, LogText);
  Fire(OnPTT, false);
  return true;
}
