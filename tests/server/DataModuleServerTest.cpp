// The server data module: its settings on a real settings file, and PTT keying on a fake
// serial port whose lines the test reads back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "DataModuleServer.h"
#include "KRAuthentication.h"
#include "KRSettings.h"
#include "TestUtil.h"

using namespace kavrel_test;

namespace {

const QString ServerKey = KavrelKey + "Server";
const QString UsersKey = KavrelKey + "Server\\Users";

// Settings file and autostart folder of the test's own.
class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    FSavedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", Dir.path().toUtf8());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override {
    TSettingsStore::SetFileName(QString());
    if (FSavedXdg.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", FSavedXdg);
  }

  static void Store(const std::function<void(TSettingsView&)>& Edit) {
    auto View = TSettingsStore::Open();
    Edit(*View);
    ASSERT_TRUE(View->Commit()) << View->ErrorText().toStdString();
  }
  QString FileText() const {
    QFile F(Dir.filePath("Kavrel.ini"));
    return F.open(QIODevice::ReadOnly) ? QString::fromUtf8(F.readAll()) : QString();
  }

  QTemporaryDir Dir;

 private:
  QByteArray FSavedXdg;
};

TEST_F(DataModuleTest, EveryValueSurvivesWriteAndRead) {
  {
    TDMServer DM;
    DM.SetSystemTray(true);
    DM.SetStartMinimized(true);
    DM.SetAutoRunRegistry(true);
    DM.SetAutoStart(false);
    DM.SetLastSetting("PTT");
    DM.KRServer.BroadcastAudioOnTX = false;
    DM.KRServer.AudioPort = 4711;
    DM.SetPassword("s3cret");
    TKRCodec& In = DM.KRAudioIn.GetCodec();
    In.SetBitsPerSample(16);
    In.SetBufferLength(40);
    In.SetChannels(2);
    In.SetCodec(TCodec::PCM22);
    In.SetDeviceID(3);
    In.SetUserChosenCodec(false);
    TKRCodec& Out = DM.KRAudioOut.GetCodec();
    Out.SetBitsPerSample(16);
    Out.SetChannels(2);
    Out.SetCodec(TCodec::GSM610_11);
    Out.SetDeviceID(2);
    Out.SetUserChosenCodec(false);
    DM.SetUsers({"ALPHA", "BRAVO"});
    DM.SetPTTPort("ttyS9");
    DM.SetPinTypeRTS(TPinType::pinPTT);
    DM.SetPinTypeDTR(TPinType::pinAlwaysOn);
    DM.SetPTTLead(120);
    DM.SetPTTTail(250);
    DM.SetPTTTimeout(42);
    ASSERT_TRUE(DM.SetKeyingSilence(1500));
    ASSERT_TRUE(DM.IniWrite()) << DM.GetSettingsErrorText().toStdString();
  }
  TDMServer DM;
  DM.IniRead();
  EXPECT_TRUE(DM.GetSystemTray());
  EXPECT_TRUE(DM.GetStartMinimized());
  EXPECT_TRUE(DM.GetAutoRunRegistry());
  EXPECT_FALSE(DM.GetAutoStart());
  EXPECT_EQ(DM.GetLastSetting(), "PTT");
  EXPECT_FALSE(DM.KRServer.BroadcastAudioOnTX);
  EXPECT_EQ(DM.KRServer.AudioPort, 4711);
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("s3cret", DM.GetPasswordVerifier()));
  const TKRCodec& In = DM.KRAudioIn.GetCodec();
  EXPECT_EQ(In.GetBitsPerSample(), 16);
  EXPECT_EQ(In.GetBufferLength(), 40);
  EXPECT_EQ(In.GetChannels(), 2);
  EXPECT_EQ(In.GetCodec(), TCodec::PCM22);
  EXPECT_EQ(In.GetDeviceID(), 3u);
  EXPECT_FALSE(In.GetUserChosenCodec());
  const TKRCodec& Out = DM.KRAudioOut.GetCodec();
  EXPECT_EQ(Out.GetBitsPerSample(), 16);
  EXPECT_EQ(Out.GetChannels(), 2);
  EXPECT_EQ(Out.GetCodec(), TCodec::GSM610_11);
  EXPECT_EQ(Out.GetDeviceID(), 2u);
  EXPECT_FALSE(Out.GetUserChosenCodec());
  EXPECT_EQ(DM.GetUsers(), QStringList({"ALPHA", "BRAVO"}));
  EXPECT_EQ(DM.GetPTTPort(), "ttyS9");
  EXPECT_EQ(DM.GetPinTypeRTS(), TPinType::pinPTT);
  EXPECT_EQ(DM.GetPinTypeDTR(), TPinType::pinAlwaysOn);
  EXPECT_EQ(DM.GetPTTLead(), 120);
  EXPECT_EQ(DM.GetPTTTail(), 250);
  EXPECT_EQ(DM.GetPTTTimeout(), 42);
  EXPECT_EQ(DM.GetKeyingSilence(), 1500);

  // The password never appears in the clear.
  EXPECT_FALSE(FileText().contains("s3cret"));
  EXPECT_FALSE(FileText().contains(":Pwd="));

  // The autostart entry runs this very program; switching autorun off removes it, and
  // removing an absent entry is no error.
  QFile Entry(TDMServer::AutorunFileName());
  ASSERT_TRUE(Entry.open(QIODevice::ReadOnly));
  const QString EntryText = QString::fromUtf8(Entry.readAll());
  EXPECT_TRUE(EntryText.contains("Name=Kavrel Server\n"));
  // The program started with a settings file of its own starts after logon with it again.
  EXPECT_TRUE(EntryText.contains("Exec=\"" + QCoreApplication::applicationFilePath() +
                                 "\" \"--config\" \"" + Dir.filePath("Kavrel.ini") + "\"\n"))
      << EntryText.toStdString();
  EXPECT_TRUE(Entry.fileName().startsWith(Dir.path() + "/autostart/"));
  DM.SetAutoRunRegistry(false);
  EXPECT_TRUE(DM.IniWrite());
  EXPECT_FALSE(QFile::exists(TDMServer::AutorunFileName()));
  EXPECT_TRUE(DM.IniWrite());
}

TEST_F(DataModuleTest, ABufferLengthChosenWhileCapturingIsStoredAtOnce) {
  TDMServer DM;
  DM.IniRead();
  DM.KRAudioIn.GetCodec().SetActive(true);
  DM.KRAudioIn.GetCodec().SetBufferLength(40);
  ASSERT_TRUE(DM.IniWrite());
  EXPECT_TRUE(FileText().contains("BufferLength=40")) << FileText().toStdString();
  EXPECT_EQ(DM.KRAudioIn.GetCodec().GetBufferLength(), 10) << "the running device keeps its own";
}

TEST_F(DataModuleTest, TheAutorunEntryStartsTheProgramWithItsSettingsFile) {
  const QString Program = "\"" + QCoreApplication::applicationFilePath() + "\"";
  struct TCase {
    QString Chosen;  // empty: the default file
    QString Exec;
  };
  const TCase Cases[] = {
      {"", "Exec=" + Program + "\n"},
      {Dir.filePath("my $1.ini"),
       "Exec=" + Program + " \"--config\" \"" + Dir.path() + "/my \\\\$1.ini\"\n"},
  };
  for (const TCase& C : Cases) {
    TSettingsStore::SetFileName(C.Chosen);
    TDMServer DM;
    DM.IniRead();
    DM.SetAutoRunRegistry(true);
    ASSERT_TRUE(DM.IniWrite()) << DM.GetSettingsErrorText().toStdString();
    QFile Entry(TDMServer::AutorunFileName());
    ASSERT_TRUE(Entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(Entry.readAll()).contains(C.Exec)) << C.Exec.toStdString();
  }
}

TEST_F(DataModuleTest, FreshInstallationReadsTheDefaults) {
  TDMServer DM;
  DM.IniRead();
  EXPECT_EQ(DM.GetUsers(), QStringList({"TEST"}));
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("qoxa", DM.GetPasswordVerifier()));
  EXPECT_TRUE(DM.GetAutoStart());
  EXPECT_EQ(DM.KRServer.AudioPort, 4000);
  // The engine's own default is false; an installation without the value broadcasts.
  EXPECT_TRUE(DM.KRServer.BroadcastAudioOnTX);
  EXPECT_EQ(DM.GetPTTTimeout(), 300);
  EXPECT_EQ(DM.GetKeyingSilence(), 2000);
  EXPECT_EQ(DM.KRAudioIn.GetCodec().GetCodec(), TCodec::PCM8);
}

TEST_F(DataModuleTest, StoredValuesOutOfRangeAreCorrectedAndSaidSo) {
  // A length beyond what the settings offer makes frames that no client takes; a port
  // outside the range would be wrapped round to another one, or to 0 (no server at all).
  struct TCase {
    const char* Ident;
    int Stored;
    int Read;
    bool Noted;
  };
  const TCase Cases[] = {
      {"BufferLength", -1, 10, true},
      {"BufferLength", 6000, 1000, true},
      {"BufferLength", 70000, 1000, true},
      {"BufferLength", 40, 40, false},
      {"Port", -1, 4000, true},
      {"Port", 65536, 4000, true},
      {"Port", 49152, 4000, true},
      {"Port", 4711, 4711, false},
      // The UDP port: 0 is off, -1 (as when absent) the TCP port's number.
      {"UdpPort", -2, -1, true},
      {"UdpPort", 65536, -1, true},
      {"UdpPort", 0, 0, false},
      {"UdpPort", 4711, 4711, false},
      // A silence limit below 0 means none; one of minutes would key for minutes.
      {"KeyingSilence", -5, 0, true},
      {"KeyingSilence", 600000, 60000, true},
      {"KeyingSilence", 0, 0, false},
      {"KeyingSilence", 1500, 1500, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Ident << " " << C.Stored);
    const QString Ident = C.Ident;
    const QString Section = Ident.endsWith("Port")     ? ServerKey
                            : Ident == "KeyingSilence" ? ServerKey + "\\PTT"
                                                       : ServerKey + "\\AudioInput";
    Store([&](TSettingsView& View) { View.WriteInteger(Section, C.Ident, C.Stored); });
    TDMServer DM;
    DM.IniRead();
    const int Read = Ident == "Port"            ? int(DM.KRServer.AudioPort)
                     : Ident == "UdpPort"       ? DM.KRServer.UdpPort
                     : Ident == "KeyingSilence" ? DM.GetKeyingSilence()
                                                : int(DM.KRAudioIn.GetCodec().GetBufferLength());
    EXPECT_EQ(Read, C.Read);
    const QString Notes = DM.GetSettingsNotes().join('\n');
    EXPECT_EQ(Notes.contains(QString::number(C.Stored)), C.Noted) << Notes.toStdString();
  }
}

TEST_F(DataModuleTest, MaxDelayIsReadInRangeAndWrittenOnlyWhenChanged) {
  const QString AudioOutput = ServerKey + "\\AudioOutput";
  struct TCase {
    const char* Stored;  // nullptr: no value
    int Read;
  };
  const TCase Cases[] = {
      {nullptr, 300}, {"120", 120},  {"40", 40},  {"2000", 2000}, {"0", 300},
      {"39", 300},    {"2001", 300}, {"-5", 300}, {"lots", 300},
  };
  for (const TCase& C : Cases) {
    Store([&](TSettingsView& View) {
      if (C.Stored)
        View.WriteString(AudioOutput, "MaxDelay", C.Stored);
      else
        View.DeleteKey(AudioOutput, "MaxDelay");
    });
    TDMServer Reader;
    Reader.IniRead();
    EXPECT_EQ(Reader.GetMaxDelay(), C.Read) << (C.Stored ? C.Stored : "absent");
    EXPECT_EQ(Reader.KRAudioOut.GetMaxDelay(), C.Read) << "applied to the playback component";
    // Not changed: stored as it was, a hand-edited value included, and absent stays absent.
    ASSERT_TRUE(Reader.IniWrite());
    auto View = TSettingsStore::Open();
    EXPECT_EQ(View->ValueExists(AudioOutput, "MaxDelay"), C.Stored != nullptr);
    EXPECT_EQ(View->ReadString(AudioOutput, "MaxDelay", ""), C.Stored ? C.Stored : "");
  }

  TDMServer Changed;
  Changed.IniRead();
  EXPECT_FALSE(Changed.SetMaxDelay(39));
  EXPECT_FALSE(Changed.SetMaxDelay(2001));
  EXPECT_EQ(Changed.GetMaxDelay(), 300) << "a refused value changes nothing";
  ASSERT_TRUE(Changed.SetMaxDelay(250));
  ASSERT_TRUE(Changed.IniWrite());
  EXPECT_EQ(TSettingsStore::Open()->ReadInteger(AudioOutput, "MaxDelay", 0), 250);
  // Another program stores its own value meanwhile; this one, unchanged since, keeps it.
  Store([&](TSettingsView& View) { View.WriteInteger(AudioOutput, "MaxDelay", 500); });
  ASSERT_TRUE(Changed.IniWrite());
  TDMServer Reread;
  Reread.IniRead();
  EXPECT_EQ(Reread.GetMaxDelay(), 500);
}

TEST_F(DataModuleTest, UserListIsReadUpToTheFirstGapAndAtMost101Names) {
  struct TCase {
    const char* Name;
    std::vector<int> Stored;  // numbers of the stored "User<n>" values
    int Expected;             // names read; 0 means the single name TEST
  };
  std::vector<int> All(201), Gap = {0, 1, 2, 3, 4, 6, 7, 8};
  std::iota(All.begin(), All.end(), 0);
  const TCase Cases[] = {{"none", {}, 0}, {"0 to 200", All, 101}, {"gap at 5", Gap, 5}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Store([&](TSettingsView& V) {
      V.EraseSection(UsersKey);
      for (int N : C.Stored)
        V.WriteString(UsersKey, QString("User%1").arg(N), QString("U%1").arg(N));
    });
    TDMServer DM;
    DM.IniRead();
    if (C.Expected == 0) {
      EXPECT_EQ(DM.GetUsers(), QStringList({"TEST"}));
      continue;
    }
    ASSERT_EQ(DM.GetUsers().size(), C.Expected);
    EXPECT_EQ(DM.GetUsers().last(), QString("U%1").arg(C.Expected - 1));
  }

  // Writing replaces the whole list.
  TDMServer DM;
  DM.IniRead();
  DM.SetUsers({"ALPHA", "BRAVO"});
  ASSERT_TRUE(DM.IniWrite());
  EXPECT_EQ(TSettingsStore::Open()->ReadSection(UsersKey), QStringList({"User0", "User1"}));
}

TEST_F(DataModuleTest, ClearPasswordIsReplacedByItsVerifierAtOnce) {
  Store([](TSettingsView& V) {
    V.WriteString(ServerKey, "PwdHash", TKRAuthentication::MakeVerifier("older"));
    V.WriteString(ServerKey, "Pwd", "hunter2");
  });
  TDMServer DM;
  DM.IniRead();
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("hunter2", DM.GetPasswordVerifier()));
  // Gone from the disk as soon as it was read, not at the next save.
  auto View = TSettingsStore::Open();
  EXPECT_FALSE(View->ValueExists(ServerKey, "Pwd"));
  EXPECT_TRUE(
      TKRAuthentication::VerifyPassword("hunter2", View->ReadString(ServerKey, "PwdHash", "")));
  EXPECT_FALSE(FileText().contains("hunter2"));
}

// A verifier of an earlier version's round count still admits, and the first admitted login
// makes it anew with today's count; the file gets it, in the same form, from the main loop.
TEST_F(DataModuleTest, AWeakerStoredVerifierIsMadeAnewAtTheNextLogin) {
  const QString Old = TKRAuthentication::MakeVerifier("s3cret", 4000);
  Store([&](TSettingsView& V) { V.WriteString(ServerKey, "PwdHash", Old); });
  TDMServer DM;
  DM.IniRead();
  TKRAuthentication& Auth = DM.KRServer.GetAuthentication();
  Auth.SetCredentials(DM.GetUsers(), DM.GetPasswordVerifier());
  QString Told;
  DM.OnSettingsReloaded = [&](const QString& Text) { Told = Text; };
  QString User;
  EXPECT_FALSE(Auth.CheckLogin("U:TEST||P:wrong||", User));
  Spin(50);
  EXPECT_EQ(DM.GetPasswordVerifier(), Old);  // only a login that knows the password does it
  ASSERT_TRUE(Auth.CheckLogin("U:TEST||P:s3cret||", User));
  const auto Stored = [] { return TSettingsStore::Open()->ReadString(ServerKey, "PwdHash", ""); };
  ASSERT_TRUE(WaitFor([&] { return Stored() != Old; }));
  EXPECT_EQ(TKRAuthentication::Iterations(Stored()), TKRAuthentication::DefaultIterations);
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("s3cret", Stored()));
  EXPECT_EQ(DM.GetPasswordVerifier(), Stored());
  EXPECT_EQ(Auth.GetPasswordVerifier(), Stored());
  EXPECT_TRUE(Told.contains("600000 rounds")) << Told.toStdString();
  // Once is enough.
  ASSERT_TRUE(Auth.CheckLogin("U:TEST||P:s3cret||", User));
  EXPECT_TRUE(WaitFor([&] { return Auth.GetPasswordVerifier() == Stored(); }));
  EXPECT_EQ(Auth.GetPasswordVerifier(), Stored());
}

TEST_F(DataModuleTest, WithoutAUsablePasswordTheDefaultStaysAndIsSaidSo) {
  // An empty clear password (as an older installation without one was once carried over)
  // would admit anyone; it goes, and the default stays in force.
  for (const bool EmptyClear : {false, true}) {
    SCOPED_TRACE(EmptyClear ? "empty Pwd" : "no password at all");
    Store([&](TSettingsView& V) {
      V.EraseSection(ServerKey);  // as carried over from an older installation
      V.WriteString(ServerKey, "LastSetting", "Server");
      V.WriteInteger(ServerKey, "Port", 4000);
      if (EmptyClear)
        V.WriteString(ServerKey, "Pwd", "");
    });
    TDMServer DM;
    DM.IniRead();
    EXPECT_TRUE(TKRAuthentication::VerifyPassword("qoxa", DM.GetPasswordVerifier()));
    EXPECT_FALSE(TKRAuthentication::VerifyPassword("", DM.GetPasswordVerifier()));
    EXPECT_TRUE(DM.GetSettingsNotes().join(' ').contains("default password"));
    EXPECT_FALSE(TSettingsStore::Open()->ValueExists(ServerKey, "Pwd"));
  }
}

TEST_F(DataModuleTest, ARunningServerKeepsWhatOthersStoredAndTakesUpNewCredentials) {
  TDMServer DM;
  DM.IniRead();
  DM.KRServer.GetAuthentication().SetCredentials(DM.GetUsers(), DM.GetPasswordVerifier());
  ASSERT_TRUE(DM.IniWrite());
  QString Told;
  DM.OnSettingsReloaded = [&](const QString& Text) { Told = Text; };

  // Another program (--set-users, --set-password, the settings of a second window) stores
  // new users, a new password and a new port while this one runs.
  Store([](TSettingsView& V) {
    V.EraseSection(UsersKey);
    V.WriteString(UsersKey, "User0", "ALICE");
    V.WriteString(ServerKey, "PwdHash", TKRAuthentication::MakeVerifier("n3w"));
    V.WriteInteger(ServerKey, "Port", 4711);
  });
  // Taken up without a restart, once the file watch has seen the change.
  ASSERT_TRUE(WaitFor([&] { return DM.GetUsers() == QStringList{"ALICE"}; }));
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("n3w", DM.GetPasswordVerifier()));
  QString User;
  EXPECT_TRUE(DM.KRServer.GetAuthentication().CheckLogin("U:ALICE||P:n3w||", User));
  EXPECT_FALSE(DM.KRServer.GetAuthentication().CheckLogin("U:TEST||P:qoxa||", User));
  EXPECT_TRUE(Told.contains("ALICE")) << Told.toStdString();

  // This program's own change is written; nothing it did not change is written back.
  DM.SetPTTTimeout(42);
  ASSERT_TRUE(DM.IniWrite());
  auto View = TSettingsStore::Open();
  EXPECT_EQ(View->ReadInteger(KavrelKey + "Server\\PTT", "Timeout", 0), 42);
  EXPECT_EQ(View->ReadInteger(ServerKey, "Port", 0), 4711);
  EXPECT_EQ(View->ReadSection(UsersKey), QStringList{"User0"});
  EXPECT_TRUE(TKRAuthentication::VerifyPassword("n3w", View->ReadString(ServerKey, "PwdHash", "")));
}

TEST(DataModuleUsers, EditedListsAreUpperCaseSortedAndWithoutDuplicates) {
  EXPECT_EQ(TDMServer::NormalizeUsers({"dl1abc", " ALPHA", "", "alpha", "Bravo "}),
            QStringList({"ALPHA", "BRAVO", "DL1ABC"}));
  EXPECT_TRUE(TDMServer::NormalizeUsers({"", " "}).isEmpty());
}

// The PTT method and its radio survive a write and read; an installation keying by the serial
// lines gets none of their values in its file, and an unknown stored method reads as the
// serial lines, said so.
TEST_F(DataModuleTest, PTTMethodSettingsSurviveAndStayAwayUntilUsed) {
  {
    TDMServer DM;
    DM.IniRead();
    ASSERT_TRUE(DM.IniWrite());
    EXPECT_FALSE(FileText().contains("Method")) << FileText().toStdString();
    EXPECT_FALSE(FileText().contains("Rig")) << FileText().toStdString();
    DM.SetPTTMethod(TPTTMethod::pmHamlib);
    DM.SetRigModel(3073);
    DM.SetRigPort("/dev/ttyUSB1");
    DM.SetRigSpeed(38400);
    DM.SetRigctld("shack:4533");
    ASSERT_TRUE(DM.IniWrite());
  }
  {
    TDMServer DM;
    DM.IniRead();
    EXPECT_EQ(DM.GetPTTMethod(), TPTTMethod::pmHamlib);
    EXPECT_EQ(DM.GetRigModel(), 3073);
    EXPECT_EQ(DM.GetRigPort(), "/dev/ttyUSB1");
    EXPECT_EQ(DM.GetRigSpeed(), 38400);
    EXPECT_EQ(DM.GetRigctld(), "shack:4533");
    EXPECT_TRUE(DM.GetSettingsNotes().isEmpty());
  }
  Store([](TSettingsView& Ini) { Ini.WriteString(KavrelKey + "Server\\PTT", "Method", "smoke"); });
  TDMServer DM;
  DM.IniRead();
  EXPECT_EQ(DM.GetPTTMethod(), TPTTMethod::pmSerialLines);
  ASSERT_EQ(DM.GetSettingsNotes().size(), 1);
  EXPECT_TRUE(DM.GetSettingsNotes()[0].contains("smoke"));
}

// --- PTT keying ---------------------------------------------------------------------------

// A serial port that keeps its lines in memory; like a real one it opens with both lines on.
struct TPortState {
  bool FailOpen = false;
  bool Open = false;
  bool RTS = false;
  bool DTR = false;
  std::vector<std::string> History;
};

class TFakePort : public TKRSerialPort {
 public:
  explicit TFakePort(std::shared_ptr<TPortState> State) : S(std::move(State)) {}
  void SetPort(const QString& Name) override { FName = Name; }
  QString GetPort() const override { return FName; }
  void SetBaudRate(int) override {}
  bool Open() override {
    if (S->FailOpen)
      return false;
    S->Open = S->RTS = S->DTR = true;
    S->History.push_back("open");
    return true;
  }
  void Close() override {
    if (S->Open)
      S->History.push_back("close");
    S->Open = false;
  }
  bool Connected() const override { return S->Open; }
  QString ErrorText() const override { return S->FailOpen ? "no such port" : ""; }
  bool SetRTS(bool On) override { return Set(S->RTS, On, "RTS"); }
  bool SetDTR(bool On) override { return Set(S->DTR, On, "DTR"); }
  bool CTS() const override { return false; }
  bool DSR() const override { return false; }
  bool DCD() const override { return false; }
  bool RING() const override { return false; }

 private:
  bool Set(bool& Line, bool On, const std::string& Name) {
    if (!S->Open)
      return false;
    Line = On;
    S->History.push_back(Name + (On ? ":1" : ":0"));
    return true;
  }
  std::shared_ptr<TPortState> S;
  QString FName;
};

class PTTKeyingTest : public ::testing::Test {
 protected:
  PTTKeyingTest() : Port(std::make_shared<TPortState>()), DM(std::make_unique<TFakePort>(Port)) {
    DM.OnPTTStatus = [this](TPTTStatus S) { Statuses.push_back(S); };
    DM.SetPTTPort("ttyUSB0");
    DM.SetPinTypeRTS(TPinType::pinPTT);
    DM.SetPinTypeDTR(TPinType::pinAlwaysOn);
  }

  void OpenPort() {
    DM.PTTOpen();
    ASSERT_EQ(DM.GetPTTStatus(), TPTTStatus::pttOff);
    Port->History.clear();
  }
  bool WaitStatus(TPTTStatus S, int Ms = 10000) {
    return WaitFor([&] { return DM.GetPTTStatus() == S; }, Ms);
  }
  bool Saw(const std::string& Entry) const {
    return std::find(Port->History.begin(), Port->History.end(), Entry) != Port->History.end();
  }

  std::shared_ptr<TPortState> Port;
  TDMServer DM;
  std::vector<TPTTStatus> Statuses;
};

TEST_F(PTTKeyingTest, OpeningSetsEveryLineToItsIdleLevel) {
  DM.PTTOpen();
  EXPECT_TRUE(Port->Open);
  EXPECT_FALSE(Port->RTS);  // PTT line, released
  EXPECT_TRUE(Port->DTR);   // always on
  EXPECT_EQ(Statuses, std::vector<TPTTStatus>{TPTTStatus::pttOff});

  DM.DoPTT(true);
  EXPECT_TRUE(Port->RTS);
  EXPECT_TRUE(DM.GetPTT());
  DM.SetPTT(false);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff));
  EXPECT_FALSE(Port->RTS);
  EXPECT_TRUE(Port->DTR);
  EXPECT_EQ(Statuses.back(), TPTTStatus::pttOff);
}

TEST_F(PTTKeyingTest, WithoutAPortNothingIsKeyed) {
  DM.SetPTTPort("");
  DM.PTTOpen();
  EXPECT_EQ(Statuses, std::vector<TPTTStatus>{TPTTStatus::pttNone});
  DM.DoPTT(true);
  EXPECT_EQ(DM.GetPTTStatus(), TPTTStatus::pttNone);
  EXPECT_FALSE(DM.GetPTT());
  EXPECT_TRUE(Port->History.empty());
}

TEST_F(PTTKeyingTest, PortThatCannotOpenIsRetriedUntilItOpens) {
  Port->FailOpen = true;
  DM.PTTOpen();
  EXPECT_EQ(DM.GetPTTStatus(), TPTTStatus::pttWaiting);
  EXPECT_EQ(DM.GetPTTErrorText(), "no such port");
  DM.DoPTT(true);
  EXPECT_EQ(DM.GetPTTStatus(), TPTTStatus::pttWaiting);
  Port->FailOpen = false;
  EXPECT_TRUE(WaitStatus(TPTTStatus::pttOff));
  EXPECT_FALSE(Port->RTS);
}

TEST_F(PTTKeyingTest, LeadAndTailDelayKeyingAndRelease) {
  OpenPort();
  DM.SetPTTLead(50);
  DM.SetPTTTail(50);
  DM.DoPTT(true);
  EXPECT_FALSE(Port->RTS);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOn));
  EXPECT_TRUE(Port->RTS);
  DM.DoPTT(false);
  EXPECT_TRUE(Port->RTS);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff));
  EXPECT_FALSE(Port->RTS);
}

TEST_F(PTTKeyingTest, RequestCancelsAPendingDelayOfTheOppositeKind) {
  OpenPort();
  DM.SetPTTLead(100);
  DM.SetPTTTail(100);
  DM.DoPTT(true);
  DM.DoPTT(false);  // released before the lead ran out
  Spin(400);
  EXPECT_FALSE(Saw("RTS:1"));
  EXPECT_EQ(DM.GetPTTStatus(), TPTTStatus::pttOff);

  DM.DoPTT(true);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOn));
  Port->History.clear();
  DM.DoPTT(false);
  DM.DoPTT(true);  // keyed again within the tail
  Spin(400);
  EXPECT_FALSE(Saw("RTS:0"));
  EXPECT_EQ(DM.GetPTTStatus(), TPTTStatus::pttOn);
}

TEST_F(PTTKeyingTest, TimeoutReleasesALineHeldTooLongAndKeyingWorksAgain) {
  OpenPort();
  DM.SetPTTTimeout(1);
  DM.DoPTT(true);
  Spin(300);
  DM.DoPTT(true);  // a repeated key request while keyed
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff));
  EXPECT_FALSE(Port->RTS);
  DM.DoPTT(true);  // after the minimum interval between key changes
  EXPECT_TRUE(WaitStatus(TPTTStatus::pttOn));
}

TEST_F(PTTKeyingTest, ClosingReleasesAtOnceDespiteATail) {
  OpenPort();
  DM.SetPTTTail(5000);
  DM.DoPTT(true);
  DM.PTTClose();
  const std::vector<std::string> Expected = {"RTS:1", "RTS:0", "close"};
  EXPECT_EQ(Port->History, Expected);
}

TEST_F(PTTKeyingTest, EngineRequestsKeyTheRadio) {
  OpenPort();
  DM.KRServer.OnPTT(true);
  EXPECT_TRUE(Port->RTS);
  DM.KRServer.OnPTT(false);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOff));
  EXPECT_FALSE(Port->RTS);
}

// Relays and amplifiers are not built for kHz keying: however fast the requests come, the line
// changes at most once per minimum interval, and ends where the last request wants it.
TEST_F(PTTKeyingTest, KeyChangesComeAtMostOncePerIntervalAndEndInTheLastRequest) {
  OpenPort();
  QElapsedTimer Clock;
  Clock.start();
  bool Want = false;
  for (int I = 0; I < 1000; ++I) {
    Want = !Want;
    DM.DoPTT(Want);
    if (I % 4 == 0)
      Spin(2);
  }
  DM.DoPTT(true);
  ASSERT_TRUE(WaitStatus(TPTTStatus::pttOn));
  Spin(2 * TDMServer::MinKeyIntervalMs);
  const qint64 Elapsed = Clock.elapsed();
  const auto Changes = std::count_if(Port->History.begin(), Port->History.end(),
                                     [](const std::string& E) { return E.rfind("RTS:", 0) == 0; });
  EXPECT_GE(Changes, 2);
  EXPECT_LE(Changes, Elapsed / TDMServer::MinKeyIntervalMs + 1) << Elapsed << " ms";
  EXPECT_TRUE(Port->RTS);
  EXPECT_EQ(Port->History.back(), "RTS:1");

  // A release after a quiet interval is obeyed at once, as is a key after it.
  Spin(TDMServer::MinKeyIntervalMs);
  Port->History.clear();
  DM.DoPTT(false);
  EXPECT_FALSE(Port->RTS);
  Spin(TDMServer::MinKeyIntervalMs);
  DM.DoPTT(true);
  EXPECT_TRUE(Port->RTS);
}

}  // namespace
