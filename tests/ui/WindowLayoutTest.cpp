// Both main windows with their longest texts, at two sizes of face: every text inside the
// panel, whole (or shortened with an ellipsis on purpose), and clear of every other control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QSlider>
#include <QTemporaryDir>

#include "About.h"
#include "ClientMainForm.h"
#include "DataModuleClient.h"
#include "DataModuleServer.h"
#include "KRCodec.h"
#include "KRSettings.h"
#include "PlayoutText.h"
#include "ServerMainForm.h"
#include "TestUtil.h"

namespace {

const TPlayoutStats Playing{true, 2000, 1999.6, 65000, 120000, 4000, 0, 2000};

// What is wrong with the panel's controls as they are laid out now; empty when nothing is.
QStringList LayoutFaults(QWidget* Panel) {
  QStringList Faults;
  std::vector<QWidget*> Shown;
  for (QWidget* W : Panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (W->isVisibleTo(Panel))
      Shown.push_back(W);
  const auto Name = [](const QWidget* W) {
    if (const auto* L = qobject_cast<const QLabel*>(W); L && !L->text().isEmpty())
      return QStringLiteral("'%1'").arg(L->text());
    return QString::fromLatin1(W->metaObject()->className()) + u' ' + W->objectName();
  };
  const QRect Inside = Panel->contentsRect();
  for (size_t I = 0; I < Shown.size(); ++I) {
    const QRect R = Shown[I]->geometry();
    if (!Inside.contains(R))
      Faults << Name(Shown[I]) + QStringLiteral(" leaves the panel");
    if (const auto* L = qobject_cast<const QLabel*>(Shown[I]); L && !L->text().isEmpty()) {
      const int Needed = L->fontMetrics().horizontalAdvance(L->text());
      if (L->width() < Needed && !L->wordWrap())
        Faults << Name(L) + QStringLiteral(" is cut (%1 of %2 px)").arg(L->width()).arg(Needed);
      if (L->height() < L->fontMetrics().height())
        Faults << Name(L) + QStringLiteral(" is cut at the bottom");
    }
    for (size_t J = I + 1; J < Shown.size(); ++J)
      if (R.intersects(Shown[J]->geometry()))
        Faults << Name(Shown[I]) + QStringLiteral(" overlaps ") + Name(Shown[J]);
  }
  return Faults;
}

class WindowLayoutTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    TSettingsStore::SetFileName(Dir.filePath("Kavrel.ini"));
  }
  void TearDown() override { TSettingsStore::SetFileName(QString()); }
  void SetFace(QWidget* Form) const {
    QFont Face = Form->font();
    Face.setPointSize(GetParam());
    Form->setFont(Face);
    // The window fits itself to a new face once every control has it.
    QCoreApplication::processEvents();
  }
  static void WidestCodec(TKRCodec& Codec) {
    Codec.SetCodec(TCodec::PCM44);
    Codec.SetChannels(2);
    Codec.SetBitsPerSample(16);
  }

  QTemporaryDir Dir;
};

TEST_P(WindowLayoutTest, ClientTextsFitAndDoNotOverlap) {
  TDMClient DM;
  TClientMainForm Form(DM);
  Form.FormActivate();
  SetFace(&Form);
  Form.show();
  WidestCodec(DM.KRAudioOut.GetCodec());
  Form.DoKRClientCodecChange();
  Form.DoKRClientNetworkTraffic("176.4 kB/s", "176.4 kB/s");
  Form.DoKRClientConnectionStatus(TConnectionStatus::cConnecting, "Connecting...");
  Form.DoKRClientNetworkMessage("The playback device cannot play PCM 44.1 kHz stereo 16 bit");
  Form.DoDMClientPTTStatus(TPTTStatus::pttOn);
  Form.ShowPlayout(Playing);
  Form.DoKRClientBufferCount("9999");
  Form.ShowLink();

  EXPECT_EQ(LayoutFaults(Form.TopPanel).join("\n").toStdString(), "") << GetParam() << " pt";
  EXPECT_EQ(Form.CodecLabel->text(), "PCM 44.1 kHz stereo 16 bit");
  EXPECT_EQ(Form.TrafficTXLabel->text(), "TX: 176.4 kB/s");
  // As small as the texts allow: the designed height at the face it was designed for (the
  // width follows the longest texts).
  if (GetParam() <= 8) {
    EXPECT_EQ(Form.height(), TClientMainForm::ClientHeight);
  }
}

TEST_P(WindowLayoutTest, ServerTextsFitAndDoNotOverlap) {
  TDMServer DM;
  TServerMainForm Form(DM);
  Form.FormActivate();
  ASSERT_TRUE(kavrel_test::WaitFor([&] { return !Form.StartTimer.isActive(); }));
  SetFace(&Form);
  Form.show();
  WidestCodec(DM.KRAudioIn.GetCodec());
  Form.DoKRServerCodecChange();
  Form.DoKRServerNetworkTraffic("176.4 kB/s", "176.4 kB/s");
  Form.DoPTTStatus(TPTTStatus::pttOn);
  QString Users = "Users:";
  for (int I = 0; I < 10; ++I) Users += QStringLiteral(" DL%1ABC").arg(I);
  Form.DoKRServerConnectedUsers(10, Users);
  Form.ShowPlayout(Playing);
  Form.ShowLink();
  // A message from the start (the stock port may be taken on a test machine) has had its time.
  Form.MessageTimerTimer();

  EXPECT_EQ(LayoutFaults(Form.TopPanel).join("\n").toStdString(), "") << GetParam() << " pt";
  // The panel fills the window: no empty strip below it.
  EXPECT_EQ(Form.TopPanel->geometry(), Form.rect());
  if (GetParam() <= 8) {
    EXPECT_EQ(Form.height(), TServerMainForm::FormHeight);
  }

  // A message covers the users' line and the link's, and only those.
  Form.DoKRServerException("Cannot open Audio Output Device! The specified device is in use");
  const QRect Message = Form.MessageLabel->geometry();
  EXPECT_TRUE(Form.TopPanel->contentsRect().contains(Message));
  EXPECT_GT(Message.top(), Form.SettingsButton->geometry().bottom());
  EXPECT_GE(Message.height(), 2 * Form.MessageLabel->fontMetrics().height());
}

TEST(LinkTextTest, RoundTripLevelsAndQueueReadAsTheyShould) {
  struct TRoundTrip {
    int Estimate, Echo;
    const char* Text;
  };
  const TRoundTrip Trips[] = {
      {23, 45, "RTT 23 ms"}, {-1, 45, "RTT 45 ms"}, {-1, -1, "RTT -"}, {0, -1, "RTT 0 ms"}};
  for (const TRoundTrip& T : Trips) EXPECT_EQ(KRUi::RoundTripText(T.Estimate, T.Echo), T.Text);
  EXPECT_TRUE(KRUi::RoundTripHint(23, -1).contains("Echo test: not run"));
  EXPECT_TRUE(KRUi::RoundTripHint(-1, 45).contains("Echo test: 45 ms"));
  EXPECT_EQ(KRUi::VoicePathText(true, true, 0.46, 3), "path UDP, loss 0.5 %, jitter 3 ms");
  EXPECT_EQ(KRUi::VoicePathText(true, false, 2.0, 3), "path TCP");
  EXPECT_EQ(KRUi::VoicePathText(false, false, 0, 0), "path TCP");

  struct TLevelCase {
    TLevel Level;
    const char* Text;
  };
  const TLevelCase Levels[] = {{{0, false}, "-inf dBFS"},
                               {{0.5f, false}, "-6 dBFS"},
                               {{1, true}, "0 dBFS clipped"},
                               {{0.001f, false}, "-60 dBFS"}};
  for (const TLevelCase& L : Levels) EXPECT_EQ(KRUi::LevelText(L.Level), L.Text);

  EXPECT_EQ(KRUi::LinkFigures(23, {0.5f, false}, {1, true}),
            "round trip 23 ms, RX peak -6 dBFS, TX peak 0 dBFS clipped");
  EXPECT_EQ(KRUi::QueueHint(Playing), "Queue 2000 ms of at most 2000 ms, aiming for 2000 ms");
}

TEST(AboutBoxTest, WithoutAProductPageTheBuildTakesTheLinksLine) {
  TAboutForm About;
  if (!KavrelWebPage().isEmpty())
    GTEST_SKIP() << "built with a product page";
  EXPECT_EQ(About.Label4, nullptr);
  ASSERT_NE(About.BuildLabel, nullptr);
  EXPECT_TRUE(About.BuildLabel->text().startsWith("Build "))
      << About.BuildLabel->text().toStdString();
  EXPECT_GT(About.BuildLabel->y(), About.VersionLabel->y());
  // No line of the box is left empty.
  for (QLabel* L : About.findChildren<QLabel*>()) {
    if (L->pixmap().isNull()) {
      EXPECT_FALSE(L->text().isEmpty()) << L->y();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faces, WindowLayoutTest, ::testing::Values(8, 14),
                         [](const auto& Info) { return std::to_string(Info.param) + "pt"; });

}  // namespace
