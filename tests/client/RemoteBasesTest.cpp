/*
 * Tests TRemoteBases, which keeps remote servers in numbered slots, against a settings file inside
 * a temporary directory. Most tests write raw sections with Store, load them into a TRemoteBases
 * and check the slots, the usable count, the active index, the host, whether the connection is
 * valid, and the connect actions. Some tests save back and reload into a second object to see what
 * actually reached the file. SetUp must name the file before any TSettingsStore::Open, and
 * TearDown clears that name. The last test checks TConnectionActions on its own.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <iterator>
#include <stdexcept>

#include "KRSettings.h"
#include "RemoteBases.h"

namespace {

using namespace RemoteServerSettings;

// One section as Store writes it. Section is the number in the section name, not the slot the
// entry lands in. Initializers that stop early leave Active false, AudioPort 4000 and Port 0.
struct StoredBase {
  int Section;
  QString Hostname, Host, Username, Password;
  bool Active = false;
  int AudioPort = 4000;
  int Port = 0;
};

class RemoteBasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    TSettingsStore::SetFileName(FDir.filePath(QStringLiteral("Kavrel.ini")));
  }
  void TearDown() override { TSettingsStore::SetFileName(QString()); }

  static QString Section(int Index) { return BaseSection(RemoteBasesKey, Index); }

  // Writes every value of each entry, including empty strings and a zero port, so an empty field
  // is stored as empty rather than left absent. All entries are committed once, and a failed
  // commit fails the test with the store's error text.
  static void Store(std::initializer_list<StoredBase> Bases) {
    auto Ini = TSettingsStore::Open();
    for (const StoredBase& b : Bases) {
      const QString s = Section(b.Section);
      Ini->WriteString(s, HostnameValue, b.Hostname);
      Ini->WriteString(s, IPValue, b.Host);
      Ini->WriteInteger(s, PortValue, b.Port);
      Ini->WriteInteger(s, AudioPortValue, b.AudioPort);
      Ini->WriteString(s, UsernameValue, b.Username);
      Ini->WriteString(s, PasswordValue, b.Password);
      Ini->WriteBool(s, ActiveValue, b.Active);
    }
    ASSERT_TRUE(Ini->Commit()) << Ini->ErrorText().toStdString();
  }

  // Opens a fresh store on each call, so it reads whatever earlier Store or Save calls have
  // committed.
  static void Load(TRemoteBases& Bases) { Bases.Load(*TSettingsStore::Open()); }
  static void Save(TRemoteBases& Bases) {
    auto Ini = TSettingsStore::Open();
    Bases.Save(*Ini);
    ASSERT_TRUE(Ini->Commit()) << Ini->ErrorText().toStdString();
  }

  // Which actions show a check mark, as a string of slot digits ("3" or "" for none).
  static std::string CheckedActions(const TRemoteBases& Bases) {
    std::string Checked;
    for (int i = 0; i < TConnectionActions::Count; ++i)
      if (Bases.ConnectionActions().Action(i).Checked)
        Checked += char('0' + i);
    return Checked;
  }

  // Lives as long as the fixture. SetUp asserts it was created before it names the settings file
  // inside it.
  QTemporaryDir FDir;
};

// Sections 1 and 4 fill slots 0 and 1, and slot 2 stays default-constructed. Only Bravo is active,
// so the active index is 1, the host is Bravo's address and only action 1 is checked. Unused
// actions keep the bare "Connect to " caption and stay hidden. Each action's Tag equals its slot.
TEST_F(RemoteBasesTest, SectionsFillSlotsInOrderWithoutGaps) {
  Store({{1, "Alpha", "alpha.example", "DL1AAA", "pw1", false, 4001, 7},
         {4, "Bravo", "10.0.0.2", "DL2BBB", "pw2", true, 4002}});
  TRemoteBases Bases;
  Load(Bases);

  const TRemoteBaseParameter First = Bases.GetRemoteBase(0);
  EXPECT_EQ(First.Hostname, "Alpha");
  EXPECT_EQ(First.Host, "alpha.example");
  EXPECT_EQ(First.Port, 7u);
  EXPECT_EQ(First.AudioPort, 4001u);
  EXPECT_EQ(First.Username, "DL1AAA");
  EXPECT_EQ(First.Password, "pw1");
  EXPECT_FALSE(First.Active);
  EXPECT_EQ(Bases.GetRemoteBase(1).Hostname, "Bravo");
  EXPECT_EQ(Bases.GetRemoteBase(2), TRemoteBaseParameter{});
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 2);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 1);
  EXPECT_EQ(Bases.GetHost(), "10.0.0.2");
  EXPECT_TRUE(Bases.GetValidConnection());

  const TConnectionActions& Actions = Bases.ConnectionActions();
  EXPECT_EQ(Actions.Action(0).Caption, "Connect to Alpha");
  EXPECT_EQ(Actions.Action(1).Caption, "Connect to Bravo");
  EXPECT_EQ(Actions.Action(2).Caption, "Connect to ");
  EXPECT_TRUE(Actions.Action(0).Visible);
  EXPECT_TRUE(Actions.Action(1).Visible);
  for (int i = 2; i < TConnectionActions::Count; ++i) EXPECT_FALSE(Actions.Action(i).Visible) << i;
  EXPECT_EQ(Actions.Action(4).Tag, 4);
  EXPECT_EQ(CheckedActions(Bases), "1");
}

// Before any Load, action 0 and the host hold built-in placeholders. Loading an empty file puts
// the default server into slot 0, marked active, with its fixed credentials and audio port 4000.
TEST_F(RemoteBasesTest, EmptyStoreGivesTheDefaultServer) {
  TRemoteBases Bases;
  EXPECT_EQ(Bases.ConnectionActions().Action(0).Caption, "Connection 1");
  EXPECT_EQ(Bases.GetHost(), "localhost");
  Load(Bases);

  const TRemoteBaseParameter Entry = Bases.GetRemoteBase(0);
  EXPECT_EQ(Entry.Hostname, "localhost");
  EXPECT_EQ(Entry.Host, "localhost");
  EXPECT_EQ(Entry.AudioPort, 4000u);
  EXPECT_EQ(Entry.Username, "TEST");
  EXPECT_EQ(Entry.Password, "qoxa");
  EXPECT_TRUE(Entry.Active);
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 0);
  EXPECT_TRUE(Bases.GetValidConnection());
  EXPECT_EQ(Bases.ConnectionActions().Action(0).Caption, "Connect to localhost");
  EXPECT_EQ(CheckedActions(Bases), "0");
}

// Both blocks share one settings file, so the second block still finds section 2 from the first.
TEST_F(RemoteBasesTest, EntryWithoutPasswordIsKeptButNeverCountedOrActive) {
  // Alone, it gives way to the default server; its unused Port survives.
  {
    Store({{2, "Alpha", "alpha.example", "DL1AAA", "", true, 4001, 9}});
    TRemoteBases Bases;
    Load(Bases);
    const TRemoteBaseParameter Entry = Bases.GetRemoteBase(0);
    EXPECT_EQ(Entry.Hostname, "localhost");
    EXPECT_EQ(Entry.Password, "qoxa");
    EXPECT_EQ(Entry.Port, 9u);
    EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
    EXPECT_EQ(Bases.GetActiveRemoteBase(), 0);
  }
  // Beside a usable one, it stays in its slot as read.
  {
    // Section 3 follows section 2, so Alpha (no password) takes slot 0 and Bravo takes slot 1.
    // Alpha keeps its Active flag but is not counted. Bravo is inactive, so no slot is active and
    // GetHost falls back to "localhost".
    Store({{3, "Bravo", "10.0.0.2", "DL2BBB", "pw2", false}});
    TRemoteBases Bases;
    Load(Bases);
    EXPECT_EQ(Bases.GetRemoteBase(0).Hostname, "Alpha");
    EXPECT_TRUE(Bases.GetRemoteBase(0).Active);
    EXPECT_EQ(Bases.GetRemoteBase(1).Hostname, "Bravo");
    EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
    EXPECT_EQ(Bases.GetActiveRemoteBase(), -1);
    EXPECT_FALSE(Bases.GetValidConnection());
    EXPECT_EQ(Bases.GetHost(), "localhost");
  }
}

// The cases are, in order: no hostname, no host, no username, no password (active), and audio port
// 0 (active). Each case overwrites section 0 beside a complete but inactive entry in section 1.
// The count stays 1, and even an active incomplete entry leaves no active slot.
TEST_F(RemoteBasesTest, IncompleteEntriesAreNotCounted) {
  const StoredBase Cases[] = {
      {0, "", "h", "u", "p"},       {0, "n", "", "u", "p"},           {0, "n", "h", "", "p"},
      {0, "n", "h", "u", "", true}, {0, "n", "h", "u", "p", true, 0},
  };
  for (int i = 0; i < int(std::size(Cases)); ++i) {
    Store({Cases[i], {1, "Good", "good.example", "DL1GGG", "pw", false}});
    TRemoteBases Bases;
    Load(Bases);
    EXPECT_EQ(Bases.GetRemoteBaseCount(), 1) << "case " << i;
    EXPECT_EQ(Bases.GetActiveRemoteBase(), -1) << "case " << i;
  }
}

// When two slots are active, the later one becomes the active index. Slot 0 still keeps its Active
// flag through Save and a reload. The reload must match slot by slot, including Alpha's Port 5.
TEST_F(RemoteBasesTest, LaterOfTwoActiveEntriesWinsAndBothStayActive) {
  Store({{0, "Alpha", "alpha.example", "DL1AAA", "pw1", true, 4001, 5},
         {1, "Bravo", "10.0.0.2", "DL2BBB", "pw2", true, 4002}});
  TRemoteBases Bases;
  Load(Bases);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 1);
  EXPECT_EQ(Bases.GetHost(), "10.0.0.2");
  EXPECT_TRUE(Bases.GetRemoteBase(0).Active);
  EXPECT_EQ(CheckedActions(Bases), "1");

  Save(Bases);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 1);
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 2);

  TRemoteBases Again;
  Load(Again);
  for (int i = 0; i < TRemoteBases::SlotCount; ++i)
    EXPECT_EQ(Again.GetRemoteBase(i), Bases.GetRemoteBase(i)) << i;
  EXPECT_TRUE(Again.GetRemoteBase(0).Active);
  EXPECT_EQ(Again.GetRemoteBase(0).Port, 5u);
}

// The name is set before Load and matched without regard to case ("ALPHA" finds "Alpha"). The
// match makes Alpha the only active slot and clears the stored flags of Bravo and Charlie.
TEST_F(RemoteBasesTest, CommandLineNameSelectsOnlyThatServer) {
  Store({{0, "Alpha", "alpha.example", "DL1AAA", "pw1", false},
         {1, "Bravo", "10.0.0.2", "DL2BBB", "pw2", true},
         {2, "Charlie", "charlie.example", "DL3CCC", "pw3", true}});
  TRemoteBases Bases;
  Bases.SetConnectionName("ALPHA");
  Load(Bases);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 0);
  EXPECT_EQ(Bases.GetHost(), "alpha.example");
  EXPECT_TRUE(Bases.GetValidConnection());
  EXPECT_TRUE(Bases.GetRemoteBase(0).Active);
  EXPECT_FALSE(Bases.GetRemoteBase(1).Active);
  EXPECT_FALSE(Bases.GetRemoteBase(2).Active);
  EXPECT_EQ(CheckedActions(Bases), "0");
}

// A name that matches no slot leaves the Active flags exactly as they were read.
TEST_F(RemoteBasesTest, UnknownCommandLineNameKeepsTheStoredChoice) {
  Store({{0, "Alpha", "alpha.example", "DL1AAA", "pw1", true}});
  TRemoteBases Bases;
  Bases.SetConnectionName("zulu");
  Load(Bases);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 0);
  EXPECT_TRUE(Bases.GetRemoteBase(0).Active);
}

// Clearing slot 1 leaves no active entry. After Save the active index is -1 and the host is empty
// rather than "localhost", and section 1 is gone from the file.
TEST_F(RemoteBasesTest, SaveWithoutActiveEntryLeavesNoConnection) {
  Store({{0, "Alpha", "alpha.example", "DL1AAA", "pw1", false},
         {1, "Bravo", "10.0.0.2", "DL2BBB", "pw2", true}});
  TRemoteBases Bases;
  Load(Bases);
  Bases.SetRemoteBase(1, TRemoteBaseParameter{});  // the settings dialog removed Bravo
  Save(Bases);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), -1);
  EXPECT_FALSE(Bases.GetValidConnection());
  EXPECT_EQ(Bases.GetHost(), "");
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
  EXPECT_FALSE(TSettingsStore::Open()->SectionExists(Section(1)));
}

// Slot 0 has no hostname, so it is not written. The stale section 5 is removed, and slot 1 is
// written under section 1. On reload Bravo moves up to slot 0 and becomes active index 0, and
// action 1 is hidden again.
TEST_F(RemoteBasesTest, EntryWithoutNameIsNeitherWrittenNorShown) {
  Store({{0, "Old", "old.example", "DL1OOO", "pw0", false},
         {5, "Stale", "stale.example", "DL5SSS", "pw5", false}});
  TRemoteBases Bases;
  Bases.SetRemoteBase(0, {"", "nameless.example", 0, "DL9XXX", "pw9", false, 4000, false, {}});
  Bases.SetRemoteBase(1, {"Bravo", "10.0.0.2", 0, "DL2BBB", "pw2", true, 4002, false, {}});
  Save(Bases);
  // The active slot, not its place among the written ones, is what a connect reads next.
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 1);
  EXPECT_EQ(Bases.GetHost(), "10.0.0.2");
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
  {
    auto Ini = TSettingsStore::Open();
    EXPECT_FALSE(Ini->SectionExists(Section(0)));
    EXPECT_TRUE(Ini->SectionExists(Section(1)));
    EXPECT_FALSE(Ini->SectionExists(Section(5)));
  }

  TRemoteBases Again;
  Load(Again);
  EXPECT_EQ(Again.GetRemoteBase(0).Hostname, "Bravo");
  EXPECT_EQ(Again.GetActiveRemoteBase(), 0);
  EXPECT_TRUE(Again.ConnectionActions().Action(0).Visible);
  EXPECT_FALSE(Again.ConnectionActions().Action(1).Visible);
}

// The second Load starts from scratch. Bravo moves to slot 0, slot 1 is emptied, and Alpha's
// active choice disappears with its section, leaving index -1.
TEST_F(RemoteBasesTest, SecondLoadReadsTheListAfresh) {
  Store({{0, "Alpha", "alpha.example", "DL1AAA", "pw1", true},
         {1, "Bravo", "10.0.0.2", "DL2BBB", "pw2", false}});
  TRemoteBases Bases;
  Load(Bases);
  TSettingsStore::Open()->EraseSection(Section(0));
  Load(Bases);
  EXPECT_EQ(Bases.GetRemoteBaseCount(), 1);
  EXPECT_EQ(Bases.GetRemoteBase(0).Hostname, "Bravo");
  EXPECT_EQ(Bases.GetRemoteBase(1), TRemoteBaseParameter{});
  EXPECT_EQ(Bases.GetActiveRemoteBase(), -1);
  EXPECT_FALSE(Bases.GetValidConnection());
  EXPECT_FALSE(Bases.ConnectionActions().Action(1).Visible);
}

// TLS and its pinned fingerprint travel through a save and a load; a server without them is
// written as before, without the two values.
TEST_F(RemoteBasesTest, TlsAndItsFingerprintAreKeptAndAbsentWhereUnused) {
  // Secure has no Active initializer, so only Plain is active.
  Store(
      {{0, "Plain", "10.0.0.1", "DL1ABC", "pw", true}, {1, "Secure", "10.0.0.2", "DL1ABC", "pw"}});
  TRemoteBases Bases;
  Load(Bases);
  TRemoteBaseParameter Secure = Bases.GetRemoteBase(1);
  EXPECT_FALSE(Secure.Secure);
  Secure.Secure = true;
  // "SHA256:" followed by 32 colon-separated hex pairs: 31 copies of "0A:" and a final "0A".
  Secure.TlsFingerprint = "SHA256:" + QString("0A:").repeated(31) + "0A";
  Bases.SetRemoteBase(1, Secure);
  Save(Bases);

  TRemoteBases Again;
  Load(Again);
  EXPECT_EQ(Again.GetRemoteBase(1), Secure);
  EXPECT_FALSE(Again.GetRemoteBase(0).Secure);
  auto Ini = TSettingsStore::Open();
  // Plain never had TLS set, so its section must lack both values rather than store them as false
  // or empty.
  EXPECT_FALSE(Ini->ValueExists(Section(0), SecureValue));
  EXPECT_FALSE(Ini->ValueExists(Section(0), TlsFingerprintValue));
}

// Slot indexes run from 0 to 5. For the active index, -1 is also accepted and means no slot.
TEST_F(RemoteBasesTest, IndexesOutsideTheSlotsAreRefused) {
  TRemoteBases Bases;
  EXPECT_THROW(Bases.GetRemoteBase(6), std::out_of_range);
  EXPECT_THROW(Bases.SetRemoteBase(-1, {}), std::out_of_range);
  EXPECT_THROW(Bases.SetActiveRemoteBase(6), std::out_of_range);
  Bases.SetActiveRemoteBase(5);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), 5);
  Bases.SetActiveRemoteBase(-1);
  EXPECT_EQ(Bases.GetActiveRemoteBase(), -1);
}

// Checking an action clears all others, and unchecking an action that is not checked changes
// nothing, so only 4 ends up checked. Index 6 is out of range.
TEST(ConnectionActions, CheckingOneClearsTheOthers) {
  TConnectionActions Actions;
  Actions.SetChecked(1, true);
  Actions.SetChecked(4, true);
  Actions.SetChecked(2, false);  // unchecking leaves the checked one alone
  for (int i = 0; i < TConnectionActions::Count; ++i)
    EXPECT_EQ(Actions.Action(i).Checked, i == 4) << i;
  EXPECT_THROW(Actions.SetChecked(6, true), std::out_of_range);
}

}  // namespace
