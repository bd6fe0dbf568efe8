/*
 * Tests the text form of window placements and how TFormPlace stores it. FormatPlacement and
 * ParsePlacement turn a TWindowPlacement into ten space-separated integers and back.
 * PlacementFromStored falls back to a default rectangle, and ShouldApply decides whether a
 * placement may move a window. The fixture sets the identifier, root and section of a TFormPlace
 * and points the store at a temporary file before any Read or Write. Those tests check round
 * trips, stored texts that must not move the window, and the abort texts given when the store is
 * not set up.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "FormPlace.h"
#include "KRSettings.h"

namespace {

// Only the show command and the rectangle are set; the other fields keep their defaults, which
// format as "0 ... -1 -1 -1 -1".
TWindowPlacement Rect(int Left, int Top, int Right, int Bottom, int ShowCmd = 1) {
  TWindowPlacement P;
  P.ShowCmd = ShowCmd;
  P.Left = Left;
  P.Top = Top;
  P.Right = Right;
  P.Bottom = Bottom;
  return P;
}

TEST(FormPlaceText, FormatsTenNumbersEachFollowedByASpace) {
  TWindowPlacement P = Rect(25, 26, 355, 172);
  EXPECT_EQ(FormatPlacement(P), "0 1 -1 -1 -1 -1 25 26 355 172 ");
  // Negative and large values survive a format and parse round trip.
  P = {2, 3, -32000, -32000, -8, -8, -100, 5, 2000, 1200};
  EXPECT_EQ(ParsePlacement(FormatPlacement(P)), P);
}

TEST(FormPlaceText, ParsesStoredTexts) {
  struct TCase {
    const char* Text;
    std::optional<TWindowPlacement> Want;
  };
  const TCase Cases[] = {
      {"0 1 -1 -1 -1 -1 25 26 355 172 ", Rect(25, 26, 355, 172)},
      {"0 1 -1 -1 -1 -1 25 26 355 172", Rect(25, 26, 355, 172)},  // the last space is optional
      {"0 3 -1 -1 -1 -1 1 2 3 4 99 98", Rect(1, 2, 3, 4, 3)},     // extra fields are ignored
      // Only four fields: the rest take their fallbacks, and the rectangle is empty.
      {"2 2 7 8", TWindowPlacement{2, 2, 7, 8, 0, 0, 0, 0, 0, 0}},
      {"5", TWindowPlacement{5, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"0 1 -1 -1 -1 -1 x 26 355 172 ", std::nullopt},
      {"0 1 -1 -1 -1 -1 25  26 355 172 ", std::nullopt},  // an empty field
      {"0 1 -1 -1 -1 -1 2.5 26 355 172 ", std::nullopt},
      {"0 1 -1 -1 -1 -1 25 26 355 99999999999 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ParsePlacement(C.Text), C.Want) << C.Text;
}

TEST(FormPlaceText, AbsentEmptyOrMalformedTextsMeanTheDefault) {
  // The default rectangle is 26,26 to 1086,626 with show command 1.
  const TWindowPlacement Default = Rect(26, 26, 1086, 626);
  for (const char* Stored : {"", "garbage", "0 1 -1 -1 -1 -1 25 x 355 172 "})
    EXPECT_EQ(PlacementFromStored(Stored), Default) << Stored;
  EXPECT_EQ(PlacementFromStored("0 2 -1 -1 -1 -1 1 2 3 4 "), Rect(1, 2, 3, 4, 2));
  EXPECT_TRUE(ShouldApply(Default));
  // Parsing "0 1 -1 -1" leaves the rectangle all zeros, and an empty rectangle must not be
  // applied.
  EXPECT_FALSE(ShouldApply(*ParsePlacement("0 1 -1 -1")));
  // Equal left and right mean zero width, and a left beyond the right is also refused.
  EXPECT_FALSE(ShouldApply(Rect(300, 0, 300, 10)));
  EXPECT_FALSE(ShouldApply(Rect(301, 0, 300, 10)));
}

class FormPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    TSettingsStore::SetFileName(FDir.filePath("Kavrel.ini"));
    FPlace.SetIdentifier("ServerMainForm");
    // Root and section together select the KavrelKey-prefixed section that Sec names.
    FPlace.SetRoot("Vendril\\Kavrel 64bit\\");
    FPlace.SetSection("Server");
    FPlace.SetUseRegistry(true);
  }
  void TearDown() override { TSettingsStore::SetFileName(QString()); }

  QTemporaryDir FDir;
  // The owner name given here is replaced by the setters in SetUp.
  TFormPlace FPlace{"MainForm"};
  const QString Sec = KavrelKey + "Server";
};

TEST_F(FormPlaceTest, WriteThenReadGivesTheSamePlacement) {
  // An empty store gives the default rectangle, not nullopt.
  EXPECT_EQ(FPlace.Read(), Rect(26, 26, 1086, 626));  // nothing stored yet
  const TWindowPlacement P{0, 3, -1, -1, -8, -8, 40, 50, 400, 300};
  ASSERT_TRUE(FPlace.Write(P));
  EXPECT_EQ(TSettingsStore::Open()->ReadString(Sec, "ServerMainForm", ""),
            "0 3 -1 -1 -8 -8 40 50 400 300 ");
  EXPECT_EQ(FPlace.Read(), P);
}

TEST_F(FormPlaceTest, StoredTextsThatMustNotMoveTheWindow) {
  TSettingsStore::Open()->WriteString(Sec, "ServerMainForm", "0 1 -1 -1");
  // A parsable but empty rectangle reads as nullopt with no abort text, which tells "leave the
  // window alone" apart from a failure.
  EXPECT_EQ(FPlace.Read(), std::nullopt);
  EXPECT_TRUE(FPlace.AbortText().isEmpty());
  TSettingsStore::Open()->WriteString(Sec, "ServerMainForm", "");  // as an old copy leaves it
  // An empty stored text means the default.
  EXPECT_EQ(FPlace.Read(), Rect(26, 26, 1086, 626));
}

TEST_F(FormPlaceTest, AStoreThatIsNotSetUpAbortsWithoutTouchingAnything) {
  // With the registry store chosen but no root, Read and Write abort with a text, and the settings
  // file is never created.
  FPlace.SetRoot("");
  EXPECT_EQ(FPlace.Read(), std::nullopt);
  EXPECT_EQ(FPlace.AbortText(), "TFormPlace: Unable to retrieve Root");
  EXPECT_FALSE(FPlace.Write(Rect(1, 2, 3, 4)));
  EXPECT_EQ(FPlace.AbortText(), "TFormPlace: Unable to retrieve Root");
  EXPECT_FALSE(QFileInfo::exists(TSettingsStore::FileName()));

  // With the ini store chosen but no file name, Write aborts with its own text. Once a name is
  // set, the value goes to that file under the plain section name, without the KavrelKey prefix.
  FPlace.SetUseRegistry(false);
  EXPECT_FALSE(FPlace.Write(Rect(1, 2, 3, 4)));
  EXPECT_EQ(FPlace.AbortText(), "TFormPlace: Unable to retrieve IniFileName");
  FPlace.SetIniFileName(FDir.filePath("place.ini"));
  ASSERT_TRUE(FPlace.Write(Rect(1, 2, 3, 4)));
  EXPECT_EQ(FPlace.Read(), Rect(1, 2, 3, 4));
  EXPECT_EQ(TSettingsStore::OpenFile(FDir.filePath("place.ini"))
                ->ReadString("Server", "ServerMainForm", ""),
            "0 1 -1 -1 -1 -1 1 2 3 4 ");
}

TEST(FormPlace, SectionAndIdentifierStartAsTheOwnersName) {
  TFormPlace P("ClientMain");
  EXPECT_EQ(P.GetSection(), "ClientMain");
  EXPECT_EQ(P.GetIdentifier(), "ClientMain");
  EXPECT_FALSE(P.GetUseRegistry());
  EXPECT_TRUE(P.GetRoot().isEmpty());
}

}  // namespace
