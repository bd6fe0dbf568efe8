// The server's connection rules without a socket: what each command and audio frame means for
// the connection that sent it.
#include <gtest/gtest.h>

#include <QString>

#include "KRServerSessions.h"

namespace {

using TAction = TKRServerSessions::TAction;
using TAudio = TKRServerSessions::TAudioAction;
using TPhase = TKRServerSessions::TPhase;

const QString Login = QStringLiteral("U:ALPHA||P:x||C:PCM8||M:1||B:8||");

class ServerSessionsTest : public ::testing::Test {
 protected:
  void LogIn(TKRServerSessions::TId Id) {
    Sessions.Open(Id);
    ASSERT_EQ(Sessions.Command(Id, Login), TAction::CheckLogin);
    Sessions.LoginChecked(Id, true);
    ASSERT_EQ(Sessions.Phase(Id), TPhase::LoggedIn);
  }
  TKRServerSessions Sessions;
};

TEST_F(ServerSessionsTest, BeforeItsLoginAConnectionMayOnlyLogIn) {
  Sessions.Open(1);
  for (const char* Text : {"P:1||", "E:1||", "C:PCM44||M:2||B:16||", "P:0||"})
    EXPECT_EQ(Sessions.Command(1, QString::fromLatin1(Text)), TAction::Ignore) << Text;
  EXPECT_EQ(Sessions.Audio(1), TAudio::Ignore);
  EXPECT_FALSE(Sessions.Echo(1));
  EXPECT_FALSE(Sessions.PTTOwner());

  // One check at a time; a refused login may be tried again, an admitted one never again.
  EXPECT_EQ(Sessions.Command(1, Login), TAction::CheckLogin);
  EXPECT_EQ(Sessions.Phase(1), TPhase::CheckingLogin);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::Ignore);
  EXPECT_EQ(Sessions.Audio(1), TAudio::Ignore);
  Sessions.LoginChecked(1, false);
  EXPECT_EQ(Sessions.Phase(1), TPhase::AwaitingLogin);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::CheckLogin);
  Sessions.LoginChecked(1, true);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::Ignore);
  EXPECT_EQ(Sessions.Audio(1), TAudio::Play);

  // Nothing is known of a connection that was never opened or has gone.
  EXPECT_EQ(Sessions.Command(7, Login), TAction::Ignore);
  EXPECT_EQ(Sessions.Phase(7), TPhase::Unknown);
  EXPECT_FALSE(Sessions.Close(7).WasUser);
}

// A voice offer means something only from a user; before the login it is what any other
// unknown text has always been, a login (which its check then refuses).
TEST_F(ServerSessionsTest, AVoiceOfferCountsOnlyFromAUser) {
  const QString Offer = QStringLiteral("V:1||K:AwsTGyMrMztDS1NbY2tze4OLk5ujq7O7w8vT2-Pr8_s||");
  Sessions.Open(1);
  EXPECT_EQ(Sessions.Command(1, Offer), TAction::CheckLogin);
  Sessions.LoginChecked(1, true);
  EXPECT_EQ(Sessions.Command(1, Offer), TAction::VoiceOffer);
  EXPECT_EQ(Sessions.Command(1, Offer), TAction::VoiceOffer);
}

TEST_F(ServerSessionsTest, EchoBelongsToTheConnectionThatAskedAndEndsWithIt) {
  LogIn(1);
  LogIn(2);
  EXPECT_EQ(Sessions.Command(1, QStringLiteral("E:1||")), TAction::Ignore);
  EXPECT_EQ(Sessions.Audio(1), TAudio::EchoBack);
  EXPECT_EQ(Sessions.Audio(2), TAudio::Play);
  EXPECT_TRUE(Sessions.AnyEcho());

  // Another connection's "off" is its own.
  Sessions.Command(2, QStringLiteral("E:0||"));
  EXPECT_EQ(Sessions.Audio(1), TAudio::EchoBack);

  // The connection goes: a later one with the same server plays into the radio.
  EXPECT_TRUE(Sessions.Close(1).WasUser);
  EXPECT_FALSE(Sessions.AnyEcho());
  LogIn(3);
  EXPECT_EQ(Sessions.Audio(3), TAudio::Play);
  Sessions.Command(3, QStringLiteral("E:1||"));
  Sessions.Command(3, QStringLiteral("E:0||"));
  EXPECT_EQ(Sessions.Audio(3), TAudio::Play);
}

TEST_F(ServerSessionsTest, PTTBelongsToTheConnectionThatKeyedIt) {
  LogIn(1);
  LogIn(2);
  EXPECT_EQ(Sessions.Command(1, QStringLiteral("P:1||")), TAction::PTTOn);
  EXPECT_EQ(Sessions.PTTOwner(), 1u);
  // Another user leaving does not release it; the keyer leaving does.
  EXPECT_FALSE(Sessions.Close(2).ReleasesPTT);
  const auto Closed = Sessions.Close(1);
  EXPECT_TRUE(Closed.ReleasesPTT);
  EXPECT_TRUE(Closed.WasUser);
  EXPECT_FALSE(Sessions.PTTOwner());

  // Keyed by one, released by any user; the last key wins.
  LogIn(3);
  LogIn(4);
  Sessions.Command(3, QStringLiteral("P:1||"));
  Sessions.Command(4, QStringLiteral("P:1||"));
  EXPECT_EQ(Sessions.PTTOwner(), 4u);
  EXPECT_FALSE(Sessions.Close(3).ReleasesPTT);
  EXPECT_EQ(Sessions.Command(4, QStringLiteral("P:0||")), TAction::PTTOff);
  EXPECT_FALSE(Sessions.PTTOwner());
  Sessions.Command(4, QStringLiteral("P:1||"));
  Sessions.ReleasePTT();
  EXPECT_FALSE(Sessions.Close(4).ReleasesPTT);
  EXPECT_EQ(Sessions.Command(5, QStringLiteral("C:PCM8||")), TAction::Ignore);
}

}  // namespace
