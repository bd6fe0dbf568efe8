/*
 * Runs the client end of a voice session on the event loop. Offer makes the key pair, and Start
 * turns the server's answer into a TKRVoiceLink and a UDP socket. From then on a tick every TickMs
 * sends pings and a report each second and watches the route. Received datagrams go through the
 * link, and Deliver hands on the frames that are due, rerun by the hold timer when the next falls
 * due. Stop may run from inside any callback, so the socket is deleted later and Deliver rechecks
 * the link.
 */
#include "KRVoiceClient.h"

#include <QUdpSocket>
#include <algorithm>
#include <chrono>

#include "KRDatagram.h"
#include "KRVoiceLink.h"

namespace {

int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr int64_t ReportUs = 1'000'000;

}  // namespace

// Each timer is its own connection context, so the lambdas are dropped when the timer is
// destroyed.
TKRVoiceClient::TKRVoiceClient() : FClock(SteadyUs) {
  FTick.setInterval(TickMs);
  QObject::connect(&FTick, &QTimer::timeout, &FTick, [this] { DoTick(); });
  FHold.setSingleShot(true);
  QObject::connect(&FHold, &QTimer::timeout, &FHold, [this] { Deliver(); });
}

TKRVoiceClient::~TKRVoiceClient() {
  Stop();
}

void TKRVoiceClient::SetClock(TClock Clock) {
  // A null clock puts the steady clock back.
  FClock = Clock ? std::move(Clock) : TClock(SteadyUs);
}

QString TKRVoiceClient::Offer() {
  // Any running session ends first, so one client holds one offer or one session at a time.
  Stop();
  FExchange = std::make_unique<KRVoiceKeys::TExchange>();
  if (!FExchange->Valid()) {
    FExchange.reset();
    return QString();
  }
  return KRProtocol::VoiceOfferCommand(FExchange->PublicKey());
}

bool TKRVoiceClient::Start(const KRProtocol::TVoiceAnswer& Answer, const QHostAddress& Server) {
  // Start is only valid after a successful Offer, which left FExchange set.
  if (!FExchange || Answer.Port == 0 || Server.isNull())
    return false;
  KRVoiceKeys::TPublicKey Peer;
  std::copy(Answer.PublicKey.begin(), Answer.PublicKey.end(), reinterpret_cast<char*>(Peer.data()));
  const auto Keys = FExchange->Derive(Peer, Answer.SessionId, true);
  // One answer per offer: the key pair is spent.
  FExchange.reset();
  if (!Keys)
    return false;
  auto Link = std::make_unique<TKRVoiceLink>(*Keys, Answer.SessionId, true);
  if (!Link->Valid())
    return false;
  // The link is stored before the socket opens, so Stop on a failed Open clears it again.
  FLink = std::move(Link);
  FServer = Server;
  FServerPort = Answer.Port;
  FLastUdp = false;
  if (!Open()) {
    Stop();
    return false;
  }
  // The first report then goes one ReportUs after start, not on the first tick.
  FLastReport = FClock();
  FTick.start();
  DoTick();  // the Hello goes at once
  return true;
}

bool TKRVoiceClient::Open() {
  auto Socket = std::make_unique<QUdpSocket>();
  // The server's own family: an IPv4 server is reached from an IPv4 socket.
  const QHostAddress Any = FServer.protocol() == QAbstractSocket::IPv6Protocol
                               ? QHostAddress(QHostAddress::AnyIPv6)
                               : QHostAddress(QHostAddress::AnyIPv4);
  // Port 0 lets the system pick a free local port.
  if (!Socket->bind(Any, 0))
    return false;
  FSocket = std::move(Socket);
  QObject::connect(FSocket.get(), &QUdpSocket::readyRead, FSocket.get(), [this] { DoReadyRead(); });
  return true;
}

bool TKRVoiceClient::Rebind() {
  if (!FLink)
    return false;
  // If Open then fails, the link stays but FSocket is null, so Udp() is false and Transmit sends
  // nothing.
  ReleaseSocket();
  return Open();
}

uint16_t TKRVoiceClient::LocalPort() const {
  return FSocket ? FSocket->localPort() : 0;
}

// Stop may come from inside the socket's own notification (a handler that disconnects), so
// the socket goes once control is back in the event loop.
void TKRVoiceClient::ReleaseSocket() {
  if (QUdpSocket* Socket = FSocket.release()) {
    // Disconnecting first ensures no further readyRead reaches DoReadyRead while the socket waits
    // for deletion.
    Socket->disconnect();
    Socket->close();
    Socket->deleteLater();
  }
}

void TKRVoiceClient::Stop() {
  FTick.stop();
  FHold.stop();
  ReleaseSocket();
  FLink.reset();
  FExchange.reset();
  // FLastUdp is reset without calling OnRouteChange.
  FLastUdp = false;
}

bool TKRVoiceClient::Udp() const {
  // The route is decided by the path at the current clock time, so it can change between two calls
  // with no datagram in between.
  return FLink && FSocket && FLink->Path().Route(FClock()) == TKRVoicePath::TRoute::Udp;
}

bool TKRVoiceClient::Send(const void* Data, qsizetype Size) {
  if (!Udp())
    return false;
  if (!FLink->SealVoice(Data, Size, FClock(), FOut))
    return false;
  Transmit(FOut);
  return true;
}

// A datagram the socket cannot take now is lost, like one lost on the way.
void TKRVoiceClient::Transmit(const QByteArray& Datagram) {
  if (!FBlocked && FSocket)
    FSocket->writeDatagram(Datagram, FServer, FServerPort);
}

std::optional<TKRVoiceClient::TFigures> TKRVoiceClient::Figures() const {
  if (!FLink)
    return std::nullopt;
  const TKRVoicePath& Path = FLink->Path();
  TFigures F;
  F.Udp = Udp();
  F.LossPercent = Path.LossPercent();
  // Truncated to whole milliseconds: 2500 µs gives 2. RoundTripMs stays -1 until the path has
  // measured a round trip.
  F.JitterMs = static_cast<int>(Path.JitterUs() / 1000);
  if (const auto Trip = Path.RoundTripUs())
    F.RoundTripMs = static_cast<int>(*Trip / 1000);
  return F;
}

void TKRVoiceClient::DoTick() {
  if (!FLink)
    return;
  const int64_t Now = FClock();
  KRDatagram::TPing Ping;
  if (FLink->Path().PingDue(Now, Ping)) {
    // A ping whose Sent count is 0 or 1 goes as a Hello; later ones as Ping.
    const auto Type = Ping.Sent <= 1 ? KRDatagram::TType::Hello : KRDatagram::TType::Ping;
    if (FLink->SealPing(Type, Ping, FOut)) {
      ++FPingsSent;
      Transmit(FOut);
    }
  }
  // Timed by the clock, not by counting ticks, so a late tick still sends one report, not several.
  if (Now - FLastReport >= ReportUs) {
    FLastReport = Now;
    if (FLink->SealReport(FOut))
      Transmit(FOut);
  }
  const bool NowUdp = Udp();
  // OnRouteChange fires only on a change, after the pings of this tick.
  if (NowUdp != FLastUdp) {
    FLastUdp = NowUdp;
    if (OnRouteChange)
      OnRouteChange(NowUdp);
  }
}

// Only the server's datagrams are read; anything that does not authenticate is dropped unseen.
void TKRVoiceClient::DoReadyRead() {
  // FSocket is looked at each turn because Deliver's handler may stop the session and release the
  // socket.
  while (FSocket && FSocket->hasPendingDatagrams()) {
    const qint64 Pending = FSocket->pendingDatagramSize();
    // At least 1 byte even when the size reads as 0 or less; a datagram over MaxSize fills MaxSize
    // + 1 bytes, and the check below drops it for Got being too large.
    FIn.resize(std::clamp<qint64>(Pending, 1, KRDatagram::MaxSize + 1));
    const qint64 Got = FSocket->readDatagram(FIn.data(), FIn.size());
    // Datagrams are still read while blocked or without a link, so the queue empties and readyRead
    // can fire again.
    if (FBlocked || Got <= 0 || Got > KRDatagram::MaxSize || !FLink)
      continue;
    const auto Type = FLink->Open(FIn.constData(), Got, FClock());
    if (Type == KRDatagram::TType::Voice) {
      Deliver();
    } else if (Type == KRDatagram::TType::Pong) {
      ++FPongsReceived;
      if (!FLastUdp)
        DoTick();  // a path coming up is used at once
    }
  }
}

// The handler may stop the session (a goodbye, a disconnect): each frame looks again.
void TKRVoiceClient::Deliver() {
  if (!FLink)
    return;
  const int64_t Now = FClock();
  TKRVoiceLink* Link = FLink.get();
  std::vector<QByteArray> Frames;
  // Frames are copied out first so the link finishes its own Deliver before any handler can
  // destroy it.
  Link->Deliver(Now, [&](const QByteArray& Frame) { Frames.push_back(Frame); });
  for (QByteArray& Frame : Frames) {
    if (FLink.get() != Link)
      return;
    ++FFramesReceived;
    if (OnAudio)
      OnAudio(Frame.data(), Frame.size());
  }
  if (FLink.get() != Link)
    return;
  if (const auto Due = Link->Deadline())
    FHold.start(static_cast<int>(std::max<int64_t>(*Due - Now, 0) / 1000 + 1));
}
