/*
 * Tests how CheckServerInstallation and CheckClientInstallation copy settings from the old key to
 * the new one, using a scratch settings file. SetUp points TSettingsStore at a fresh file in a
 * temporary directory, and TearDown clears that name again, so no test sees another's file. Each
 * test seeds old-key sections through the store, runs a check, and then reads the new-key sections
 * back in two ways. One is through the store; the other is the raw file text via Raw and Sections,
 * which shows section order and the kind prefix of each value. The cases are a first start, an old
 * server with and without users, a repeated start, client remote base slots and an unwritable
 * store.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "CheckInstallation.h"
#include "FormPlace.h"
#include "KRSettings.h"

namespace {

// Tests write under the old names and expect the results under the new ones.
const QString NewServer = KavrelKey + "Server";
const QString OldServer = KavrelOldKey + "Server";
const QString NewClient = KavrelKey + "Client";
const QString OldClient = KavrelOldKey + "Client";

class CheckInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    TSettingsStore::SetFileName(FDir.filePath("Kavrel.ini"));
  }
  // The temporary directory goes away with the fixture, so the file name set in SetUp is cleared
  // rather than left pointing into it.
  void TearDown() override { TSettingsStore::SetFileName(QString()); }
  // Gives an empty array when the file cannot be opened, as before anything has been written.
  QByteArray Raw() const {
    QFile F(TSettingsStore::FileName());
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  // The section names in the file, in order.
  QStringList Sections() const {
    QStringList Out;
    // Takes every line starting with '[' and drops its first and last character: "[Foo]" has size
    // 5, so mid(1, 3) gives "Foo". This assumes the ']' ends the line.
    for (const QByteArray& Line : Raw().split('\n'))
      if (Line.startsWith('['))
        Out << QString::fromUtf8(Line.mid(1, Line.size() - 2));
    return Out;
  }

  QTemporaryDir FDir;
};

// With no old section, a server start creates one section holding one key. PlacementFromStored
// reads its ten-number text back to the same fields.
TEST_F(CheckInstallationTest, AFirstServerStartWritesOnlyThePlacement) {
  ASSERT_TRUE(CheckServerInstallation());
  auto S = TSettingsStore::Open();
  EXPECT_EQ(Sections(), QStringList{NewServer});
  EXPECT_EQ(S->ReadSection(NewServer), QStringList{"ServerMainForm"});
  EXPECT_EQ(S->ReadString(NewServer, "ServerMainForm", ""), "0 1 -1 -1 -1 -1 25 26 355 172 ");
  const TWindowPlacement P = PlacementFromStored(S->ReadString(NewServer, "ServerMainForm", ""));
  EXPECT_EQ(P, (TWindowPlacement{0, 1, -1, -1, -1, -1, 25, 26, 355, 172}));
}

// The client gets the same kind of entry, under its own key and with its own default rectangle.
TEST_F(CheckInstallationTest, AFirstClientStartWritesOnlyThePlacement) {
  ASSERT_TRUE(CheckClientInstallation());
  auto S = TSettingsStore::Open();
  EXPECT_EQ(Sections(), QStringList{NewClient});
  EXPECT_EQ(S->ReadSection(NewClient), QStringList{"ClientMainForm"});
  EXPECT_EQ(S->ReadString(NewClient, "ClientMainForm", ""), "0 1 -1 -1 -1 -1 25 185 355 331 ");
}

TEST_F(CheckInstallationTest, AnOldServerIsCopiedWithItsUsers) {
  {
    auto S = TSettingsStore::Open();
    S->WriteString(OldServer, "ServerMainForm", "0 1 -1 -1 -1 -1 1 2 300 400 ");
    S->WriteBool(OldServer, "SystemTray", true);
    S->WriteInteger(OldServer, "Port", 4100);
    S->WriteString(OldServer, "Pwd", "secret");
    S->WriteString(OldServer + "\\AudioInput", "Codec", "GSM610_8");
    S->WriteInteger(OldServer + "\\AudioOutput", "DeviceId", 2);
    S->WriteString(OldServer + "\\PTT", "Port", "ttyUSB0");
    S->WriteInteger(OldServer + "\\PTT", "RTSPin", 2);
    S->WriteInteger(OldServer + "\\PTT", "Timeout", 60);
    S->WriteString(OldServer + "\\Users", "User0", "ALPHA");
    S->WriteString(OldServer + "\\Users", "User1", "BRAVO");
    S->WriteString(OldServer + "\\Users", "User2", "CHARLIE");
    S->WriteString(OldServer + "\\Users", "User3", "");  // ends the list
    // This entry comes after the empty User3, so the copy is expected to leave it out.
    S->WriteString(OldServer + "\\Users", "User4", "DELTA");
    // This is a subsection outside the copied set; the test later checks that no new counterpart
    // exists.
    S->WriteString(OldServer + "\\Other", "NotCopied", "x");
  }
  ASSERT_TRUE(CheckServerInstallation());
  auto S = TSettingsStore::Open();
  // Copied values and, for the absent ones, the copy's defaults.
  struct TWant {
    QString Section;
    const char* Name;
    const char* Value;
  };
  // The fallback "<absent>" makes a missing key fail the comparison, instead of matching an
  // expected empty value.
  const TWant Want[] = {
      {NewServer, "ServerMainForm", "0 1 -1 -1 -1 -1 1 2 300 400 "},
      {NewServer, "SystemTray", "1"},
      {NewServer, "StartMinimized", "0"},
      {NewServer, "AutoRunRegistry", "0"},
      {NewServer, "AutoStart", "0"},
      {NewServer, "LastSetting", ""},
      {NewServer, "BroadcastAudioOnTX", "0"},
      {NewServer, "Port", "4100"},
      {NewServer, "Pwd", "secret"},
      {NewServer + "\\AudioInput", "BitsPerSample", "8"},
      {NewServer + "\\AudioInput", "BufferLength", "10"},
      {NewServer + "\\AudioInput", "Channels", "1"},
      {NewServer + "\\AudioInput", "Codec", "GSM610_8"},
      {NewServer + "\\AudioInput", "DeviceId", "0"},
      {NewServer + "\\AudioInput", "UserChosenCodec", "1"},
      {NewServer + "\\AudioOutput", "BitsPerSample", "8"},
      {NewServer + "\\AudioOutput", "Channels", "1"},
      {NewServer + "\\AudioOutput", "Codec", "PCM8"},
      {NewServer + "\\AudioOutput", "DeviceId", "2"},
      {NewServer + "\\AudioOutput", "UserChosenCodec", "1"},
      {NewServer + "\\PTT", "Port", "ttyUSB0"},
      {NewServer + "\\PTT", "RTSPin", "2"},
      {NewServer + "\\PTT", "DTRPin", "0"},
      {NewServer + "\\PTT", "Lead", "0"},
      {NewServer + "\\PTT", "Tail", "0"},
      {NewServer + "\\PTT", "Timeout", "60"},
  };
  for (const TWant& W : Want)
    EXPECT_EQ(S->ReadString(W.Section, W.Name, "<absent>"), W.Value) << W.Name;
  // The nine keys are ServerMainForm, SystemTray, StartMinimized, AutoRunRegistry, AutoStart,
  // LastSetting, BroadcastAudioOnTX, Port and Pwd. Nothing beyond the listed ones is copied into
  // the main section.
  EXPECT_EQ(S->ReadSection(NewServer).size(), 9);
  EXPECT_EQ(S->ReadSection(NewServer + "\\Users"), QStringList({"User0", "User1", "User2"}));
  EXPECT_EQ(S->ReadString(NewServer + "\\Users", "User2", ""), "CHARLIE");
  EXPECT_FALSE(S->SectionExists(NewServer + "\\Other"));
  // Kinds: integers stay integers, Booleans are strings.
  EXPECT_TRUE(Raw().contains("i:Port=4100\n"));
  // SystemTray was written with WriteBool, yet the raw file holds it as a string valued 1.
  EXPECT_TRUE(Raw().contains("s:SystemTray=1\n"));
}

TEST_F(CheckInstallationTest, AnOldServerWithoutUsersGetsTest) {
  // AutoStart is the only old value written, and it is enough to make the old server section
  // exist.
  TSettingsStore::Open()->WriteBool(OldServer, "AutoStart", true);
  ASSERT_TRUE(CheckServerInstallation());
  auto S = TSettingsStore::Open();
  // Since the old section had no users, a single user named TEST is expected.
  EXPECT_EQ(S->ReadSection(NewServer + "\\Users"), QStringList{"User0"});
  EXPECT_EQ(S->ReadString(NewServer + "\\Users", "User0", ""), "TEST");
  // No old placement: an empty one, which the placement read treats as absent.
  EXPECT_EQ(S->ReadString(NewServer, "ServerMainForm", "<absent>"), "");
  // AutoStart itself is still carried over.
  EXPECT_TRUE(S->ReadBool(NewServer, "AutoStart", false));
  // No password either: an empty one carried over would admit anyone, so none is written and
  // the server keeps its default.
  EXPECT_FALSE(S->ValueExists(NewServer, "Pwd"));
}

// The first pair of checks copies the old values. The old values are then changed, and the second
// pair must leave the file byte for byte as it was, so existing new sections are never refreshed
// from the old ones.
TEST_F(CheckInstallationTest, ASecondStartCopiesNothing) {
  TSettingsStore::Open()->WriteString(OldServer + "\\Users", "User0", "ALPHA");
  TSettingsStore::Open()->WriteString(OldServer, "Pwd", "one");
  TSettingsStore::Open()->WriteString(OldClient, "LastSetting", "Audio");
  ASSERT_TRUE(CheckServerInstallation());
  ASSERT_TRUE(CheckClientInstallation());
  {
    auto S = TSettingsStore::Open();
    S->WriteString(OldServer, "Pwd", "two");
    S->WriteString(OldServer + "\\Users", "User1", "BRAVO");
    S->WriteString(OldClient, "LastSetting", "PTT");
  }
  // This snapshot of the whole file lets the second pair of checks be compared for any change at
  // all.
  const QByteArray Before = Raw();
  ASSERT_TRUE(CheckServerInstallation());
  ASSERT_TRUE(CheckClientInstallation());
  EXPECT_EQ(Raw(), Before);
  auto S = TSettingsStore::Open();
  // "one" comes from the first copy, not from the later "two".
  EXPECT_EQ(S->ReadString(NewServer, "Pwd", ""), "one");
  EXPECT_EQ(S->ReadString(NewClient, "LastSetting", ""), "Audio");
}

// Old slots 0 and 3 are expected as Base0 and Base3 under RemoteBases, with no renumbering to
// close the gap.
TEST_F(CheckInstallationTest, OldClientSlotsKeepTheirNumbers) {
  {
    auto S = TSettingsStore::Open();
    S->WriteBool(OldClient, "UsePTT", true);
    S->WriteInteger(OldClient + "\\PTT", "Uses", 4);
    S->WriteString(OldClient + "\\RemoteBase0", "Hostname", "Shack");
    S->WriteString(OldClient + "\\RemoteBase0", "IP", "192.0.2.7");
    S->WriteInteger(OldClient + "\\RemoteBase0", "AudioPort", 4001);
    S->WriteString(OldClient + "\\RemoteBase0", "Password", "pw");
    S->WriteBool(OldClient + "\\RemoteBase0", "Active", true);
    S->WriteString(OldClient + "\\RemoteBase3", "Hostname", "Portable");
  }
  ASSERT_TRUE(CheckClientInstallation());
  auto S = TSettingsStore::Open();
  const QString Bases = NewClient + "\\RemoteBases\\Base";
  EXPECT_TRUE(S->ReadBool(NewClient, "UsePTT", false));
  EXPECT_TRUE(S->ReadBool(NewClient, "PlaybackOnTX", false));  // absent: the copy's default
  EXPECT_EQ(S->ReadInteger(NewClient + "\\PTT", "Uses", -1), 4);
  // LimitOverrun was never written, so it appears with the copy's default of 0.
  EXPECT_EQ(S->ReadInteger(NewClient + "\\AudioOutput", "LimitOverrun", -1), 0);
  EXPECT_EQ(S->ReadString(Bases + "0", "Hostname", ""), "Shack");
  EXPECT_EQ(S->ReadString(Bases + "0", "IP", ""), "192.0.2.7");
  EXPECT_EQ(S->ReadInteger(Bases + "0", "AudioPort", 0), 4001);
  EXPECT_EQ(S->ReadString(Bases + "0", "Password", ""), "pw");
  EXPECT_TRUE(S->ReadBool(Bases + "0", "Active", false));
  EXPECT_EQ(S->ReadString(Bases + "3", "Hostname", ""), "Portable");
  // Slot 3 had only a Hostname, so AudioPort, Port and Active take the copy's defaults of 4000, 0
  // and false.
  EXPECT_EQ(S->ReadInteger(Bases + "3", "AudioPort", 0), 4000);
  EXPECT_EQ(S->ReadInteger(Bases + "3", "Port", -1), 0);
  EXPECT_FALSE(S->ReadBool(Bases + "3", "Active", true));
  // All seven keys are written, in this order, even for a slot that had only one of them.
  EXPECT_EQ(S->ReadSection(Bases + "3"),
            QStringList({"Hostname", "IP", "Port", "AudioPort", "Username", "Password", "Active"}));
  // No slot is made for numbers that had no old section.
  for (int I : {1, 2, 4, 5}) EXPECT_FALSE(S->SectionExists(Bases + QString::number(I))) << I;
}

TEST_F(CheckInstallationTest, AStoreThatCannotBeWrittenSaysSo) {
  // This creates a plain file named "file", so the settings path below it cannot become a
  // directory and the write must fail.
  QFile(FDir.filePath("file")).open(QIODevice::WriteOnly);
  TSettingsStore::SetFileName(FDir.filePath("file/Kavrel.ini"));
  QString Error;
  EXPECT_FALSE(CheckServerInstallation(&Error));
  // Failure is reported both by the false result and by a non-empty error text.
  EXPECT_FALSE(Error.isEmpty());
}

}  // namespace
