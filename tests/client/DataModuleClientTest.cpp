// The client data module: its settings in a settings file of the test's own, connecting to
// stored servers run by the test, and the foot switch on a pty with the modem-line shim.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "../audio/AudioTestUtil.h"
#include "ClientTestUtil.h"
#include "DataModuleClient.h"
#include "KRCallbackRouter.h"
#include "KRSettings.h"
#include "PtyShim.h"
#include "RemoteServerSettings.h"

using namespace kavrel_test;

namespace {

// Section names for the client's settings; a subsection is the client section joined with a
// backslash, and the tests read and write these exact sections to check where each value lands.
const QString Client = KavrelKey + "Client";
const QString AudioOutput = Client + "\\AudioOutput";
const QString AudioInput = Client + "\\AudioInput";
const QString PTT = Client + "\\PTT";

// Each test gets its own temporary directory, and the settings store is pointed at a file inside
// it, so no test sees another's settings or the user's own.
class DataModuleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    // Every later TSettingsStore::Open in the test, including those inside TDMClient, reads and
    // writes this file.
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override {
    // The wave devices of both audio components are released first, while the module and router
    // still exist.
    if (DM) {
      DM->KRAudioIn.KRWaveIn.reset();
      DM->KRAudioOut.KRWaveOut.reset();
    }
    // The router was built with pointers into DM's audio components, so it must go before DM; the
    // reverse order would leave it holding addresses of destroyed members.
    Router.reset();
    DM.reset();
    // Clearing the name keeps later code from using a file in a directory that is deleted with the
    // fixture.
    TSettingsStore::SetFileName(QString());
  }

  // A null port lets the module choose its own; tests that drive the lines by hand pass a
  // TFakePort. Every status the module reports is appended to Statuses in order, which the tests
  // compare whole or by its last entry.
  void Make(std::unique_ptr<TKRSerialPort> Port = nullptr) {
    DM = std::make_unique<TDMClient>(std::move(Port));
    Router = std::make_unique<TKRCallbackRouter>(&DM->KRAudioIn, &DM->KRAudioOut);
    DM->OnPTTStatus = [this](TPTTStatus S) { Statuses.push_back(S); };
  }
  // Writes one stored server into the given slot, always at the loopback address; the password is
  // "pw-" plus the user name so a test can find both in the login command. The failing ASSERT only
  // leaves this helper, not the test.
  static void StoreServer(int Slot, const QString& Name, quint16 Port, const QString& User,
                          bool Active) {
    using namespace RemoteServerSettings;
    auto Ini = TSettingsStore::Open();
    const QString S = BaseSection(RemoteBasesKey, Slot);
    Ini->WriteString(S, HostnameValue, Name);
    Ini->WriteString(S, IPValue, "127.0.0.1");
    Ini->WriteInteger(S, AudioPortValue, Port);
    Ini->WriteString(S, UsernameValue, User);
    Ini->WriteString(S, PasswordValue, "pw-" + User);
    Ini->WriteBool(S, ActiveValue, Active);
    ASSERT_TRUE(Ini->Commit());
  }

  QTemporaryDir Dir;
  std::unique_ptr<TDMClient> DM;
  std::unique_ptr<TKRCallbackRouter> Router;
  std::vector<TPTTStatus> Statuses;
};

TEST_F(DataModuleClientTest, VolumeAndABufferLengthChosenWhileCapturingAreStoredAtOnce) {
  Make();
  DM->IniRead();
  // Stored as a whole percentage: 0.25 is written as Volume=25.
  DM->KRClient.SetAudioOutVolume(0.25f);
  // The capture device runs: the new length applies at its next open, but is the setting now.
  DM->KRAudioIn.GetCodec().SetActive(true);
  DM->KRAudioIn.GetCodec().SetBufferLength(40);
  ASSERT_TRUE(DM->IniWrite());
  // The raw file text is checked so the exact key=value form is proven, not just a value that
  // reads back.
  const QString Text = [&] {
    QFile F(Dir.filePath("Kavrel.ini"));
    return F.open(QIODevice::ReadOnly) ? QString::fromUtf8(F.readAll()) : QString();
  }();
  EXPECT_TRUE(Text.contains("Volume=25")) << Text.toStdString();
  EXPECT_TRUE(Text.contains("BufferLength=40")) << Text.toStdString();

  // A second module built on the same file, without router or status callback, proves the values
  // survive a fresh read.
  TDMClient Reread;
  Reread.IniRead();
  EXPECT_FLOAT_EQ(Reread.KRClient.GetAudioOutVolume(), 0.25f);
  EXPECT_EQ(Reread.KRAudioIn.GetCodec().GetBufferLength(), 40);
}

TEST_F(DataModuleClientTest, FirstStartReadsDefaultsAndOffersTheLocalServer) {
  Make();
  EXPECT_EQ(DM->GetPTTPortUses(), TCOMPortUses::comDSR_DTR);
  // Open on an empty settings file replaces the constructor's values with the stored defaults.
  DM->Open();
  // The stored default of the switch line is CTS, although the module starts at DSR with DTR.
  EXPECT_EQ(DM->GetPTTPortUses(), TCOMPortUses::comCTS);
  EXPECT_EQ(DM->GetPTTPort(), "");
  EXPECT_EQ(DM->GetPinType4DTR(), TPinType::pinAlwaysOn);
  EXPECT_EQ(DM->GetPinType6DSR(), TPinType::pinPTT);
  EXPECT_EQ(DM->GetPinType7RTS(), TPinType::pinAlwaysOff);
  EXPECT_TRUE(DM->KRClient.GetPlaybackOnTX());
  EXPECT_EQ(DM->GetLastSetting(), "General");
  EXPECT_EQ(DM->KRAudioOut.GetCodec().GetCodec(), TCodec::PCM8);
  EXPECT_EQ(DM->KRAudioIn.GetCodec().GetBufferLength(), 10);

  // With no port name the switch reports only pttNone, not a waiting state.
  DM->PTTOpen();
  EXPECT_EQ(Statuses, std::vector<TPTTStatus>{TPTTStatus::pttNone});

  EXPECT_TRUE(DM->GetValidConnection());
  EXPECT_EQ(DM->GetActiveRemoteBase(), 0);
  EXPECT_EQ(DM->GetHost(), "localhost");
  EXPECT_EQ(DM->ConnectAction().Caption, "&Connect");
  EXPECT_EQ(DM->DisconnectAction().Caption, "DisconnectAction");
  EXPECT_EQ(DM->ReconnectAction().Caption, "Disconnect and Connect");
  const TClientAction First = DM->ConnectionAction(0);
  EXPECT_EQ(First.Caption, "Connect to localhost");
  EXPECT_TRUE(First.Visible);
  EXPECT_TRUE(First.Checked);
  EXPECT_EQ(First.GroupIndex, 6);
  EXPECT_EQ(First.Category, "Connections");
  // Actions exist for slots with no stored entry; they are hidden, and their Tag is the slot
  // index.
  EXPECT_FALSE(DM->ConnectionAction(5).Visible);
  EXPECT_EQ(DM->ConnectionAction(5).Tag, 5);
}

// Each stored value is read into the component that uses it and written back on Close; unknown or
// out-of-range values fall back to defaults.
TEST_F(DataModuleClientTest, SettingsRoundTripInTheirPlaces) {
  {
    auto Ini = TSettingsStore::Open();
    Ini->WriteBool(Client, "AutoConnect", true);
    Ini->WriteString(Client, "LastSetting", "Audio");
    Ini->WriteBool(Client, "SystemTray", true);
    Ini->WriteBool(Client, "UsePTT", true);
    Ini->WriteBool(Client, "PlaybackOnTX", false);
    Ini->WriteInteger(AudioOutput, "BitsPerSample", 16);
    Ini->WriteInteger(AudioOutput, "Channels", 2);
    Ini->WriteString(AudioOutput, "Codec", "PCM44");
    Ini->WriteInteger(AudioOutput, "DeviceId", 3);
    Ini->WriteInteger(AudioOutput, "LimitOverrun", 12);
    Ini->WriteInteger(AudioInput, "BitsPerSample", 16);
    Ini->WriteString(AudioInput, "BufferLength", "40");  // kept as a string when rewritten
    Ini->WriteInteger(AudioInput, "Channels", 1);
    Ini->WriteString(AudioInput, "Codec", "NOSUCH");
    Ini->WriteInteger(AudioInput, "DeviceId", 2);
    Ini->WriteString(PTT, "Port", "ttyUSB7");
    Ini->WriteInteger(PTT, "Uses", 3);
    Ini->WriteBool(PTT, "Invert", true);
    Ini->WriteInteger(PTT, "DTRPin", 0);
    Ini->WriteInteger(PTT, "DSRPin", 9);  // out of range: keeps pinPTT
    Ini->WriteInteger(PTT, "RTSPin", 1);
    ASSERT_TRUE(Ini->Commit());
  }
  Make();
  DM->Open();
  EXPECT_TRUE(DM->GetAutoConnect());
  EXPECT_EQ(DM->GetLastSetting(), "Audio");
  EXPECT_TRUE(DM->GetSystemTray());
  EXPECT_TRUE(DM->GetUsePTT());
  EXPECT_TRUE(DM->KRClient.UsePTT);
  EXPECT_FALSE(DM->KRClient.GetPlaybackOnTX());
  const TKRCodec& Out = DM->KRAudioOut.GetCodec();
  EXPECT_EQ(Out.GetCodec(), TCodec::PCM44);
  EXPECT_EQ(Out.GetChannels(), 2);
  EXPECT_EQ(Out.GetBitsPerSample(), 16);
  EXPECT_EQ(Out.GetDeviceID(), 3u);
  EXPECT_EQ(DM->KRAudioOut.GetLimitOverrun(), 12);
  const TKRCodec& In = DM->KRAudioIn.GetCodec();
  // The unknown codec name "NOSUCH" falls back to PCM8, which is also what Close writes back.
  EXPECT_EQ(In.GetCodec(), TCodec::PCM8);
  EXPECT_EQ(In.GetBufferLength(), 40);
  EXPECT_EQ(DM->GetPTTPort(), "ttyUSB7");
  // Uses=3 is read as comRING and written back as 3.
  EXPECT_EQ(DM->GetPTTPortUses(), TCOMPortUses::comRING);
  EXPECT_TRUE(DM->GetPTTInvert());
  EXPECT_EQ(DM->GetPinType4DTR(), TPinType::pinAlwaysOff);
  EXPECT_EQ(DM->GetPinType6DSR(), TPinType::pinPTT);
  EXPECT_EQ(DM->GetPinType7RTS(), TPinType::pinAlwaysOn);

  // The setter reaches the engine at once, not only at the next Open.
  DM->SetUsePTT(false);
  EXPECT_FALSE(DM->KRClient.UsePTT);
  ASSERT_TRUE(DM->Close()) << DM->GetSettingsErrorText().toStdString();
  auto Ini = TSettingsStore::Open();
  EXPECT_EQ(Ini->ReadString(Client, "UsePTT", ""), "0");
  EXPECT_EQ(Ini->ReadString(Client, "PlaybackOnTX", ""), "0");
  EXPECT_EQ(Ini->ReadString(AudioInput, "Codec", ""), "PCM8");
  EXPECT_EQ(Ini->ReadString(AudioInput, "BufferLength", ""), "40");
  EXPECT_EQ(Ini->ReadInteger(AudioOutput, "LimitOverrun", 0), 12);
  EXPECT_EQ(Ini->ReadInteger(PTT, "Uses", 0), 3);
  // DSRPin=9 was rejected on read, so the kept pinPTT is written back as 2.
  EXPECT_EQ(Ini->ReadInteger(PTT, "DSRPin", 0), 2);
  // The remote server list is saved last: the default entry of a fresh list.
  EXPECT_EQ(
      Ini->ReadString(RemoteServerSettings::BaseSection(RemoteServerSettings::RemoteBasesKey, 0),
                      "Hostname", ""),
      "localhost");
}

// MaxDelay is accepted only from 40 to 2000 inclusive; anything else, including 0, negative or
// non-numeric text, reads as 300. Close leaves the stored text as it was unless the value was
// changed through SetMaxDelay.
TEST_F(DataModuleClientTest, MaxDelayIsReadInRangeAndWrittenOnlyWhenChanged) {
  struct TCase {
    const char* Stored;  // nullptr: no value
    int Read;
  };
  const TCase Cases[] = {
      {nullptr, 300}, {"120", 120},  {"40", 40},  {"2000", 2000}, {"0", 300},
      {"39", 300},    {"2001", 300}, {"-5", 300}, {"lots", 300},
  };
  for (const TCase& C : Cases) {
    {
      auto Ini = TSettingsStore::Open();
      if (C.Stored)
        Ini->WriteString(AudioOutput, "MaxDelay", C.Stored);
      else
        Ini->DeleteKey(AudioOutput, "MaxDelay");
      ASSERT_TRUE(Ini->Commit());
    }
    // A fresh module per case reads the value just written.
    TDMClient Reader;
    Reader.Open();
    EXPECT_EQ(Reader.GetMaxDelay(), C.Read) << (C.Stored ? C.Stored : "absent");
    EXPECT_EQ(Reader.KRAudioOut.GetMaxDelay(), C.Read) << "applied to the playback component";
    // Not changed: stored as it was, a hand-edited value included, and absent stays absent.
    ASSERT_TRUE(Reader.Close());
    auto Ini = TSettingsStore::Open();
    EXPECT_EQ(Ini->ValueExists(AudioOutput, "MaxDelay"), C.Stored != nullptr);
    EXPECT_EQ(Ini->ReadString(AudioOutput, "MaxDelay", ""), C.Stored ? C.Stored : "");
  }

  TDMClient Changed;
  Changed.Open();
  // Both values lie just outside the range, so SetMaxDelay refuses them and returns false.
  EXPECT_FALSE(Changed.SetMaxDelay(39));
  EXPECT_FALSE(Changed.SetMaxDelay(2001));
  EXPECT_EQ(Changed.GetMaxDelay(), 300) << "a refused value changes nothing";
  ASSERT_TRUE(Changed.SetMaxDelay(250));
  ASSERT_TRUE(Changed.Close());
  EXPECT_EQ(TSettingsStore::Open()->ReadInteger(AudioOutput, "MaxDelay", 0), 250);
  // Another program stores its own value meanwhile; this one, unchanged since, keeps it.
  TSettingsStore::Open()->WriteInteger(AudioOutput, "MaxDelay", 500);
  // Nothing changed since the previous Close, so this one leaves the 500 written by another writer
  // in place.
  ASSERT_TRUE(Changed.Close());
  TDMClient Reread;
  Reread.Open();
  EXPECT_EQ(Reread.GetMaxDelay(), 500);
}

TEST_F(DataModuleClientTest, ConnectTogglesAndConnectionActionsSwitchServers) {
  // Alpha is stored as the active entry in slot 0 and Bravo as an inactive entry in slot 1.
  TFakeServer A, B;
  StoreServer(0, "Alpha", A.Port(), "DL1AAA", true);
  StoreServer(1, "Bravo", B.Port(), "DL2BBB", false);
  Make();
  DM->Open();
  ASSERT_EQ(DM->GetActiveRemoteBase(), 0);

  DM->Connect();
  ASSERT_TRUE(A.WaitFrames(1));
  // The first frame of a connection is the login command, carrying user, password and codec in
  // that order.
  EXPECT_TRUE(A.Commands()[0].startsWith("U:DL1AAA||P:pw-DL1AAA||C:PCM8||"));
  ASSERT_TRUE(
      WaitFor([&] { return DM->KRClient.GetConnectionStatus() == TConnectionStatus::cConnected; },
              NetWaitMs));

  DM->Connect();  // a toggle: connected, so it disconnects
  // Disconnecting is immediate: the status is checked without waiting.
  EXPECT_EQ(DM->KRClient.GetConnectionStatus(), TConnectionStatus::cDisconnected);
  ASSERT_TRUE(A.WaitPeerClosed());

  // Choosing an entry makes it the active one and connects to it.
  DM->ConnectionActionExecute(1);
  EXPECT_EQ(DM->GetActiveRemoteBase(), 1);
  ASSERT_TRUE(B.WaitFrames(1));
  EXPECT_TRUE(B.Commands()[0].startsWith("U:DL2BBB||P:pw-DL2BBB||"));
  ASSERT_TRUE(
      WaitFor([&] { return DM->KRClient.GetConnectionStatus() == TConnectionStatus::cConnected; },
              NetWaitMs));

  // The same entry again: always a fresh connection.
  DM->ConnectionActionExecute(1);
  // TFakeServer clears Frames on each new connection, so a second connection with frames means the
  // new one has already sent its login.
  ASSERT_TRUE(WaitFor([&] { return B.Connections == 2 && !B.Frames.empty(); }, NetWaitMs));

  // Reconnect opens a third connection to the same active entry.
  DM->Reconnect();
  ASSERT_TRUE(WaitFor([&] { return B.Connections == 3 && !B.Frames.empty(); }, NetWaitMs));

  // With no active entry there is nothing to connect to.
  DM->Disconnect();
  DM->SetActiveRemoteBase(-1);
  DM->Connect();
  // Gives a stray connection attempt time to arrive; the counts below prove none did.
  Spin(300);
  EXPECT_EQ(A.Connections, 1);
  EXPECT_EQ(B.Connections, 3);
}

// A port whose lines and failures the test raises itself.
class TFakePort : public TKRSerialPort {
 public:
  void SetPort(const QString& Name) override { FName = Name; }
  QString GetPort() const override { return FName; }
  void SetBaudRate(int) override {}
  // The assignment is the result: while Refuse is set, the open fails and the port stays closed.
  bool Open() override { return FOpen = !Refuse; }
  void Close() override { FOpen = false; }
  bool Connected() const override { return FOpen; }
  QString ErrorText() const override { return QStringLiteral("unplugged"); }
  // The output lines can only be set while the port is open.
  bool SetRTS(bool) override { return FOpen; }
  bool SetDTR(bool) override { return FOpen; }
  // The input lines always read low; the tests raise changes by calling the port's change
  // callbacks directly.
  bool CTS() const override { return false; }
  bool DSR() const override { return false; }
  bool DCD() const override { return false; }
  bool RING() const override { return false; }

  bool Refuse = false;  // opens fail while set (the adapter is not plugged in)

 private:
  QString FName;
  bool FOpen = false;
};

// With CTS as the switch line and the switch pressed, an error from the port must end the
// transmission, since no release will be reported.
TEST_F(DataModuleClientTest, APortLostWhileTheSwitchIsDownEndsTheTransmission) {
  TFakeServer Server;
  StoreServer(0, "Radio", Server.Port(), "DL1AAA", true);
  auto Owned = std::make_unique<TFakePort>();
  TFakePort* Port = Owned.get();
  Make(std::move(Owned));
  DM->Open();
  DM->SetPTTPort(QStringLiteral("ttyFAKE"));
  DM->SetPTTPortUses(TCOMPortUses::comCTS);
  // Capture and playback use hand-stepped test devices rather than real hardware.
  DM->KRAudioIn.GetCodec().SetDeviceID(MakeManualIn(MakeSilenceSource()).ID);
  DM->KRAudioOut.GetCodec().SetDeviceID(MakeManualOut().ID);
  DM->PTTOpen();
  DM->Connect();
  ASSERT_TRUE(
      WaitFor([&] { return DM->KRClient.GetConnectionStatus() == TConnectionStatus::cConnected; },
              NetWaitMs));
  // Raising CTS through the port's callback presses the switch; connected, this starts
  // transmitting.
  Port->OnCTSChange(true);
  ASSERT_TRUE(DM->KRClient.GetTransmit());

  // An unplugged adapter can no longer report the release: the transmission ends with it.
  Port->Close();
  Port->OnError(QStringLiteral("unplugged"));
  EXPECT_FALSE(DM->KRClient.GetTransmit());
  EXPECT_EQ(DM->GetPTTErrorText(), "unplugged");
}

TEST_F(DataModuleClientTest, AnUnpluggedFootSwitchWaitsWithItsReasonAndIsRetriedUntilBack) {
  auto Owned = std::make_unique<TFakePort>();
  TFakePort* Port = Owned.get();
  Make(std::move(Owned));
  DM->SetPTTPort(QStringLiteral("ttyFAKE"));
  // A 100 ms retry lets several attempts fall within the 350 ms wait below.
  DM->PTTLine().SetRetryMs(100);
  DM->PTTOpen();
  // The fake port opens, so the switch starts released.
  ASSERT_EQ(Statuses.back(), TPTTStatus::pttOff);

  // Refuse is set before the error, so every retry fails until it is cleared.
  Port->Refuse = true;
  Port->Close();
  Port->OnError(QStringLiteral("unplugged"));
  EXPECT_EQ(Statuses.back(), TPTTStatus::pttWaiting);
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
  EXPECT_EQ(DM->GetPTTErrorText(), "unplugged");
  Spin(350);  // tried again meanwhile, still not there
  EXPECT_EQ(DM->GetPTTStatus(), TPTTStatus::pttWaiting);
  EXPECT_FALSE(Port->Connected());

  Port->Refuse = false;
  // The next retry after Refuse is cleared opens the port, returns the switch to pttOff and clears
  // the error text.
  ASSERT_TRUE(WaitFor([&] { return DM->GetPTTStatus() == TPTTStatus::pttOff; }, NetWaitMs));
  EXPECT_EQ(Statuses.back(), TPTTStatus::pttOff);
  EXPECT_TRUE(Port->Connected());
  EXPECT_TRUE(DM->GetPTTErrorText().isEmpty());
}

// The foot switch on pty A, with the engine logged in to a raw server and capturing from a
// hand-stepped device.
class FootSwitchTest : public DataModuleClientTest {
 protected:
  // The modem-line shim must be loaded, since the line states of the pty are set and read through
  // it. The port name is stored before the module is made so Open reads it like any other setting.
  void SetUp() override {
    DataModuleClientTest::SetUp();
    ASSERT_TRUE(PtyShimLoaded());
    ASSERT_TRUE(Pair.Start(Dir.path()));
    StoreServer(0, "Radio", Server.Port(), "DL1AAA", true);
    {
      auto Ini = TSettingsStore::Open();
      Ini->WriteString(PTT, "Port", Pair.PortA());
      ASSERT_TRUE(Ini->Commit());
    }
    Make();
    DM->Open();
    DM->KRAudioIn.GetCodec().SetDeviceID(In.ID);
    DM->KRAudioOut.GetCodec().SetDeviceID(MakeManualOut().ID);
  }
  void LogIn() {
    DM->Connect();
    ASSERT_TRUE(Server.WaitFrames(1));
    ASSERT_TRUE(
        WaitFor([&] { return DM->KRClient.GetConnectionStatus() == TConnectionStatus::cConnected; },
                NetWaitMs));
  }
  // The modem-line bits of the pty's slave A, as TIOCM_ flags.
  int Lines() { return PtyLines.Get(Pair.SlaveA()); }
  // Sets a line and waits until the module has reported the switch event it causes.
  void SetLine(int Bit, bool On) {
    // The count before the change tells the wait below when the module has reported the resulting
    // event.
    const size_t Before = Statuses.size();
    PtyLines.Set(Pair.SlaveA(), Bit, On);
    ASSERT_TRUE(WaitFor([&] { return Statuses.size() > Before; }, NetWaitMs));
  }
  void Ring() {
    // The ring is held for 150 ms so several polls see it; lowering it then waits for the status
    // event, so each call is one complete ring.
    PtyLines.Set(Pair.SlaveA(), TIOCM_RNG, true);
    Spin(150);  // several polls see the ring before it ends
    SetLine(TIOCM_RNG, false);
  }

  // Dir belongs to the base class, which is constructed before these members, so its path is valid
  // here.
  TPtyLines PtyLines{Dir.filePath("lines")};
  TPtyPair Pair;
  TFakeServer Server;
  TManualIn In = MakeManualIn(MakeSilenceSource());
};

TEST_F(FootSwitchTest, DSRWithDTRDrivesTheOutputsAndReadsDSRUninverted) {
  DM->SetPTTPortUses(TCOMPortUses::comDSR_DTR);
  DM->SetPTTInvert(true);  // no effect on DSR in this mode
  DM->PTTOpen();
  ASSERT_EQ(Statuses.back(), TPTTStatus::pttOff) << DM->GetPTTErrorText().toStdString();
  // Only DTR is raised, as the default pin types set DTR always on and RTS always off.
  EXPECT_EQ(Lines() & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
  LogIn();

  SetLine(TIOCM_DSR, true);
  EXPECT_TRUE(DM->KRClient.GetTransmit());
  // Pressing the switch while connected starts the capture device.
  EXPECT_TRUE(In.Device->IsStarted());
  SetLine(TIOCM_DSR, false);
  EXPECT_FALSE(DM->KRClient.GetTransmit());

  // Any other mode leaves both outputs off.
  DM->PTTClose();
  DM->SetPTTPortUses(TCOMPortUses::comCTS);
  DM->PTTOpen();
  // In CTS mode the pin types are not applied: both outputs stay low.
  EXPECT_EQ(Lines() & (TIOCM_DTR | TIOCM_RTS), 0);
}

// For each mode, the other line is raised first and must cause no event; pressing and releasing
// the mode's own line must add exactly two. With Invert, a raised line means released: high gives
// no transmission and low gives transmission.
TEST_F(FootSwitchTest, EachLineSwitchesOnlyInItsOwnMode) {
  struct TCase {
    TCOMPortUses Uses;
    int Bit;
    bool Invert;
  };
  const TCase Cases[] = {
      {TCOMPortUses::comCTS, TIOCM_CTS, false},
      {TCOMPortUses::comCTS, TIOCM_CTS, true},
      {TCOMPortUses::comDCD, TIOCM_CAR, false},
      {TCOMPortUses::comDSR, TIOCM_DSR, true},
  };
  DM->PTTOpen();
  ASSERT_EQ(Statuses.back(), TPTTStatus::pttOff) << DM->GetPTTErrorText().toStdString();
  LogIn();
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(C.Uses) << " invert " << C.Invert);
    DM->SetPTTPortUses(C.Uses);
    DM->SetPTTInvert(C.Invert);
    // Another mode's line is ignored: no switch event at all.
    const int Other = C.Bit == TIOCM_CTS ? TIOCM_CAR : TIOCM_CTS;
    const size_t Before = Statuses.size();
    PtyLines.Set(Pair.SlaveA(), Other, true);
    SetLine(C.Bit, true);
    EXPECT_EQ(DM->KRClient.GetTransmit(), !C.Invert);
    SetLine(C.Bit, false);
    EXPECT_EQ(DM->KRClient.GetTransmit(), C.Invert);
    PtyLines.Set(Pair.SlaveA(), Other, false);
    // Lets the polls see the other line drop, so an event it caused would show in the count below.
    Spin(100);
    EXPECT_EQ(Statuses.size(), Before + 2);
    // Each case starts with transmission off, whatever the inverted release left.
    DM->KRClient.SetTransmit(false);
  }
}

TEST_F(FootSwitchTest, EachRingFlipsTheSwitch) {
  DM->SetPTTPortUses(TCOMPortUses::comRING);
  DM->PTTOpen();
  ASSERT_EQ(Statuses.back(), TPTTStatus::pttOff) << DM->GetPTTErrorText().toStdString();
  LogIn();
  Ring();
  EXPECT_TRUE(DM->KRClient.GetTransmit());
  Ring();
  EXPECT_FALSE(DM->KRClient.GetTransmit());
}

// Not connected, a switch press reports only a status and neither transmits nor opens the capture
// device.
TEST_F(FootSwitchTest, ASwitchWhileNotConnectedOnlyReportsTheStatus) {
  DM->SetPTTPortUses(TCOMPortUses::comCTS);
  DM->PTTOpen();
  ASSERT_EQ(Statuses.back(), TPTTStatus::pttOff);
  Statuses.clear();
  SetLine(TIOCM_CTS, true);
  // The only status reported after the press is pttOff.
  EXPECT_EQ(Statuses, std::vector<TPTTStatus>{TPTTStatus::pttOff});
  EXPECT_FALSE(DM->KRClient.GetTransmit());
  EXPECT_FALSE(In.Device->IsOpen());
}

TEST_F(FootSwitchTest, APortThatCannotOpenWaits) {
  // A path that does not exist cannot open, so the switch waits and keeps the reason.
  DM->SetPTTPort(Dir.filePath("no-such-port"));
  DM->PTTOpen();
  EXPECT_EQ(Statuses.back(), TPTTStatus::pttWaiting);
  EXPECT_FALSE(DM->GetPTTErrorText().isEmpty());
}

}  // namespace
