/*
 * Builds the controls of the client's four settings pages at fixed pixel positions, with no logic
 * of their own. Each constructor creates its widgets with the page as parent, so Qt deletes them
 * together with the page. The dialog reaches the controls through the public pointers declared in
 * the header, fills them and reads them back. PinTypeItems and UsesItems supply the item lists
 * that the PTT page shows and that the dialog maps to indices.
 */
#include "ClientSettingsFrames.h"

#include "KRUiStyle.h"

namespace {

// Makes an empty value label, 200 by 15 pixels, in the title font; the text is set later from the
// selected server's details.
QLabel* DetailLabel(int Left, int Top, QWidget* Parent) {
  auto* Label = new QLabel(Parent);
  Label->setGeometry(Left, Top, 200, 15);
  Label->setFont(KRUi::TitleFont());
  return Label;
}

}  // namespace

TClientApplicationFrame::TClientApplicationFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Application"), Parent) {
  SystemTrayCheckBox =
      new QCheckBox(QStringLiteral("&Show application in System Tray when minimized"), this);
  SystemTrayCheckBox->setGeometry(8, 40, 420, 17);
}

TClientGeneralFrame::TClientGeneralFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("General"), Parent) {
  AutoConnectCheckBox = new QCheckBox(QStringLiteral("&Auto-connect to server at start-up"), this);
  AutoConnectCheckBox->setGeometry(8, 40, 420, 17);
  UsePTTCheckBox = new QCheckBox(QStringLiteral("Use &Push-to-talk (PTT) on transmit"), this);
  UsePTTCheckBox->setGeometry(8, 72, 420, 17);
  PlaybackOnTXCheckBox =
      new QCheckBox(QStringLiteral("Audio Server Playback when transmitting"), this);
  // Placed at x 28 rather than 8 so it sits indented under the PTT check box above it.
  PlaybackOnTXCheckBox->setGeometry(28, 94, 400, 17);
  UseUdpCheckBox = new QCheckBox(QStringLiteral("Use UDP when the server offers it"), this);
  UseUdpCheckBox->setGeometry(8, 126, 420, 17);
}

TClientConnectionsFrame::TClientConnectionsFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Remote Connections"), Parent) {
  AddText(QStringLiteral(
              "Enter the connection parameters to be able to connect a Remote Audio Server."),
          8, 36, 425, 16);
  CheckListBox = new QListWidget(this);
  CheckListBox->setGeometry(8, 60, 200, 160);

  AddLabel(QStringLiteral("Host Name"), 224, 60);
  HostNameLabel = DetailLabel(224, 76, this);
  AddLabel(QStringLiteral("URL or IP Address"), 224, 100);
  IPLabel = DetailLabel(224, 116, this);
  AddLabel(QStringLiteral("Audio Port"), 224, 140);
  PortLabel = DetailLabel(224, 156, this);
  AddLabel(QStringLiteral("User Name (call sign)"), 224, 180);
  UserNameLabel = DetailLabel(224, 196, this);

  NewHostButton = new QPushButton(QStringLiteral("&New Host"), this);
  NewHostButton->setGeometry(8, 228, 75, 25);
  EditHostButton = new QPushButton(QStringLiteral("&Edit"), this);
  EditHostButton->setGeometry(89, 228, 75, 25);
  // Edit and Remove start disabled, since no server row is selected when the page is built.
  EditHostButton->setEnabled(false);
  RemoveHostButton = new QPushButton(QStringLiteral("Remove"), this);
  RemoveHostButton->setGeometry(170, 228, 75, 25);
  RemoveHostButton->setEnabled(false);

  AddText(QStringLiteral("Be sure to check one active Remote Audio Server if you have "
                         "registered more than one!"),
          8, 264, 425, 30);
}

// The position of each string is its index in the combo boxes, and the header ties that index to
// TPinType; reordering the strings changes which setting each entry stands for.
QStringList TClientPTTFrame::PinTypeItems() {
  return {QStringLiteral("Always OFF"), QStringLiteral("Always ON"), QStringLiteral("PTT")};
}

// As with the pin types, the order here fixes the index each radio button has.
QStringList TClientPTTFrame::UsesItems() {
  return {QStringLiteral("CTS - pin 8"), QStringLiteral("DCD - pin 1"),
          QStringLiteral("DSR - pin 6"), QStringLiteral("RING - pin 9"),
          QStringLiteral("DSR and DTR - see left")};
}

TClientPTTFrame::TClientPTTFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("PTT (Push-to-talk) / Foot Switch"), Parent) {
  AddText(QStringLiteral("Optional: Select a serial port and the switching type to be able to "
                         "use a foot switch or similiar to transmit audio."),
          8, 36, 425, 30);

  ComPortComboBox = new TCOMPortComboBox(this);
  ComPortComboBox->setGeometry(72, 76, 121, 21);
  AddLabel(QStringLiteral("COM &Port"), 8, 79, ComPortComboBox);

  UsesRadioGroup = new TRadioGroup(QStringLiteral(" using "), UsesItems(), this);
  UsesRadioGroup->setGeometry(8, 106, 160, 116);
  InvertCheckBox = new QCheckBox(QStringLiteral("invert"), this);
  InvertCheckBox->setGeometry(12, 228, 150, 17);

  // Builds one pin row: a box with the pin type items at x 216, its caption at x 184 and the pin
  // text at x 324. Both labels sit 3 pixels lower than the box to line up with its text, so the
  // DTR row at Top 112 has its labels at 115.
  const auto PinList = [this](const QString& Caption, const QString& Pin, int Top) {
    auto* Box = new QComboBox(this);
    Box->addItems(PinTypeItems());
    Box->setGeometry(216, Top, 100, 21);
    AddLabel(Caption, 184, Top + 3, Box);
    AddLabel(Pin, 324, Top + 3);
    return Box;
  };
  DTRComboBox = PinList(QStringLiteral("&DTR"), QStringLiteral("pin 4"), 112);
  RTSComboBox = PinList(QStringLiteral("&RTS"), QStringLiteral("pin 7"), 140);
  DSRComboBox = PinList(QStringLiteral("D&SR"), QStringLiteral("pin 6"), 168);

  AddText(QStringLiteral("DSR and DTR: put a 10k resistor between pin 6 and pin 7, set DTR "
                         "(pin 4) to \"Always ON\" and RTS (pin 7) to \"Always OFF\", and "
                         "connect the foot switch between pin 4 and pin 6."),
          184, 200, 249, 60);
}
