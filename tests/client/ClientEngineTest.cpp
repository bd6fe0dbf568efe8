// The client engine against a raw server in the test, with hand-stepped virtual devices.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "../audio/AudioTestUtil.h"
#include "ClientTestUtil.h"
#include "KRAudio.h"
#include "KRCallbackRouter.h"
#include "KRClient.h"
#include "KRLevel.h"
#include "KRProtocol.h"
#include "wave/KRGsm610.h"
#include "wave/KROpus.h"

using namespace kavrel_test;
using TStatus = TConnectionStatus;

namespace {

// Keeps the format of every open, and the samples.
class TFormatSink : public TSampleSink {
 public:
  explicit TFormatSink(std::vector<std::pair<uint16_t, uint32_t>>* Opens) : FOpens(Opens) {}
  void Begin(uint16_t Channels, uint32_t Rate) override { FOpens->emplace_back(Channels, Rate); }
  void Write(const int16_t*, uint32_t, uint16_t) override {}

 private:
  std::vector<std::pair<uint16_t, uint32_t>>* FOpens;
};

QByteArray Bytes(std::initializer_list<int> Values) {
  QByteArray B;
  for (int V : Values) B.append(static_cast<char>(V));
  return B;
}

class ClientEngineTest : public ::testing::Test {
 protected:
  ClientEngineTest() {
    Out.Device =
        std::make_shared<TVirtualWaveOut>("engine out", std::make_unique<TFormatSink>(&Opens));
    Out.Device->SetPaced(false);
    Out.ID = KRVirtualWave::RegisterOutput(Out.Device);

    AudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
    AudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
    AudioOut.Prepare();
    AudioIn.Prepare();
    AudioOut.GetCodec().SetDeviceID(Out.ID);
    AudioIn.GetCodec().SetDeviceID(In.ID);
    Router = std::make_unique<TKRCallbackRouter>(&AudioIn, &AudioOut);

    Client.SetAudioInput(&AudioIn);
    Client.SetAudioOutput(&AudioOut);
    Client.SetHost(QStringLiteral("127.0.0.1"));
    Client.SetAudioPort(Server.Port());
    Client.SetUser(QStringLiteral("DL1ABC"));
    Client.SetPassword(QStringLiteral("secret"));
    Client.OnConnectionStatus = [this](TStatus V, const QString& T) {
      Statuses.emplace_back(V, T);
    };
    Client.OnCodecChange = [this](void*) { ++CodecChanges; };
    Client.OnTransmitting = [this](bool A) { Transmitting.push_back(A); };
    Client.OnDSPAudioData = [this](void* B, uint32_t N) {
      Played.push_back(QByteArray(static_cast<const char*>(B), N));
    };
    Client.OnResponseTime = [this](void*) { ++Responses; };
    Client.OnNetworkTraffic = [this](const QString& R, const QString& T) {
      Traffic.emplace_back(R, T);
    };
    Client.OnBufferCount = [this](const QString& Text) { BufferCounts.push_back(Text); };
    // Counts every frame that reaches the engine, played or not.
    Client.KRClientNetwork.OnAudioStream = [this, Engine = Client.KRClientNetwork.OnAudioStream](
                                               void* B, uint32_t N) {
      ++Received;
      Engine(B, N);
    };
  }
  ~ClientEngineTest() override {
    // Devices post to the router until they are gone.
    AudioIn.KRWaveIn.reset();
    AudioOut.KRWaveOut.reset();
    Router.reset();
  }

  // Connected, the login received by the server and answered with Answer.
  void LogIn(const QString& Answer = QStringLiteral("KAVREL||C:PCM8||M:1||B:8||")) {
    Client.Connect();
    ASSERT_TRUE(Server.WaitFrames(1));
    ASSERT_TRUE(WaitFor([&] { return Client.KRClientNetwork.GetConnected(); }, NetWaitMs));
    const int Before = CodecChanges;
    Server.Send(Answer);
    ASSERT_TRUE(WaitFor([&] { return CodecChanges > Before; }, NetWaitMs));
    ASSERT_TRUE(WaitFor([&] { return AudioOut.GetActive(); }, NetWaitMs));
  }
  // Sends Frame and waits until the engine has handled it; true when it was played.
  bool PlayedOnce(const QByteArray& Frame) {
    Played.clear();
    const int Before = Received;
    Server.SendAudio(Frame);
    EXPECT_TRUE(WaitFor([&] { return Received > Before; }, NetWaitMs));
    return Played.size() == 1 && Played.front() == Frame;
  }

  TFakeServer Server;
  TManualIn In = MakeManualIn(MakeSilenceSource());
  TManualOut Out;
  std::vector<std::pair<uint16_t, uint32_t>> Opens;
  TKRAudio AudioOut;
  TKRAudio AudioIn;
  std::unique_ptr<TKRCallbackRouter> Router;
  TKRClient Client;

  std::vector<std::pair<TStatus, QString>> Statuses;
  int CodecChanges = 0;
  std::vector<bool> Transmitting;
  std::vector<QByteArray> Played;
  int Responses = 0;
  int Received = 0;
  std::vector<std::pair<QString, QString>> Traffic;
  std::vector<QString> BufferCounts;
};

TEST_F(ClientEngineTest, PortIsCappedAndAnEmptyHostMeansThisComputer) {
  Client.SetAudioPort(60000);
  EXPECT_EQ(Client.GetAudioPort(), 49151);
  Client.SetHost(QString());
  EXPECT_EQ(Client.GetHost(), "localhost");
  Client.SetConnectionStatus(TStatus::cInvalid);
  ASSERT_FALSE(Statuses.empty());
  EXPECT_EQ(Statuses.back().second, "invalid connection parameters");
}

TEST_F(ClientEngineTest, LoginCarriesUserPasswordAndThePlaybackFormat) {
  struct TCase {
    QString User, Password;
    TCodec Codec;
    uint8_t Channels, Bits;
    QString Received;  // what reaches the server: the block holds 75 characters
  };
  const TCase Cases[] = {
      {"DL1ABC", "secret", TCodec::PCM22, 2, 16, "U:DL1ABC||P:secret||C:PCM22||M:2||B:16||"},
      {"ABCDEFGHIJKLMNOPQRST", "0123456789abcdef", TCodec::GSM610_22, 1, 16,
       "U:ABCDEFGHIJKLMNOPQRST||P:0123456789abcdef||C:GSM610_22||M:1||B:16|"},
      // Values are never read as format markers.
      {"DL1ABC", "50%1off", TCodec::PCM8, 1, 8, "U:DL1ABC||P:50%1off||C:PCM8||M:1||B:8||"},
      {"DL%3", "%2%4%%1", TCodec::PCM11, 2, 8, "U:DL%3||P:%2%4%%1||C:PCM11||M:2||B:8||"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.User.toStdString());
    Client.SetUser(C.User);
    Client.SetPassword(C.Password);
    AudioOut.GetCodec().SetCodec(C.Codec);
    AudioOut.GetCodec().SetChannels(C.Channels);
    AudioOut.GetCodec().SetBitsPerSample(C.Bits);
    EXPECT_EQ(Client.LoginCommand().size(), 150);
    const int Before = Server.Connections;
    Client.Connect();
    ASSERT_TRUE(
        WaitFor([&] { return Server.Connections > Before && !Server.Frames.empty(); }, NetWaitMs));
    EXPECT_EQ(Server.Commands().front(), C.Received);
    Client.Disconnect();
    ASSERT_TRUE(Server.WaitPeerClosed());
  }
  // The transport's repeats aside, the engine's own texts are reported.
  ASSERT_GE(Statuses.size(), 3u);
  EXPECT_EQ(Statuses[0], std::make_pair(TStatus::cConnecting, QString("connecting...")));
  EXPECT_EQ(Statuses[1], std::make_pair(TStatus::cConnected, QString("connected")));
  EXPECT_EQ(Statuses.back(), std::make_pair(TStatus::cDisconnected, QString("disconnected")));
}

TEST_F(ClientEngineTest, CodecAnswerReopensPlaybackInTheAdoptedFormat) {
  LogIn(QStringLiteral("KAVREL||C:PCM44||M:2||B:16||"));
  EXPECT_EQ(AudioOut.GetCodec().GetCodec(), TCodec::PCM44);
  EXPECT_EQ(AudioOut.GetCodec().GetChannels(), 2);
  EXPECT_EQ(AudioOut.GetCodec().GetBitsPerSample(), 16);
  EXPECT_EQ(Opens, (std::vector<std::pair<uint16_t, uint32_t>>{{2, 44100}}));

  // An open device is closed and opened again once its close has been reported.
  Server.Send(QStringLiteral("KAVREL||C:GSM610_11||M:1||B:16||"));
  ASSERT_TRUE(WaitFor([&] { return CodecChanges == 2 && AudioOut.GetActive(); }, NetWaitMs));
  EXPECT_EQ(Opens.back(), std::make_pair(uint16_t(1), uint32_t(11025)));

  // An answer that names no format still counts as one; playback stays as it is.
  Server.Send(QStringLiteral("KAVREL||X:1||"));
  ASSERT_TRUE(WaitFor([&] { return CodecChanges == 3 && AudioOut.GetActive(); }, NetWaitMs));
  EXPECT_EQ(AudioOut.GetCodec().GetCodec(), TCodec::GSM610_11);
  EXPECT_TRUE(Out.Device->IsOpen());
}

// A server that repeats its answer before every frame: the audio plays on, and the device is
// neither reopened nor is the change told again.
TEST_F(ClientEngineTest, AnswerRepeatedBeforeEveryFrameChangesNothing) {
  const QString Answer = QStringLiteral("KAVREL||C:PCM8||M:1||B:8||");
  LogIn(Answer);
  const size_t OpensBefore = Opens.size();
  for (int I = 0; I < 50; ++I) {
    Server.Send(Answer);
    Server.SendAudio(QByteArray(80, static_cast<char>(I)));
  }
  ASSERT_TRUE(WaitFor([&] { return Received >= 50; }, NetWaitMs));
  Spin(50);
  EXPECT_EQ(CodecChanges, 1);
  EXPECT_EQ(Opens.size(), OpensBefore);
  EXPECT_EQ(Played.size(), 50u);

  // After a new connection the same answer is news again.
  Client.Disconnect();
  LogIn(Answer);
  EXPECT_EQ(CodecChanges, 2);
}

TEST_F(ClientEngineTest, AFormatThePlaybackDeviceRefusesIsNotAdoptedAndTheLinkGoesOn) {
  LogIn(QStringLiteral("KAVREL||C:PCM11||M:1||B:8||"));
  std::vector<QString> Errors;
  Client.OnException = [&](const QString& Text) { Errors.push_back(Text); };

  Out.Device->SetRefuse(KRWaveResult::BadFormat);
  Server.Send(QStringLiteral("KAVREL||C:PCM44||M:2||B:16||"));
  ASSERT_TRUE(WaitFor([&] { return CodecChanges == 2; }, NetWaitMs));
  // The format that played stays the one shown and stored; the user hears why.
  EXPECT_EQ(AudioOut.GetCodec().GetCodec(), TCodec::PCM11);
  EXPECT_EQ(AudioOut.GetCodec().GetChannels(), 1);
  EXPECT_EQ(AudioOut.GetCodec().GetBitsPerSample(), 8);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(
      Errors.front(),
      "The playback device cannot play PCM 44.1 kHz stereo 16 bit; kept PCM 11 kHz mono 8 bit");
  EXPECT_EQ(Client.GetConnectionStatus(), TStatus::cConnected);

  // The connection stays usable: the next answer the device can take plays again.
  Out.Device->SetRefuse(0);
  Server.Send(QStringLiteral("KAVREL||C:PCM22||M:1||B:16||"));
  ASSERT_TRUE(WaitFor([&] { return CodecChanges == 3 && AudioOut.GetActive(); }, NetWaitMs));
  EXPECT_EQ(AudioOut.GetCodec().GetCodec(), TCodec::PCM22);
  EXPECT_EQ(Errors.size(), 1u);
}

TEST(LevelMeter, PeaksAndClippingOfEveryFormat) {
  struct TCase {
    const char* Name;
    TCodec Codec;
    uint8_t Bits;
    QByteArray Block;
    float Peak;
    bool Clipped;
  };
  const auto Pcm16 = [](std::initializer_list<int16_t> Samples) {
    QByteArray B;
    for (int16_t S : Samples) B.append(reinterpret_cast<const char*>(&S), 2);
    return B;
  };
  const TCase Cases[] = {
      {"8-bit silence", TCodec::PCM8, 8, Bytes({128, 128}), 0, false},
      {"8-bit half", TCodec::PCM8, 8, Bytes({128, 192, 64}), 64.0f / 127, false},
      {"8-bit clipped low", TCodec::PCM8, 8, Bytes({128, 0}), 1, true},
      {"16-bit quarter", TCodec::PCM22, 16, Pcm16({0, -8192, 100}), 8192.0f / 32767, false},
      {"16-bit clipped", TCodec::PCM44, 16, Pcm16({0, 32767}), 1, true},
      {"16-bit most negative", TCodec::PCM44, 16, Pcm16({-32768}), 1, true},
      // An odd byte at the end is half a sample: not measured.
      {"16-bit odd length", TCodec::PCM44, 16, Pcm16({1000}) + QByteArray(1, char(0x7f)),
       1000.0f / 32767, false},
  };
  for (const TCase& C : Cases) {
    TKRCodec Codec;
    Codec.SetCodec(C.Codec);
    Codec.SetBitsPerSample(C.Bits);
    TLevelMeter Meter;
    Meter.Add(Codec, C.Block.constData(), static_cast<uint32_t>(C.Block.size()));
    const TLevel Level = Meter.Take();
    EXPECT_NEAR(Level.Peak, C.Peak, 1e-4) << C.Name;
    EXPECT_EQ(Level.Clipped, C.Clipped) << C.Name;
    EXPECT_EQ(Meter.Take().Peak, 0) << C.Name << ": taking starts afresh";
  }

  // GSM is measured on what it decodes to: silence stays near nothing, a loud tone does not.
  TKRCodec Gsm;
  Gsm.SetCodec(TCodec::GSM610_8);
  const auto Blocks = [](double Amplitude) {
    TGsm610Encoder Encoder;
    std::vector<int16_t> Pcm(4 * KRGsm::SamplesPerBlock);
    for (size_t I = 0; I < Pcm.size(); ++I)
      Pcm[I] = static_cast<int16_t>(Amplitude * 32767 * std::sin(2 * M_PI * 700 * I / 8000.0));
    QByteArray B(4 * KRGsm::BlockBytes, 0);
    for (int Block = 0; Block < 4; ++Block)
      Encoder.EncodeBlock(Pcm.data() + Block * KRGsm::SamplesPerBlock,
                          reinterpret_cast<uint8_t*>(B.data()) + Block * KRGsm::BlockBytes);
    return B;
  };
  const QByteArray Silent = Blocks(0);
  const QByteArray Loud = Blocks(0.9);
  TLevelMeter Meter;
  Meter.Add(Gsm, Silent.constData(), static_cast<uint32_t>(Silent.size()));
  EXPECT_LT(Meter.Take().Peak, 0.01f);
  Meter.Add(Gsm, Loud.constData(), static_cast<uint32_t>(Loud.size()));
  EXPECT_GT(Meter.Take().Peak, 0.5f);
}

TEST_F(ClientEngineTest, ReceivedAudioIsPlayedUnlessMutedOrSilencedWhileKeying) {
  LogIn();
  struct TCase {
    bool Mute, UsePTT, PlaybackOnTX, Transmit, Played;
  };
  const TCase Cases[] = {
      {false, false, true, false, true}, {true, false, true, false, false},
      {false, true, false, true, false}, {false, true, true, true, true},
      {false, false, false, true, true}, {false, true, false, false, true},
  };
  const QByteArray Frame = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Mute << C.UsePTT << C.PlaybackOnTX << C.Transmit);
    Client.Mute = C.Mute;
    Client.UsePTT = C.UsePTT;
    Client.SetPlaybackOnTX(C.PlaybackOnTX);
    Client.SetTransmit(C.Transmit);
    ASSERT_EQ(Client.GetTransmit(), C.Transmit);
    EXPECT_EQ(PlayedOnce(Frame), C.Played);
    Client.SetTransmit(false);
  }

  // Unplayed blocks are not counted: muted, the received rate reads zero.
  Client.Mute = true;
  for (int I = 0; I < 20; ++I) Server.SendAudio(QByteArray(400, 'x'));
  Traffic.clear();
  ASSERT_TRUE(WaitFor([&] { return Traffic.size() >= 2; }, NetWaitMs));
  EXPECT_EQ(Traffic.back().first, "0.0 kB/s");
}

TEST_F(ClientEngineTest, OneChannelOfAStereoStreamSoundsOnBothSides) {
  LogIn(QStringLiteral("KAVREL||C:PCM8||M:2||B:8||"));
  Client.SetChannelRight(false);
  Played.clear();
  Server.SendAudio(Bytes({1, 2, 3, 4}));
  ASSERT_TRUE(WaitFor([&] { return !Played.empty(); }, NetWaitMs));
  EXPECT_EQ(Played.front(), Bytes({1, 1, 3, 3}));
}

TEST_F(ClientEngineTest, ChannelRulesKeepOneChannelOn) {
  int Changes = 0;
  Client.OnChannelChange = [&](void*) { ++Changes; };
  struct TCase {
    uint8_t Channels;
    bool LeftBefore, RightBefore, WriteLeft, LeftAfter;
  };
  const TCase Cases[] = {
      {1, true, true, false, true},   // mono: always left
      {2, true, false, false, true},  // never both off
      {2, true, true, false, false},  // off while the right is on
      {2, false, true, true, true},   // on always
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << int(C.Channels) << C.LeftBefore << C.RightBefore);
    AudioOut.GetCodec().SetChannels(2);
    Client.SetChannelLeft(true);
    Client.SetChannelRight(C.RightBefore);
    Client.SetChannelLeft(C.LeftBefore);
    AudioOut.GetCodec().SetChannels(C.Channels);
    Changes = 0;
    Client.SetChannelLeft(C.WriteLeft);
    EXPECT_EQ(Client.GetChannelLeft(), C.LeftAfter);
    EXPECT_EQ(Changes, 1);
  }

  // Without a playback component nothing changes and nothing is reported.
  TKRClient Bare;
  int BareChanges = 0;
  Bare.OnChannelChange = [&](void*) { ++BareChanges; };
  Bare.SetChannelRight(false);
  EXPECT_TRUE(Bare.GetChannelRight());
  EXPECT_EQ(BareChanges, 0);
}

TEST_F(ClientEngineTest, TransmitWhileNotConnectedStaysOff) {
  Client.UsePTT = true;
  Client.SetTransmit(true);
  EXPECT_FALSE(Client.GetTransmit());
  EXPECT_EQ(Transmitting, std::vector<bool>{false});
  EXPECT_FALSE(In.Device->IsOpen());
  EXPECT_EQ(Server.Connections, 0);
}

TEST_F(ClientEngineTest, TransmitSendsTheMicrophoneAndKeysTheRadio) {
  Client.UsePTT = true;
  LogIn();
  Client.SetTransmit(true);
  EXPECT_TRUE(Client.GetTransmit());
  EXPECT_TRUE(In.Device->IsStarted());
  ASSERT_TRUE(Server.WaitCommand("P:1||"));

  // 10 ms of 8 kHz 8-bit mono is one 80-byte buffer.
  ASSERT_TRUE(In.Device->Step(160));
  ASSERT_TRUE(WaitFor([&] { return Server.Audio().size() >= 2; }, NetWaitMs));
  EXPECT_EQ(Server.Audio()[0], QByteArray(80, char(128)));

  Client.SetTransmit(false);
  EXPECT_FALSE(In.Device->IsOpen());
  ASSERT_TRUE(Server.WaitCommand("P:0||"));
  EXPECT_EQ(Transmitting, (std::vector<bool>{true, false}));

  // Disabling transmission reports the state even when nothing was sent.
  Client.SetTransmitEnabled(false);
  EXPECT_EQ(Transmitting, (std::vector<bool>{true, false, false}));
}

TEST_F(ClientEngineTest, TheTransmissionEndsWithTheConnection) {
  Client.UsePTT = true;
  for (const bool Goodbye : {true, false}) {
    SCOPED_TRACE(Goodbye ? "server shutdown" : "dropped connection");
    LogIn();
    Client.SetTransmit(true);
    ASSERT_TRUE(Client.GetTransmit());
    ASSERT_TRUE(In.Device->IsStarted());
    Transmitting.clear();
    if (Goodbye) {
      Server.Send(QStringLiteral("KAVREL||D:Server Shutdown||"));
      // The release still reaches a server that has only said goodbye.
      ASSERT_TRUE(Server.WaitCommand("P:0||"));
      Server.Peer->disconnectFromHost();
    } else {
      Server.Peer->abort();
    }
    ASSERT_TRUE(WaitFor([&] { return !Client.GetTransmit(); }, NetWaitMs));
    EXPECT_FALSE(In.Device->IsOpen());
    EXPECT_EQ(Transmitting, std::vector<bool>{false});
    ASSERT_TRUE(WaitFor([&] { return !Client.KRClientNetwork.GetConnected(); }, NetWaitMs));
  }
}

TEST_F(ClientEngineTest, ACaptureDeviceThatWillNotOpenNeverKeysTheRadio) {
  Client.UsePTT = true;
  LogIn();
  In.Device->SetRefuse(KRWaveResult::BadFormat);
  Client.SetTransmit(true);
  EXPECT_FALSE(Client.GetTransmit());
  EXPECT_EQ(Transmitting, std::vector<bool>{false});
  ASSERT_TRUE(Server.WaitCommand("P:0||"));
  EXPECT_EQ(Server.Commands().size(), 2u);  // login, release
}

TEST_F(ClientEngineTest, EchoTestSendsItsToneAndMeasuresItsReturn) {
  LogIn();
  Client.EchoTest();
  EXPECT_FALSE(Client.GetTransmit());
  EXPECT_EQ(Transmitting, (std::vector<bool>{true, false}));
  ASSERT_TRUE(Server.WaitCommand("E:0||"));
  EXPECT_EQ(Server.Commands(), (std::vector<QString>{Server.Commands()[0], "E:1||", "E:0||"}));
  const QByteArray Tone = TKRClient::EchoTone(8000, 8, 1);
  ASSERT_EQ(Server.Audio().size(), 1u);
  EXPECT_EQ(Server.Audio()[0], Tone);

  // The radio's audio goes on arriving meanwhile; only the tone itself ends the measurement,
  // muted or not.
  Client.Mute = true;
  Server.SendAudio(QByteArray(80, 'r'));
  Server.SendAudio(Tone);
  ASSERT_TRUE(WaitFor([&] { return Responses > 0; }, NetWaitMs));
  EXPECT_EQ(Responses, 1);
  EXPECT_GE(Client.GetResponseTime(), 0);
  EXPECT_LT(Client.GetResponseTime(), 60000);
}

TEST(ClientEchoTone, SizesAndSamplesFollowTheFormat) {
  EXPECT_EQ(TKRClient::EchoTone(8000, 16, 1).size(), 1600);
  EXPECT_EQ(TKRClient::EchoTone(44100, 8, 2).size(), 8820);
  EXPECT_EQ(TKRClient::EchoTone(22050, 16, 2).size(), 2 * 2 * 2205);

  // 8-bit: truncate(sin * 127) + 127; 16-bit: truncate(sin * 32767), little endian; the index
  // runs over interleaved samples, so the right channel continues the left one's sine.
  const QByteArray Eight = TKRClient::EchoTone(44100, 8, 2);
  const QByteArray Sixteen = TKRClient::EchoTone(8000, 16, 1);
  for (int I : {0, 1, 2, 7, 100, 799}) {
    const double E8 = std::sin(I * 2 * M_PI * 700 / 44100);
    EXPECT_EQ(static_cast<uint8_t>(Eight[I]), static_cast<int>(std::trunc(E8 * 127)) + 127);
    const double E16 = std::sin(I * 2 * M_PI * 700 / 8000);
    const auto Sample = static_cast<int16_t>(static_cast<uint8_t>(Sixteen[2 * I]) |
                                             (static_cast<uint8_t>(Sixteen[2 * I + 1]) << 8));
    EXPECT_EQ(Sample, static_cast<int16_t>(std::trunc(E16 * 32767)));
  }
}

TEST_F(ClientEngineTest, DisconnectWhileIdleClosesAudioAndReportsZeroTraffic) {
  AudioOut.Open();
  ASSERT_TRUE(WaitFor([&] { return AudioOut.GetActive(); }, NetWaitMs));
  Client.Disconnect();
  EXPECT_FALSE(AudioOut.GetActive());
  EXPECT_FALSE(AudioIn.GetActive());
  EXPECT_EQ(Traffic, (std::vector<std::pair<QString, QString>>{{"0.0 kB/s", "0.0 kB/s"}}));
  EXPECT_EQ(BufferCounts, std::vector<QString>{"0"});
  EXPECT_FALSE(Client.TrafficTimer.isActive());
}

TEST(ClientRate, OneDecimalOfKilobytesWithAPoint) {
  EXPECT_EQ(TKRClient::FormatRate(0), "0.0 kB/s");
  EXPECT_EQ(TKRClient::FormatRate(8000), "7.8 kB/s");
}

// A server as the existing ones are: it knows only the seven codec names of the protocol,
// makes PCM8 of any other, and answers with its codec block (here: what it understood).
QString ExistingServerAnswer(const QString& Login) {
  static const QStringList Known = {"PCM8",     "PCM11",     "PCM22",    "PCM44",
                                    "GSM610_8", "GSM610_11", "GSM610_22"};
  const QString Asked = KRProtocol::ReadField(Login, u"C").value_or("PCM8");
  const QString Codec = Known.contains(Asked) ? Asked : QStringLiteral("PCM8");
  return QStringLiteral("KAVREL||C:%1||M:%2||B:%3||")
      .arg(Codec, KRProtocol::ReadField(Login, u"M").value_or("1"),
           KRProtocol::ReadField(Login, u"B").value_or("8"));
}

// Set to Opus both ways, the client asks for it, gets what the server answers and plays
// that; its microphone sends Opus only to a server that said it speaks it, PCM8 otherwise.
// An existing server sees exactly the commands it always saw; this project's server is
// offered voice datagrams once, unless the user turned UDP off.
TEST_F(ClientEngineTest, OpusFallsBackToPcm8AgainstAnExistingServer) {
  struct TCase {
    bool Existing, UseUdp;
  };
  for (const TCase& Case : {TCase{true, true}, TCase{false, true}, TCase{false, false}}) {
    const bool Existing = Case.Existing;
    SCOPED_TRACE(Existing ? "existing server" : "this project's server");
    SCOPED_TRACE(Case.UseUdp ? "UDP on" : "UDP off");
    Client.UseUdp = Case.UseUdp;
    AudioOut.GetCodec().SetCodec(TCodec::OPUS16);
    AudioOut.GetCodec().SetBitsPerSample(16);
    AudioOut.GetCodec().SetOpusKbps(32);
    AudioIn.GetCodec().SetCodec(TCodec::OPUS16);
    AudioIn.GetCodec().SetBitsPerSample(16);
    AudioIn.GetCodec().SetBufferLength(20);
    Client.Connect();
    ASSERT_TRUE(Server.WaitFrames(1));
    ASSERT_TRUE(WaitFor([&] { return Client.KRClientNetwork.GetConnected(); }, NetWaitMs));
    const QString Login = Server.Commands().at(0);
    EXPECT_TRUE(Login.startsWith("U:DL1ABC||P:secret||C:OPUS16||M:1||B:16||R:32||"))
        << Login.toStdString();
    const int Before = CodecChanges;
    Server.Send(Existing ? ExistingServerAnswer(Login)
                         : QStringLiteral("KAVREL||C:OPUS16||M:1||B:16||R:32||O:1||"));
    ASSERT_TRUE(WaitFor([&] { return CodecChanges > Before && AudioOut.GetActive(); }, NetWaitMs));
    EXPECT_EQ(AudioOut.GetCodec().GetCodec(), Existing ? TCodec::PCM8 : TCodec::OPUS16);
    if (Existing) {
      EXPECT_TRUE(PlayedOnce(QByteArray(160, char(0))));  // 10 ms of 16-bit PCM8
    }

    Client.SetTransmit(true);
    ASSERT_TRUE(Client.GetTransmit());
    const size_t Sent = Server.Audio().size();
    ASSERT_TRUE(In.Device->Step(Existing ? 160 : 320));
    ASSERT_TRUE(WaitFor([&] { return Server.Audio().size() > Sent; }, NetWaitMs));
    const QByteArray Mic = Server.Audio().back();
    if (Existing) {
      EXPECT_EQ(Mic, QByteArray(320, char(0)));  // 20 ms of 8 kHz 16-bit silence
    } else {
      EXPECT_EQ(TOpusDecoder::PacketSamples(reinterpret_cast<const uint8_t*>(Mic.constData()),
                                            uint32_t(Mic.size()), 16000),
                320u);
    }
    // The offer left right after the codec answer, before the microphone's frame.
    const std::vector<QString> Commands = Server.Commands();
    if (Existing || !Case.UseUdp) {
      EXPECT_EQ(Commands, std::vector<QString>{Login});
    } else {
      ASSERT_EQ(Commands.size(), 2u);
      EXPECT_TRUE(Commands[1].startsWith("V:1||K:")) << Commands[1].toStdString();
      EXPECT_EQ(Commands[1].size(), 52);
    }
    Client.Disconnect();
    ASSERT_TRUE(Server.WaitPeerClosed());
  }
}

}  // namespace
