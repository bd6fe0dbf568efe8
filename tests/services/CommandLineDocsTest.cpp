// The manual page and the completion written from an option table, and the journal's line
// format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

#include "KRCommandLineDocs.h"
#include "KRJournal.h"
#include "KRLog.h"

namespace {

// The description contains characters that roff could misread: a dash, a line starting with ".TH",
// a backslash and quotes. The options are a short and long pair with a value, a long option with a
// file value, a flag whose text begins with a dot, and a hidden option.
KRCommandLineDocs::TProgramText Table() {
  QCommandLineOption Hidden(QStringLiteral("secret"), QStringLiteral("Not for users."));
  // With HiddenFromHelp set, both outputs are expected never to mention "secret".
  Hidden.setFlags(QCommandLineOption::HiddenFromHelp);
  return {QStringLiteral("KavrelTest"),
          QStringLiteral("1.2.3"),
          QStringLiteral("Kavrel test - a program with a-dash.\n"
                         ".TH at the start of a paragraph\n"
                         "A back\\slash and 'quotes'."),
          {QCommandLineOption({QStringLiteral("c"), QStringLiteral("connect")},
                              QStringLiteral("Connect to <name>."), QStringLiteral("name")),
           QCommandLineOption(QStringLiteral("config"), QStringLiteral("Use the file <file>."),
                              QStringLiteral("file")),
           QCommandLineOption(QStringLiteral("verbose"), QStringLiteral(".Leading dot.")), Hidden}};
}

// Expected: the name upper-cased in .TH, section 1, an empty date field and "name version". Dashes
// are escaped as \-, option names are set in bold with \fB...\fR and value names in italics with
// \fI. A leading dot is guarded by \&, and a backslash is written as \e.
TEST(CommandLineDocsTest, ManPageListsEveryShownOptionInRoffThatCannotTriggerRequests) {
  const QString Page = KRCommandLineDocs::ManPage(Table());
  EXPECT_TRUE(Page.startsWith(".TH KAVRELTEST 1 \"\" \"KavrelTest 1.2.3\""));
  EXPECT_TRUE(Page.contains(".SH NAME\nKavrelTest \\- Kavrel test \\- a program with a\\-dash.\n"));
  EXPECT_TRUE(
      Page.contains(".TP\n\\fB\\-c\\fR, \\fB\\-\\-connect\\fR \\fIname\\fR\nConnect to <name>.\n"));
  EXPECT_TRUE(Page.contains(".TP\n\\fB\\-\\-config\\fR \\fIfile\\fR\n"));
  EXPECT_TRUE(Page.contains("\\fB\\-\\-verbose\\fR\n\\&.Leading dot.\n"));
  EXPECT_TRUE(Page.contains("\\&.TH at the start"));
  EXPECT_TRUE(Page.contains("A back\\eslash"));
  EXPECT_FALSE(Page.contains("secret"));
  // Only our own requests start lines.
  const QStringList Requests = {".TH", ".SH", ".TP", ".PP", ".B"};
  // '.' and '\'' are the two characters that make a roff line a request. For such lines, section('
  // ', 0, 0) takes the first word, so ".SH NAME" yields ".SH", which must be in the list.
  for (const QString& Line : Page.split(u'\n')) {
    if (Line.startsWith(u'.') || Line.startsWith(u'\'')) {
      EXPECT_TRUE(Requests.contains(Line.section(u' ', 0, 0))) << Line.toStdString();
    }
  }
}

// Every shown option name is offered. After --config, file names are completed with _filedir.
// After -c/--connect, which takes a value that is not a file, the script returns without offering
// anything. The function name is built from the program name.
TEST(CommandLineDocsTest, CompletionOffersShownOptionsAndFileNamesAfterFileOptions) {
  const QString Script = KRCommandLineDocs::BashCompletion(Table());
  EXPECT_TRUE(Script.contains("compgen -W '-c --connect --config --verbose'"));
  EXPECT_TRUE(Script.contains("        --config)\n            _filedir\n"));
  EXPECT_TRUE(Script.contains("        -c|--connect)\n            return\n"));
  EXPECT_TRUE(Script.contains("complete -F _kavrel_KavrelTest KavrelTest"));
  EXPECT_FALSE(Script.contains("secret"));
}

// A log file standing in for standard error, with JOURNAL_STREAM set as systemd sets it (or
// not).
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Path = Dir.filePath("stderr");
    // The log and the journal check take a FILE*, so a real file opened through stdio stands in
    // for stderr.
    Out = std::fopen(Path.toLocal8Bit().constData(), "w");
    ASSERT_NE(Out, nullptr);
  }
  void TearDown() override {
    if (Out)
      std::fclose(Out);
    // Unsetting the variable keeps a stream id from one test out of the next.
    qunsetenv("JOURNAL_STREAM");
  }
  // Gives "device:inode" of the open file in decimal, the value JOURNAL_STREAM must hold for Out
  // to count as the journal.
  QByteArray StreamId() const {
    struct stat Info = {};
    ::fstat(fileno(Out), &Info);
    return QByteArray::number(qulonglong(Info.st_dev)) + ':' +
           QByteArray::number(qulonglong(Info.st_ino));
  }
  QString Written() {
    // Flushing the stdio buffer first lets the separate QFile read see every line written so far.
    std::fflush(Out);
    QFile F(Path);
    return F.open(QIODevice::ReadOnly) ? QString::fromUtf8(F.readAll()) : QString();
  }

  QTemporaryDir Dir;
  QString Path;
  FILE* Out = nullptr;
};

TEST_F(JournalTest, OnlyTheNamedStreamIsTheJournal) {
  struct stat Info = {};
  ASSERT_EQ(::fstat(fileno(Out), &Info), 0);
  const QByteArray Dev = QByteArray::number(qulonglong(Info.st_dev));
  const QByteArray Ino = QByteArray::number(qulonglong(Info.st_ino));
  const struct {
    const char* Value;  // nullptr: unset
    bool Journal;
  } Cases[] = {
      {nullptr, false}, {"", false}, {"garbage", false}, {":", false}, {"0:0", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value ? C.Value : "(unset)");
    if (C.Value)
      qputenv("JOURNAL_STREAM", C.Value);
    else
      qunsetenv("JOURNAL_STREAM");
    EXPECT_EQ(KRJournal::IsJournalStream(Out), C.Journal);
  }
  qputenv("JOURNAL_STREAM", Dev + ':' + Ino);
  EXPECT_TRUE(KRJournal::IsJournalStream(Out));
  // stdout is a different file, so the same id must not match it.
  EXPECT_FALSE(KRJournal::IsJournalStream(stdout));
  // An inode one higher must fail, so both parts of the id are compared.
  qputenv("JOURNAL_STREAM", Dev + ':' + QByteArray::number(qulonglong(Info.st_ino) + 1));
  EXPECT_FALSE(KRJournal::IsJournalStream(Out));
}

TEST_F(JournalTest, JournalLinesCarryPrioritiesInsteadOfTimeStamps) {
  // Only Out's own id is set, so Out is the journal for this log.
  qputenv("JOURNAL_STREAM", StreamId());
  {
    // The log is closed at the end of the block, before Written reads the file.
    TKRLog Log(Out);
    Log.Line("Server active");
    Log.Error("Cannot listen\non port 4000");
  }
  // The embedded newline becomes a space, so one message stays one journal entry. Info is written
  // as <6> and an error as <3>.
  EXPECT_EQ(Written(), "<6>Server active\n<3>Error: Cannot listen on port 4000\n");
}

TEST_F(JournalTest, QtsOwnMessagesCarryThePriorityOfTheirLevel) {
  std::fflush(stderr);
  // Stderr is flushed and saved before fd 2 is pointed at Out, so earlier output still goes to the
  // real stderr and can be restored.
  const int Saved = ::dup(STDERR_FILENO);
  ::dup2(fileno(Out), STDERR_FILENO);
  KRJournal::RouteQtMessages();
  qWarning("settings file %d", 1);
  qCritical("cannot open");
  qInfo("note");
  std::fflush(stderr);
  ::dup2(Saved, STDERR_FILENO);
  ::close(Saved);
  // Restoring Qt's default handler keeps later tests from writing through the route.
  qInstallMessageHandler(nullptr);
  // Warning maps to <4>, critical to <3> and info to <6>. No JOURNAL_STREAM is set here, yet the
  // routed handler is expected to write priorities.
  EXPECT_EQ(Written(), "<4>settings file 1\n<3>cannot open\n<6>note\n");
}

// TearDown has unset JOURNAL_STREAM, so each line starts with a time of day in the form dd:dd:dd
// and a space.
TEST_F(JournalTest, OtherwiseLinesAreTimeStamped) {
  {
    TKRLog Log(Out);
    Log.Line("Server active");
    Log.Error("Cannot listen");
  }
  const QRegularExpression Expected(
      "^\\d\\d:\\d\\d:\\d\\d Server active\n\\d\\d:\\d\\d:\\d\\d Error: Cannot listen\n$");
  EXPECT_TRUE(Expected.match(Written()).hasMatch()) << Written().toStdString();
}

}  // namespace
