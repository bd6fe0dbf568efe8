// Voice datagrams between the two transports over real loopback sockets. The UDP sides read
// a clock the tests move by hand, so the path's seconds (pings, the 3 s fallback, the 5 s
// probes) pass at once; what the sockets carry is real.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QUdpSocket>
#include <memory>
#include <vector>

#include "KRClientNetwork.h"
#include "KRDatagram.h"
#include "KRProtocol.h"
#include "KRServerNetwork.h"
#include "KRVoiceKeys.h"
#include "KRVoiceLink.h"
#include "KRWire.h"
#include "TestUtil.h"

using kavrel_test::WaitFor;

namespace {

constexpr int WaitMs = 10000;
const QString OpusAnswer = QStringLiteral("KAVREL||C:OPUS16||M:1||B:16||R:32||O:1||");

// Two ends of a session without sockets and on a clock of the test's: a datagram lost is
// missing until the receiver's report raises the repeats; then the next datagram repairs it,
// with no wait, unless repeating would make it too large for one packet.
TEST(VoiceLink, RepeatsRepairALostDatagramWhileTheyFitOnePacket) {
  KRVoiceKeys::TExchange C, S;
  const auto ClientKeys = C.Derive(S.PublicKey(), 7, true);
  const auto ServerKeys = S.Derive(C.PublicKey(), 7, false);
  ASSERT_TRUE(ClientKeys && ServerKeys);
  TKRVoiceLink Client(*ClientKeys, 7, true), Server(*ServerKeys, 7, false);
  int64_t Now = 1'000'000;
  std::vector<QByteArray> Heard;
  QByteArray Datagram;
  // Frames First..First+2 of Size bytes, 10 ms apart, the middle one lost on the way.
  const auto Send = [&](char First, int Size) {
    Heard.clear();
    for (char F = First; F < First + 3; ++F) {
      ASSERT_TRUE(Client.SealVoice(QByteArray(Size, F).constData(), Size, Now, Datagram));
      if (F != First + 1) {
        ASSERT_EQ(Server.Open(Datagram.constData(), Datagram.size(), Now),
                  KRDatagram::TType::Voice);
      }
      Server.Deliver(Now, [&](const QByteArray& Frame) { Heard.push_back(Frame); });
      Now += 10'000;
    }
    Now += TKRVoiceReceiver::DefaultHoldUs;
    Server.Deliver(Now, [&](const QByteArray& Frame) { Heard.push_back(Frame); });
  };

  Send('a', 40);
  EXPECT_EQ(Heard, (std::vector<QByteArray>{QByteArray(40, 'a'), QByteArray(40, 'c')}));
  ASSERT_TRUE(Server.SealReport(Datagram));
  ASSERT_EQ(Client.Open(Datagram.constData(), Datagram.size(), Now), KRDatagram::TType::Report);
  EXPECT_GE(Client.Redundancy(), 1);

  Send('d', 40);
  EXPECT_EQ(Heard, (std::vector<QByteArray>{QByteArray(40, 'd'), QByteArray(40, 'e'),
                                            QByteArray(40, 'f')}));
  Send('g', 700);
  EXPECT_EQ(Heard, (std::vector<QByteArray>{QByteArray(700, 'g'), QByteArray(700, 'i')}));
}

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.SetPort(0);
    Server.SetLoginCheck([](const QString&, QString& User) {
      User = QStringLiteral("ALPHA");
      return true;
    });
    // What the engine does for a client that names Opus.
    Server.OnLoginRequest = [this](const QString& Command, bool& Valid, QString&, QString& Codec) {
      if (!Valid)
        return;
      Server.GetCommandSender()->SpeaksOpus = Command.contains(u"OPUS");
      Codec = Server.GetCommandSender()->SpeaksOpus ? OpusAnswer
                                                    : QStringLiteral("KAVREL||C:PCM8||M:1||B:8||");
    };
    Server.OnAudioStream = [this](void* Data, uint32_t Size) {
      ServerHeard.emplace_back(static_cast<const char*>(Data), qsizetype(Size));
    };
    Server.GetVoice().SetClock([this] { return Now; });
    Server.SetActive(true);
    ASSERT_TRUE(Server.GetActive());
    ASSERT_TRUE(Server.GetVoice().Listening());
  }

  // A client of this project, logged in with Opus; its UDP side started.
  void Connect(const QString& Codec = QStringLiteral("OPUS16")) {
    Client.Host = QStringLiteral("127.0.0.1");
    Client.AudioPort = static_cast<uint16_t>(Server.GetBoundPort());
    Client.VoiceClock = [this] { return Now; };
    Client.OnConnectCommand = [Codec](TKRClientNetwork*, QString& Command) {
      Command = KRProtocol::LoginCommand("ALPHA", "x", Codec, 1, 16);
    };
    Client.OnLoginRequest = [](const QString&, bool&, QString&, QString&) {};
    Client.OnAudioStream = [this](void* Data, uint32_t Size) {
      ClientHeard.emplace_back(static_cast<const char*>(Data), qsizetype(Size));
    };
    Client.Connect();
    ASSERT_TRUE(WaitFor([&] { return Server.GetConnectedUsersCount() == 1; }, WaitMs));
  }

  TKRVoiceClient* Voice() { return Client.GetVoice(); }
  bool ServerUdp() {
    const auto Paths = Server.VoicePaths();
    return Paths.size() == 1 && Paths[0].second && Paths[0].second->Udp;
  }
  bool BothUdp() { return Voice() && Voice()->Udp() && ServerUdp(); }

  // One second of the path: the client's next ping goes out (and, while the path works,
  // its pong comes back).
  void Second() {
    Now += 1'000'000;
    const uint64_t Pings = Voice()->PingsSent(), Pongs = Voice()->PongsReceived();
    const bool Blocked = FBlocked;
    // A probe goes out only every five seconds; the ping of this second, if any, is due now.
    WaitFor([&] { return Voice()->PingsSent() > Pings; }, 300);
    if (Voice()->PingsSent() > Pings && !Blocked) {
      ASSERT_TRUE(WaitFor([&] { return Voice()->PongsReceived() > Pongs; }, WaitMs));
    }
  }
  void Block(bool Value) {
    FBlocked = Value;
    Voice()->SetBlocked(Value);
  }

  // The server's audio reaches the client, and the client's the server.
  void ExpectAudioBothWays(const QByteArray& Down, const QByteArray& Up) {
    ClientHeard.clear();
    ServerHeard.clear();
    Server.Broadcast(Down);
    Client.SendStream(Up);
    ASSERT_TRUE(WaitFor([&] { return !ClientHeard.empty() && !ServerHeard.empty(); }, WaitMs));
    EXPECT_EQ(ClientHeard, std::vector<QByteArray>{Down});
    EXPECT_EQ(ServerHeard, std::vector<QByteArray>{Up});
  }

  int64_t Now = 1'000'000'000;
  bool FBlocked = false;
  TKRServerNetwork Server;
  TKRClientNetwork Client;
  std::vector<QByteArray> ClientHeard, ServerHeard;
};

// Negotiated on the connection, the path comes up within a ping or two and carries audio both
// ways; when the client stops hearing datagrams, both ends go back to the connection within
// the 3 s, with no frame lost, and come back to UDP after three good probes.
TEST_F(VoiceTest, AudioGoesByDatagramWhileThePathWorksAndOverTheConnectionOtherwise) {
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Voice() && Voice()->Active(); }, WaitMs));
  for (int i = 0; i < 3 && !BothUdp(); ++i) Second();
  ASSERT_TRUE(BothUdp());

  const uint64_t ByDatagram = Voice()->FramesReceived();
  const uint64_t FromDatagram = Server.GetVoice().FramesReceived();
  ExpectAudioBothWays(QByteArray(80, 'r'), QByteArray(60, 'm'));
  EXPECT_EQ(Voice()->FramesReceived(), ByDatagram + 1);
  EXPECT_EQ(Server.GetVoice().FramesReceived(), FromDatagram + 1);
  EXPECT_EQ(Client.ResendLatenessMs(), TKRVoiceLink::LatenessMs);

  // Datagrams stop (a firewall closes): within 3 s both ends send over the connection.
  Block(true);
  for (int i = 0; i < 4 && (Voice()->Udp() || ServerUdp()); ++i) Second();
  EXPECT_FALSE(Voice()->Udp());
  EXPECT_FALSE(ServerUdp());
  ExpectAudioBothWays(QByteArray(80, 's'), QByteArray(60, 'n'));

  // Open again: probes every 5 s, and UDP after three good ones.
  Block(false);
  int Seconds = 0;
  for (; Seconds < 20 && !BothUdp(); ++Seconds) Second();
  EXPECT_TRUE(BothUdp());
  EXPECT_GE(Seconds, 10);
  const uint64_t Again = Voice()->FramesReceived();
  ExpectAudioBothWays(QByteArray(80, 't'), QByteArray(60, 'o'));
  EXPECT_EQ(Voice()->FramesReceived(), Again + 1);
}

// A stop and a start at once (a port changed in the settings) find the UDP port free again.
TEST_F(VoiceTest, ARestartBindsTheSamePortAgain) {
  const int Port = Server.GetBoundUdpPort();
  Server.SetActive(false);
  Server.SetUdpPort(Port);
  Server.SetActive(true);
  EXPECT_EQ(Server.GetBoundUdpPort(), Port);
}

// A client that named no Opus on the plain port is not known to be ours: it offers nothing,
// and an offer from it is not answered.
TEST_F(VoiceTest, OnlyAClientKnownToBeOursOffersAndIsAnswered) {
  Connect(QStringLiteral("PCM8"));
  ASSERT_TRUE(WaitFor([&] { return Client.GetConnected(); }, WaitMs));
  EXPECT_EQ(Client.GetVoice(), nullptr);
  bool Keyed = false;
  Server.OnPTT = [&](bool On) { Keyed = Keyed || On; };
  Client.SendCommand(KRProtocol::VoiceOfferCommand(KRVoiceKeys::TExchange().PublicKey()));
  Client.SendCommand(KRProtocol::PTTCommand(true));
  ASSERT_TRUE(WaitFor([&] { return Keyed; }, WaitMs));
  EXPECT_EQ(Server.GetVoice().SessionCount(), 0);
}

// A client of its own that holds the session's keys and writes exact datagrams: the server
// answers and plays only what authenticates and is new, and follows the client's address
// only on an authentic datagram.
class VoiceRawTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    Tcp.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(Server.GetBoundPort()));
    ASSERT_TRUE(Tcp.waitForConnected(WaitMs));
    Write(KRProtocol::LoginCommand("ALPHA", "x", "OPUS16", 1, 16));
    ASSERT_TRUE(ReadCommand().startsWith(u"C:OPUS16"));
    KRVoiceKeys::TExchange Exchange;
    Write(KRProtocol::VoiceOfferCommand(Exchange.PublicKey()));
    const auto Answer = KRProtocol::ReadVoiceAnswer(ReadCommand());
    ASSERT_TRUE(Answer);
    ASSERT_EQ(Answer->Port, Server.GetBoundUdpPort());
    const auto Keys = Exchange.Derive(Answer->PublicKey, Answer->SessionId, true);
    ASSERT_TRUE(Keys);
    Link = std::make_unique<TKRVoiceLink>(*Keys, Answer->SessionId, true);
    for (QUdpSocket* S : {&A, &B}) ASSERT_TRUE(S->bind(QHostAddress::LocalHost, 0));
  }

  void Write(const QString& Text) {
    Tcp.write(KRWire::BuildCommandFrame(Text));
    Tcp.flush();
  }
  QString ReadCommand() {
    QByteArray Frame;
    WaitFor(
        [&] {
          Pending += Tcp.readAll();
          const char* Data = Pending.constData();
          qsizetype Size = Pending.size();
          if (Reader.Read(Data, Size, Frame) != KRWire::TFrameReader::TResult::Frame)
            return false;
          Pending = Pending.right(Size);
          return true;
        },
        WaitMs);
    return KRWire::DecodeCommandBlock(Frame.constData(), Frame.size()).value_or(QString());
  }

  QByteArray Ping() {
    KRDatagram::TPing P;
    EXPECT_TRUE(Link->Path().PingDue(Now, P) || true);
    QByteArray Out;
    EXPECT_TRUE(Link->SealPing(KRDatagram::TType::Ping, P, Out));
    return Out;
  }
  QByteArray VoiceDatagram(const QByteArray& Frame) {
    QByteArray Out;
    EXPECT_TRUE(Link->SealVoice(Frame.constData(), Frame.size(), Now, Out));
    return Out;
  }
  void SendFrom(QUdpSocket& S, const QByteArray& Datagram) {
    S.writeDatagram(Datagram, QHostAddress::LocalHost, Server.GetBoundUdpPort());
  }
  // The next datagram the socket gets, opened with the session's keys.
  std::optional<KRDatagram::TType> Next(QUdpSocket& S) {
    if (!WaitFor([&] { return S.hasPendingDatagrams(); }, WaitMs))
      return std::nullopt;
    QByteArray In(int(S.pendingDatagramSize()), Qt::Uninitialized);
    S.readDatagram(In.data(), In.size());
    return Link->Open(In.constData(), In.size(), Now);
  }

  QTcpSocket Tcp;
  KRWire::TFrameReader Reader;
  QByteArray Pending;
  std::unique_ptr<TKRVoiceLink> Link;
  QUdpSocket A, B;
};

TEST_F(VoiceRawTest, OnlyAuthenticNewDatagramsArePlayedAnsweredOrMoveTheSession) {
  // A forged ping (one bit of its tag changed) and a stranger's bytes: no answer, no session
  // address. The authentic ping after them is the first thing answered.
  QByteArray Forged = Ping();
  Forged[Forged.size() - 1] = char(Forged[Forged.size() - 1] ^ 1);
  SendFrom(A, Forged);
  SendFrom(A, QByteArray(64, 'x'));
  EXPECT_FALSE(Server.GetVoice().PeerOf(1));
  SendFrom(A, Ping());
  EXPECT_EQ(Next(A), KRDatagram::TType::Pong);
  const auto Bound = Server.GetVoice().PeerOf(1);
  ASSERT_TRUE(Bound);
  EXPECT_EQ(Bound->second, A.localPort());

  // A voice datagram is played once, however often it comes; a forged one not at all.
  const QByteArray Frame = VoiceDatagram(QByteArray(40, 'v'));
  SendFrom(A, Frame);
  SendFrom(A, Frame);
  QByteArray Altered = VoiceDatagram(QByteArray(40, 'w'));
  Altered[KRDatagram::HeaderSize] = char(Altered[KRDatagram::HeaderSize] ^ 0x40);
  SendFrom(A, Altered);
  // Replayed or forged from another address: not played, not answered, nothing moves.
  SendFrom(B, Frame);
  SendFrom(B, Altered);
  const QByteArray Marker = VoiceDatagram(QByteArray(40, 'z'));
  SendFrom(A, Marker);
  // The altered one took a place in the order: the receiver waits for it a moment first.
  ASSERT_TRUE(WaitFor(
      [&] {
        Now += 1000;
        return ServerHeard.size() >= 2;
      },
      WaitMs));
  EXPECT_EQ(ServerHeard, (std::vector<QByteArray>{QByteArray(40, 'v'), QByteArray(40, 'z')}));
  EXPECT_EQ(Server.GetVoice().PeerOf(1)->second, A.localPort());
  EXPECT_FALSE(B.hasPendingDatagrams());

  // The client's NAT rebinds: its next authentic datagram comes from B, and the answers
  // follow it there at once.
  SendFrom(B, Ping());
  EXPECT_EQ(Next(B), KRDatagram::TType::Pong);
  EXPECT_EQ(Server.GetVoice().PeerOf(1)->second, B.localPort());
  ASSERT_TRUE(WaitFor([&] { return Server.GetConnectedUsersCount() == 1; }, WaitMs));
}

// Once the server hears the client hear it, a client's own audio comes back by datagram when
// it asked for echo: the rules of the connection's audio hold for the datagrams' too.
TEST_F(VoiceRawTest, EchoComesBackByDatagram) {
  SendFrom(A, Ping());
  ASSERT_EQ(Next(A), KRDatagram::TType::Pong);
  Now += 1'000'000;
  SendFrom(A, Ping());  // says a pong came: the server's side of the path is up
  ASSERT_EQ(Next(A), KRDatagram::TType::Pong);
  Write(KRProtocol::EchoCommand(true));
  ASSERT_TRUE(WaitFor([&] { return Server.GetEcho(); }, WaitMs));
  SendFrom(A, VoiceDatagram(QByteArray(40, 'e')));
  EXPECT_EQ(Next(A), KRDatagram::TType::Voice);
  std::vector<QByteArray> Back;
  Link->Deliver(Now, [&](const QByteArray& Frame) { Back.push_back(Frame); });
  EXPECT_EQ(Back, std::vector<QByteArray>{QByteArray(40, 'e')});
  EXPECT_TRUE(ServerHeard.empty());
}

}  // namespace
