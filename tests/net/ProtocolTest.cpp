// The command texts as both programs build and read them.
#include <gtest/gtest.h>

#include "KRProtocol.h"
#include "KRWire.h"

using namespace KRProtocol;

namespace {

TEST(ProtocolBuild, EveryCommandTextExactly) {
  EXPECT_EQ(PTTCommand(true), "KAVREL||P:1||");
  EXPECT_EQ(PTTCommand(false), "KAVREL||P:0||");
  EXPECT_EQ(EchoCommand(true), "KAVREL||E:1||");
  EXPECT_EQ(EchoCommand(false), "KAVREL||E:0||");
  EXPECT_EQ(GoodbyeCommand(ShutdownReason), "KAVREL||D:Server Shutdown||");
  EXPECT_EQ(GoodbyeCommand(RefusedReason), "KAVREL||D:Invalid user or password||");
  EXPECT_EQ(InfoCommand(u"Hello"), "KAVREL||I:Hello||");
  // Only the codec and login commands go through PadCommand. The shorter commands above are the
  // bare text.
  EXPECT_EQ(CodecCommand("GSM610_8", 1, 16), KRWire::PadCommand("KAVREL||C:GSM610_8||M:1||B:16||"));
  EXPECT_EQ(LoginCommand("DL1ABC", "secret", "PCM22", 2, 16),
            KRWire::PadCommand("KAVREL||U:DL1ABC||P:secret||C:PCM22||M:2||B:16||"));
}

TEST(ProtocolBuild, ValuesAreNeverInterpreted) {
  struct TCase {
    QString User, Password;
  };
  // Each value holds % sequences that a QString::arg-style substitution would replace. The test
  // expects them to come back word for word.
  const TCase Cases[] = {
      {"DL1ABC", "50%1off"}, {"%2%3", "%4"}, {"%1", "%%1"}, {"A", "%L1"}, {"B", "100%"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Password.toStdString());
    const QString Text = LoginCommand(C.User, C.Password, "PCM8", 1, 8);
    // trimmed strips the padding that LoginCommand adds, leaving the bare fields to compare.
    EXPECT_EQ(Text.trimmed(), "KAVREL||U:" + C.User + "||P:" + C.Password + "||C:PCM8||M:1||B:8||");
    // What the server reads back is what was typed.
    const auto Decoded = KRWire::DecodeCommandBlock(KRWire::BuildCommandBlock(Text).constData(),
                                                    KRWire::CommandBlockSize);
    ASSERT_TRUE(Decoded);
    const auto Fields = ReadLogin(*Decoded);
    ASSERT_TRUE(Fields);
    EXPECT_EQ(Fields->User, C.User);
    EXPECT_EQ(Fields->Password, C.Password);
  }
}

TEST(ProtocolRead, LoginFieldsAndTheTextsThatAreNoLogin) {
  struct TCase {
    const char* Text;
    bool IsLogin;
    const char *User, *Password;
  };
  // A text counts as a login if it carries U: or P:, and a missing field reads as empty. A
  // codec-only text or an empty text is no login.
  const TCase Cases[] = {
      {"U:A||P:b||", true, "A", "b"},
      {"U:A||", true, "A", ""},
      {"P:b||", true, "", "b"},
      {"U:||P:||", true, "", ""},
      {"C:PCM8||M:1||B:8||", false, "", ""},
      {"", false, "", ""},
  };
  for (const TCase& C : Cases) {
    const auto Fields = ReadLogin(QString::fromLatin1(C.Text));
    ASSERT_EQ(Fields.has_value(), C.IsLogin) << C.Text;
    if (Fields) {
      EXPECT_EQ(Fields->User, C.User) << C.Text;
      EXPECT_EQ(Fields->Password, C.Password) << C.Text;
    }
  }
}

}  // namespace
