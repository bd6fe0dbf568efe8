/*
 * Tests how TKRLog makes peer text safe for one terminal line and how it limits floods. Written
 * flushes and rewinds a temporary file and strips the time stamp from each line. The flood test
 * checks that held-back lines are reported as counts in "(N ...: text)" notes, so every call can
 * be added up, while a text repeated a few times is written in full.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <cstdio>

#include "KRLog.h"

namespace {

// The lines a log wrote, without their time stamps.
QStringList Written(FILE* F) {
  std::fflush(F);
  // The log leaves the file position at the end, so it must be rewound before reading.
  std::rewind(F);
  QByteArray Bytes;
  char Buffer[4096];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, F)) > 0;) Bytes.append(Buffer, N);
  QStringList Lines;
  for (const QString& Line : QString::fromLocal8Bit(Bytes).split(u'\n', Qt::SkipEmptyParts))
    Lines << Line.mid(9);  // "HH:mm:ss "
  return Lines;
}

TEST(LogTest, PeerTextsCannotSteerTheTerminal) {
  struct TCase {
    QString Text, Logged;
  };
  const TCase Cases[] = {
      {"Information\x1b]0;pwned\x07 text", "Information]0;pwned text"},
      {"\x1b[2J\x1b[1;1Hclear", "[2J[1;1Hclear"},
      {"one\r\ntwo\n\nthree\tfour", "one two three four"},
      {"fake\rline", "fake line"},
      {QString::fromUtf8("abc\u202Eevil\u200Bx\u0085y\u009b"), "abcevilxy"},
      {QString::fromUtf8("Gr\u00fc\u00dfe \U0001F4FB"),
       QString::fromUtf8("Gr\u00fc\u00dfe \U0001F4FB")},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Text.toStdString());
    EXPECT_EQ(TKRLog::OneLine(C.Text), C.Logged);
  }
}

TEST(LogTest, ATextRepeatedInAFloodIsHeldBackAndCounted) {
  FILE* F = std::tmpfile();
  ASSERT_NE(F, nullptr);
  {
    TKRLog Log(F);
    // "PTT on" is logged when I % 1000 == 0, which gives 100 times over the loop.
    for (int I = 0; I < 100000; ++I) {
      Log.Line("Codec PCM 8 kHz mono 8 bit");
      if (I % 1000 == 0)
        Log.Line("PTT on");  // other texts are not held back by the flood
    }
    Log.Line("PTT off");
  }
  const QStringList Lines = Written(F);
  std::fclose(F);
  // A few lines a second for each text (however slow the machine), and every line accounted
  // for: those written and those told as held back.
  EXPECT_LT(Lines.size(), 1000);
  const auto Accounted = [&](const QString& Text) {
    qint64 N = Lines.count(Text);
    for (const QString& L : Lines)
      if (L.startsWith('(') && L.endsWith(": " + Text + ")"))
        N += L.mid(1, L.indexOf(' ') - 1).toLongLong();
    return N;
  };
  EXPECT_GE(Lines.count("Codec PCM 8 kHz mono 8 bit"), TKRLog::BurstLines);
  EXPECT_GE(Lines.count("PTT on"), TKRLog::BurstLines);
  EXPECT_EQ(Accounted("Codec PCM 8 kHz mono 8 bit"), 100000);
  EXPECT_EQ(Accounted("PTT on"), 100);
  EXPECT_EQ(Lines.count("PTT off"), 1);
}

TEST(LogTest, ALineRepeatedAtAHumanPaceIsAlwaysLogged) {
  FILE* F = std::tmpfile();
  ASSERT_NE(F, nullptr);
  {
    TKRLog Log(F);
    for (int I = 0; I < 4; ++I) {
      Log.Line("PTT on");
      Log.Line("PTT off");
    }
  }
  // Four quick repeats of each text are expected to be written in full, giving eight lines.
  EXPECT_EQ(Written(F).size(), 8);
  std::fclose(F);
}

}  // namespace
