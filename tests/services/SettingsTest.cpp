/*
 * Tests for the settings store. SetUp points TSettingsStore at a file inside a fresh temporary
 * folder, and TearDown clears the name again. Each test takes views from Open, changes them with
 * the Write, DeleteKey and EraseSection calls, and saves them with Commit or by destroying them.
 * Raw and WriteRaw read and plant the file's bytes directly, so a test can check the stored form.
 * In that form each value is a line such as "s:Name=text" or "i:Name=number" under a bracketed
 * section header. Tests that need a second process run only when KAVREL_SERVICES_HELPER is
 * defined.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "KRSettings.h"

namespace {

// Section shaped like a registry key path: backslash-separated and containing a space. Tests that
// need subsections append a backslash and a name to it.
const QString Sec = QStringLiteral("Software\\Vendril\\Kavrel 64bit\\Server");

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    // The cfg folder does not exist yet, so the first write in a test must create it.
    FFile = FDir.filePath("cfg/Kavrel.ini");
    TSettingsStore::SetFileName(FFile);
  }
  // An empty name makes FileName fall back to the default location, as
  // TheDefaultFileFollowsXdgConfigHome shows, so no test's temporary path carries over into the
  // next test.
  void TearDown() override { TSettingsStore::SetFileName(QString()); }

  QByteArray Raw() const {
    QFile F(FFile);
    // A missing or unreadable file gives empty bytes, so contains() checks simply fail.
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  void WriteRaw(const QByteArray& Bytes) {
    // The parent folder is created first because cfg does not exist until something writes there.
    // Truncate replaces any earlier contents.
    QDir().mkpath(QFileInfo(FFile).absolutePath());
    QFile F(FFile);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
    F.write(Bytes);
  }

  // Removed with the fixture, together with every file a test wrote into it.
  QTemporaryDir FDir;
  QString FFile;
};

TEST_F(SettingsTest, EveryKindSurvivesARoundTrip) {
  // Each text is stored as S0 to S8 and compared after a fresh Open. The set covers empty text,
  // surrounding whitespace, '=', brackets, '%', line breaks, multibyte text, a leading '#' and
  // text shaped like a stored line, so the file syntax must carry all of them unchanged.
  const QStringList Texts = {"",
                             "plain",
                             "0 1 -1 -1 -1 -1 25 26 355 172 ",
                             "  padded\t ",
                             "a=b [c] ]d[ %41 100%",
                             "line1\nline2\r\n\ttab",
                             QString::fromUtf8("Grüße 日本 \xF0\x9F\x93\xBB"),
                             "# not a comment",
                             "s:looks=like a line"};
  {
    auto V = TSettingsStore::Open();
    for (int I = 0; I < Texts.size(); ++I)
      V->WriteString(Sec, QStringLiteral("S%1").arg(I), Texts[I]);
    // The section and key names carry the same awkward characters, so names must round-trip as
    // well as values.
    V->WriteString(Sec + "\\odd [name]", "we=ird%[]\n", "x");
    // The two 32-bit extremes, plus a zero read back with default 1, so that a stored 0 is not
    // taken for a missing value.
    V->WriteInteger(Sec, "Max", INT32_MAX);
    V->WriteInteger(Sec, "Min", INT32_MIN);
    V->WriteInteger(Sec, "Zero", 0);
    V->WriteBool(Sec, "Yes", true);
    V->WriteBool(Sec, "No", false);
    ASSERT_TRUE(V->Commit()) << V->ErrorText().toStdString();
  }
  auto V = TSettingsStore::Open();
  // An empty warning means the file just committed parsed without complaint.
  EXPECT_TRUE(TSettingsStore::LoadWarning().isEmpty());
  for (int I = 0; I < Texts.size(); ++I)
    EXPECT_EQ(V->ReadString(Sec, QStringLiteral("S%1").arg(I), "?"), Texts[I]) << I;
  EXPECT_EQ(V->ReadString(Sec + "\\odd [name]", "we=ird%[]\n", "?"), "x");
  EXPECT_EQ(V->ReadInteger(Sec, "Max", 1), INT32_MAX);
  EXPECT_EQ(V->ReadInteger(Sec, "Min", 1), INT32_MIN);
  EXPECT_EQ(V->ReadInteger(Sec, "Zero", 1), 0);
  EXPECT_TRUE(V->ReadBool(Sec, "Yes", false));
  EXPECT_FALSE(V->ReadBool(Sec, "No", true));
  // Booleans are strings; integers are integers.
  EXPECT_TRUE(Raw().contains("s:Yes=1\n"));
  // Integers carry the "i:" prefix, and every value line ends in a bare newline.
  EXPECT_TRUE(Raw().contains("i:Zero=0\n"));
}

// The first two blocks never call Commit and rely on the view's destructor. On the second write
// the kind already in the file wins: Port keeps "s:" although WriteInteger was used.
TEST_F(SettingsTest, AnIntegerWrittenOverAStringStaysAString) {
  {
    auto V = TSettingsStore::Open();
    V->WriteString(Sec, "Port", "4000");
    V->WriteInteger(Sec, "Timeout", 300);
  }
  {
    auto V = TSettingsStore::Open();
    V->WriteInteger(Sec, "Port", 4001);
    V->WriteInteger(Sec, "Timeout", 301);
  }
  EXPECT_TRUE(Raw().contains("s:Port=4001\n")) << Raw().toStdString();
  EXPECT_TRUE(Raw().contains("i:Timeout=301\n"));
  // A string written over an integer makes it a string.
  TSettingsStore::Open()->WriteString(Sec, "Timeout", "x");
  EXPECT_TRUE(Raw().contains("s:Timeout=x\n"));
}

TEST_F(SettingsTest, ReadsFallBackToTheDefault) {
  struct TCase {
    const char* Stored;  // nullptr: absent
    int Integer;         // ReadInteger(…, -7)
    bool Bool;           // ReadBool(…, true)
  };
  // Each row stores the text as a string, or deletes the key, then reads it back both ways. " 42 "
  // gives 42, so surrounding spaces are ignored. "abc", "", "1.5" and "99999999999" (past 32 bits)
  // give the default -7. Only "0" reads as false.
  const TCase Cases[] = {{nullptr, -7, true}, {"12", 12, true},  {" 42 ", 42, true},
                         {"-3", -3, true},    {"0", 0, false},   {"abc", -7, true},
                         {"", -7, true},      {"1.5", -7, true}, {"99999999999", -7, true}};
  auto V = TSettingsStore::Open();
  for (const TCase& C : Cases) {
    if (C.Stored)
      V->WriteString(Sec, "V", C.Stored);
    else
      V->DeleteKey(Sec, "V");
    EXPECT_EQ(V->ReadInteger(Sec, "V", -7), C.Integer) << (C.Stored ? C.Stored : "absent");
    EXPECT_EQ(V->ReadBool(Sec, "V", true), C.Bool) << (C.Stored ? C.Stored : "absent");
  }
  // An integer value reads back as its decimal text and, being non-zero, as true.
  V->WriteInteger(Sec, "I", 5);
  EXPECT_EQ(V->ReadString(Sec, "I", "?"), "5");
  EXPECT_TRUE(V->ReadBool(Sec, "I", false));
  EXPECT_EQ(V->ReadString(Sec, "Absent", "dflt"), "dflt");
}

TEST_F(SettingsTest, SectionsExistOnlyWithValuesAndEraseTheirSubtree) {
  auto V = TSettingsStore::Open();
  // A section that has never held a value does not exist.
  EXPECT_FALSE(V->SectionExists(Sec));
  V->WriteString(Sec, "B", "1");
  V->WriteString(Sec, "A", "2");
  V->WriteString(Sec + "\\PTT", "Port", "COM1");
  V->WriteString(Sec + "\\PTT\\Deep", "X", "1");
  V->WriteString(Sec + "X", "Sibling", "1");  // shares the name's start, not below it
  EXPECT_TRUE(V->SectionExists(Sec));
  EXPECT_TRUE(V->SectionExists(Sec.toUpper() + "\\"));  // registry names ignore case
  // Only the section's own keys are listed, in the order written (B before A, not sorted), and the
  // subsection's keys are left out.
  EXPECT_EQ(V->ReadSection(Sec), QStringList({"B", "A"}));
  EXPECT_FALSE(V->SectionExists("Software\\Vendril"));  // holds no values itself

  // The erase removes every section whose path lies below Sec, but not Sec + "X", which only
  // shares the start of the name.
  V->EraseSection(Sec);
  EXPECT_FALSE(V->SectionExists(Sec));
  EXPECT_FALSE(V->SectionExists(Sec + "\\PTT"));
  EXPECT_FALSE(V->SectionExists(Sec + "\\PTT\\Deep"));
  EXPECT_TRUE(V->SectionExists(Sec + "X"));

  // Deleting a section's last key makes the section itself cease to exist.
  V->DeleteKey(Sec + "X", "Sibling");
  EXPECT_FALSE(V->SectionExists(Sec + "X"));
  ASSERT_TRUE(V->Commit());
  // No '[' remains after the commit, so an empty section leaves no header in the file.
  EXPECT_FALSE(Raw().contains('['));
}

TEST_F(SettingsTest, ViewsCommitOnlyTheirOwnChanges) {
  // The temporary view dies at the end of this statement and commits "old".
  TSettingsStore::Open()->WriteString(Sec, "Kept", "old");
  auto A = TSettingsStore::Open();
  auto B = TSettingsStore::Open();
  B->WriteString(Sec, "FromB", "b");
  // B replaces Kept. A never touches Kept, so A's later commit must leave B's "new" in place.
  B->WriteString(Sec, "Kept", "new");
  B->WriteString(Sec, "Port", "4000");
  ASSERT_TRUE(B->Commit());
  EXPECT_FALSE(A->ValueExists(Sec, "FromB"));  // A reads the file as it was when opened
  A->WriteString(Sec, "FromA", "a");
  A->WriteInteger(Sec, "Port", 4001);  // B stored a string by now: it stays one
  ASSERT_TRUE(A->Commit());
  EXPECT_EQ(A->ReadString(Sec, "FromB", "?"), "b");  // after a commit the view is current

  auto C = TSettingsStore::Open();
  EXPECT_EQ(C->ReadString(Sec, "FromA", "?"), "a");
  EXPECT_EQ(C->ReadString(Sec, "FromB", "?"), "b");
  EXPECT_EQ(C->ReadString(Sec, "Kept", "?"), "new");
  // A's integer was stored with "s:" because the kind comes from the file as it stands at commit
  // time, which by then holds B's string.
  EXPECT_TRUE(Raw().contains("s:Port=4001\n"));
}

TEST_F(SettingsTest, DestroyingAViewCommitsIt) {
  TSettingsStore::Open()->WriteInteger(Sec, "Port", 4002);
  // Each temporary from Open() dies at the end of its statement. The second view sees 4002 only if
  // the first one's destructor committed it.
  EXPECT_EQ(TSettingsStore::Open()->ReadInteger(Sec, "Port", 0), 4002);
}

TEST_F(SettingsTest, FilesAndNewFoldersAreOwnerOnly) {
  // Two levels of new folders, a and a/b, so that each created folder's mode can be checked.
  FFile = FDir.filePath("a/b/Kavrel.ini");
  TSettingsStore::SetFileName(FFile);
  TSettingsStore::Open()->WriteString(Sec, "Pwd", "secret");
  struct stat St {};
  ASSERT_EQ(::stat(QFile::encodeName(FFile).constData(), &St), 0);
  // Owner read and write only.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  for (const char* D : {"a", "a/b"}) {
    ASSERT_EQ(::stat(QFile::encodeName(FDir.filePath(D)).constData(), &St), 0);
    // Owner read, write and search only, for every folder the store created.
    EXPECT_EQ(St.st_mode & 0777, 0700u) << D;
  }
  // A file made readable by others is tightened on the next write.
  ::chmod(QFile::encodeName(FFile).constData(), 0644);
  TSettingsStore::Open()->WriteString(Sec, "Pwd", "secret2");
  ASSERT_EQ(::stat(QFile::encodeName(FFile).constData(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, TheDefaultFileFollowsXdgConfigHome) {
  // With an empty name, FileName is derived from the environment on each call, so changing the
  // variable takes effect at once.
  TSettingsStore::SetFileName(QString());
  const QByteArray Old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(FDir.path()));
  EXPECT_EQ(TSettingsStore::FileName(), FDir.filePath("Kavrel/Kavrel.ini"));
  // A relative value is ignored, and the path falls back to .config in the home folder.
  qputenv("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(TSettingsStore::FileName(), QDir::homePath() + "/.config/Kavrel/Kavrel.ini");
  // isNull tells an unset variable apart from an empty one, so the environment is restored
  // exactly.
  if (Old.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", Old);
}

TEST_F(SettingsTest, AMalformedFileIsReadAsEmptyAndNeverOverwritten) {
  // Each snippet comes before a valid [Keep] section. It shows that a single bad line makes the
  // whole file read as empty: a value before any section, a missing type prefix, trailing text
  // after an integer, an integer past 32 bits, no '=', an unclosed or empty header, two '%' forms
  // the parser rejects, and one name twice.
  const char* Bad[] = {
      "s:Before=any section\n",
      "[A]\nPort=4000\n",
      "[A]\ni:Port=4000x\n",
      "[A]\ni:Port=4294967296\n",
      "[A]\ns:Name\n",
      "[A\ns:X=1\n",
      "[]\ns:X=1\n",
      "[A]\ns:X=%4\n",
      "[A]\ns:X=%zz\n",
      "[A]\ns:X=1\ns:x=2\n",  // one name twice (names ignore case)
  };
  int Round = 0;
  for (const char* Text : Bad) {
    SCOPED_TRACE(Text);
    // Each round gets its own folder r0, r1 and so on, so the file count at the end sees only this
    // round's files.
    FFile = FDir.filePath(QStringLiteral("r%1/Kavrel.ini").arg(Round++));
    TSettingsStore::SetFileName(FFile);
    const QByteArray Bytes = QByteArray(Text) + "[Keep]\ns:Me=1\n";
    WriteRaw(Bytes);
    QString Error;
    // CheckFile reports the problem without opening a view.
    EXPECT_FALSE(TSettingsStore::CheckFile(&Error));
    EXPECT_TRUE(Error.contains("malformed")) << Error.toStdString();
    {
      auto V = TSettingsStore::Open();
      EXPECT_FALSE(TSettingsStore::LoadWarning().isEmpty());
      // Even the well-formed Keep line is not read.
      EXPECT_FALSE(V->ValueExists("Keep", "Me"));
      EXPECT_EQ(V->ReadInteger("A", "Port", 7), 7);
      // A commit would write defaults over what the owner had: it is refused.
      V->WriteInteger("New", "Round", Round);
      EXPECT_FALSE(V->Commit());
      EXPECT_TRUE(V->ErrorText().contains("malformed")) << V->ErrorText().toStdString();
    }
    // The planted bytes are untouched.
    EXPECT_EQ(Raw(), Bytes);
    // Exactly one file remains: the refused commit left no temporary or copy beside the original.
    EXPECT_EQ(QDir(QFileInfo(FFile).absolutePath()).entryList(QDir::Files).size(), 1);
  }
}

TEST_F(SettingsTest, ALineThatIsNotUtf8IsReadAsLatin1) {
  // An editor set to Latin-1 wrote an accented letter into a comment and a value.
  WriteRaw(
      "# Einstellungen f\xfcr den Server\n[A]\ns:Name=Andr\xe9\ni:Port=4711\n"
      "s:Call=\xc3\xa9t\xc3\xa9\n");
  EXPECT_TRUE(TSettingsStore::CheckFile());
  auto V = TSettingsStore::Open();
  EXPECT_TRUE(TSettingsStore::LoadWarning().isEmpty());
  // A byte that is not valid UTF-8 makes its line decode as Latin-1, which yields the same
  // character that the two-byte UTF-8 form expects.
  EXPECT_EQ(V->ReadString("A", "Name", "?"), QString::fromUtf8("Andr\xc3\xa9"));
  // A valid UTF-8 line in the same file is still read as UTF-8, so the choice is made line by
  // line.
  EXPECT_EQ(V->ReadString("A", "Call", "?"), QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(V->ReadInteger("A", "Port", 0), 4711);
}

TEST_F(SettingsTest, HandWrittenFilesAreAccepted) {
  WriteRaw(
      "\xEF\xBB\xBF# comment\r\n; another\r\n\r\n[\\Software\\Vendril\\]\r\n"
      "  s:Name=value with = sign\r\ni:N=-5\r\n[Software\\Vendril]\r\ns:More=x\r\n");
  auto V = TSettingsStore::Open();
  EXPECT_EQ(V->ReadString("Software\\Vendril", "Name", "?"), "value with = sign");
  EXPECT_EQ(V->ReadInteger("Software\\Vendril", "N", 0), -5);
  // Both headers name the same section once the outer backslashes are dropped, so their keys merge
  // in file order.
  EXPECT_EQ(V->ReadSection("Software\\Vendril"), QStringList({"Name", "N", "More"}));
}

TEST_F(SettingsTest, AnUnreadableFileIsNeverOverwritten) {
  // A folder at the file's path cannot be read as a file.
  QDir().mkpath(FFile);  // a folder where the file should be
  QString Error;
  EXPECT_FALSE(TSettingsStore::CheckFile(&Error));
  EXPECT_TRUE(Error.contains("cannot be read")) << Error.toStdString();
  auto V = TSettingsStore::Open();
  EXPECT_FALSE(TSettingsStore::LoadWarning().isEmpty());
  V->WriteString(Sec, "X", "1");
  EXPECT_FALSE(V->Commit());
  EXPECT_FALSE(V->ErrorText().isEmpty());
  // The failed commit did not replace the folder.
  EXPECT_TRUE(QFileInfo(FFile).isDir());
}

TEST_F(SettingsTest, AMissingOrGoodFileCanBeUsed) {
  EXPECT_TRUE(TSettingsStore::CheckFile());
  TSettingsStore::Open()->WriteString(Sec, "X", "1");
  EXPECT_TRUE(TSettingsStore::CheckFile());
}

// The file size limit makes every write past it fail as a full disk does (EFBIG instead of
// ENOSPC), for this process only.
class TFullDisk {
 public:
  explicit TFullDisk(rlim_t Bytes) {
    // A write past the size limit raises SIGXFSZ, which by default ends the process. Ignoring the
    // signal makes the write fail with EFBIG instead.
    FOldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit Limit = FOld;
    // Only the soft limit changes, and the destructor puts back the saved values.
    Limit.rlim_cur = Bytes;
    ::setrlimit(RLIMIT_FSIZE, &Limit);
  }
  ~TFullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    ::signal(SIGXFSZ, FOldHandler);
  }

 private:
  rlimit FOld{};
  sighandler_t FOldHandler{};
};

TEST_F(SettingsTest, ACommitOnAFullDiskKeepsTheOldFileAndSaysSo) {
  TSettingsStore::Open()->WriteString(Sec, "Kept", "old");
  const QByteArray Before = Raw();
  ASSERT_FALSE(Before.isEmpty());
  auto V = TSettingsStore::Open();
  V->WriteString(Sec, "Big", QString(4096, u'x'));
  {
    // The limit is only 100 bytes above the old file, so a file holding the 4096-character value
    // cannot be written.
    TFullDisk Full(Before.size() + 100);
    EXPECT_FALSE(V->Commit());
  }
  EXPECT_TRUE(V->ErrorText().contains("Cannot write")) << V->ErrorText().toStdString();
  EXPECT_EQ(Raw(), Before);
  const QDir Folder(QFileInfo(FFile).absolutePath());
  // Hidden is included so that dot-named temporaries would also show. Only the settings file is
  // left.
  EXPECT_EQ(Folder.entryList(QDir::Files | QDir::Hidden), QStringList{"Kavrel.ini"});
  // With room again the same view's changes go through.
  EXPECT_TRUE(V->Commit()) << V->ErrorText().toStdString();
  // The full 4096 characters arrived once the limit was lifted.
  EXPECT_EQ(TSettingsStore::Open()->ReadString(Sec, "Big", "").size(), 4096);
}

TEST_F(SettingsTest, TemporariesLeftByAKilledSaveGoAtTheNextSave) {
  TSettingsStore::Open()->WriteString(Sec, "X", "1");
  const QString Folder = QFileInfo(FFile).absolutePath();
  // Only ".saving" and the random-suffix temporary of this file are removed. The .bak copy, the
  // .bad- copy and another file's temporary stay.
  for (const char* Name : {"Kavrel.ini.saving", "Kavrel.ini.aB3xY9", "Kavrel.ini.bak",
                           "Kavrel.ini.bad-20260101-120000", "Other.ini.Ab12Cd"}) {
    QFile F(Folder + "/" + Name);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
    F.write("half a save");
  }
  TSettingsStore::Open()->WriteString(Sec, "X", "2");
  EXPECT_EQ(QDir(Folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({"Kavrel.ini", "Kavrel.ini.bad-20260101-120000", "Kavrel.ini.bak",
                         "Other.ini.Ab12Cd"}));
}

TEST_F(SettingsTest, ATrackedViewWritesBackOnlyWhatItsOwnerChanged) {
  {
    auto V = TSettingsStore::Open();
    V->WriteString(Sec, "Mine", "a");
    V->WriteString(Sec, "Theirs", "a");
    V->WriteInteger(Sec, "Gone", 1);
  }
  // Remembers what tracked views read, so that a later tracked view can tell which of its writes
  // changed anything.
  TSettingsMemory Memory;
  {
    auto File = TSettingsStore::Open();
    auto V = Memory.Track(*File);
    EXPECT_EQ(V->ReadString(Sec, "Mine", ""), "a");
    EXPECT_EQ(V->ReadString(Sec, "Theirs", ""), "a");
    EXPECT_EQ(V->ReadInteger(Sec, "Gone", 0), 1);
    // Reading a missing key records it as absent.
    EXPECT_EQ(V->ReadString(Sec, "Absent", "d"), "d");
  }
  {  // another program changes two values and removes one
    auto V = TSettingsStore::Open();
    V->WriteString(Sec, "Theirs", "b");
    V->DeleteKey(Sec, "Gone");
    V->WriteString(Sec, "Absent", "b");
  }
  {
    auto File = TSettingsStore::Open();
    auto V = Memory.Track(*File);
    V->WriteString(Sec, "Mine", "c");    // changed here
    V->WriteString(Sec, "Theirs", "a");  // as read: not written
    V->WriteInteger(Sec, "Gone", 1);     // as read
    V->DeleteKey(Sec, "Absent");         // absent when read
    ASSERT_TRUE(V->Commit()) << V->ErrorText().toStdString();
    // After the commit, Known holds the value this view wrote.
    EXPECT_EQ(Memory.Known(Sec, "Mine"), "c");
  }
  auto V = TSettingsStore::Open();
  EXPECT_EQ(V->ReadString(Sec, "Mine", ""), "c");
  // The other program's "b" survives because the tracked view wrote back the value it had read.
  EXPECT_EQ(V->ReadString(Sec, "Theirs", ""), "b");
  EXPECT_FALSE(V->ValueExists(Sec, "Gone"));
  // Deleting a key that was absent when read is skipped, so the other program's new value stays.
  EXPECT_EQ(V->ReadString(Sec, "Absent", ""), "b");
}

TEST_F(SettingsTest, ACommitThatCannotWriteSaysSo) {
  // An empty regular file at FFile. The next path puts the settings file below it, where no folder
  // can be created.
  WriteRaw("");
  TSettingsStore::SetFileName(FFile + "/below-a-file.ini");
  auto V = TSettingsStore::Open();
  V->WriteString(Sec, "X", "1");
  EXPECT_FALSE(V->Commit());
  EXPECT_FALSE(V->ErrorText().isEmpty());
}

#ifdef KAVREL_SERVICES_HELPER
TEST_F(SettingsTest, ProgramsWritingAtOnceLoseNothing) {
  // Two helper processes (P and Q) and this process (R) each commit 60 keys, one per commit. 180
  // keys at the end means no commit dropped another's.
  constexpr int Count = 60;
  QList<QProcess*> Writers;
  for (const char* Prefix : {"P", "Q"}) {
    auto* P = new QProcess;
    P->start(KAVREL_SERVICES_HELPER, {FFile, "write", Prefix, QString::number(Count)});
    Writers << P;
  }
  // This process writes too, in between.
  for (int I = 0; I < Count; ++I) {
    auto V = TSettingsStore::Open();
    V->WriteInteger("Race", QStringLiteral("R%1").arg(I), I);
    ASSERT_TRUE(V->Commit()) << V->ErrorText().toStdString();
  }
  for (QProcess* P : Writers) {
    ASSERT_TRUE(P->waitForFinished(120000));
    EXPECT_EQ(P->exitCode(), 0) << P->readAllStandardError().toStdString();
    delete P;
  }
  auto V = TSettingsStore::Open();
  EXPECT_EQ(V->ReadSection("Race").size(), 3 * Count);
  for (const char* Prefix : {"P", "Q", "R"})
    for (int I = 0; I < Count; ++I)
      EXPECT_EQ(V->ReadInteger("Race", Prefix + QString::number(I), -1), I) << Prefix << I;
}

TEST_F(SettingsTest, AWriterKilledMidWriteLeavesTheOldFileWhole) {
  // 1 << 20 = 1048576 characters, so the killed helper most likely dies during a long write.
  constexpr int Size = 1 << 20;
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    QProcess P;
    P.start(KAVREL_SERVICES_HELPER, {FFile, "churn", QString::number(Size)});
    ASSERT_TRUE(P.waitForStarted(30000));
    QByteArray Out;
    // Waits for 3 + Attempt finished rounds before the kill, so each attempt interrupts a
    // different round.
    while (Out.count('\n') < 3 + Attempt && P.state() == QProcess::Running)
      if (P.waitForReadyRead(30000))
        Out += P.readAllStandardOutput();
    ASSERT_GE(Out.count('\n'), 3 + Attempt) << P.readAllStandardError().toStdString();
    P.kill();  // most of its time goes into writing the big text
    ASSERT_TRUE(P.waitForFinished(30000));

    auto V = TSettingsStore::Open();
    EXPECT_TRUE(TSettingsStore::LoadWarning().isEmpty());
    const int Last = V->ReadInteger("Big", "Round", -1);
    ASSERT_GE(Last, 0);
    // The blob must be whole and match the last committed round. For example, Round 27 gives 'a' +
    // 27 % 26, which is 'b'.
    EXPECT_EQ(V->ReadString("Big", "Blob", ""), QString(Size, QChar(u'a' + Last % 26)));
  }
}
#endif

}  // namespace
