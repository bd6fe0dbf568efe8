#include "KRVoiceServer.h"

#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <chrono>
#include <vector>

#include "KRProtocol.h"
#include "KRVoiceKeys.h"
#include "KRVoiceLink.h"

namespace {

int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct TKRVoiceServer::TSession {
  TOwner Owner = 0;
  uint32_t Id = 0;
  std::unique_ptr<TKRVoiceLink> Link;
  // Where its datagrams go: only ever an address that has proved the key.
  bool Proven = false;
  TKRDatagramBatch::TPeer Peer;
  QTimer Hold;  // a frame the receiver waits for falls due
};

TKRVoiceServer::TKRVoiceServer() : FClock(SteadyUs) {}

TKRVoiceServer::~TKRVoiceServer() {
  Stop();
}

void TKRVoiceServer::SetClock(TClock Clock) {
  FClock = Clock ? std::move(Clock) : TClock(SteadyUs);
}

bool TKRVoiceServer::Start(uint16_t Port, QString* Error) {
  Stop();
  auto Socket = std::make_unique<QUdpSocket>();
  if (!Socket->bind(QHostAddress::Any, Port)) {
    if (Error)
      *Error = Socket->errorString();
    return false;
  }
  FSocket = std::move(Socket);
  QObject::connect(FSocket.get(), &QUdpSocket::readyRead, FSocket.get(), [this] { DoReadyRead(); });
  return true;
}

// Stop may come from inside the socket's own notification (a handler that stops the server),
// so the object goes once control is back in the event loop; its port is free at once, for a
// restart right after the stop.
void TKRVoiceServer::Stop() {
  for (auto& [Id, S] : FSessions) Retire(std::move(S));
  FSessions.clear();
  FOwners.clear();
  if (QUdpSocket* Socket = FSocket.release()) {
    Socket->disconnect();
    Socket->close();
    Socket->deleteLater();
  }
}

bool TKRVoiceServer::Listening() const {
  return FSocket != nullptr;
}

uint16_t TKRVoiceServer::BoundPort() const {
  return FSocket ? FSocket->localPort() : 0;
}

// A fresh key pair for every session: nothing learnt of one session opens another.
QString TKRVoiceServer::Answer(TOwner Owner, QStringView Offer) {
  const auto Peer = KRProtocol::ReadVoiceOffer(Offer);
  if (!FSocket || !Peer)
    return KRProtocol::VoiceOffCommand();
  const KRVoiceKeys::TExchange Exchange;
  uint32_t Id = 0;
  while (Id == 0 || FSessions.count(Id)) Id = QRandomGenerator::system()->generate();
  const auto Keys = Exchange.Valid() ? Exchange.Derive(*Peer, Id, false) : std::nullopt;
  if (!Keys)
    return KRProtocol::VoiceOffCommand();
  Close(Owner);
  auto S = std::make_unique<TSession>();
  S->Owner = Owner;
  S->Id = Id;
  S->Link = std::make_unique<TKRVoiceLink>(*Keys, Id, false);
  if (!S->Link->Valid())
    return KRProtocol::VoiceOffCommand();
  S->Hold.setSingleShot(true);
  QObject::connect(&S->Hold, &QTimer::timeout, &S->Hold, [this, Id] { Deliver(Id); });
  FSessions.emplace(Id, std::move(S));
  FOwners[Owner] = Id;
  return KRProtocol::VoiceAnswerCommand(BoundPort(), Id, Exchange.PublicKey());
}

void TKRVoiceServer::Close(TOwner Owner) {
  const auto it = FOwners.find(Owner);
  if (it == FOwners.end())
    return;
  if (const auto s = FSessions.find(it->second); s != FSessions.end()) {
    Retire(std::move(s->second));
    FSessions.erase(s);
  }
  FOwners.erase(it);
}

// A session may end from inside its own hold timer's notification (its audio's handler ends
// the connection): it goes once control is back in the event loop.
void TKRVoiceServer::Retire(std::unique_ptr<TSession> S) {
  if (!S)
    return;
  S->Hold.stop();
  QTimer::singleShot(0, [Gone = std::shared_ptr<TSession>(std::move(S))] {});
}

TKRVoiceServer::TSession* TKRVoiceServer::FindOwner(TOwner Owner) const {
  const auto it = FOwners.find(Owner);
  if (it == FOwners.end())
    return nullptr;
  const auto s = FSessions.find(it->second);
  return s == FSessions.end() ? nullptr : s->second.get();
}

std::optional<uint32_t> TKRVoiceServer::SessionOf(TOwner Owner) const {
  const TSession* S = FindOwner(Owner);
  return S ? std::optional<uint32_t>(S->Id) : std::nullopt;
}

std::optional<std::pair<QHostAddress, uint16_t>> TKRVoiceServer::PeerOf(TOwner Owner) const {
  const TSession* S = FindOwner(Owner);
  if (!S || !S->Proven)
    return std::nullopt;
  return std::make_pair(S->Peer.Address, S->Peer.Port);
}

bool TKRVoiceServer::Send(TOwner Owner, const void* Data, qsizetype Size) {
  if (Size <= 0 || !Queue(Owner, QByteArray(static_cast<const char*>(Data), Size)))
    return false;
  Flush();
  return true;
}

bool TKRVoiceServer::Queue(TOwner Owner, const QByteArray& Frame) {
  TSession* S = FindOwner(Owner);
  if (!S || !S->Proven)
    return false;
  const int64_t Now = FClock();
  if (S->Link->Path().Route(Now) != TKRVoicePath::TRoute::Udp)
    return false;
  if (!S->Link->SealVoice(Frame, Now, FBatch.Add(S->Peer))) {
    FBatch.Drop();
    return false;
  }
  return true;
}

// A datagram the socket cannot take now is lost, like one lost on the way: the kernel's
// buffer is the only queue, and it is bounded.
void TKRVoiceServer::Flush() {
  if (!FSocket)
    FBatch.Clear();
  else if (FBatch.Count() > 0)
    FDroppedFrames += static_cast<uint64_t>(FBatch.Flush(*FSocket));
}

void TKRVoiceServer::Transmit(const TSession& S, const QByteArray& Datagram) {
  if (FSocket->writeDatagram(Datagram, S.Peer.Address, S.Peer.Port) != Datagram.size())
    ++FDroppedFrames;
}

std::optional<TKRVoiceServer::TPathFigures> TKRVoiceServer::Figures(TOwner Owner) const {
  const TSession* S = FindOwner(Owner);
  if (!S)
    return std::nullopt;
  const TKRVoicePath& Path = S->Link->Path();
  TPathFigures F;
  F.Udp = S->Proven && Path.Route(FClock()) == TKRVoicePath::TRoute::Udp;
  F.LossPercent = Path.LossPercent();
  F.JitterMs = static_cast<int>(Path.JitterUs() / 1000);
  return F;
}

// A flood of datagrams must not hold the event loop (everyone's audio, the connections):
// after a batch the rest waits for the next turn, the socket's notice coming again while
// any is left.
void TKRVoiceServer::DoReadyRead() {
  constexpr int Batch = 256;
  for (int i = 0; i < Batch && FSocket && FSocket->hasPendingDatagrams(); ++i) {
    const qint64 Pending = FSocket->pendingDatagramSize();
    FIn.resize(std::clamp<qint64>(Pending, 1, KRDatagram::MaxSize + 1));
    QHostAddress From;
    quint16 Port = 0;
    const qint64 Got = FSocket->readDatagram(FIn.data(), FIn.size(), &From, &Port);
    if (Got > 0 && Got <= KRDatagram::MaxSize)
      Handle(FIn.constData(), Got, From, Port);
  }
}

// Nothing is sent, and no state moves, for a datagram that does not open with its session's
// key as one not seen before: a stranger's bytes cost one table look-up and at most one
// failed decryption.
void TKRVoiceServer::Handle(const char* Data, qsizetype Size, const QHostAddress& From,
                            uint16_t Port) {
  const auto Header = KRDatagram::ReadHeader(Data, Size);
  if (!Header)
    return;
  const auto it = FSessions.find(Header->Session);
  if (it == FSessions.end())
    return;
  TSession& S = *it->second;
  const int64_t Now = FClock();
  KRDatagram::TPing Pong;
  const auto Type = S.Link->Open(Data, Size, Now, &Pong);
  if (!Type)
    return;
  // Proved: this is where the client is now (its first datagram, or a NAT that rebound it).
  if (!S.Proven || S.Peer.Port != Port || S.Peer.Address != From)
    S.Peer = TKRDatagramBatch::MakePeer(*FSocket, From, Port);
  S.Proven = true;
  switch (*Type) {
    case KRDatagram::TType::Hello:
    case KRDatagram::TType::Ping:
      if (S.Link->SealPing(KRDatagram::TType::Pong, Pong, FOut))
        Transmit(S, FOut);
      if (S.Link->SealReport(FOut))
        Transmit(S, FOut);
      break;
    case KRDatagram::TType::Voice:
      Deliver(S.Id);
      break;
    default:
      break;
  }
}

// The handler may end the session (its connection closes): each frame looks it up again.
void TKRVoiceServer::Deliver(uint32_t Id) {
  auto it = FSessions.find(Id);
  if (it == FSessions.end())
    return;
  std::vector<QByteArray> Frames;
  const int64_t Now = FClock();
  it->second->Link->Deliver(Now, [&](const QByteArray& Frame) { Frames.push_back(Frame); });
  const TOwner Owner = it->second->Owner;
  for (const QByteArray& Frame : Frames) {
    if (!FSessions.count(Id))
      return;
    ++FFramesReceived;
    if (OnAudio)
      OnAudio(Owner, Frame.constData(), Frame.size());
  }
  it = FSessions.find(Id);
  if (it == FSessions.end())
    return;
  if (const auto Due = it->second->Link->Deadline())
    it->second->Hold.start(static_cast<int>(std::max<int64_t>(*Due - Now, 0) / 1000 + 1));
}
