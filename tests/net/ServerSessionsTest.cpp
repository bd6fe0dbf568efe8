// The server's connection rules without a socket: what each command and audio frame means for
// the connection that sent it.
#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "KRServerSessions.h"

namespace {

using TAction = TKRServerSessions::TAction;
using TAudio = TKRServerSessions::TAudioAction;
using TPhase = TKRServerSessions::TPhase;

const QString Login = QStringLiteral("U:ALPHA||P:x||C:PCM8||M:1||B:8||");

class ServerSessionsTest : public ::testing::Test {
 protected:
  static constexpr int64_t Hold = 2000;
  TAudio Audio(TKRServerSessions::TId Id, int64_t NowMs = 0) {
    return Sessions.Audio(Id, NowMs, Hold);
  }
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
  EXPECT_EQ(Audio(1), TAudio::Ignore);
  EXPECT_FALSE(Sessions.Echo(1));
  EXPECT_FALSE(Sessions.PTTOwner());

  // One check at a time; a refused login may be tried again, an admitted one never again.
  EXPECT_EQ(Sessions.Command(1, Login), TAction::CheckLogin);
  EXPECT_EQ(Sessions.Phase(1), TPhase::CheckingLogin);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::Ignore);
  EXPECT_EQ(Audio(1), TAudio::Ignore);
  Sessions.LoginChecked(1, false);
  EXPECT_EQ(Sessions.Phase(1), TPhase::AwaitingLogin);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::CheckLogin);
  Sessions.LoginChecked(1, true);
  EXPECT_EQ(Sessions.Command(1, Login), TAction::Ignore);
  EXPECT_EQ(Audio(1), TAudio::Play);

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
  EXPECT_EQ(Audio(1), TAudio::EchoBack);
  EXPECT_EQ(Audio(2), TAudio::Play);
  EXPECT_TRUE(Sessions.AnyEcho());

  // Another connection's "off" is its own.
  Sessions.Command(2, QStringLiteral("E:0||"));
  EXPECT_EQ(Audio(1), TAudio::EchoBack);

  // The connection goes: a later one with the same server plays into the radio.
  EXPECT_TRUE(Sessions.Close(1).WasUser);
  EXPECT_FALSE(Sessions.AnyEcho());
  EXPECT_TRUE(Sessions.Close(2).WasUser);
  LogIn(3);
  EXPECT_EQ(Audio(3), TAudio::Play);
  Sessions.Command(3, QStringLiteral("E:1||"));
  Sessions.Command(3, QStringLiteral("E:0||"));
  EXPECT_EQ(Audio(3), TAudio::Play);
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

// One voice at a time into the transmitter: the keyer's, or without one the first talker's
// until it has been silent for the hold; echo goes back to its asker whoever has the floor.
TEST_F(ServerSessionsTest, OnlyOneConnectionAtATimeIsPlayedIntoTheTransmitter) {
  // What: a command text, "audio" (a frame, with the action expected), "close", "release" (the
  // server stops or its last user left) or "revoke" (the server takes PTT from its holder).
  struct TStep {
    int64_t At;
    TKRServerSessions::TId From;
    const char* What;
    TAudio Expected = TAudio::Ignore;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    uint64_t Dropped;
  };
  const TCase Cases[] = {
      {"the keyer alone is played",
       {{0, 1, "P:1||"},
        {10, 1, "audio", TAudio::Play},
        {20, 2, "audio", TAudio::Ignore},
        {9000, 3, "audio", TAudio::Ignore},
        {9010, 1, "audio", TAudio::Play}},
       2},
      {"echo goes back to its asker while another keys",
       {{0, 1, "P:1||"},
        {0, 2, "E:1||"},
        {10, 2, "audio", TAudio::EchoBack},
        {20, 1, "audio", TAudio::Play},
        {30, 3, "audio", TAudio::Ignore}},
       1},
      {"a keyer in echo mode hears itself and nobody else reaches the radio",
       {{0, 1, "E:1||"},
        {0, 1, "P:1||"},
        {10, 1, "audio", TAudio::EchoBack},
        {20, 2, "audio", TAudio::Ignore},
        {30, 1, "E:0||"},
        {40, 1, "audio", TAudio::Play}},
       1},
      {"without a keyer the first talker keeps the floor until silent for the hold",
       {{0, 2, "audio", TAudio::Play},
        {100, 3, "audio", TAudio::Ignore},
        {1000, 2, "audio", TAudio::Play},
        {2999, 3, "audio", TAudio::Ignore},
        {3000, 3, "audio", TAudio::Play},
        {3010, 2, "audio", TAudio::Ignore}},
       3},
      {"a key takes the floor from a talker without PTT and its release frees it at once",
       {{0, 2, "audio", TAudio::Play},
        {10, 1, "P:1||"},
        {20, 2, "audio", TAudio::Ignore},
        {30, 1, "audio", TAudio::Play},
        {40, 1, "P:0||"},
        {50, 2, "audio", TAudio::Play},
        {60, 1, "audio", TAudio::Ignore}},
       2},
      {"the floor goes with a holder that leaves or is unkeyed by the server",
       {{0, 2, "audio", TAudio::Play},
        {10, 2, "close"},
        {20, 3, "audio", TAudio::Play},
        {30, 1, "P:1||"},
        {40, 1, "audio", TAudio::Play},
        {50, 1, "release"},
        {60, 3, "audio", TAudio::Play}},
       0},
      {"a holder whose PTT the server took is not played until it keys again",
       {{0, 1, "P:1||"},
        {10, 1, "audio", TAudio::Play},
        {20, 1, "revoke"},
        {30, 1, "audio", TAudio::Ignore},
        {9000, 1, "audio", TAudio::Ignore},
        {9010, 2, "audio", TAudio::Play},
        {9020, 1, "E:1||"},
        {9030, 1, "audio", TAudio::EchoBack},
        {9040, 1, "E:0||"},
        {9050, 1, "P:1||"},
        {9060, 1, "audio", TAudio::Play},
        {9070, 1, "revoke"},
        {9080, 1, "close"},
        {9090, 3, "audio", TAudio::Play}},
       2},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TKRServerSessions Fresh;
    std::swap(Sessions, Fresh);
    for (TKRServerSessions::TId Id = 1; Id <= 3; ++Id) LogIn(Id);
    for (const TStep& S : C.Steps) {
      const std::string What = S.What;
      if (What == "audio")
        EXPECT_EQ(Audio(S.From, S.At), S.Expected) << "frame from " << S.From << " at " << S.At;
      else if (What == "close")
        Sessions.Close(S.From);
      else if (What == "release")
        Sessions.ReleasePTT();
      else if (What == "revoke")
        Sessions.RevokePTT();
      else
        Sessions.Command(S.From, QString::fromLatin1(S.What));
    }
    EXPECT_EQ(Sessions.GetDroppedAudio(), C.Dropped);
  }
}

}  // namespace
