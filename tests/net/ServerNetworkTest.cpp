// The server transport over real loopback sockets: raw clients write exact bytes and read
// back exactly what the server sends. The tests of what travels and of the send bounds
// (ServerFramesTest) run once on the plain port and once on the TLS port: the frames inside
// TLS are the same bytes, and the bounds hold for the ciphertext.
#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KRDeadPeer.h"
#include "KREventDigest.h"
#include "KRProtocol.h"
#include "KRServerNetwork.h"
#include "KRWire.h"
#include "TestUtil.h"
#include "TlsTestUtil.h"

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using kavrel_test::Spin;
using kavrel_test::WaitFor;

namespace {

constexpr int WaitMs = 10000;
const QString Password = QStringLiteral("secret");
const QString CodecAnswer = QStringLiteral("KAVREL||C:PCM8||M:1||B:8||");

QString Login(const QString& user, const QString& password = Password) {
  return QStringLiteral("U:%1||P:%2||C:PCM8||M:1||B:8||").arg(user, password);
}

QByteArray CommandFrame(const QString& command) {
  return KRWire::BuildCommandFrame(KRWire::Prefix() + command);
}

QByteArray Audio(int size, char fill) {
  return QByteArray(size, fill);
}

// A client that speaks raw bytes and keeps every frame it receives.
class TRawClient {
 public:
  // A client with a read buffer size never reads: it stands for one that has stalled. A
  // source address (of 127/8) makes it another remote address. A TLS client takes any
  // certificate: what it checks is the bytes inside.
  explicit TRawClient(int port, qint64 readBufferSize = 0, const QString& source = {},
                      bool tls = false)
      : Owned(tls ? new QSslSocket : new QTcpSocket), Socket(*Owned), Tls(tls) {
    Socket.setReadBufferSize(readBufferSize);
    if (readBufferSize == 0)
      QObject::connect(&Socket, &QTcpSocket::readyRead, [this] { Pump(); });
    if (!source.isEmpty())
      Socket.bind(QHostAddress(source), 0);
    if (tls) {
      auto& ssl = static_cast<QSslSocket&>(Socket);
      ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
      ssl.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    } else {
      Socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
  }

  bool WaitConnected() {
    return WaitFor(
        [this] {
          return Socket.state() == QAbstractSocket::ConnectedState &&
                 (!Tls || static_cast<QSslSocket&>(Socket).isEncrypted());
        },
        WaitMs);
  }
  bool WaitClosed() {
    return WaitFor([this] { return Socket.state() == QAbstractSocket::UnconnectedState; }, WaitMs);
  }
  bool WaitFrames(size_t n) {
    return WaitFor([this, n] { return Frames.size() >= n; }, WaitMs);
  }

  void Send(const QByteArray& bytes) {
    Socket.write(bytes);
    Socket.flush();
  }
  void SendCommand(const QString& command) { Send(CommandFrame(command)); }
  void SendAudio(const QByteArray& body) { Send(KRWire::BuildFrame(body)); }

  // Everything received so far, re-framed, as the server sent it.
  QByteArray ReceivedBytes() const {
    QByteArray all;
    for (const QByteArray& f : Frames) all += KRWire::BuildFrame(f);
    return all;
  }

  std::unique_ptr<QTcpSocket> Owned;
  QTcpSocket& Socket;
  const bool Tls;
  std::vector<QByteArray> Frames;

 private:
  void Pump() {
    const QByteArray bytes = Socket.readAll();
    const char* data = bytes.constData();
    qsizetype size = bytes.size();
    QByteArray frame;
    while (Reader.Read(data, size, frame) == KRWire::TFrameReader::TResult::Frame)
      Frames.push_back(frame);
  }

  KRWire::TFrameReader Reader;
};

#ifdef Q_OS_LINUX
// A plain socket whose receive buffer is shrunk before the connect, so that the window it
// offers is small from the start: once it stops reading, the server's audio soon waits in
// the server's own kernel.
class TStallingClient {
 public:
  TStallingClient(int port, int receiveBuffer) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener's backlog completes the handshake without the server's event loop.
    Connected = ::connect(FFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TStallingClient() { ::close(FFd); }

  // Small frames go out at once, not held for the acknowledgement of the ones before.
  void SetNoDelay() {
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool Send(const QByteArray& bytes) {
    return ::send(FFd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
  }
  // Bytes that have reached this socket and wait to be read.
  int Queued() const {
    int queued = 0;
    ::ioctl(FFd, FIONREAD, &queued);
    return queued;
  }
  void Read() {
    char buffer[65536];
    ssize_t got;
    while ((got = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      const char* data = buffer;
      qsizetype size = got;
      QByteArray frame;
      while (FReader.Read(data, size, frame) == KRWire::TFrameReader::TResult::Frame)
        Frames.push_back(frame);
    }
  }

  bool Connected = false;
  std::vector<QByteArray> Frames;

 private:
  int FFd = -1;
  KRWire::TFrameReader FReader;
};

// What waits on the server's side of a connection: its queue and the kernel's unsent bytes.
qint64 Waiting(const QTcpSocket* socket) {
  int unsent = 0;
  ::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQNSD, &unsent);
  return unsent + socket->bytesToWrite();
}

// Whether the server has read all that the client sent: none of it waits in the client's
// queues or kernel, in the server's kernel or in the server socket's buffer.
bool ReadByServer(const TRawClient& client, const TKRServerNetwork& net) {
  const QTcpSocket* server = nullptr;
  for (const auto& info : net.GetClientInfos())
    if (info->PeerThread && info->PeerThread->peerPort() == client.Socket.localPort())
      server = info->PeerThread;
  if (!server)
    return false;
  int unacknowledged = 0;
  int unread = 0;
  ::ioctl(static_cast<int>(client.Socket.socketDescriptor()), SIOCOUTQ, &unacknowledged);
  ::ioctl(static_cast<int>(server->socketDescriptor()), SIOCINQ, &unread);
  qint64 queued = client.Socket.bytesToWrite();
  if (client.Tls)
    queued += static_cast<const QSslSocket&>(client.Socket).encryptedBytesToWrite();
  return queued == 0 && unacknowledged == 0 && unread == 0 && server->bytesAvailable() == 0;
}
#endif

class ServerNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { Wire(Net); }

  void Wire(TKRServerNetwork& net) {
    net.SetPort(0);
    if (Tls) {
      net.SetTlsIdentity(kavrel_test::TestIdentity());
      net.SetTlsEnabled(true);
      net.SetTlsPort(0);
    }
    net.OnActive = [this](bool active) { Events.push_back(active ? "Active:1" : "Active:0"); };
    net.OnPTT = [this](bool on) { Events.push_back(on ? "PTT:1" : "PTT:0"); };
    net.OnKeyingEnded = [this](const QString& text) {
      Events.push_back("Keying:" + text.toStdString());
    };
    net.OnConnectedUsers = [this](int count, const QString& text) {
      Events.push_back("Users:" + std::to_string(count) + ":" + text.toStdString());
    };
    net.OnException = [this](const QString& message) {
      Events.push_back("Exception:" + message.toStdString());
    };
    net.OnAudioStream = [this](void* buffer, uint32_t size) {
      Received.emplace_back(static_cast<const char*>(buffer), size);
    };
    net.OnLoginRequest = [this](const QString& command, bool& valid, QString& user,
                                QString& codec) {
      Logins.push_back(command);
      const auto name = KRProtocol::ReadField(command, u"U");
      valid = name && KRProtocol::ReadField(command, u"P") == Password;
      if (valid) {
        user = *name;
        codec = CodecAnswer;
      }
    };
    net.OnCodecRequest = [this](const QString& command, bool&, QString&, QString& codec) {
      CodecRequests.push_back(command);
      codec = CodecAnswer;
    };
  }

  void Start() {
    Net.SetActive(true);
    ASSERT_TRUE(Net.GetActive());
    Events.clear();
  }

  // The port the clients of this run use.
  int Port(const TKRServerNetwork& net) const {
    return Tls ? net.GetBoundTlsPort() : net.GetBoundPort();
  }

  std::unique_ptr<TRawClient> Connect(qint64 readBufferSize = 0) {
    const size_t before = Net.GetClientInfos().size();
    auto client = std::make_unique<TRawClient>(Port(Net), readBufferSize, QString(), Tls);
    EXPECT_TRUE(client->WaitConnected());
    EXPECT_TRUE(WaitFor([&] { return Net.GetClientInfos().size() > before; }, WaitMs));
    return client;
  }

  // Connects and logs in; returns once the server counts the user.
  std::unique_ptr<TRawClient> LoggedIn(const QString& user) {
    auto client = Connect();
    const int before = Net.GetConnectedUsersCount();
    client->SendCommand(Login(user));
    EXPECT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == before + 1; }, WaitMs));
    EXPECT_TRUE(client->WaitFrames(1));
    return client;
  }

  const TClientInfo* InfoOf(const QString& user) const {
    for (const auto& info : Net.GetClientInfos())
      if (info->User == user)
        return info.get();
    return nullptr;
  }

  bool Tls = false;
  TKRServerNetwork Net;
  std::vector<std::string> Events;
  std::vector<QString> Logins;
  std::vector<QString> CodecRequests;
  std::vector<QByteArray> Received;
};

using Strings = std::vector<std::string>;

class ServerFramesTest : public ServerNetworkTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Tls = GetParam();
    ServerNetworkTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerFramesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// --- properties, start and stop -------------------------------------------------------------

TEST_F(ServerNetworkTest, PortIsClampedAndFrozenWhileListening) {
  TKRServerNetwork fresh;
  EXPECT_EQ(fresh.GetPort(), 4000);
  EXPECT_FALSE(fresh.GetActive());
  EXPECT_EQ(fresh.GetConnectedUsersCount(), 0);
  EXPECT_EQ(fresh.GetConnectedUsers(), "no users connected");

  struct {
    int write;
    int expected;
  } const cases[] = {{50000, 49151}, {49151, 49151}, {65535, 49151}, {1234, 1234}, {0, 0}};
  for (const auto& c : cases) {
    fresh.SetPort(c.write);
    EXPECT_EQ(fresh.GetPort(), c.expected) << c.write;
  }

  Net.SetActive(true);
  EXPECT_EQ(Events, (Strings{"Active:1", "Active:1"}));
  EXPECT_GT(Net.GetBoundPort(), 0);
  Events.clear();
  Net.SetPort(5000);
  EXPECT_EQ(Net.GetPort(), 0);
  EXPECT_TRUE(Events.empty());
}

TEST_F(ServerNetworkTest, StartOnABusyPortReportsAndStaysInactive) {
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
  Net.SetPort(other.serverPort());
  Net.SetActive(true);
  EXPECT_FALSE(Net.GetActive());
  ASSERT_EQ(Events.size(), 3u);
  EXPECT_EQ(Events[0].rfind("Exception:", 0), 0u);
  EXPECT_GT(Events[0].size(), std::string("Exception:").size());
  EXPECT_EQ(Events[1], "Active:0");
  EXPECT_EQ(Events[2], "Active:0");
}

// The server closes first, so its side of the old connection lingers in TIME_WAIT; without
// address reuse the restart would be refused.
TEST_F(ServerNetworkTest, RestartsOnTheSamePortRightAfterAStopWithClients) {
  Start();
  const int port = Net.GetBoundPort();
  auto client = LoggedIn("ALPHA");
  Net.SetActive(false);
  ASSERT_TRUE(client->WaitClosed());
  Net.SetPort(port);
  Net.SetActive(true);
  EXPECT_TRUE(Net.GetActive());
  EXPECT_EQ(Net.GetBoundPort(), port);
}

TEST_F(ServerNetworkTest, StopWithoutConnectionsSendsNothingAndReportsInOrder) {
  Start();
  Net.SetActive(false);
  EXPECT_FALSE(Net.GetActive());
  EXPECT_EQ(Events,
            (Strings{"PTT:0", "Active:0", "Users:0:no users connected", "PTT:0", "Active:0"}));
}

// Every connection, logged in or not, gets the goodbye as its last frame and then the close.
TEST_P(ServerFramesTest, StopAndShutdownSayGoodbyeToEveryConnection) {
  struct {
    const char* name;
    bool shutdown;
    Strings events;
    bool activeAfter;
  } const cases[] = {
      {"stop",
       false,
       {"PTT:0", "PTT:0", "Active:0", "Users:0:no users connected", "PTT:0", "Active:0"},
       false},
      {"shutdown", true, {"PTT:0", "PTT:0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKRServerNetwork net;
    Wire(net);
    net.SetActive(true);
    ASSERT_TRUE(net.GetActive());

    TRawClient anonymous(Port(net), 0, QString(), Tls);
    TRawClient alpha(Port(net), 0, QString(), Tls);
    ASSERT_TRUE(anonymous.WaitConnected());
    ASSERT_TRUE(alpha.WaitConnected());
#ifdef Q_OS_LINUX
    // A TLS client is connected once it has sent its last handshake message; only once the
    // server has read it is there a session to say goodbye in (and no unread input to turn
    // the close into a reset).
    ASSERT_TRUE(WaitFor([&] { return ReadByServer(anonymous, net); }, WaitMs));
#endif
    alpha.SendCommand(Login("ALPHA"));
    ASSERT_TRUE(WaitFor([&] { return net.GetConnectedUsersCount() == 1; }, WaitMs));
    Events.clear();

    if (c.shutdown)
      net.Shutdown();
    else
      net.SetActive(false);

    ASSERT_TRUE(anonymous.WaitClosed());
    ASSERT_TRUE(alpha.WaitClosed());
    const QByteArray goodbye = CommandFrame("D:Server Shutdown||");
    EXPECT_EQ(anonymous.ReceivedBytes(), goodbye);
    EXPECT_EQ(alpha.ReceivedBytes(), KRWire::BuildCommandFrame(CodecAnswer) + goodbye);
    EXPECT_EQ(Events, c.events);
    EXPECT_EQ(net.GetActive(), c.activeAfter);
    EXPECT_EQ(net.GetConnectedUsersCount(), 0);
    EXPECT_EQ(net.GetBoundPort(), 0);
    EXPECT_EQ(net.GetBoundTlsPort(), 0);
  }
}

// --- logins -----------------------------------------------------------------------------------

TEST_P(ServerFramesTest, AcceptedLoginGetsTheCodecBlockAndCounts) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  EXPECT_EQ(alpha->ReceivedBytes(), KRWire::BuildCommandFrame(CodecAnswer));
  EXPECT_EQ(Events, (Strings{"Users:1:Users: ALPHA"}));
  ASSERT_EQ(Logins.size(), 1u);
  EXPECT_EQ(Logins[0], Login("ALPHA"));
  auto bravo = LoggedIn("BRAVO");
  EXPECT_EQ(Events.back(), "Users:2:Users: ALPHA BRAVO");
}

TEST_P(ServerFramesTest, RefusedLoginGetsOneRefusalThenTheClose) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  Events.clear();
  auto intruder = Connect();
  EXPECT_EQ(Net.GetConnectedUsers(), "Users: ALPHA");
  intruder->SendCommand(Login("ALPHA", "wrong"));
  ASSERT_TRUE(intruder->WaitClosed());
  EXPECT_EQ(intruder->ReceivedBytes(), CommandFrame("D:Invalid user or password||"));
  EXPECT_EQ(Net.GetConnectedUsers(), "Users: ALPHA");
  EXPECT_EQ(Net.GetConnectedUsersCount(), 1);
  EXPECT_EQ(Events, (Strings{"Exception:Login refused from 127.0.0.1: wrong name or password"}));
}

TEST_P(ServerFramesTest, SecondLoginOnALoggedInConnectionIsIgnored) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  Events.clear();
  alpha->SendCommand(Login("ZULU"));
  alpha->SendCommand(Login("ALPHA", "wrong"));
  alpha->SendCommand("P:1||");  // the server reads in order: once this arrives, so did both
  ASSERT_TRUE(WaitFor([&] { return !Events.empty(); }, WaitMs));
  EXPECT_EQ(Events, (Strings{"PTT:1"}));
  EXPECT_EQ(Logins.size(), 1u);  // the repeated logins are not even checked
  EXPECT_EQ(alpha->Frames.size(), 1u);
  EXPECT_EQ(Net.GetConnectedUsers(), "Users: ALPHA");
  EXPECT_EQ(Net.GetConnectedUsersCount(), 1);
  EXPECT_EQ(alpha->Socket.state(), QAbstractSocket::ConnectedState);
}

// Connections not logged in have no name to show: however many there are, the line names the
// users only.
TEST_F(ServerNetworkTest, UsersTextNamesOnlyLoggedInUsers) {
  Start();
  std::vector<std::unique_ptr<TRawClient>> anonymous;
  for (int i = 0; i < 5; ++i) anonymous.push_back(Connect());
  EXPECT_EQ(Net.GetConnectedUsers(), "no users connected");
  auto alpha = LoggedIn("ALPHA");
  anonymous.push_back(Connect());
  auto bravo = LoggedIn("BRAVO");
  EXPECT_EQ(Net.GetConnectedUsers(), "Users: ALPHA BRAVO");
  EXPECT_EQ(Events.back(), "Users:2:Users: ALPHA BRAVO");
}

TEST_F(ServerNetworkTest, ThrowingLoginHandlerIsReportedAndTheConnectionStays) {
  Start();
  auto handler = Net.OnLoginRequest;
  Net.OnLoginRequest = [&](const QString&, bool&, QString&, QString&) {
    throw std::runtime_error("user list unreadable");
  };
  auto client = Connect();
  client->SendCommand(Login("ALPHA"));
  ASSERT_TRUE(WaitFor([&] { return !Events.empty(); }, WaitMs));
  EXPECT_EQ(Events, (Strings{"Exception:user list unreadable"}));
  EXPECT_EQ(Net.GetConnectedUsersCount(), 0);

  Net.OnLoginRequest = handler;
  client->SendCommand(Login("ALPHA"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 1; }, WaitMs));
  EXPECT_EQ(client->Socket.state(), QAbstractSocket::ConnectedState);
}

TEST_P(ServerFramesTest, CodecRequestIsAnsweredToItsSender) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto bravo = LoggedIn("BRAVO");
  alpha->SendCommand("C:GSM610_8||M:1||B:16||");
  ASSERT_TRUE(alpha->WaitFrames(2));
  EXPECT_EQ(alpha->Frames[1], KRWire::BuildCommandBlock(CodecAnswer));
  ASSERT_EQ(CodecRequests.size(), 1u);
  EXPECT_EQ(CodecRequests[0], "C:GSM610_8||M:1||B:16||");
  EXPECT_EQ(bravo->Frames.size(), 1u);
}

// --- audio ------------------------------------------------------------------------------------

TEST_P(ServerFramesTest, EchoBelongsToTheConnectionThatAskedForIt) {
  qint64 Now = 0;
  Net.SetClock([&] { return Now; });
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto bravo = LoggedIn("BRAVO");

  alpha->SendCommand("E:1||");
  ASSERT_TRUE(WaitFor([&] { return Net.GetEcho(); }, WaitMs));
  alpha->SendAudio(Audio(0, 'a'));  // an empty frame is a frame too
  ASSERT_TRUE(alpha->WaitFrames(2));
  EXPECT_EQ(alpha->Frames[1], QByteArray());
  // Another connection's audio still reaches the radio, and its "off" is its own.
  bravo->SendAudio(Audio(320, 'b'));
  ASSERT_TRUE(WaitFor([&] { return !Received.empty(); }, WaitMs));
  EXPECT_EQ(Received[0], Audio(320, 'b'));
  bravo->SendCommand("E:0||");
  alpha->SendAudio(Audio(321, 'a'));
  ASSERT_TRUE(alpha->WaitFrames(3));
  EXPECT_EQ(alpha->Frames[2], Audio(321, 'a'));
  EXPECT_EQ(bravo->Frames.size(), 1u);
  EXPECT_EQ(Received.size(), 1u);

  // The connection that asked for echo leaves without switching it off: the next client's
  // audio goes to the radio, not back to it.
  alpha->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 1; }, WaitMs));
  EXPECT_FALSE(Net.GetEcho());
  auto charlie = LoggedIn("CHARLIE");
  Now += TKRServerNetwork::DefaultKeyingSilenceMs;  // bravo, the last talker, fell silent
  charlie->SendAudio(Audio(322, 'c'));
  ASSERT_TRUE(WaitFor([&] { return Received.size() == 2; }, WaitMs));
  EXPECT_EQ(Received[1], Audio(322, 'c'));
  EXPECT_EQ(charlie->Frames.size(), 1u);
}

TEST_P(ServerFramesTest, BroadcastSendsOneFrameToEveryLoggedInConnection) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto bravo = LoggedIn("BRAVO");
  const QByteArray body = Audio(882, 'x');
  Net.Broadcast(body);
  ASSERT_TRUE(alpha->WaitFrames(2));
  ASSERT_TRUE(bravo->WaitFrames(2));
  EXPECT_EQ(alpha->Frames[1], body);
  EXPECT_EQ(bravo->Frames[1], body);
}

// A connection that has not logged in may only log in: it cannot listen, key the radio,
// switch echo, ask for a codec or talk into the radio.
TEST_P(ServerFramesTest, ConnectionBeforeItsLoginIsNotActedUponNorFed) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  Events.clear();
  auto anonymous = Connect();
  anonymous->SendCommand("P:1||");
  anonymous->SendCommand("E:1||");
  anonymous->SendCommand("C:PCM44||M:2||B:16||");
  anonymous->SendAudio(Audio(320, 'z'));
  Net.Broadcast(Audio(400, 'r'));
  ASSERT_TRUE(alpha->WaitFrames(2));
  EXPECT_EQ(alpha->Frames[1], Audio(400, 'r'));

  // Its login goes through the same read path, so once it counts, all of the above was read.
  anonymous->SendCommand(Login("BRAVO"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 2; }, WaitMs));
  ASSERT_TRUE(anonymous->WaitFrames(1));
  EXPECT_EQ(anonymous->Frames, std::vector<QByteArray>{KRWire::BuildCommandBlock(CodecAnswer)});
  EXPECT_EQ(Events, (Strings{"Users:2:Users: ALPHA BRAVO"}));
  EXPECT_FALSE(Net.GetEcho());
  EXPECT_TRUE(CodecRequests.empty());
  EXPECT_TRUE(Received.empty());
}

TEST_P(ServerFramesTest, ImpossibleFrameLengthEndsTheConnection) {
  struct {
    const char* name;
    QByteArray header;
  } const cases[] = {
      {"negative", QByteArray("\xFF\xFF\xFF\xF0", 4)},
      {"above the limit", QByteArray("\x00\x10\x00\x01", 4)},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events.clear();
    auto client = LoggedIn("ALPHA");
    Events.clear();
    client->Send(c.header);
    ASSERT_TRUE(client->WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 0; }, WaitMs));
    ASSERT_EQ(Events.size(), 3u);
    EXPECT_EQ(Events[0].rfind("Exception:", 0), 0u);
    EXPECT_EQ(Events[1], "Users:0:no users connected");
    EXPECT_EQ(Events[2], "PTT:0");
  }
}

// A frame no setting makes costs no memory: it is read past (one report for the connection),
// and the connection goes on.
TEST_P(ServerFramesTest, AudioLargerThanAnyBufferIsDroppedAndTheConnectionStays) {
  Start();
  auto client = LoggedIn("ALPHA");
  Events.clear();
  for (const int size : {KRWire::MaxAudioBody + 1, KRWire::MaxFrameBody, KRWire::MaxAudioBody})
    client->SendAudio(Audio(size, 'x'));
  client->SendAudio(Audio(320, 'a'));
  ASSERT_TRUE(WaitFor([&] { return Received.size() == 2; }, WaitMs));
  EXPECT_EQ(Received[0].size(), KRWire::MaxAudioBody);
  EXPECT_EQ(Received[1], Audio(320, 'a'));
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].rfind("Exception:Audio from", 0), 0u) << Events[0];
  EXPECT_NE(Events[0].find(std::to_string(KRWire::MaxAudioBody + 1)), std::string::npos);
  EXPECT_EQ(Net.GetConnectedUsersCount(), 1);
}

// A client that stops reading must neither hold up the others nor grow the server's memory:
// its audio is dropped and counted while everyone else gets every frame; commands still
// reach it.
TEST_P(ServerFramesTest, StalledClientLosesAudioWithoutDelayingOthers) {
  Start();
  auto fast = LoggedIn("FAST");
  auto stalled = Connect(/*readBufferSize=*/1024);
  stalled->Socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
  stalled->SendCommand(Login("SLOW"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 2; }, WaitMs));
  const TClientInfo* slow = InfoOf("SLOW");
  const TClientInfo* quick = InfoOf("FAST");
  ASSERT_TRUE(slow && quick);

  constexpr int FrameCount = 20000;
  QByteArray body(1000, '\0');
  for (int i = 0; i < FrameCount; ++i) {
    qToBigEndian<qint32>(i, body.data());
    Net.Broadcast(body);
    if (i % 8 == 0)
      QCoreApplication::processEvents();
    EXPECT_LE(slow->PeerThread->bytesToWrite(), TKRServerNetwork::SendQueueLimit);
  }
  ASSERT_TRUE(WaitFor([&] { return fast->Frames.size() == 1 + FrameCount; }, 60000));
  for (int i = 0; i < FrameCount; ++i)
    ASSERT_EQ(qFromBigEndian<qint32>(fast->Frames[1 + i].constData()), i);
  EXPECT_EQ(quick->DroppedFrames, 0u);
  EXPECT_GT(slow->DroppedFrames, 0u);
  EXPECT_EQ(Net.GetDroppedFrames(), slow->DroppedFrames);

  const qint64 backlog = slow->PeerThread->bytesToWrite();
  stalled->SendCommand("C:PCM8||M:1||B:8||");
  ASSERT_TRUE(WaitFor([&] { return CodecRequests.size() == 1; }, WaitMs));
  EXPECT_EQ(slow->PeerThread->bytesToWrite(), backlog + KRWire::FrameHeaderSize +
                                                  KRWire::CommandBlockSize +
                                                  (Tls ? TKRServerNetwork::TlsRecordOverhead : 0));
}

// Long capture buffers at a low rate make a frame larger than the time bound; it still goes
// out whenever nothing waits, or such a setting would send nothing at all.
TEST_F(ServerNetworkTest, FrameLargerThanTheTimeBoundGoesOutWhenNothingWaits) {
  Net.SetAudioByteRate(1000);
  ASSERT_EQ(Net.GetAudioBacklogBytes(), 200);
  Start();
  auto alpha = LoggedIn("ALPHA");
  for (char fill : {'1', '2', '3'}) {
    Net.Broadcast(Audio(2000, fill));
    ASSERT_TRUE(alpha->WaitFrames(alpha->Frames.size() + 1));
    EXPECT_EQ(alpha->Frames.back(), Audio(2000, fill));
  }
  EXPECT_EQ(Net.GetDroppedFrames(), 0u);
}

#ifdef Q_OS_LINUX
// During an outage the kernel's send buffer takes seconds of audio before send(2) refuses
// anything. A client that stalls, then reads again, must get at most the time bound's worth
// of the past (beyond what had already reached it) and then the present; a reply asked for
// during the stall still arrives.
TEST_F(ServerNetworkTest, StalledClientHearsRecentAudioOnceItReadsAgain) {
  constexpr int Body = 160;  // 10 ms at 16000 bytes a second
  constexpr int FrameSize = KRWire::FrameHeaderSize + Body;
  Net.SetAudioByteRate(16000);
  const qint64 bound = Net.GetAudioBacklogBytes();
  ASSERT_EQ(bound, 3200);
  Start();
  TStallingClient stalled(Net.GetBoundPort(), 4096);
  ASSERT_TRUE(stalled.Connected);
  ASSERT_TRUE(stalled.Send(CommandFrame(Login("SLOW"))));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 1; }, WaitMs));
  const TClientInfo* slow = InfoOf("SLOW");
  ASSERT_TRUE(slow);

  int next = 0;  // the frames' sequence numbers stand for their capture time
  QByteArray body(Body, '\0');
  const auto broadcast = [&] {
    qToBigEndian<qint32>(next++, body.data());
    Net.Broadcast(body);
  };
  const auto sequence = [](const QByteArray& frame) {
    return qFromBigEndian<qint32>(frame.constData());
  };

  // Far more than both sides' buffers hold; halfway, a codec request.
  constexpr int StallFrames = 3000;
  qint64 mostWaiting = 0;
  for (int i = 0; i < StallFrames; ++i) {
    broadcast();
    if (i == StallFrames / 2) {
      ASSERT_TRUE(stalled.Send(CommandFrame("C:PCM8||M:1||B:8||")));
    }
    if (i % 8 == 0)
      QCoreApplication::processEvents();
    mostWaiting = std::max(mostWaiting, Waiting(slow->PeerThread));
  }
  ASSERT_TRUE(WaitFor([&] { return CodecRequests.size() == 1; }, WaitMs));
  mostWaiting = std::max(mostWaiting, Waiting(slow->PeerThread));
  EXPECT_GT(slow->DroppedFrames, 0u);
  EXPECT_EQ(Net.GetDroppedFrames(), slow->DroppedFrames);
  // The reply is never dropped; it is shorter than an audio frame.
  EXPECT_LE(mostWaiting, bound + FrameSize);

  // Reading again while the audio goes on, until the newest frame has arrived.
  const int alreadyThere = stalled.Queued();
  const int resumedAt = next;
  QDeadlineTimer deadline(WaitMs);
  while (!deadline.hasExpired()) {
    stalled.Read();
    if (next - resumedAt >= 20 && !stalled.Frames.empty() && stalled.Frames.back().size() == Body &&
        sequence(stalled.Frames.back()) == next - 1)
      break;
    broadcast();
    QCoreApplication::processEvents();
    QThread::usleep(200);
  }
  ASSERT_FALSE(deadline.hasExpired());

  const QByteArray answer = KRWire::BuildCommandBlock(CodecAnswer);
  ASSERT_EQ(stalled.Frames.front(), answer);  // the login's
  qint64 pastBytes = 0;
  int answers = 0;
  for (const QByteArray& frame : stalled.Frames) {
    if (frame == answer)
      ++answers;
    else if (sequence(frame) < resumedAt)
      pastBytes += KRWire::FrameHeaderSize + frame.size();
  }
  EXPECT_EQ(answers, 2);
  EXPECT_LE(pastBytes, alreadyThere + bound + FrameSize)
      << "read " << stalled.Frames.size() << " frames, " << alreadyThere
      << " bytes were there at the resume";
}
#endif

// Replies are never dropped, so a client that reads nothing at all while asking for them is
// ended once its backlog passes the hard bound, instead of growing the server's memory.
//
// The client's kernel keeps the receive buffer it connected with: shrunk afterwards, below the
// window it has already offered, it drops the server's replies and with them the server's
// acknowledgements of its requests, and both sides then wait on backed-off resends until the
// dead-peer bound ends the connection, before its requests have made any backlog.
TEST_P(ServerFramesTest, ClientThatReadsNothingIsEndedBeforeItsRepliesPileUp) {
  Start();
  auto stalled = Connect(/*readBufferSize=*/1024);
  stalled->SendCommand(Login("SLOW"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 1; }, WaitMs));
  Events.clear();
  const QByteArray request = CommandFrame("C:PCM8||M:1||B:8||");
  const TClientInfo* slow = InfoOf("SLOW");
  for (int round = 0; round < 1000 && Net.GetConnectedUsersCount() == 1; ++round) {
    QByteArray burst;
    for (int i = 0; i < 100; ++i) burst += request;
    stalled->Send(burst);
    QCoreApplication::processEvents();
    slow = InfoOf("SLOW");
    if (slow) {
      EXPECT_LE(slow->PeerThread->bytesToWrite(),
                TKRServerNetwork::BacklogLimit + KRWire::FrameHeaderSize +
                    KRWire::CommandBlockSize + TKRServerNetwork::TlsRecordOverhead);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 0; }, 30000));
  ASSERT_FALSE(Events.empty());
  EXPECT_NE(Events[0].find("does not read"), std::string::npos);
}

// --- PTT and users leaving --------------------------------------------------------------------

TEST_F(ServerNetworkTest, LastUserLeavingReleasesPTTAfterTheCount) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  Events.clear();
  alpha->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return Events.size() >= 2; }, WaitMs));
  EXPECT_EQ(Events, (Strings{"Users:0:no users connected", "PTT:0"}));
}

TEST_F(ServerNetworkTest, ClosingTheKeyingConnectionReleasesPTTWhileOthersStay) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto bravo = LoggedIn("BRAVO");
  Events.clear();
  alpha->SendCommand("P:1||");
  ASSERT_TRUE(WaitFor([&] { return !Events.empty(); }, WaitMs));
  alpha->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return Events.size() >= 3; }, WaitMs));
  EXPECT_EQ(Events, (Strings{"PTT:1", "Users:1:Users: BRAVO", "PTT:0"}));

  // A user who leaves without having keyed does not touch someone else's transmission.
  auto charlie = LoggedIn("CHARLIE");
  bravo->SendCommand("P:1||");
  ASSERT_TRUE(WaitFor([&] { return Events.back() == "PTT:1"; }, WaitMs));
  Events.clear();
  charlie->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return !Events.empty(); }, WaitMs));
  Spin(100);
  EXPECT_EQ(Events, (Strings{"Users:1:Users: BRAVO"}));
}

// A keyed client that falls silent (frozen, or its link gone without a close) must not keep the
// transmitter keyed: its audio is what keeps the key.
TEST_F(ServerNetworkTest, KeyingConnectionThatFallsSilentLosesPTTAndMustKeyAgain) {
  Net.SetKeyingSilenceLimit(1000);
  Start();
  auto alpha = LoggedIn("ALPHA");
  Events.clear();
  alpha->SendCommand("P:1||");
  for (int i = 0; i < 15; ++i) {
    alpha->SendAudio(Audio(80, 'a'));
    Spin(100);
  }
  EXPECT_EQ(Events, (Strings{"PTT:1"}));

  ASSERT_TRUE(WaitFor([&] { return Events.size() >= 3; }, WaitMs));
  EXPECT_EQ(
      Events,
      (Strings{"PTT:1", "Keying:PTT released: no audio from ALPHA at 127.0.0.1 for 1 s", "PTT:0"}));
  ASSERT_TRUE(alpha->WaitFrames(2));
  EXPECT_EQ(alpha->Frames[1], KRWire::BuildCommandBlock(KRProtocol::InfoCommand(
                                  u"PTT released: no audio for 1 s; key again to transmit")));

  // Audio alone does not key again; a new key does.
  alpha->SendAudio(Audio(80, 'a'));
  Spin(100);
  EXPECT_EQ(Events.size(), 3u);
  alpha->SendCommand("P:1||");
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 4; }, WaitMs));
  EXPECT_EQ(Events.back(), "PTT:1");

  // Without a limit, silence keeps the key.
  Net.SetKeyingSilenceLimit(0);
  Spin(1500);
  EXPECT_EQ(Events.size(), 4u);
}

#ifdef Q_OS_LINUX
// A keyer that reads nothing (hung, or its link gone one way) while its audio still comes in
// loses PTT as a silent one does; one that reads keeps it however long it talks. (The stalled
// keyer's receive buffer is small from its connect on: shrunk later, the kernel may drop the
// acknowledgements of its own audio too, and the audio then stops as well.)
TEST_F(ServerNetworkTest, KeyerThatReadsNoneOfItsAudioLosesPTT) {
  Net.SetKeyingSilenceLimit(500);
  Net.SetAudioByteRate(8000);
  Start();
  auto bravo = LoggedIn("BRAVO");
  TStallingClient alpha(Net.GetBoundPort(), 4096);
  ASSERT_TRUE(alpha.Connected);
  alpha.SetNoDelay();
  ASSERT_TRUE(alpha.Send(CommandFrame(Login("ALPHA"))));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 2; }, WaitMs));
  Events.clear();
  // Talks and is sent the audio of a 20 ms buffer at a time, until PTT is released.
  const auto talk = [&](const std::function<void(const QByteArray&)>& send, int rounds) {
    for (int i = 0; i < rounds && Events.size() < 4; ++i) {
      send(KRWire::BuildFrame(Audio(80, 'k')));
      Net.Broadcast(Audio(160, 'x'));
      Spin(20);
    }
  };
  bravo->SendCommand("P:1||");
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 1; }, WaitMs));
  talk([&](const QByteArray& frame) { bravo->Send(frame); }, 50);  // twice the limit
  EXPECT_EQ(Events, (Strings{"PTT:1"}));
  ASSERT_TRUE(alpha.Send(CommandFrame("P:1||")));
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 2; }, WaitMs));
  talk([&](const QByteArray& frame) { alpha.Send(frame); }, 1000);
  EXPECT_EQ(Events,
            (Strings{"PTT:1", "PTT:1",
                     "Keying:PTT released: ALPHA at 127.0.0.1 has read none of its audio for 0.5 s",
                     "PTT:0"}));
  EXPECT_GT(InfoOf("ALPHA")->DroppedFrames, 0u);
  EXPECT_EQ(InfoOf("BRAVO")->DroppedFrames, 0u);
}

int SocketOption(qintptr fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(static_cast<int>(fd), level, name, &value, &size);
  return value;
}

// A peer that vanishes without a close is given up within seconds while it keys the radio,
// within the longer bound otherwise, even when nothing is being sent to it.
TEST_F(ServerNetworkTest, DeadPeerBoundIsShortOnlyForTheKeyingConnection) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto bravo = LoggedIn("BRAVO");
  const auto fd = [&](const char* user) { return InfoOf(user)->PeerThread->socketDescriptor(); };
  EXPECT_EQ(SocketOption(fd("ALPHA"), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(fd("ALPHA"), IPPROTO_TCP, TCP_KEEPCNT), 3);
  const auto bounds = [&] {
    return std::pair{KRDeadPeer::UserTimeout(fd("ALPHA")), KRDeadPeer::UserTimeout(fd("BRAVO"))};
  };
  using KRDeadPeer::IdleMs;
  using KRDeadPeer::KeyedMs;
  EXPECT_EQ(bounds(), std::pair(IdleMs, IdleMs));
  // The probes of the keyed one start after half its bound, one a second after that.
  Events.clear();
  alpha->SendCommand("P:1||");
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 1; }, WaitMs));
  EXPECT_EQ(bounds(), std::pair(KeyedMs, IdleMs));
  EXPECT_EQ(SocketOption(fd("ALPHA"), IPPROTO_TCP, TCP_KEEPIDLE), KeyedMs / 2000);
  EXPECT_EQ(SocketOption(fd("ALPHA"), IPPROTO_TCP, TCP_KEEPINTVL), 1);
  bravo->SendCommand("P:1||");  // takes the key over
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 2; }, WaitMs));
  EXPECT_EQ(bounds(), std::pair(IdleMs, KeyedMs));
  alpha->SendCommand("P:0||");  // anyone may release
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 3; }, WaitMs));
  EXPECT_EQ(bounds(), std::pair(IdleMs, IdleMs));
}
#endif

// --- protection against strangers -------------------------------------------------------------

class ServerNetworkThrottleTest : public ServerNetworkTest {
 protected:
  void SetUp() override {
    ServerNetworkTest::SetUp();
    Net.SetClock([this] { return Now; });
  }

  // One connection, one login; true when it was accepted.
  bool TryLogin(const QString& password) {
    auto client = Connect();
    const int before = Net.GetConnectedUsersCount();
    client->SendCommand(Login("ALPHA", password));
    EXPECT_TRUE(client->WaitFrames(1));
    const bool accepted = client->Frames[0] == KRWire::BuildCommandBlock(CodecAnswer);
    if (accepted) {
      EXPECT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == before + 1; }, WaitMs));
      client->Socket.disconnectFromHost();
      EXPECT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == before; }, WaitMs));
    } else {
      EXPECT_EQ(client->Frames[0], CommandFrame("D:Invalid user or password||").mid(4));
      EXPECT_TRUE(client->WaitClosed());
    }
    return accepted;
  }

  qint64 Now = 1'000'000;
};

TEST_F(ServerNetworkThrottleTest, FiveFailuresBlockTheAddressForAMinute) {
  Start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(TryLogin("wrong"));
    Now += 1000;
  }
  EXPECT_EQ(Logins.size(), 5u);
  EXPECT_FALSE(TryLogin(Password));  // refused unchecked
  EXPECT_EQ(Logins.size(), 5u);
  Now += 55000;
  EXPECT_FALSE(TryLogin(Password));
  Now += 5000;
  EXPECT_TRUE(TryLogin(Password));
  EXPECT_EQ(Logins.size(), 6u);
}

TEST_F(ServerNetworkThrottleTest, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
  Start();
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(TryLogin("wrong"));
    Now += 15001;
  }
  EXPECT_TRUE(TryLogin(Password));
}

// A flood of connections sending garbage is told once in full, then as one summary a period.
TEST_F(ServerNetworkThrottleTest, FloodOfInvalidDataIsToldOnceThenSummed) {
  Start();
  for (int i = 0; i < 5; ++i) {
    TRawClient client(Net.GetBoundPort(), 0, QStringLiteral("127.0.0.%1").arg(2 + i % 3));
    ASSERT_TRUE(client.WaitConnected());
    client.Send(QByteArray("\x7f\xff\xff\xff", 4));
    ASSERT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(
      Events,
      (Strings{"Exception:Connection from 127.0.0.2 closed: invalid frame length 2147483647"}));
  Now += TKREventDigest::PeriodMs;
  ASSERT_TRUE(WaitFor([&] { return Events.size() == 2; }, WaitMs));
  EXPECT_EQ(Events[1],
            "Exception:4 connections closed for invalid data from 3 addresses in the last 10 s");
}

// Connections not logged in are capped per address and in total. Beyond an address's own bound
// its oldest makes room for the new one (its owner's, surely: a client logs in the moment it
// connects); beyond the total a new one is closed at once, unanswered and told once. An address
// that has logged in before still gets in then (a reserve of its own), and a login gives its
// connection's place back.
TEST_F(ServerNetworkTest, ConnectionsNotLoggedInAreCappedAndKnownAddressesKeepAReserve) {
  constexpr int PerAddress = TKRServerNetwork::MaxPreLoginPerAddress;
  Net.SetPreLoginLimits(/*Total=*/PerAddress + 2, /*Reserve=*/2);
  // No connection may leave by its login grace while the test counts: on a busy machine the
  // first ones would otherwise free their places before the last ones are counted.
  Net.SetLoginTimeout(10 * 60 * 1000);
  Start();
  std::vector<std::unique_ptr<TRawClient>> clients;
  // Opens one more connection from Source: true when nothing was closed at once for it.
  const auto admitted = [&](const char* source) {
    const uint64_t refused = Net.GetRefusedConnections();
    clients.push_back(
        std::make_unique<TRawClient>(Net.GetBoundPort(), 0, QString::fromLatin1(source)));
    TRawClient& client = *clients.back();
    // The server has taken it once it counts it, or has counted it as closed at once.
    EXPECT_TRUE(WaitFor(
        [&] {
          return Net.GetRefusedConnections() > refused ||
                 std::any_of(Net.GetClientInfos().begin(), Net.GetClientInfos().end(),
                             [&](const auto& info) {
                               return info->PeerThread->peerPort() == client.Socket.localPort();
                             });
        },
        WaitMs));
    return Net.GetRefusedConnections() == refused;
  };
  {
    TRawClient before(Net.GetBoundPort(), 0, QStringLiteral("127.0.0.9"));
    ASSERT_TRUE(before.WaitConnected());
    before.SendCommand(Login("OWNER"));
    ASSERT_TRUE(before.WaitFrames(1));
  }
  ASSERT_TRUE(WaitFor([&] { return Net.GetClientInfos().empty(); }, WaitMs));
  Events.clear();

  for (int i = 0; i < PerAddress; ++i) ASSERT_TRUE(admitted("127.0.0.2")) << i;
  EXPECT_FALSE(admitted("127.0.0.2"));  // it stays, and the oldest from there goes
  EXPECT_TRUE(clients.front()->WaitClosed());
  EXPECT_TRUE(clients.front()->Frames.empty());
  EXPECT_EQ(clients.back()->Socket.state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(Net.GetClientInfos().size(), static_cast<size_t>(PerAddress));
  EXPECT_TRUE(admitted("127.0.0.3"));
  EXPECT_TRUE(admitted("127.0.0.4"));
  EXPECT_FALSE(admitted("127.0.0.5"));  // the total
  EXPECT_TRUE(clients.back()->WaitClosed());
  EXPECT_TRUE(clients.back()->Frames.empty());
  EXPECT_TRUE(admitted("127.0.0.9"));
  EXPECT_TRUE(admitted("127.0.0.9"));
  EXPECT_FALSE(admitted("127.0.0.9"));  // its reserve is bounded too
  clients[clients.size() - 2]->SendCommand(Login("OWNER"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 1; }, WaitMs));
  EXPECT_TRUE(admitted("127.0.0.9"));
  EXPECT_EQ(Net.GetRefusedConnections(), 3u);
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].rfind("Exception:Connection from 127.0.0.2 closed at once", 0), 0u)
      << Events[0];
  EXPECT_EQ(Events[1], "Users:1:Users: OWNER");
}

TEST_F(ServerNetworkTest, ConnectionThatNeverLogsInIsClosed) {
  Net.SetLoginTimeout(300);
  Start();
  auto alpha = LoggedIn("ALPHA");
  auto idle = Connect();
  ASSERT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(idle->Frames.empty());
  EXPECT_EQ(Net.GetConnectedUsersCount(), 1);
  EXPECT_EQ(Net.GetConnectedUsers(), "Users: ALPHA");
  EXPECT_EQ(alpha->Socket.state(), QAbstractSocket::ConnectedState);
}

}  // namespace

// --- password checks on a worker ----------------------------------------------------------------

class ServerNetworkLoginCheckTest : public ServerNetworkTest {
 protected:
  // Shared with the workers, which may outlive a test's locals by a moment.
  struct TGate {
    std::atomic<bool> Open{true};
    std::atomic<int> Calls{0};
    std::mutex Lock;
    std::vector<QString> Users;  // in the order their checks started
    std::vector<QString> Checked() {
      std::lock_guard<std::mutex> hold(Lock);
      return Users;
    }
  };

  static TKRServerNetwork::TLoginCheck Check(std::shared_ptr<TGate> gate) {
    return [gate](const QString& command, QString& user) {
      const auto name = KRProtocol::ReadField(command, u"U");
      {
        std::lock_guard<std::mutex> hold(gate->Lock);
        gate->Users.push_back(name.value_or(QString()));
      }
      ++gate->Calls;
      for (int i = 0; i < 5000 && !gate->Open; ++i) QThread::msleep(1);
      const bool valid = name && KRProtocol::ReadField(command, u"P") == Password;
      if (valid)
        user = *name;
      return valid;
    };
  }

  void SetUp() override {
    ServerNetworkTest::SetUp();
    Net.SetLoginCheck(Check(Gate));
  }

  std::shared_ptr<TGate> Gate = std::make_shared<TGate>();
};

TEST_F(ServerNetworkLoginCheckTest, SlowCheckHoldsUpNobodyAndWhatFollowsTheLoginWaitsForIt) {
  Start();
  auto alpha = LoggedIn("ALPHA");
  Gate->Open = false;
  Events.clear();
  Logins.clear();

  // Login, PTT and audio in one write: all of it waits for the check.
  TRawClient bravo(Net.GetBoundPort());
  ASSERT_TRUE(bravo.WaitConnected());
  bravo.Send(CommandFrame(Login("BRAVO")) + CommandFrame("P:1||") +
             KRWire::BuildFrame(Audio(80, 'b')));
  ASSERT_TRUE(WaitFor([&] { return Gate->Calls == 2; }, WaitMs));
  for (char fill : {'1', '2', '3'}) {
    Net.Broadcast(Audio(80, fill));
    Spin(20);
  }
  ASSERT_TRUE(alpha->WaitFrames(4));  // the codec block and every broadcast, on time
  EXPECT_EQ(alpha->Frames[3], Audio(80, '3'));
  EXPECT_TRUE(bravo.Frames.empty());
  EXPECT_TRUE(Events.empty());
  EXPECT_TRUE(Logins.empty());
  EXPECT_TRUE(Received.empty());

  Gate->Open = true;
  ASSERT_TRUE(WaitFor([&] { return Events.size() >= 2 && !Received.empty(); }, WaitMs));
  EXPECT_EQ(Events, (Strings{"Users:2:Users: ALPHA BRAVO", "PTT:1"}));
  EXPECT_EQ(Logins.size(), 1u);
  EXPECT_EQ(Received, std::vector<QByteArray>{Audio(80, 'b')});
  ASSERT_TRUE(bravo.WaitFrames(1));
  EXPECT_EQ(bravo.Frames[0], KRWire::BuildCommandBlock(CodecAnswer));
}

TEST_F(ServerNetworkLoginCheckTest, RefusalsAndConnectionsGoneDuringTheCheck) {
  Start();
  // A wrong password is refused without asking the owner, and counts as a failure.
  TRawClient wrong(Net.GetBoundPort());
  ASSERT_TRUE(wrong.WaitConnected());
  wrong.SendCommand(Login("ALPHA", "wrong"));
  ASSERT_TRUE(wrong.WaitClosed());
  ASSERT_EQ(wrong.Frames.size(), 1u);
  EXPECT_EQ(wrong.Frames[0], CommandFrame("D:Invalid user or password||").mid(4));

  // A client that leaves while its check runs is forgotten; the answer changes nothing.
  Gate->Open = false;
  {
    TRawClient gone(Net.GetBoundPort());
    ASSERT_TRUE(gone.WaitConnected());
    gone.SendCommand(Login("BRAVO"));
    ASSERT_TRUE(WaitFor([&] { return Gate->Calls == 2; }, WaitMs));
    gone.Socket.abort();
    ASSERT_TRUE(WaitFor([&] { return Net.GetClientInfos().empty(); }, WaitMs));
  }
  Gate->Open = true;
  Spin(100);
  EXPECT_TRUE(Logins.empty());
  EXPECT_EQ(Net.GetConnectedUsersCount(), 0);
  auto charlie = LoggedIn("CHARLIE");
  EXPECT_EQ(Logins.size(), 1u);
}

TEST_F(ServerNetworkLoginCheckTest, TransportGoesWhileACheckRuns) {
  auto gate = std::make_shared<TGate>();
  auto net = std::make_unique<TKRServerNetwork>();
  Wire(*net);
  net->SetLoginCheck([gate](const QString& command, QString& user) {
    ++gate->Calls;
    QThread::msleep(200);
    user = QStringLiteral("ALPHA");
    return !command.isEmpty();
  });
  net->SetActive(true);
  TRawClient alpha(net->GetBoundPort());
  ASSERT_TRUE(alpha.WaitConnected());
  alpha.SendCommand(Login("ALPHA"));
  ASSERT_TRUE(WaitFor([&] { return gate->Calls == 1; }, WaitMs));
  net.reset();  // waits for the check; its answer goes nowhere
  Spin(50);
  EXPECT_TRUE(Logins.empty());
}

// Guesses sent all at once are counted when their checks start: only as many are checked as
// failures would block the address, and the rest are refused unchecked. A few logins from one
// address at once (an owner's stations behind one router) all get through.
TEST_F(ServerNetworkLoginCheckTest, GuessesSentAtOnceAreCountedWhenTheirCheckStarts) {
  Start();
  Gate->Open = false;
  constexpr int Guesses = 20;
  constexpr int Waiting = TKRServerNetwork::MaxQueuedLoginsPerAddress;
  std::vector<std::unique_ptr<TRawClient>> guesses;
  for (int i = 0; i < Guesses; ++i) {
    guesses.push_back(std::make_unique<TRawClient>(Net.GetBoundPort()));
    ASSERT_TRUE(guesses.back()->WaitConnected());
    guesses.back()->SendCommand(Login("ALPHA", QStringLiteral("guess%1").arg(i)));
  }
  const auto closed = [&] {
    return std::count_if(guesses.begin(), guesses.end(), [](const auto& g) {
      return g->Socket.state() == QAbstractSocket::UnconnectedState;
    });
  };
  // Two are checked (the workers), the next ones wait, the rest are refused at once.
  // (The workers count a check once they run it, which a busy machine may delay.)
  ASSERT_TRUE(
      WaitFor([&] { return closed() == Guesses - Waiting - 2 && Gate->Calls == 2; }, WaitMs));
  Gate->Open = true;
  ASSERT_TRUE(WaitFor([&] { return closed() == Guesses; }, WaitMs));
  EXPECT_EQ(Gate->Calls, TKRServerNetwork::MaxFailedLogins);
  for (const auto& g : guesses) {
    ASSERT_EQ(g->Frames.size(), 1u);
    EXPECT_EQ(g->Frames[0], CommandFrame("D:Invalid user or password||").mid(4));
  }
  // Five failures block the address: the right password now goes unchecked too.
  TRawClient late(Net.GetBoundPort());
  ASSERT_TRUE(late.WaitConnected());
  late.SendCommand(Login("ALPHA"));
  ASSERT_TRUE(late.WaitClosed());
  EXPECT_EQ(Gate->Calls, TKRServerNetwork::MaxFailedLogins);

  // Elsewhere, eight good logins at once are all admitted.
  Gate->Open = false;
  std::vector<std::unique_ptr<TRawClient>> good;
  for (int i = 0; i < Waiting; ++i) {
    good.push_back(std::make_unique<TRawClient>(Net.GetBoundPort(), 0, "127.0.3.1"));
    ASSERT_TRUE(good.back()->WaitConnected());
    good.back()->SendCommand(Login(QStringLiteral("USER%1").arg(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return Net.GetQueuedLogins() == Waiting - 2; }, WaitMs));
  Gate->Open = true;
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == Waiting; }, WaitMs));
}

// A flood of logins from many addresses: the queue of checks stays bounded by shedding the
// oldest waiting connections, a connection whose check waits outlives the login timer, and
// the owner, logging in last, goes next.
TEST_F(ServerNetworkLoginCheckTest, FloodFromManyAddressesShedsTheOldestAndLetsTheOwnerIn) {
  Net.SetLoginTimeout(300);
  Start();
  Gate->Open = false;
  constexpr int Shed = 6;
  constexpr int Flood =
      TKRServerNetwork::LoginCheckThreads + TKRServerNetwork::MaxQueuedLoginChecks + Shed;
  std::vector<std::unique_ptr<TRawClient>> flood;
  for (int i = 0; i < Flood; ++i) {
    flood.push_back(std::make_unique<TRawClient>(Net.GetBoundPort(), 0,
                                                 QStringLiteral("127.0.1.%1").arg(i + 1)));
    ASSERT_TRUE(flood.back()->WaitConnected());
    flood.back()->SendCommand(Login("ALPHA", "wrong"));
    // One at a time, so the order of arrival is known.
    ASSERT_TRUE(WaitFor(
        [&] {
          return Gate->Calls == std::min(i + 1, 2) && Net.GetQueuedLogins() + Net.GetShedLogins() ==
                                                          static_cast<uint64_t>(std::max(i - 1, 0));
        },
        WaitMs));
  }
  ASSERT_TRUE(WaitFor([&] { return Net.GetShedLogins() == Shed; }, WaitMs));
  Spin(600);  // twice the login timer
  for (int i = 0; i < Flood; ++i) {
    const bool shed = i >= 2 && i < 2 + Shed;
    EXPECT_EQ(flood[i]->Socket.state() == QAbstractSocket::UnconnectedState, shed) << i;
    EXPECT_TRUE(flood[i]->Frames.empty()) << i;
  }
  EXPECT_EQ(Gate->Calls, 2);

  TRawClient owner(Net.GetBoundPort(), 0, QStringLiteral("127.0.2.1"));
  ASSERT_TRUE(owner.WaitConnected());
  owner.SendCommand(Login("OWNER"));
  ASSERT_TRUE(WaitFor([&] { return Net.GetShedLogins() == Shed + 1; }, WaitMs));
  Gate->Open = true;
  ASSERT_TRUE(owner.WaitFrames(1));
  EXPECT_EQ(owner.Frames[0], KRWire::BuildCommandBlock(CodecAnswer));
  const std::vector<QString> checked = Gate->Checked();
  ASSERT_GE(checked.size(), 3u);
  EXPECT_TRUE(checked[2] == "OWNER" || checked[3] == "OWNER");
}

// A login from an address that has logged in before goes ahead of a flood of strangers, and
// the strangers who come after it do not shed it.
TEST_F(ServerNetworkLoginCheckTest, KnownAddressGoesAheadOfAFloodAndIsNotShed) {
  Start();
  {
    TRawClient before(Net.GetBoundPort(), 0, QStringLiteral("127.0.2.1"));
    ASSERT_TRUE(before.WaitConnected());
    before.SendCommand(Login("OWNER"));
    ASSERT_TRUE(before.WaitFrames(1));
  }
  ASSERT_TRUE(WaitFor([&] { return Net.GetConnectedUsersCount() == 0; }, WaitMs));
  Gate->Open = false;
  std::vector<std::unique_ptr<TRawClient>> flood;
  int sent = 0;
  // Logins sent so far that are running, waiting or shed.
  const auto handled = [&] {
    return static_cast<uint64_t>(Gate->Calls - 1) + Net.GetQueuedLogins() + Net.GetShedLogins();
  };
  const auto strangers = [&](int n) {
    for (int i = 0; i < n; ++i, ++sent) {
      flood.push_back(std::make_unique<TRawClient>(Net.GetBoundPort(), 0,
                                                   QStringLiteral("127.0.1.%1").arg(sent + 1)));
      ASSERT_TRUE(flood.back()->WaitConnected());
      flood.back()->SendCommand(Login("ALPHA", "wrong"));
      ASSERT_TRUE(WaitFor([&] { return handled() == static_cast<uint64_t>(sent + 1); }, WaitMs));
    }
  };
  strangers(10);
  TRawClient owner(Net.GetBoundPort(), 0, QStringLiteral("127.0.2.1"));
  ASSERT_TRUE(owner.WaitConnected());
  owner.SendCommand(Login("OWNER"));
  ++sent;
  ASSERT_TRUE(WaitFor([&] { return handled() == static_cast<uint64_t>(sent); }, WaitMs));
  strangers(TKRServerNetwork::MaxQueuedLoginChecks + 8);
  EXPECT_GT(Net.GetShedLogins(), 0u);
  EXPECT_EQ(owner.Socket.state(), QAbstractSocket::ConnectedState);
  Gate->Open = true;
  ASSERT_TRUE(owner.WaitFrames(1));
  EXPECT_EQ(owner.Frames[0], KRWire::BuildCommandBlock(CodecAnswer));
  const std::vector<QString> checked = Gate->Checked();
  ASSERT_GE(checked.size(), 4u);
  EXPECT_EQ(checked[3], "OWNER");
}
