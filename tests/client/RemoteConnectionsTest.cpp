/*
 * Tests TRemoteConnections, a growable list of connections read from and written to numbered
 * sections under a root key in the settings file. The fixture points the store at a temporary file
 * and sets the root and the audio-port requirement before any call, because section names and
 * validity depend on them. The tests cover Read appending to a list already present, a write and
 * read round trip, how the root is joined to section names, the default entry for an empty list,
 * renumbering with a single active entry, validity under each port requirement, and the bounds of
 * the active index.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <stdexcept>

#include "KRSettings.h"
#include "RemoteConnections.h"
#include "RemoteServerSettings.h"

namespace {

using namespace RemoteServerSettings;

// Builds a complete entry from one name. For "Alpha" this gives IP "alpha.example", username
// "DL1ALP" and password "pw-Alpha", with Port 17. The default audio port of 4000 satisfies the
// audio-port requirement.
TRemoteConnection Connection(const QString& Name, bool Active, uint32_t AudioPort = 4000) {
  TRemoteConnection c;
  c.Hostname = Name;
  c.IP = Name.toLower() + ".example";
  c.Port = 17;
  c.AudioPort = AudioPort;
  c.Username = QStringLiteral("DL1") + Name.left(3).toUpper();
  c.Password = QStringLiteral("pw-") + Name;
  c.Active = Active;
  return c;
}

class RemoteConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    TSettingsStore::SetFileName(FDir.filePath(QStringLiteral("Kavrel.ini")));
    FList.SetRoot(RemoteBasesKey);
    FList.SetNeedAudioPort(true);
  }
  void TearDown() override { TSettingsStore::SetFileName(QString()); }

  QTemporaryDir FDir;
  TRemoteConnections FList;
};

// Section 4 holds only a hostname, so it is read but marked not valid.
TEST_F(RemoteConnectionsTest, ReadAppendsStoredConnections) {
  {
    auto Ini = TSettingsStore::Open();
    const QString s1 = BaseSection(RemoteBasesKey, 1);
    Ini->WriteString(s1, HostnameValue, "Alpha");
    Ini->WriteString(s1, IPValue, "alpha.example");
    Ini->WriteString(s1, UsernameValue, "DL1AAA");
    Ini->WriteString(s1, PasswordValue, "pw1");
    Ini->WriteBool(s1, ActiveValue, true);
    const QString s4 = BaseSection(RemoteBasesKey, 4);
    Ini->WriteString(s4, HostnameValue, "Bravo");  // incomplete
  }
  FList.SetConnections({Connection("Zulu", true)});
  // Read appends to the preset list. Zulu stays first but loses Active, because the stored Alpha
  // is active. Stored entries are numbered by list position (1 and 2), not by section number. A
  // missing audio port reads as 4000 and a missing port as 0.
  FList.Read();

  const auto& List = FList.GetConnections();
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0].Hostname, "Zulu");
  EXPECT_FALSE(List[0].Active);
  EXPECT_EQ(List[1].Hostname, "Alpha");
  EXPECT_EQ(List[1].Index, 1);
  EXPECT_EQ(List[1].AudioPort, 4000u);  // absent value
  EXPECT_EQ(List[1].Port, 0u);
  EXPECT_TRUE(List[1].Valid);
  EXPECT_TRUE(List[1].Active);
  EXPECT_EQ(List[2].Index, 2);
  EXPECT_FALSE(List[2].Valid);
  EXPECT_EQ(FList.GetActiveConnectionIndex(), 1);
  ASSERT_NE(FList.GetActiveConnection(), nullptr);
  EXPECT_EQ(FList.GetActiveConnection()->Hostname, "Alpha");
}

// Section 5 is stale. The reloaded list has exactly two entries, so Write must remove sections
// beyond the list.
TEST_F(RemoteConnectionsTest, WriteThenReadGivesTheSameList) {
  {
    auto Ini = TSettingsStore::Open();
    Ini->WriteString(BaseSection(RemoteBasesKey, 5), HostnameValue, "Stale");
  }
  FList.SetConnections({Connection("Alpha", false, 4001), Connection("Bravo", true, 4002)});
  QString Error;
  ASSERT_TRUE(FList.Write(&Error)) << Error.toStdString();

  TRemoteConnections Again;
  Again.SetRoot(RemoteBasesKey);
  Again.SetNeedAudioPort(true);
  Again.Read();
  const auto& List = Again.GetConnections();
  ASSERT_EQ(List.size(), 2u);
  for (size_t i = 0; i < List.size(); ++i) {
    const TRemoteConnection& Want = FList.GetConnections()[i];
    EXPECT_EQ(List[i].Hostname, Want.Hostname);
    EXPECT_EQ(List[i].IP, Want.IP);
    EXPECT_EQ(List[i].Port, Want.Port);
    EXPECT_EQ(List[i].AudioPort, Want.AudioPort);
    EXPECT_EQ(List[i].Username, Want.Username);
    EXPECT_EQ(List[i].Password, Want.Password);
    EXPECT_EQ(List[i].Active, Want.Active);
  }
  EXPECT_EQ(Again.GetActiveConnectionIndex(), 1);
}

TEST_F(RemoteConnectionsTest, RootWithoutTrailingBackslashNamesTheSameSections) {
  FList.SetConnections({Connection("Alpha", true)});
  // The root is given without a trailing backslash. The section name must still be the root, one
  // backslash, and "Base0".
  FList.SetRoot(QStringLiteral("Software\\Vendril\\Kavrel 64bit\\Client\\RemoteBases"));
  ASSERT_TRUE(FList.Write());
  EXPECT_TRUE(TSettingsStore::Open()->SectionExists(
      QStringLiteral("Software\\Vendril\\Kavrel 64bit\\Client\\RemoteBases\\Base0")));
}

// An empty list becomes the single default entry, which is active and valid. Its audio port is
// 4000 only when one is required, otherwise 0. Read with nothing stored gives the same entry.
TEST_F(RemoteConnectionsTest, EmptyListGetsTheDefaultEntry) {
  for (bool NeedAudioPort : {true, false}) {
    TRemoteConnections List;
    List.SetNeedAudioPort(NeedAudioPort);
    List.SetConnections({});
    ASSERT_EQ(List.GetConnections().size(), 1u);
    const TRemoteConnection& Entry = List.GetConnections()[0];
    EXPECT_EQ(Entry.Hostname, "localhost");
    EXPECT_EQ(Entry.IP, "localhost");
    EXPECT_EQ(Entry.Port, 0u);
    EXPECT_EQ(Entry.AudioPort, NeedAudioPort ? 4000u : 0u);
    EXPECT_EQ(Entry.Username, "TEST");
    EXPECT_EQ(Entry.Password, "qoxa");
    EXPECT_TRUE(Entry.Active);
    EXPECT_TRUE(Entry.Valid);
    EXPECT_EQ(List.GetActiveConnectionIndex(), 0);
  }
  FList.Read();  // nothing stored
  ASSERT_EQ(FList.GetConnections().size(), 1u);
  EXPECT_EQ(FList.GetConnections()[0].Hostname, "localhost");
}

// SetConnections overwrites Index 42 with the position 2. Audio port 0 makes Charlie invalid while
// an audio port is required. Alpha and Charlie are both active, so only the last stays active.
TEST_F(RemoteConnectionsTest, ConnectionsWriterRenumbersAndKeepsLastActive) {
  TRemoteConnection Odd = Connection("Charlie", true, 0);
  Odd.Index = 42;
  FList.SetConnections({Connection("Alpha", true), Connection("Bravo", false), Odd});
  const auto& List = FList.GetConnections();
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[2].Index, 2);
  EXPECT_FALSE(List[2].Valid);  // audio port 0
  EXPECT_FALSE(List[0].Active);
  EXPECT_TRUE(List[2].Active);
  EXPECT_EQ(FList.GetActiveConnectionIndex(), 2);
}

// A required port must be nonzero, and a port that is not required is ignored even when it is 0.
// An empty password makes the entry invalid either way.
TEST_F(RemoteConnectionsTest, ValidityFollowsThePortRequirements) {
  struct Case {
    bool NeedPort, NeedAudioPort;
    uint32_t Port, AudioPort;
    bool Valid;
  };
  const Case Cases[] = {
      {false, false, 0, 0, true}, {true, false, 0, 4000, false}, {true, false, 1, 0, true},
      {false, true, 1, 0, false}, {false, true, 0, 1, true},     {true, true, 1, 1, true},
  };
  for (const Case& c : Cases) {
    TRemoteConnections List;
    List.SetNeedPort(c.NeedPort);
    List.SetNeedAudioPort(c.NeedAudioPort);
    TRemoteConnection Entry = Connection("Alpha", false);
    Entry.Port = c.Port;
    Entry.AudioPort = c.AudioPort;
    EXPECT_EQ(List.IsValid(Entry), c.Valid)
        << c.NeedPort << c.NeedAudioPort << " " << c.Port << "/" << c.AudioPort;
  }
  TRemoteConnection NoPassword = Connection("Alpha", false);
  NoPassword.Password.clear();
  EXPECT_FALSE(FList.IsValid(NoPassword));
}

// Indexes 2 and -2 throw and leave entry 0 active. Setting -1 clears every Active flag, so
// GetActiveConnection returns null.
TEST_F(RemoteConnectionsTest, ActiveIndexOutsideTheListIsAnError) {
  FList.SetConnections({Connection("Alpha", true), Connection("Bravo", false)});
  EXPECT_THROW(FList.SetActiveConnectionIndex(2), std::out_of_range);
  EXPECT_THROW(FList.SetActiveConnectionIndex(-2), std::out_of_range);
  EXPECT_EQ(FList.GetActiveConnectionIndex(), 0);
  EXPECT_TRUE(FList.GetConnections()[0].Active);

  FList.SetActiveConnectionIndex(1);
  EXPECT_FALSE(FList.GetConnections()[0].Active);
  EXPECT_EQ(FList.GetActiveConnection()->Hostname, "Bravo");
  FList.SetActiveConnectionIndex(-1);
  EXPECT_EQ(FList.GetActiveConnection(), nullptr);
  EXPECT_FALSE(FList.GetConnections()[1].Active);
}

}  // namespace
