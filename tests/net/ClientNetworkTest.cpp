// The client transport against a raw server in the test that writes exact bytes. The tests of
// what travels (ClientFramesTest) run once plain and once inside TLS, with the server's
// certificate pinned: the frames are the same bytes.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "KRClientNetwork.h"
#include "KRDeadPeer.h"
#include "KRWire.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"

#ifdef Q_OS_UNIX
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using kavrel_test::Spin;
using kavrel_test::WaitFor;
using TStatus = TConnectionStatus;

namespace {

// Upper bound for every wait on the network, in milliseconds.
constexpr int Long = 30000;  // generous: a loaded 2-core machine

// A server that accepts one connection and records every byte it receives; with TLS it shows
// test identity 0.
class TRawServer {
 public:
  // With tls, a QSslServer presents test identity 0, whose certificate the client side pins.
  explicit TRawServer(bool tls = false)
      : FServer(tls ? std::make_unique<QSslServer>() : std::make_unique<QTcpServer>()) {
    if (tls) {
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setLocalCertificate(kavrel_test::TestIdentity().Certificate);
      config.setPrivateKey(kavrel_test::TestIdentity().Key);
      static_cast<QSslServer&>(*FServer).setSslConfiguration(config);
    }
    // Listens on loopback at a port chosen by the system; Port reads it back.
    EXPECT_TRUE(FServer->listen(QHostAddress::LocalHost));
    // A TLS connection is pending once its handshake is done.
    QObject::connect(FServer.get(), &QTcpServer::pendingConnectionAvailable, [this] {
      // Keeps only the latest accepted socket. QPointer becomes null if Qt deletes that socket.
      Peer = FServer->nextPendingConnection();
      // Appends every byte read, so tests can compare the whole stream against exact expected
      // bytes.
      QObject::connect(Peer, &QTcpSocket::readyRead, [this] { Received += Peer->readAll(); });
      QObject::connect(Peer, &QTcpSocket::disconnected, [this] { PeerClosed = true; });
    });
  }
  uint16_t Port() const { return FServer->serverPort(); }
  // Needs an accepted peer. flush writes at once instead of waiting for the event loop.
  void Write(const QByteArray& bytes) {
    Peer->write(bytes);
    Peer->flush();
  }
  // disconnectFromHost first sends what is still queued, so data written just before Close reaches
  // the client ahead of the close.
  void Close() { Peer->disconnectFromHost(); }

  QPointer<QTcpSocket> Peer;
  QByteArray Received;
  bool PeerClosed = false;

 private:
  std::unique_ptr<QTcpServer> FServer;
};

// Built with the product's own KRWire encoders, so the expected bytes match what the transport
// should send and parse.
QByteArray Frame(const QByteArray& body) {
  return KRWire::BuildFrame(body);
}
QByteArray Command(const QString& command) {
  return KRWire::BuildCommandFrame(command);
}
// A bare 4-byte big-endian length header, which lets tests write any header, including invalid
// ones. Length(0) gives four zero bytes.
QByteArray Length(int32_t n) {
  QByteArray bytes(4, Qt::Uninitialized);
  qToBigEndian<int32_t>(n, bytes.data());
  return bytes;
}
// Bytes seed, seed+1, … wrapping around in char, so frames with different seeds can be told apart.
// Audio(3, 7) gives 7, 8, 9.
QByteArray Audio(int size, char seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i);
  return bytes;
}

using TStatusList = std::vector<std::pair<TStatus, QString>>;

// Everything the transport reports, in order.
struct TRecorder {
  explicit TRecorder(TKRClientNetwork& net) {
    // Statuses keeps its order, so whole sequences can be compared with a TStatusList.
    net.OnConnectionStatus = [this](TStatus v, const QString& t) { Statuses.emplace_back(v, t); };
    net.OnMessage = [this](const QString& m) { Messages.push_back(m); };
    net.OnAudioStream = [this](void* b, uint32_t n) {
      Audio.push_back(QByteArray(static_cast<const char*>(b), n));
    };
    // Expects valid to arrive true and records the command text. Tests show this text arrives
    // without its leading "KAVREL||".
    net.OnLoginRequest = [this](const QString& c, bool& valid, QString&, QString&) {
      EXPECT_TRUE(valid);
      Commands.push_back(c);
    };
    // Counts how often the login text is requested and supplies Login. Tests may change Login
    // before calling Connect.
    net.OnConnectCommand = [this](TKRClientNetwork*, QString& c) {
      ++LoginAsked;
      c = Login;
    };
  }
  int Count(TStatus v) const {
    int n = 0;
    for (const auto& s : Statuses) n += s.first == v;
    return n;
  }

  QString Login = QStringLiteral("KAVREL||U:DL1ABC||P:secret||C:PCM8||M:1||B:8||");
  TStatusList Statuses;
  std::vector<QString> Messages;
  std::vector<QByteArray> Audio;
  std::vector<QString> Commands;
  int LoginAsked = 0;
};

// What a successful Connect reports: one connecting status followed by four connected statuses.
const TStatusList ConnectedOnce = {{TStatus::cConnecting, "connecting..."},
                                   {TStatus::cConnected, "connected"},
                                   {TStatus::cConnected, "connected"},
                                   {TStatus::cConnected, "connected"},
                                   {TStatus::cConnected, "connected"}};

// A transport logged in to a raw server, with the login already received there.
class ClientNetworkTest : public ::testing::Test {
 protected:
  // TRawServer with tls presents identity 0, so pinning that certificate's fingerprint lets the
  // TLS client accept the server.
  explicit ClientNetworkTest(bool tls = false) : Server(tls) {
    Net.Secure = tls;
    if (tls)
      Net.PinnedFingerprint = KRTlsIdentity::Fingerprint(kavrel_test::TestIdentity().Certificate);
  }
  // Server is constructed before Net, so it is already listening and its port is known here.
  void SetUp() override {
    Net.Host = QStringLiteral("127.0.0.1");
    Net.AudioPort = Server.Port();
  }
  // 154 bytes is one command frame, the login. Clearing afterwards leaves only what the test
  // itself causes.
  void ConnectAndLogin() {
    Net.Connect();
    ASSERT_TRUE(WaitFor([&] { return Server.Received.size() >= 154; }, Long));
    ASSERT_TRUE(Net.GetConnected());
    Server.Received.clear();
    Rec.Statuses.clear();
  }

  TRawServer Server;
  TKRClientNetwork Net;
  TRecorder Rec{Net};
};

class ClientFramesTest : public ClientNetworkTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses TLS before the base constructor runs, so each frame test runs once plain
  // and once over TLS.
  ClientFramesTest() : ClientNetworkTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientFramesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The login frame must be the only thing sent, and the login text must be asked for only once.
TEST_P(ClientFramesTest, ConnectSendsTheLoginBlockFirstAndReportsConnected) {
  Net.Connect();
  ASSERT_TRUE(WaitFor([&] { return Server.Received.size() >= 154; }, Long));
  EXPECT_EQ(Server.Received, Command(Rec.Login));
  EXPECT_EQ(Rec.LoginAsked, 1);
  EXPECT_EQ(Rec.Statuses, ConnectedOnce);
  EXPECT_TRUE(Net.GetConnected());
  EXPECT_EQ(Net.GetConnectionStatus(), TStatus::cConnected);
  EXPECT_TRUE(Net.GetReady());
}

TEST_F(ClientNetworkTest, EmptyLoginTextSendsNothing) {
  // With no login text, Connect still connects but sends no block, so the first 154 bytes on the
  // wire are the later command.
  Rec.Login.clear();
  Net.Connect();
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnected(); }, Long));
  Net.SendCommand(QStringLiteral("KAVREL||P:1||"));
  ASSERT_TRUE(WaitFor([&] { return Server.Received.size() >= 154; }, Long));
  // The first thing on the wire is the later command, not an empty block.
  EXPECT_EQ(Server.Received, Command(QStringLiteral("KAVREL||P:1||")));
}

TEST_P(ClientFramesTest, SendsCommandBlocksAndAudioFramesWhole) {
  ConnectAndLogin();
  const QByteArray audio = Audio(320, 7);
  Net.SendCommand(QStringLiteral("KAVREL||P:1||"));
  Net.SendStream(audio);
  // An empty stream still produces a frame: a header of zero length, as the expected bytes below
  // show.
  Net.SendStream(QByteArray());

  // Written out as literal bytes instead of through KRWire, so a change in command framing shows
  // up here; the frame is 154 bytes in total.
  const QByteArray ptt =
      QByteArray::fromHex("00000096") +
      QByteArray::fromHex("4B0041005600520045004C007C007C0050003A0031007C007C00") +
      QByteArray::fromHex("2000").repeated(62);
  ASSERT_EQ(ptt.size(), 154);

  // The command frame, then a 4-byte header and the 320 audio bytes, then the empty frame's zero
  // length.
  const QByteArray expected = ptt + QByteArray::fromHex("00000140") + audio + Length(0);
  ASSERT_TRUE(WaitFor([&] { return Server.Received.size() >= expected.size(); }, Long));
  EXPECT_EQ(Server.Received, expected);
}

TEST_F(ClientNetworkTest, SendingWhileNotConnectedSendsAndRaisesNothing) {
  int exceptions = 0;
  Net.OnNetworkException = [&](const QString&) { ++exceptions; };
  // Sends before any connection and after Disconnect must write nothing and call no exception
  // handler.
  Net.SendCommand(QStringLiteral("KAVREL||P:1||"));
  Net.SendStream(Audio(100, 1));

  ConnectAndLogin();
  Net.Disconnect();
  Net.SendCommand(QStringLiteral("KAVREL||P:1||"));
  Net.SendStream(Audio(100, 1));
  ASSERT_TRUE(WaitFor([&] { return Server.PeerClosed; }, Long));
  // Waiting for the close and then a little longer gives late bytes a chance to arrive before the
  // check that none did.
  Spin(100);
  EXPECT_TRUE(Server.Received.isEmpty());
  EXPECT_EQ(exceptions, 0);
}

TEST_F(ClientNetworkTest, ConnectWithoutHostOrPortReportsNothing) {
  Net.Host.clear();
  // Neither an empty host nor port 0 starts an attempt: there is no status and no login request.
  Net.Connect();
  Net.Host = QStringLiteral("127.0.0.1");
  Net.AudioPort = 0;
  Net.Connect();
  Spin(200);
  EXPECT_TRUE(Rec.Statuses.empty());
  EXPECT_EQ(Rec.LoginAsked, 0);
}

TEST_F(ClientNetworkTest, ConnectWhileConnectedKeepsTheConnection) {
  ConnectAndLogin();
  // A second Connect leaves the live connection alone: no new status, no close, and no second
  // login request.
  Net.Connect();
  Spin(100);
  EXPECT_TRUE(Rec.Statuses.empty());
  EXPECT_FALSE(Server.PeerClosed);
  EXPECT_EQ(Rec.LoginAsked, 1);
}

TEST_P(ClientFramesTest, DisconnectFlushesWhatWasSentAndReportsFourTimes) {
  ConnectAndLogin();
  // A PTT release right before the close must still reach the server.
  Net.SendCommand(QStringLiteral("KAVREL||P:0||"));
  Net.Disconnect();
  // The four disconnected reports are checked right after Disconnect returns, so they are made
  // synchronously.
  EXPECT_EQ(Rec.Count(TStatus::cDisconnected), 4);
  EXPECT_EQ(Rec.Statuses.size(), 4u);
  EXPECT_FALSE(Net.GetConnected());
  EXPECT_FALSE(Net.GetReady());
  ASSERT_TRUE(WaitFor([&] { return Server.PeerClosed; }, Long));
  // The command sent just before Disconnect still arrives whole ahead of the close.
  EXPECT_EQ(Server.Received, Command(QStringLiteral("KAVREL||P:0||")));

  Rec.Statuses.clear();
  // Disconnecting an already closed transport reports disconnected once more.
  Net.Disconnect();
  EXPECT_EQ(Rec.Statuses, (TStatusList{{TStatus::cDisconnected, "disconnected"}}));
}

TEST_P(ClientFramesTest, GoodbyeBlockReachesOnMessageAndEndsTheConnection) {
  for (const QString& text :
       {QStringLiteral("Server Shutdown"), QStringLiteral("Invalid user or password")}) {
    SCOPED_TRACE(text.toStdString());
    // A fresh server and transport for each text, because the goodbye ends the connection.
    TRawServer server(Net.Secure);
    TKRClientNetwork net;
    TRecorder rec(net);
    net.Secure = Net.Secure;
    net.PinnedFingerprint = Net.PinnedFingerprint;
    net.Host = QStringLiteral("127.0.0.1");
    net.AudioPort = server.Port();
    net.Connect();
    ASSERT_TRUE(WaitFor([&] { return server.Received.size() >= 154; }, Long));
    ASSERT_TRUE(WaitFor([&] { return net.GetConnected(); }, Long));
    rec.Statuses.clear();

    // A goodbye block with its D: text, an audio frame behind it, then the server's close.
    server.Write(Command("KAVREL||D:" + text + "||") + Frame(Audio(10, 0)));
    server.Close();
    // Three disconnected statuses are awaited, then a short spin catches any extra report.
    ASSERT_TRUE(WaitFor([&] { return rec.Count(TStatus::cDisconnected) >= 3; }, Long));
    Spin(50);
    EXPECT_EQ(rec.Messages, std::vector<QString>{text});
    // The goodbye itself, then twice from the close.
    EXPECT_EQ(rec.Statuses, TStatusList(3, {TStatus::cDisconnected, "disconnected"}));
    EXPECT_FALSE(net.GetConnected());
    // Frames behind the goodbye are still delivered in order.
    EXPECT_EQ(rec.Audio.size(), 1u);
  }
}

TEST_P(ClientFramesTest, ServerCloseWithoutGoodbyeReportsDisconnectedTwice) {
  ConnectAndLogin();
  // An audio frame followed by a close with no goodbye: the frame is still delivered, and the
  // close gives exactly two disconnected statuses.
  Server.Write(Frame(Audio(64, 3)));
  Server.Close();
  ASSERT_TRUE(WaitFor([&] { return Rec.Count(TStatus::cDisconnected) >= 2; }, Long));
  Spin(50);
  EXPECT_EQ(Rec.Statuses, TStatusList(2, {TStatus::cDisconnected, "disconnected"}));
  ASSERT_EQ(Rec.Audio.size(), 1u);
  EXPECT_EQ(Rec.Audio[0], Audio(64, 3));
  EXPECT_EQ(Net.GetConnectionStatus(), TStatus::cDisconnected);

  // A new attempt works after the server went away.
  Rec.Statuses.clear();
  // A second server on another port shows that a new Connect after the loss gives the same report
  // sequence as the first.
  TRawServer other(Net.Secure);
  Net.AudioPort = other.Port();
  Net.Connect();
  ASSERT_TRUE(WaitFor([&] { return other.Received.size() >= 154; }, Long));
  EXPECT_EQ(Rec.Statuses, ConnectedOnce);
}

// A server that takes the connection but never answers the login, or stops halfway through its
// answer, is no server to stay connected to.
TEST(ClientNetworkLoginAnswer, NoAnswerInTimeEndsTheConnectionAsNoResponse) {
  const QByteArray answer = Command("KAVREL||C:PCM8||M:1||B:8||");
  // Nothing, the first 80 bytes, or the whole codec answer. Only a complete answer within the 300
  // ms timeout keeps the connection.
  for (const qsizetype sent : {qsizetype(0), qsizetype(80), answer.size()}) {
    SCOPED_TRACE(sent);
    TRawServer server;
    TKRClientNetwork net;
    TRecorder rec(net);
    net.Host = QStringLiteral("127.0.0.1");
    net.AudioPort = server.Port();
    net.SetLoginAnswerTimeout(300);
    net.Connect();
    ASSERT_TRUE(WaitFor([&] { return server.Received.size() >= 154; }, Long));
    rec.Statuses.clear();
    server.Write(answer.left(sent));
    if (sent == answer.size()) {
      // Answered: the connection stays, however long the server then says nothing.
      Spin(600);
      EXPECT_TRUE(rec.Statuses.empty());
      EXPECT_TRUE(net.GetConnected());
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return !rec.Statuses.empty(); }, Long));
    Spin(50);
    // A missing or partial answer gives a single no-response status, with no disconnected report,
    // and the client closes its side.
    EXPECT_EQ(rec.Statuses, (TStatusList{{TStatus::cNoRespone, "no response"}}));
    EXPECT_FALSE(net.GetConnected());
    EXPECT_EQ(net.GetConnectionStatus(), TStatus::cNoRespone);
    EXPECT_TRUE(WaitFor([&] { return server.PeerClosed; }, Long));
  }
}

#ifdef Q_OS_LINUX
// A server that vanished without a close is given up within seconds while this end transmits,
// within the longer bound otherwise.
TEST_F(ClientNetworkTest, DeadServerBoundIsShortWhileKeyed) {
  ConnectAndLogin();
  // Reads the timeout currently set on the transport's socket through its descriptor: IdleMs
  // normally, KeyedMs while keyed, and IdleMs again after release.
  const auto bound = [&] { return KRDeadPeer::UserTimeout(Net.GetSocketDescriptor()); };
  EXPECT_EQ(bound(), KRDeadPeer::IdleMs);
  Net.SetKeyed(true);
  EXPECT_EQ(bound(), KRDeadPeer::KeyedMs);
  Net.SetKeyed(false);
  EXPECT_EQ(bound(), KRDeadPeer::IdleMs);
}
#endif

TEST_P(ClientFramesTest, AudioFramesArriveInOrderWhateverTheSegmentation) {
  ConnectAndLogin();
  // Frames include empty ones and a 70000-byte body. The codec answer at the end of each copy
  // marks when a copy is complete.
  const std::vector<QByteArray> frames = {Audio(320, 1), QByteArray(),    Audio(151, 2),
                                          Audio(149, 3), Audio(70000, 4), QByteArray()};
  QByteArray stream;
  for (const auto& f : frames) stream += Frame(f);
  const QByteArray codec = Command(QStringLiteral("KAVREL||C:PCM8||M:1||B:8||"));
  stream += codec;

  // All at once, then in small pieces that split headers and bodies across segments.
  Server.Write(stream);
  for (qsizetype at = 0; at < stream.size();) {
    // Below 2000 bytes the pieces are 3 bytes long, so headers and bodies are split, and the 1 ms
    // spin lets each piece arrive on its own. At = 1998 gives a piece of 3, reaching 2001; from
    // there the pieces are 4096 bytes or whatever remains.
    const qsizetype n = std::min<qsizetype>(at < 2000 ? 3 : 4096, stream.size() - at);
    Server.Write(stream.mid(at, n));
    at += n;
    if (at < 2000)
      Spin(1);
  }
  ASSERT_TRUE(WaitFor([&] { return Rec.Commands.size() == 2; }, Long));
  std::vector<QByteArray> expected = frames;
  expected.insert(expected.end(), frames.begin(), frames.end());
  EXPECT_EQ(Rec.Audio, expected);
  // The command reaches OnLoginRequest without its "KAVREL||" prefix.
  EXPECT_EQ(Rec.Commands[0], QStringLiteral("C:PCM8||M:1||B:8||"));
  EXPECT_TRUE(Net.GetConnected());
}

TEST_P(ClientFramesTest, AudioLargerThanAnyBufferIsDroppedAndTheConnectionStays) {
  ConnectAndLogin();
  std::vector<QString> Errors;
  Net.OnNetworkException = [&](const QString& Text) { Errors.push_back(Text); };
  // Two bodies larger than MaxAudioBody, then one of exactly MaxAudioBody, then a small one. Only
  // the last two may be delivered.
  Server.Write(Frame(Audio(KRWire::MaxFrameBody, 1)) + Frame(Audio(KRWire::MaxAudioBody + 1, 2)) +
               Frame(Audio(KRWire::MaxAudioBody, 3)) + Frame(Audio(320, 4)));
  ASSERT_TRUE(WaitFor([&] { return Rec.Audio.size() == 2; }, Long));
  EXPECT_EQ(Rec.Audio[0], Audio(KRWire::MaxAudioBody, 3));
  EXPECT_EQ(Rec.Audio[1], Audio(320, 4));
  // Both oversized frames together produce one error, whose text carries the MaxFrameBody number,
  // and the connection stays up.
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_TRUE(Errors[0].contains(QString::number(KRWire::MaxFrameBody))) << Errors[0].toStdString();
  EXPECT_TRUE(Net.GetConnected());
}

TEST_F(ClientNetworkTest, BadFrameLengthEndsTheConnection) {
  // Minus one, the most negative int32, and one more than MaxFrameBody. Each ends the connection.
  for (int32_t bad : {int32_t(-1), int32_t(0x80000000), KRWire::MaxFrameBody + 1}) {
    SCOPED_TRACE(bad);
    TRawServer server;
    TKRClientNetwork net;
    TRecorder rec(net);
    net.Host = QStringLiteral("127.0.0.1");
    net.AudioPort = server.Port();
    net.Connect();
    ASSERT_TRUE(WaitFor([&] { return server.Received.size() >= 154 && net.GetConnected(); }, Long));
    rec.Statuses.clear();

    // Only the frame ahead of the bad header is delivered; the bytes behind the header are never
    // read as frames.
    server.Write(Frame(Audio(8, 0)) + Length(bad) + Audio(100, 0) + Frame(Audio(8, 0)));
    ASSERT_TRUE(WaitFor([&] { return server.PeerClosed; }, Long));
    EXPECT_EQ(rec.Audio.size(), 1u);
    ASSERT_FALSE(rec.Statuses.empty());
    EXPECT_EQ(rec.Statuses.back(), std::make_pair(TStatus::cDisconnected, QString("disconnected")));
    EXPECT_EQ(net.GetConnectionStatus(), TStatus::cDisconnected);
    EXPECT_FALSE(net.GetConnected());
  }
}

TEST_F(ClientNetworkTest, AFailingHandlerIsReportedAndDeliveryGoesOn) {
  ConnectAndLogin();
  std::vector<QString> Exceptions;
  Net.OnNetworkException = [&](const QString& Text) { Exceptions.push_back(Text); };
  // Replaces the recorder's audio handler; only its first call throws.
  Net.OnAudioStream = [&](void*, uint32_t) {
    Rec.Audio.emplace_back();
    if (Rec.Audio.size() == 1)
      throw std::runtime_error("handler failed");
  };
  Server.Write(Frame(Audio(10, 0)));
  ASSERT_TRUE(WaitFor([&] { return Rec.Audio.size() == 1; }, Long));
  // The thrown text reaches OnNetworkException once. The next frame is still delivered and the
  // connection stays ready and open.
  EXPECT_EQ(Exceptions, std::vector<QString>{"handler failed"});
  Server.Write(Frame(Audio(10, 0)));
  ASSERT_TRUE(WaitFor([&] { return Rec.Audio.size() == 2; }, Long));
  EXPECT_EQ(Exceptions.size(), 1u);
  EXPECT_TRUE(Net.GetConnected());
  EXPECT_TRUE(Net.GetReady());
  EXPECT_FALSE(Server.PeerClosed);
}

// ---------------------------------------------------------------------------------------------
// Failed attempts

TEST(ClientNetworkConnectFailure, ClosedPortIsRefused) {
  uint16_t port;
  {
    // The probe closes at the end of this block, leaving a port that was free a moment earlier and
    // now has no listener.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::Any));
    port = probe.serverPort();
  }
  // A name may stand for several addresses: still one "connecting..." and one refusal.
  for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
    SCOPED_TRACE(host.toStdString());
    TKRClientNetwork net;
    TRecorder rec(net);
    net.Host = host;
    net.AudioPort = port;
    net.Connect();
    // Waits for two statuses, then spins so that any extra report would be seen.
    ASSERT_TRUE(WaitFor([&] { return rec.Statuses.size() >= 2; }, Long));
    Spin(50);
    EXPECT_EQ(rec.Statuses, (TStatusList{{TStatus::cConnecting, "connecting..."},
                                         {TStatus::cRefused, "connection refused"}}));
    EXPECT_FALSE(net.GetConnected());
    EXPECT_EQ(rec.LoginAsked, 0);
  }
}

TEST(ClientNetworkConnectFailure, UnknownHostReportsOnlyNoResponse) {
  TKRClientNetwork net;
  TRecorder rec(net);
  // The .invalid top-level domain never resolves, so there is only a no-response report, with no
  // connecting report before it. The 60-second wait allows for a slow name lookup.
  net.Host = QStringLiteral("nonexistent.invalid");
  net.Connect();
  ASSERT_TRUE(WaitFor([&] { return !rec.Statuses.empty(); }, 60000));
  Spin(50);
  EXPECT_EQ(rec.Statuses, (TStatusList{{TStatus::cNoRespone, "no response"}}));
  EXPECT_FALSE(net.GetConnected());
}

#ifdef Q_OS_UNIX
// A listener that never accepts, with its queue full: further SYNs go unanswered.
TEST(ClientNetworkConnectFailure, UnansweredAttemptTimesOut) {
  // A plain socket bound to port 0 on loopback, so the system picks the port, which getsockname
  // reads back. The backlog of 0 keeps the accept queue small.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  // These connections fill the queue of the listener that never accepts, so a later attempt gets
  // no answer; the spin lets them reach it.
  std::vector<std::unique_ptr<QTcpSocket>> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<QTcpSocket>());
    fillers.back()->connectToHost(QHostAddress::LocalHost, port);
  }
  Spin(200);

  TKRClientNetwork net;
  TRecorder rec(net);
  net.Host = QStringLiteral("127.0.0.1");
  net.AudioPort = port;
  // After 500 ms without an answer, the attempt ends with no response after the connecting report.
  net.SetConnectTimeout(500);
  net.Connect();
  ASSERT_TRUE(WaitFor([&] { return rec.Statuses.size() >= 2; }, Long));
  EXPECT_EQ(rec.Statuses, (TStatusList{{TStatus::cConnecting, "connecting..."},
                                       {TStatus::cNoRespone, "no response"}}));
  EXPECT_FALSE(net.GetConnected());
  ::close(fd);
}
#endif

// ---------------------------------------------------------------------------------------------
// Sorting of received frames

struct TBlockCase {
  // Expected results for one block: the OnMessage texts, the OnLoginRequest texts, and whether one
  // disconnected status follows.
  const char* Name;
  QByteArray Body;
  std::vector<QString> Messages;
  std::vector<QString> Commands;
  bool Disconnects;
};

TEST(ClientNetworkReceive, SortsCommandBlocks) {
  const auto block = [](const QString& text) { return KRWire::BuildCommandBlock(text); };
  // I: and D: texts go to OnMessage, and an empty D: gives no message. D: also reports
  // disconnected once. Other blocks with "KAVREL||" go to OnLoginRequest with the prefix removed.
  // A missing prefix, or one in lower case, is ignored.
  const std::vector<TBlockCase> cases = {
      {"information", block("KAVREL||I:Hello||"), {"Hello"}, {}, false},
      {"empty information", block("KAVREL||I:||"), {""}, {}, false},
      {"goodbye", block("KAVREL||D:Server Shutdown||"), {"Server Shutdown"}, {}, true},
      {"empty goodbye", block("KAVREL||D:||"), {}, {}, true},
      {"codec answer",
       block("KAVREL||C:GSM610_8||M:1||B:16||"),
       {},
       {"C:GSM610_8||M:1||B:16||"},
       false},
      {"answer without fields", block("KAVREL||Hello||"), {}, {"Hello||"}, false},
      {"no prefix", block("I:Hello||"), {}, {}, false},
      {"lower-case prefix", block("kavrel||I:Hello||"), {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKRClientNetwork net;
    TRecorder rec(net);
    QByteArray body = c.Body;
    // The body is fed straight in with no socket, so only the sorting of blocks is tested.
    net.DoReceivedData(body.data(), body.size());
    EXPECT_EQ(rec.Messages, c.Messages);
    EXPECT_EQ(rec.Commands, c.Commands);
    EXPECT_TRUE(rec.Audio.empty());
    EXPECT_EQ(rec.Count(TStatus::cDisconnected), c.Disconnects ? 1 : 0);
    EXPECT_TRUE(net.GetReady());
  }
}

// The handler receives the caller's own buffer rather than a copy, and what it writes there can be
// seen in body after the call.
TEST(ClientNetworkReceive, AudioIsLentWritableForTheCall) {
  TKRClientNetwork net;
  QByteArray body = Audio(149, 0);
  net.OnAudioStream = [&](void* b, uint32_t n) {
    EXPECT_EQ(b, body.data());
    EXPECT_EQ(n, 149u);
    static_cast<char*>(b)[0] = 42;  // the engine mixes channels in place
  };
  net.DoReceivedData(body.data(), body.size());
  EXPECT_EQ(body[0], 42);
}

}  // namespace
