/*
 * Builds the widgets of the Application, Server, Remote Users and PTT settings pages at fixed
 * pixel positions. The settings dialog fills and reads them through their public members. The
 * user-name memo turns typed and pasted letters into capitals. On the PTT page, the serial-line,
 * Hamlib and rigctld controls are gathered into three lists that share the same area, and the
 * dialog shows one list at a time. Some widgets are built but hidden here (firewall note, method
 * note, lead time); the dialog may show the method note.
 */
#include "ServerSettingsFrames.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QRegularExpressionValidator>

namespace {

// Enough digits for any TCP port number. The range itself is checked by the dialog.
constexpr int MaxPortDigits = 5;
constexpr int MaxPasswordLength = 16;
constexpr int DelayMax = 3000;
constexpr int DelayStep = 10;

// A delay spin box from 0 to 3000 in steps of 10, 73 by 21 pixels, at the given spot.
QSpinBox* DelayEdit(int Left, int Top, QWidget* Parent) {
  auto* Edit = new QSpinBox(Parent);
  Edit->setRange(0, DelayMax);
  Edit->setSingleStep(DelayStep);
  Edit->setGeometry(Left, Top, 73, 21);
  return Edit;
}

}  // namespace

TServerApplicationFrame::TServerApplicationFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Application"), Parent) {
  SystemTrayCheckBox =
      new QCheckBox(QStringLiteral("&Show application in System Tray when minimized"), this);
  SystemTrayCheckBox->setGeometry(8, 40, 420, 17);
  StartMinimizedCheckBox = new QCheckBox(QStringLiteral("Start application &minimized"), this);
  // Indented under the tray box, because the dialog enables it only while that box is checked.
  StartMinimizedCheckBox->setGeometry(28, 62, 400, 17);
  AutoRunRegistryCheckBox =
      new QCheckBox(QStringLiteral("&Auto-start application after logon"), this);
  AutoRunRegistryCheckBox->setGeometry(8, 94, 420, 17);
}

TServerGeneralFrame::TServerGeneralFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Server"), Parent) {
  AddText(QStringLiteral("Specify the TCP Port of your audio server. The audio server is "
                         "listening on this port for incoming connects."),
          8, 36, 425, 30);
  PortEdit = new QLineEdit(this);
  PortEdit->setGeometry(48, 80, 57, 21);
  PortEdit->setMaxLength(MaxPortDigits);
  // Allows only up to five digits, or nothing at all; the dialog refuses an empty port.
  PortEdit->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(MaxPortDigits)), PortEdit));
  AddLabel(QStringLiteral("&Port"), 8, 83, PortEdit);
  AddLabel(QStringLiteral("(max. 49151)"), 113, 83);
  AutoStartCheckBox =
      new QCheckBox(QStringLiteral("&Auto-start server when applications starts"), this);
  AutoStartCheckBox->setGeometry(8, 116, 420, 17);
  FirewallLabel = AddLabel(
      QStringLiteral("Be sure to open this TCP port in your firewall and DSL router!"), 8, 148);
  // Built but never shown.
  FirewallLabel->hide();

  TlsPortEdit = new QLineEdit(this);
  TlsPortEdit->setGeometry(88, 156, 57, 21);
  TlsPortEdit->setMaxLength(MaxPortDigits);
  // The same digit rule as the plain port; here empty text means 0, which is off.
  TlsPortEdit->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(MaxPortDigits)), TlsPortEdit));
  AddLabel(QStringLiteral("&TLS port"), 8, 159, TlsPortEdit);
  AddLabel(QStringLiteral("(0: off) the same traffic, encrypted"), 153, 159);
  PlainPortOffCheckBox =
      new QCheckBox(QStringLiteral("Plain port &off: only clients with TLS"), this);
  PlainPortOffCheckBox->setGeometry(8, 186, 420, 17);
  // Each file field has the same left edge and width, shows a placeholder while empty and gets a
  // label linked to it.
  const auto FileEdit = [this](const QString& Caption, int Top) {
    auto* Edit = new QLineEdit(this);
    Edit->setGeometry(88, Top, 345, 21);
    Edit->setPlaceholderText(QStringLiteral("the server's own (made at the first start)"));
    AddLabel(Caption, 8, Top + 3, Edit);
    return Edit;
  };
  CertificateFileEdit = FileEdit(QStringLiteral("C&ertificate"), 212);
  CertificateFileEdit->setToolTip(
      QStringLiteral("A PEM certificate file of your own (signed for your domain, say), with "
                     "any chain after it; leave both files empty for the server's own"));
  KeyFileEdit = FileEdit(QStringLiteral("&Key file"), 238);
  KeyFileEdit->setToolTip(QStringLiteral("The certificate's private key, PEM, not encrypted"));
  // Left empty here; the dialog writes the fingerprint or a hint, and the text can be selected
  // with the mouse for copying.
  FingerprintLabel = AddLabel(QString(), 8, 268);
  FingerprintLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// Keys whose text toUpper leaves unchanged (digits, capitals, or keys with no text) pass through
// as they are. Any other key is replayed as a copy carrying the capital text, so "a" arrives as
// "A". The copy's acceptance is passed back to the original event, so the event's further handling
// sees the true outcome.
void TUpperCaseMemo::keyPressEvent(QKeyEvent* Event) {
  const QString Upper = Event->text().toUpper();
  if (Upper == Event->text()) {
    QPlainTextEdit::keyPressEvent(Event);
    return;
  }
  QKeyEvent Capital(Event->type(), Event->key(), Event->modifiers(), Upper, Event->isAutoRepeat(),
                    Event->count());
  QPlainTextEdit::keyPressEvent(&Capital);
  Event->setAccepted(Capital.isAccepted());
}

// Covers paste and drop. Text is uppercased into a new mime object that holds only plain text, and
// a source without text passes through unchanged.
void TUpperCaseMemo::insertFromMimeData(const QMimeData* Source) {
  if (!Source->hasText()) {
    QPlainTextEdit::insertFromMimeData(Source);
    return;
  }
  QMimeData Capital;
  Capital.setText(Source->text().toUpper());
  QPlainTextEdit::insertFromMimeData(&Capital);
}

TServerUsersFrame::TServerUsersFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Remote Users"), Parent) {
  AddText(QStringLiteral("Enter the list of user names who will have access to your audio "
                         "server. Enter one user per line. There is a common password for all "
                         "users."),
          8, 36, 425, 30);
  // Uses the uppercasing memo, so every user name entered is in capitals.
  UsersMemo = new TUpperCaseMemo(this);
  UsersMemo->setGeometry(8, 96, 200, 200);
  UsersMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  UsersMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  AddLabel(QStringLiteral("&User names"), 8, 78, UsersMemo);
  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setGeometry(224, 96, 121, 21);
  // Caps the password at 16 characters.
  PasswordEdit->setMaxLength(MaxPasswordLength);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  PasswordEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // '*'
  // The field starts empty; the placeholder says that leaving it empty keeps the stored password.
  PasswordEdit->setPlaceholderText(QStringLiteral("(unchanged)"));
  PasswordEdit->setToolTip(QStringLiteral("Leave empty to keep the present password"));
  AddLabel(QStringLiteral("&Password"), 224, 78, PasswordEdit);
}

// The dialog turns the row index directly into TPinType, so this order must follow that enum.
QStringList TServerPTTFrame::PinTypeItems() {
  return {QStringLiteral("Always OFF"), QStringLiteral("Always ON"), QStringLiteral("PTT")};
}

TServerPTTFrame::TServerPTTFrame(QWidget* Parent)
    : TSettingsPage(QStringLiteral("Push-to-talk (PTT)"), Parent) {
  IntroLabel = AddText(
      QStringLiteral("Optional: Select a serial port and the RTS/DTR switching type for "
                     "transmit/receive switching used by Kavrel and your radio interface to "
                     "control your transceiver."),
      8, 36, 425, 42);

  ComPortComboBox = new TCOMPortComboBox(this);
  ComPortComboBox->setGeometry(104, 88, 121, 21);
  // The label joins the list, so it hides and shows together with its box.
  SerialControls << ComPortComboBox << AddLabel(QStringLiteral("COM &Port"), 8, 91, ComPortComboBox);

  DTRComboBox = new QComboBox(this);
  DTRComboBox->addItems(PinTypeItems());
  DTRComboBox->setGeometry(104, 118, 121, 21);
  SerialControls << DTRComboBox << AddLabel(QStringLiteral("&DTR"), 8, 121, DTRComboBox)
                 << AddLabel(QStringLiteral("pin 4"), 233, 121);

  RTSComboBox = new QComboBox(this);
  RTSComboBox->addItems(PinTypeItems());
  RTSComboBox->setGeometry(104, 148, 121, 21);
  SerialControls << RTSComboBox << AddLabel(QStringLiteral("&RTS"), 8, 151, RTSComboBox)
                 << AddLabel(QStringLiteral("pin 7"), 233, 151);

  // The method sits to the right of the port; the other methods' controls take the lines'
  // place.
  MethodComboBox = new QComboBox(this);
  // The method box stays visible for every method, so it sits outside all three lists.
  MethodComboBox->setGeometry(304, 88, 121, 21);
  AddLabel(QStringLiteral("&Method"), 256, 91, MethodComboBox);

  RigModelComboBox = new QComboBox(this);
  // Editable with NoInsert, so typed text never becomes a list entry; ChosenRigModel reads typed
  // text as a listed name or a bare number.
  RigModelComboBox->setEditable(true);
  RigModelComboBox->setInsertPolicy(QComboBox::NoInsert);
  RigModelComboBox->lineEdit()->setPlaceholderText(QStringLiteral("type a maker or model"));
  RigModelComboBox->setGeometry(104, 118, 321, 21);
  RigModelComboBox->setToolTip(
      QStringLiteral("The radio model as Hamlib knows it; type part of its maker or name"));
  HamlibControls << RigModelComboBox
                 << AddLabel(QStringLiteral("Radio m&odel"), 8, 121, RigModelComboBox);
  RigPortComboBox = new QComboBox(this);
  RigPortComboBox->setEditable(true);
  RigPortComboBox->setInsertPolicy(QComboBox::NoInsert);
  RigPortComboBox->setGeometry(104, 148, 121, 21);
  RigPortComboBox->setToolTip(QStringLiteral("The radio's CAT port, e.g. /dev/ttyUSB0"));
  HamlibControls << RigPortComboBox
                 << AddLabel(QStringLiteral("CAT &port"), 8, 151, RigPortComboBox);
  RigSpeedComboBox = new QComboBox(this);
  // Data 0 stands for the model's own speed. Each offered rate stores its number as data,
  // converted from its name.
  RigSpeedComboBox->addItem(QStringLiteral("Model's own"), 0);
  for (const QString& Rate : OfferedBaudRateNames()) RigSpeedComboBox->addItem(Rate, Rate.toInt());
  RigSpeedComboBox->setGeometry(304, 148, 121, 21);
  HamlibControls << RigSpeedComboBox
                 << AddLabel(QStringLiteral("&Baud"), 256, 151, RigSpeedComboBox);

  RigctldEdit = new QLineEdit(this);
  // Shares the rows of the serial and Hamlib controls; only one group is visible at a time.
  RigctldEdit->setGeometry(104, 118, 121, 21);
  RigctldEdit->setPlaceholderText(QStringLiteral("localhost:4532"));
  RigctldEdit->setToolTip(QStringLiteral("Where rigctld runs: host:port"));
  RigctldControls << RigctldEdit << AddLabel(QStringLiteral("rigctl&d"), 8, 121, RigctldEdit);

  // In the introduction's place: why a method cannot be chosen.
  MethodNoteLabel = AddText(QString(), 8, 36, 425, 42);
  MethodNoteLabel->hide();

  PTTTailEdit = DelayEdit(104, 184, this);
  AddLabel(QStringLiteral("PTT T&ail Time"), 8, 187, PTTTailEdit);
  AddLabel(QStringLiteral("ms"), 185, 187);

  PTTTimeoutEdit = DelayEdit(104, 214, this);
  // A default of 300 that the dialog overwrites with the stored value.
  PTTTimeoutEdit->setValue(300);
  AddLabel(QStringLiteral("PTT &Timeout"), 8, 217, PTTTimeoutEdit);
  AddLabel(QStringLiteral("(in seconds)"), 185, 217);

  KeyingSilenceEdit = new QSpinBox(this);
  // Up to 60000 ms in steps of 500, starting at 2000.
  KeyingSilenceEdit->setRange(0, 60000);
  KeyingSilenceEdit->setSingleStep(500);
  KeyingSilenceEdit->setValue(2000);
  KeyingSilenceEdit->setGeometry(104, 244, 73, 21);
  KeyingSilenceEdit->setToolTip(
      QStringLiteral("PTT is released when the transmitting client sends no audio for this "
                     "long; 0 turns the limit off"));
  AddLabel(QStringLiteral("&Silence limit"), 8, 247, KeyingSilenceEdit);
  AddLabel(QStringLiteral("ms without audio (0 = off)"), 185, 247);

  // The lead time is not offered here; the stored value stays as it is.
  PTTLeadEdit = DelayEdit(104, 244, this);
  PTTLeadLabel = AddLabel(QStringLiteral("PTT &Lead Time"), 8, 247, PTTLeadEdit);
  QLabel* LeadUnit = AddLabel(QStringLiteral("ms"), 185, 247);
  for (QWidget* W : {static_cast<QWidget*>(PTTLeadEdit), static_cast<QWidget*>(PTTLeadLabel),
                     static_cast<QWidget*>(LeadUnit)})
    W->hide();

  BroadcastCheckBox = new QCheckBox(QStringLiteral("Broadcast Audio when PTT is on"), this);
  // The dialog hides this box and never applies it.
  BroadcastCheckBox->setGeometry(8, 275, 300, 17);
}
