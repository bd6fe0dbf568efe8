// Both programs' windows in a real X server with a window manager and a tray, driven as a user
// would: what the window manager sees of them (mapped or not) is what is checked.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "DataModuleClient.h"
#include "DataModuleServer.h"
#include "KRSettings.h"
#include "TestUtil.h"

using kavrel_test::Spin;
using kavrel_test::WaitFor;

namespace {

constexpr int StartWaitMs = 15000;

// A program of the X session, ended (and waited for) when the test is done with it.
class TChild {
 public:
  TChild(const QString& Program, const QStringList& Args, const QProcessEnvironment& Env,
         QProcess::ProcessChannelMode Mode = QProcess::MergedChannels) {
    Process.setProcessEnvironment(Env);
    Process.setProcessChannelMode(Mode);
    Process.start(Program, Args);
  }
  ~TChild() {
    if (Process.state() != QProcess::NotRunning) {
      Process.terminate();
      if (!Process.waitForFinished(5000)) {
        Process.kill();
        Process.waitForFinished(5000);
      }
    }
  }
  QProcess Process;
};

// Xvfb on a display it picks itself, openbox on it, and trayer as the tray.
class TXSession {
 public:
  static QString Missing() {
    for (const char* Tool : {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(Tool)).isEmpty())
        return QString::fromLatin1(Tool);
    return {};
  }

  bool Start(const QString& Home) {
    Env = QProcessEnvironment::systemEnvironment();
    Env.remove("WAYLAND_DISPLAY");
    Env.remove("QT_QPA_PLATFORM");
    Env.insert("HOME", Home);
    Env.insert("XDG_CONFIG_HOME", Home + "/config");
    Env.insert("XDG_RUNTIME_DIR", Home);
    // Xvfb writes the display number it chose to standard output. Without -noreset it resets
    // whenever its last client leaves: the probes below come and go while openbox may still be
    // starting, whose connection then meets a server in the middle of its reset.
    FX = std::make_unique<TChild>("Xvfb",
                                  QStringList{"-displayfd", "1", "-screen", "0", "1024x768x24",
                                              "-nolisten", "tcp", "-noreset"},
                                  Env, QProcess::SeparateChannels);
    QByteArray Number;
    if (!WaitFor(
            [&] {
              Number += FX->Process.readAllStandardOutput();
              return Number.contains('\n') || FX->Process.state() == QProcess::NotRunning;
            },
            StartWaitMs) ||
        !Number.contains('\n'))
      return false;
    Env.insert("DISPLAY", u':' + QString::fromLatin1(Number.trimmed()));
    FWm = std::make_unique<TChild>("openbox", QStringList{"--sm-disable"}, Env);
    if (!WaitFor(
            [&] {
              return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
            },
            StartWaitMs))
      return false;
    FTray = std::make_unique<TChild>(
        "trayer",
        QStringList{"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "80",
                    "--heighttype", "pixel", "--height", "24"},
        Env);
    return WaitFor(
        [&] {
          return !Run({"xdotool", "search", "--class", "trayer"}).isEmpty();
        },
        StartWaitMs);
  }

  // A tool's standard output.
  QString Run(const QStringList& Command) const {
    QProcess P;
    P.setProcessEnvironment(Env);
    P.start(Command.first(), Command.mid(1));
    P.waitForFinished(10000);
    return QString::fromLocal8Bit(P.readAllStandardOutput()).trimmed();
  }

  QProcessEnvironment Env;

 private:
  std::unique_ptr<TChild> FX, FWm, FTray;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TXSession::Missing().isEmpty())
      return;
    FHome = new QTemporaryDir;
    FSession = new TXSession;
    if (!FSession->Start(FHome->path())) {
      delete FSession;
      FSession = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete FSession;
    FSession = nullptr;
    delete FHome;
    FHome = nullptr;
  }
  void SetUp() override {
    if (const QString Tool = TXSession::Missing(); !Tool.isEmpty())
      GTEST_SKIP() << Tool.toStdString() << " is not installed";
    ASSERT_NE(FSession, nullptr) << "the X session did not start";
    ASSERT_TRUE(Dir.isValid());
  }

  // Settings of a user who keeps the program in the tray; nothing starts on its own.
  QString StoreTraySettings(bool Server) {
    const QString File = Dir.filePath(Server ? "server.ini" : "client.ini");
    TSettingsStore::SetFileName(File);
    if (Server) {
      TDMServer DM;
      DM.IniRead();
      DM.SetSystemTray(true);
      DM.SetAutoStart(false);
      EXPECT_TRUE(DM.IniWrite());
    } else {
      TDMClient DM;
      DM.IniRead();
      DM.SetSystemTray(true);
      EXPECT_TRUE(DM.IniWrite());
    }
    TSettingsStore::SetFileName(QString());
    return File;
  }

  // The id of the program's main window, once it shows.
  QString WaitWindow(const QString& Title) {
    QString Id;
    WaitFor(
        [&] {
          Id = FSession->Run({"xdotool", "search", "--onlyvisible", "--name", '^' + Title + '$'})
                   .section(u'\n', 0, 0);
          return !Id.isEmpty();
        },
        StartWaitMs);
    return Id;
  }
  QString MapState(const QString& Id) const {
    const QString Info = FSession->Run({"xwininfo", "-id", Id});
    const qsizetype At = Info.indexOf("Map State: ");
    return At < 0 ? QString() : Info.mid(At + 11).section(u'\n', 0, 0).trimmed();
  }

  static inline QTemporaryDir* FHome = nullptr;
  static inline TXSession* FSession = nullptr;
  QTemporaryDir Dir;
};

TEST_F(WindowTest, MinimizingLeavesOnlyTheTrayIcon) {
  struct TCase {
    bool Server;
    const char* Program;
    const char* Title;
  };
  const TCase Cases[] = {
      {true, KAVREL_SERVER_PROGRAM, "Kavrel - Remote Audio Server"},
      {false, KAVREL_CLIENT_PROGRAM, "Kavrel - Remote Audio Client"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Title);
    const QString Config = StoreTraySettings(C.Server);
    TChild Program(C.Program, {"--config", Config}, FSession->Env);
    const QString Id = WaitWindow(C.Title);
    ASSERT_FALSE(Id.isEmpty()) << Program.Process.readAll().toStdString();
    ASSERT_TRUE(WaitFor([&] { return MapState(Id) == "IsViewable"; }, StartWaitMs));
    // The window minimizes to the tray once its start-up is done.
    Spin(1000);

    FSession->Run({"xdotool", "windowminimize", Id});
    EXPECT_TRUE(WaitFor([&] { return MapState(Id) == "IsUnMapped"; }, StartWaitMs));
    // It must stay away, not come back as an empty frame a moment later.
    Spin(1500);
    EXPECT_EQ(MapState(Id).toStdString(), "IsUnMapped");
    EXPECT_TRUE(FSession->Run({"xdotool", "search", "--onlyvisible", "--name", C.Title}).isEmpty());

    // A second start brings it back from the tray.
    TChild Second(C.Program, {"--config", Config}, FSession->Env);
    EXPECT_TRUE(Second.Process.waitForFinished(StartWaitMs));
    EXPECT_TRUE(WaitFor([&] { return MapState(Id) == "IsViewable"; }, StartWaitMs));
  }
}

}  // namespace
