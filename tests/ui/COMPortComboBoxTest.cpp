/*
 * Tests a combo box that lists either the present serial ports or the offered baud rates,
 * depending on the property it is set to. The fixture feeds it a fixed port list through
 * SetPresentSerialPortsSource, so every test sees the same ports. SetCOMPortProperty refills the
 * list from that source, so a changed port list shows only after the next such call. The tests pin
 * down the port order, case-insensitive matching, what is read back when a stored value has no
 * entry, and that writes meant for the other mode are ignored.
 */
#include <gtest/gtest.h>

#include "COMPortComboBox.h"

namespace {

// The machine's ports replaced by a fixed list for the life of a test.
class COMPortPicker : public ::testing::Test {
 protected:
  // Given out of order, so the tests can show that the box sorts them.
  void SetUp() override { SetPorts({"COM3", "COM1"}); }
  // An empty source, so this list does not leak into later tests.
  void TearDown() override { SetPresentSerialPortsSource({}); }
  static void SetPorts(QStringList Ports) {
    // The list is captured by value, so the source stays valid after SetPorts returns.
    SetPresentSerialPortsSource([Ports] { return Ports; });
  }
  TCOMPortComboBox Box;
};

TEST_F(COMPortPicker, PortModeOffersNoPortThenThePresentPortsInOrder) {
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  // Sorted, behind an empty entry that stands for no port.
  EXPECT_EQ(Box.GetItems(), (QStringList{"", "COM1", "COM3"}));
  EXPECT_EQ(Box.GetText(), "") << "nothing selected before a port is set";
}

TEST_F(COMPortPicker, PortWritesMatchIgnoringCaseAndReadTheEntrysSpelling) {
  SetPorts({"COM3", "COM1", "ttyUSB0", "ttyS0"});
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  struct TCase {
    const char* Written;
    const char* Read;
  };
  const TCase Cases[] = {
      {"com3", "COM3"}, {"COM1", "COM1"}, {"ttyUSB0", "ttyUSB0"}, {"TTYUSB0", "ttyUSB0"},
      {"COM9", ""},     {"", ""},         {"ttyS", ""},  // no partial matches
  };
  for (const TCase& C : Cases) {
    Box.SetCOMPort(C.Written);
    EXPECT_EQ(Box.GetCOMPort(), C.Read) << C.Written;
    EXPECT_EQ(Box.GetText(), C.Read) << C.Written;
    EXPECT_GE(Box.currentIndex(), 0) << "the empty entry is selected for no port";
  }
}

TEST_F(COMPortPicker, RefillKeepsTheLastPortWhileItIsPresent) {
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  Box.SetCOMPort("COM3");
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  EXPECT_EQ(Box.GetText(), "COM3");

  SetPorts({"COM1"});
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  EXPECT_EQ(Box.GetText(), "") << "an absent port leaves nothing selected";
  EXPECT_EQ(Box.currentIndex(), -1);
  EXPECT_EQ(Box.GetCOMPort(), "COM3") << "nothing selected: the last port set";
}

TEST_F(COMPortPicker, BaudrateModeIgnoresPortsAndRemembersUnofferedRates) {
  // Without a call to SetCOMPortProperty the box starts in baud-rate mode on 4800.
  EXPECT_EQ(Box.GetItems(), OfferedBaudRateNames());
  EXPECT_EQ(Box.GetText(), "4800");
  EXPECT_EQ(Box.GetCOMBaudrate(), TBaudRate::br4800);

  Box.SetCOMPort("COM1");
  EXPECT_EQ(Box.GetCOMPort(), "");
  EXPECT_EQ(Box.GetText(), "4800");

  Box.SetCOMBaudrate(TBaudRate::br300);
  EXPECT_EQ(Box.GetText(), "") << "300 baud is not offered";
  EXPECT_EQ(Box.GetCOMBaudrate(), TBaudRate::br300);

  Box.SetCOMBaudrate(TBaudRate::br115200);
  EXPECT_EQ(Box.GetText(), "115200");
  Box.SetCOMPortProperty(TCOMPortProperty::cpPort);
  Box.SetCOMBaudrate(TBaudRate::br9600);  // ignored outside baud-rate mode
  Box.SetCOMPortProperty(TCOMPortProperty::cpBaudrate);
  EXPECT_EQ(Box.GetText(), "115200");
}

TEST_F(COMPortPicker, TextWriteSelectsOnlyAnExistingEntry) {
  Box.SetText("9600");
  EXPECT_EQ(Box.GetCOMBaudrate(), TBaudRate::br9600);
  Box.SetText("1234");
  EXPECT_EQ(Box.GetText(), "9600");
}

}  // namespace
