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
  EXPECT_EQ(CodecCommand("GSM610_8", 1, 16), KRWire::PadCommand("KAVREL||C:GSM610_8||M:1||B:16||"));
  EXPECT_EQ(LoginCommand("DL1ABC", "secret", "PCM22", 2, 16),
            KRWire::PadCommand("KAVREL||U:DL1ABC||P:secret||C:PCM22||M:2||B:16||"));
}

TEST(ProtocolBuild, ValuesAreNeverInterpreted) {
  struct TCase {
    QString User, Password;
  };
  const TCase Cases[] = {
      {"DL1ABC", "50%1off"}, {"%2%3", "%4"}, {"%1", "%%1"}, {"A", "%L1"}, {"B", "100%"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Password.toStdString());
    const QString Text = LoginCommand(C.User, C.Password, "PCM8", 1, 8);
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

// The voice commands: exact texts, and a reader that takes nothing but a well-formed one.
TEST(ProtocolVoice, OfferAndAnswersExactlyAndTheirReaders) {
  KRVoiceKeys::TPublicKey Key;
  for (int i = 0; i < 32; ++i) Key[size_t(i)] = uint8_t(i * 8 + 3);
  const QString KeyText = "AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s";
  ASSERT_EQ(KeyText.size(), 43);
  EXPECT_EQ(VoiceOfferCommand(Key), "KAVREL||V:1||K:" + KeyText + "||");
  EXPECT_EQ(VoiceAnswerCommand(4000, 0x00ab12ef, Key), "KAVREL||V:4000:00ab12ef:" + KeyText + "||");
  EXPECT_EQ(VoiceOffCommand(), "KAVREL||V:0||");
  // The longest answer still fits the 75 characters a command block carries.
  const QString Longest = VoiceAnswerCommand(65535, 0xffffffff, Key);
  EXPECT_LE(Longest.size(), KRWire::CommandTextLength);
  const auto Decoded = KRWire::DecodeCommandBlock(KRWire::BuildCommandBlock(Longest).constData(),
                                                  KRWire::CommandBlockSize);
  ASSERT_TRUE(Decoded);
  const auto Answer = ReadVoiceAnswer(*Decoded);
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Port, 65535);
  EXPECT_EQ(Answer->SessionId, 0xffffffffu);
  EXPECT_EQ(Answer->PublicKey, Key);
  EXPECT_EQ(ReadVoiceOffer(VoiceOfferCommand(Key).mid(8)), Key);
  const auto Off = ReadVoiceAnswer(u"V:0||");
  ASSERT_TRUE(Off);
  EXPECT_EQ(Off->Port, 0);

  const char* NoOffers[] = {
      "V:2||K:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||",  // another version
      "V:1||K:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_||",   // short
      "V:1||K:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2+Pr8/s||",  // not the URL alphabet
      "V:1||K:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_t||",  // stray low bits
      "V:1||",
  };
  for (const char* Text : NoOffers) EXPECT_FALSE(ReadVoiceOffer(QString::fromLatin1(Text))) << Text;
  const char* NoAnswers[] = {
      "V:||",
      "V:4000:00ab12ef||",
      "V:0:00ab12ef:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||",
      "V:65536:00ab12ef:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||",
      "V:4000:ab12ef:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||",
      "V:4000:00ab12eg:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||",
      "C:PCM8||M:1||B:8||",
  };
  for (const char* Text : NoAnswers)
    EXPECT_FALSE(ReadVoiceAnswer(QString::fromLatin1(Text))) << Text;

  EXPECT_EQ(RecognizeServerCommand(u"V:1||K:x||").Kind, TServerCommandKind::VoiceOffer);
  EXPECT_EQ(RecognizeClientCommand("V:0||").Kind, TClientCommandKind::VoiceAnswer);
}

}  // namespace
