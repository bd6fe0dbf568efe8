/*
 * Tests TKRSerialPort against a pseudo-terminal pair. A preloaded shim lets the test set and read
 * modem lines through a lines file. SetUp needs the shim, makes the pair and points the port at
 * side A. FLines reads and sets side A's line bits, and Record installs handlers that append each
 * event as text. Tests cover output lines, input line events, the state at open, a handler that
 * destroys the port, a child process, open errors, sorting of present ports and baud rate names.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "KRSerialPort.h"
#include "PtyShim.h"
#include "TestUtil.h"

namespace {

using kavrel_test::WaitFor;

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kavrel_test::PtyShimLoaded());
    ASSERT_TRUE(FDir.isValid());
    ASSERT_TRUE(FPair.Start(FDir.path())) << "socat did not make a pty pair";
    FPort->SetPort(FPair.PortA());
  }

  // Records every event the port raises, in order.
  void Record() {
    // The bool formats as 1 or 0, giving events such as "CTS1".
    FPort->OnCTSChange = [this](bool S) { FEvents << QStringLiteral("CTS%1").arg(S); };
    FPort->OnDSRChange = [this](bool S) { FEvents << QStringLiteral("DSR%1").arg(S); };
    FPort->OnDCDChange = [this](bool S) { FEvents << QStringLiteral("DCD%1").arg(S); };
    FPort->OnRingChange = [this](bool S) { FEvents << QStringLiteral("RNG%1").arg(S); };
    FPort->OnRing = [this] { FEvents << QStringLiteral("Ring"); };
  }
  int Lines() const { return FLines.Get(FPair.SlaveA()); }

  QTemporaryDir FDir;
  // Members are built in declaration order, so FDir exists before FLines takes a path inside it.
  kavrel_test::TPtyLines FLines{FDir.filePath("lines")};
  kavrel_test::TPtyPair FPair;
  // The port is held in a unique_ptr so that a handler can reset it.
  std::unique_ptr<TKRSerialPort> FPort = CreateSerialPort();
  QStringList FEvents;
};

TEST_F(SerialPortTest, RtsAndDtrReachTheLines) {
  ASSERT_TRUE(FPort->Open()) << FPort->ErrorText().toStdString();
  EXPECT_TRUE(FPort->Connected());
  ASSERT_TRUE(FPort->SetRTS(true));
  ASSERT_TRUE(FPort->SetDTR(false));
  // Masking with both bits shows that only RTS is high and DTR is low.
  EXPECT_EQ(Lines() & (TIOCM_RTS | TIOCM_DTR), TIOCM_RTS);
  ASSERT_TRUE(FPort->SetDTR(true));
  ASSERT_TRUE(FPort->SetRTS(false));
  EXPECT_EQ(Lines() & (TIOCM_RTS | TIOCM_DTR), TIOCM_DTR);
}

TEST_F(SerialPortTest, InputLineChangesArriveWithTheirNewState) {
  ASSERT_TRUE(FPort->Open()) << FPort->ErrorText().toStdString();
  Record();
  struct TCase {
    int Bit;
    const char* Name;
    bool (TKRSerialPort::*Get)() const;
  };
  const TCase Cases[] = {{TIOCM_CTS, "CTS", &TKRSerialPort::CTS},
                         {TIOCM_DSR, "DSR", &TKRSerialPort::DSR},
                         {TIOCM_CAR, "DCD", &TKRSerialPort::DCD},
                         {TIOCM_RNG, "RNG", &TKRSerialPort::RING}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    FEvents.clear();
    FLines.Set(FPair.SlaveA(), C.Bit, true);
    // Each line change is awaited for up to 20 seconds, because line changes are only seen as they
    // are polled.
    ASSERT_TRUE(WaitFor([&] { return !FEvents.isEmpty(); }, 20000));
    EXPECT_TRUE(((*FPort).*C.Get)());
    FLines.Set(FPair.SlaveA(), C.Bit, false);
    const int Expected = C.Bit == TIOCM_RNG ? 3 : 2;  // a ring also reports itself as it ends
    ASSERT_TRUE(WaitFor([&] { return FEvents.size() >= Expected; }, 20000));
    EXPECT_FALSE(((*FPort).*C.Get)());
    QStringList Want = {QString(C.Name) + "1", QString(C.Name) + "0"};
    if (C.Bit == TIOCM_RNG)
      Want << "Ring";
    EXPECT_EQ(FEvents, Want);
  }
}

TEST_F(SerialPortTest, TheStateAtOpenIsNoChange) {
  // CTS is raised before Open, so it is read as the current state; only the later DSR change is
  // expected to produce an event.
  FLines.Set(FPair.SlaveA(), TIOCM_CTS, true);
  ASSERT_TRUE(FPort->Open());
  Record();
  EXPECT_TRUE(FPort->CTS());
  FLines.Set(FPair.SlaveA(), TIOCM_DSR, true);
  ASSERT_TRUE(WaitFor([&] { return !FEvents.isEmpty(); }, 20000));
  EXPECT_EQ(FEvents, QStringList{"DSR1"});

  // After Close, the getters read false, and SetRTS fails and sets an error text.
  FPort->Close();
  EXPECT_FALSE(FPort->Connected());
  EXPECT_FALSE(FPort->CTS());
  EXPECT_FALSE(FPort->SetRTS(true));
  EXPECT_FALSE(FPort->ErrorText().isEmpty());
}

TEST_F(SerialPortTest, AHandlerMayDestroyThePort) {
  ASSERT_TRUE(FPort->Open());
  Record();
  // CTS and DSR change in the same poll. Only "CTS" is expected, so no further event may be raised
  // once a handler has destroyed the port.
  FPort->OnCTSChange = [this](bool) {
    FEvents << "CTS";
    FPort.reset();
  };
  FLines.Set(FPair.SlaveA(), TIOCM_CTS | TIOCM_DSR, true);  // both seen in one poll
  ASSERT_TRUE(WaitFor([&] { return !FPort; }, 20000));
  EXPECT_EQ(FEvents, QStringList{"CTS"});
}

#ifdef KAVREL_SERVICES_HELPER
TEST_F(SerialPortTest, AChildProgramSeesTheLinesThroughThePreloadedShim) {
  FLines.Set(FPair.SlaveA(), TIOCM_CTS, true);
  QProcess Child;
  // The child gets the same shim and lines file through its environment, so it sees the CTS set
  // here. It is expected to print 1 and to leave RTS high and DTR low.
  Child.setProcessEnvironment(
      kavrel_test::WithPtyShim(QProcessEnvironment::systemEnvironment(), FLines.FileName()));
  Child.start(KAVREL_SERVICES_HELPER, {FPair.PortA(), "lines"});
  ASSERT_TRUE(Child.waitForFinished(60000));
  EXPECT_EQ(Child.exitCode(), 0) << Child.readAllStandardError().toStdString();
  EXPECT_EQ(Child.readAllStandardOutput().trimmed(), "1");
  EXPECT_EQ(Lines() & (TIOCM_RTS | TIOCM_DTR), TIOCM_RTS);
}
#endif

TEST(SerialPort, APortThatCannotOpenSaysWhy) {
  auto Port = CreateSerialPort();
  EXPECT_FALSE(Port->Open());  // no name
  EXPECT_FALSE(Port->ErrorText().isEmpty());
  Port->SetPort("/nonexistent/ttyKAVREL");
  // A path that does not exist fails to open, and the error names the port.
  EXPECT_FALSE(Port->Open());
  EXPECT_TRUE(Port->ErrorText().contains("ttyKAVREL"));
  EXPECT_FALSE(Port->Connected());
  EXPECT_FALSE(Port->SetDTR(true));
}

TEST(SerialPort, PresentPortsAreSortedByTheirNumbers) {
  // The test source has a duplicate COM3 and numbers whose text order differs from their numeric
  // order. The result keeps one COM3 and puts ttyUSB2 before ttyUSB10. Passing an empty function
  // afterwards removes the test source.
  SetPresentSerialPortsSource(
      [] { return QStringList{"ttyUSB10", "COM3", "ttyS0", "ttyUSB2", "COM1", "COM3"}; });
  EXPECT_EQ(PresentSerialPorts(), QStringList({"COM1", "COM3", "ttyS0", "ttyUSB2", "ttyUSB10"}));
  SetPresentSerialPortsSource({});
}

TEST(SerialPort, BaudRateNames) {
  // The offered list starts at 1200, although br300 still has a name.
  EXPECT_EQ(OfferedBaudRateNames(),
            QStringList({"1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000",
                         "57600", "115200", "128000", "256000"}));
  EXPECT_EQ(BaudRateToStr(TBaudRate::br300), "300");
  EXPECT_EQ(BaudRateToStr(TBaudRate::brCustom), "");
  EXPECT_EQ(StrToBaudRate("4800"), TBaudRate::br4800);
  // A rate with no enum value maps to brCustom, and brCustom has an empty name.
  EXPECT_EQ(StrToBaudRate("4801"), TBaudRate::brCustom);
  EXPECT_EQ(BaudRateValue(TBaudRate::br256000), 256000);
}

}  // namespace
