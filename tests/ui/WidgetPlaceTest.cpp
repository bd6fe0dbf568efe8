/*
 * Checks that TWidgetPlace saves a window's place as a text of ten numbers under one settings key
 * and restores it from there. Each test points the settings store at an ini file in a fresh
 * temporary directory and configures the place with Configure. It seeds or reads the text through
 * Store and Stored, then compares the widget's geometry after Read and the text after Write. The
 * last four numbers are left, top, right and bottom, the second is the show state, and the first
 * six come back unchanged.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include "KRSettings.h"
#include "WidgetPlace.h"

namespace {

// Spells out, under Software, the root and section that Configure sets, so texts written here are
// the ones the place reads.
const QString Section = QStringLiteral("Software\\Vendril\\Kavrel 64bit\\Server");
const QString Ident = QStringLiteral("ServerMainForm");

class WidgetPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override { TSettingsStore::SetFileName(QString()); }

  static void Configure(TWidgetPlace& Place) {
    Place.Store().SetIdentifier(Ident);
    Place.Store().SetRoot(QStringLiteral("Vendril\\Kavrel 64bit\\"));
    Place.Store().SetSection(QStringLiteral("Server"));
    Place.Store().SetUseRegistry(true);
  }
  static void Store(const QString& Text) {
    auto View = TSettingsStore::Open();
    View->WriteString(Section, Ident, Text);
    // Without a successful commit the text may never reach the file the place reads.
    ASSERT_TRUE(View->Commit());
  }
  static QString Stored() { return TSettingsStore::Open()->ReadString(Section, Ident, "<none>"); }

  QTemporaryDir Dir;
};

TEST_F(WidgetPlaceTest, WriteThenReadGivesBackTheWindowAndTheFieldsQtDoesNotKnow) {
  Store("2 1 5 6 7 8 10 20 340 186 ");
  QWidget First;
  TWidgetPlace FirstPlace(&First);
  Configure(FirstPlace);
  ASSERT_TRUE(FirstPlace.Read());
  EXPECT_EQ(First.pos(), QPoint(10, 20));
  // Size is right minus left and bottom minus top: 340 - 10 = 330 and 186 - 20 = 166.
  EXPECT_EQ(First.size(), QSize(330, 166));

  First.move(40, 50);
  First.resize(300, 120);
  ASSERT_TRUE(FirstPlace.Write());
  // 300 wide at x 40 gives right 340, and 120 high at y 50 gives bottom 170.
  EXPECT_EQ(Stored(), "2 1 5 6 7 8 40 50 340 170 ");

  QWidget Second;
  TWidgetPlace SecondPlace(&Second);
  Configure(SecondPlace);
  ASSERT_TRUE(SecondPlace.Read());
  EXPECT_EQ(Second.geometry(), First.geometry());
  ASSERT_TRUE(SecondPlace.Write());
  EXPECT_EQ(Stored(), "2 1 5 6 7 8 40 50 340 170 ");
}

TEST_F(WidgetPlaceTest, AbsentEmptyOrMalformedTextsApplyTheDefaultPlace) {
  for (const char* Text : {"", "0 1 -1 -1 -1 -1 x 26 355 172 ", "garbage"}) {
    // Nothing is stored in the first case, so the key is absent; the other two texts fail to
    // parse.
    if (*Text)
      Store(Text);
    QWidget W;
    TWidgetPlace Place(&W);
    Configure(Place);
    EXPECT_TRUE(Place.Read()) << Text;
    EXPECT_EQ(W.geometry(), QRect(26, 26, 1060, 600)) << Text;
  }
}

TEST_F(WidgetPlaceTest, AnEmptyRectangleLeavesTheWindowAlone) {
  // The first text stops before any rectangle, and the second has left equal to right, a zero
  // width.
  for (const char* Text : {"0 1 -1 -1", "0 1 -1 -1 -1 -1 300 10 300 50 "}) {
    Store(Text);
    QWidget W;
    W.setGeometry(5, 6, 70, 80);
    TWidgetPlace Place(&W);
    Configure(Place);
    EXPECT_FALSE(Place.Read()) << Text;
    EXPECT_EQ(W.geometry(), QRect(5, 6, 70, 80)) << Text;
  }
}

TEST_F(WidgetPlaceTest, TheStoredShowStateIsApplied) {
  Store("0 2 -1 -1 -1 -1 10 10 110 110 ");
  QWidget W;
  TWidgetPlace Place(&W);
  Configure(Place);
  ASSERT_TRUE(Place.Read());
  EXPECT_TRUE(W.windowState() & Qt::WindowMinimized);
  ASSERT_TRUE(Place.Write());
  EXPECT_EQ(Stored(), "0 2 -1 -1 -1 -1 10 10 110 110 ");
}

TEST_F(WidgetPlaceTest, WithoutRootNeitherReadNorWriteTouchesWindowOrStore) {
  QWidget W;
  W.setGeometry(5, 6, 70, 80);
  TWidgetPlace Place(&W);
  Configure(Place);
  Place.Store().SetRoot(QString());
  EXPECT_FALSE(Place.Read());
  EXPECT_EQ(Place.AbortText(), FormPlaceNoRoot);
  EXPECT_FALSE(Place.Write());
  EXPECT_EQ(Place.AbortText(), FormPlaceNoRoot);
  EXPECT_EQ(W.geometry(), QRect(5, 6, 70, 80));
  // The ini file is never created, so nothing was written.
  EXPECT_FALSE(QFile::exists(TSettingsStore::FileName()));
}

}  // namespace

namespace {

TEST_F(WidgetPlaceTest, APlaceOnAScreenThatIsGoneMovesToThePrimaryScreen) {
  const QRect Screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct TCase {
    QPoint Stored;
    bool Kept;  // enough of the title bar on a screen to grab it
  };
  // The window is 330 wide: at x -200 a 130 px strip stays on screen, at -330 none does, and at
  // right minus 10 only 10 px do.
  const TCase Cases[] = {
      {{40, 50}, true},
      {{Screen.right() - 60, Screen.bottom() - 20}, true},
      {{-200, 30}, true},
      {{Screen.right() + 200, 40}, false},                 // a second monitor, unplugged
      {{2 * Screen.width(), 2 * Screen.height()}, false},  // stored at twice the scale
      {{100, -300}, false},
      {{-330, 40}, false},
      {{Screen.right() - 10, 40}, false},  // a sliver: no title bar to grab
  };
  for (const TCase& C : Cases) {
    Store(QStringLiteral("0 1 -1 -1 -1 -1 %1 %2 %3 %4 ")
              .arg(C.Stored.x())
              .arg(C.Stored.y())
              .arg(C.Stored.x() + 330)
              .arg(C.Stored.y() + 146));
    QWidget Window;
    TWidgetPlace Place(&Window);
    Configure(Place);
    ASSERT_TRUE(Place.Read());
    EXPECT_EQ(Window.size(), QSize(330, 146));
    if (C.Kept) {
      EXPECT_EQ(Window.pos(), C.Stored) << C.Stored.x() << "," << C.Stored.y();
    } else {
      // A moved window lands wholly inside the primary screen's available area, centred to within
      // 2 px.
      EXPECT_TRUE(Screen.contains(Window.geometry())) << C.Stored.x() << "," << C.Stored.y();
      EXPECT_LE((Window.geometry().center() - Screen.center()).manhattanLength(), 2);
    }
  }
}

}  // namespace
