/*
 * Builds and checks the form for one remote server entry. The constructor lays out the controls
 * row by row and wires every line edit to UpdateOKButton, which keeps OK enabled only while the
 * first five fields hold text. SetAdding or SetEntry fills the fields before the dialog is shown,
 * and GetEntry reads them back afterwards. OKButtonClick is the only way to accept, so it is the
 * last check before the caller reads the entry.
 */
#include "SettingsNewHost.h"

#include <QRegularExpressionValidator>

#include "KRTlsIdentity.h"
#include "KRUiStyle.h"

namespace {

constexpr int ClientWidth = 330;
// The six edits and the check box take seven rows of 28 pixels from y 12. The error label sits on
// the eighth row (y 208 to 224), and the buttons sit at y 237, 33 pixels above the bottom of the
// 270-pixel height.
constexpr int ClientHeight = 214 + 2 * 28;
constexpr int EditLeft = 136;
constexpr int RowHeight = 28;
constexpr int FirstRow = 12;

const QString EditStyle = QStringLiteral("QLineEdit { background-color: black; color: silver; }");

// Turns letters into capitals as they are typed or pasted: call signs are compared as such.
class TUpperCaseValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Every input is accepted: the validator only rewrites letters to capitals, so pasting "dl1abc"
  // shows "DL1ABC". GetEntry capitalises again, so the stored call sign is in capitals either way.
  State validate(QString& Input, int&) const override {
    Input = Input.toUpper();
    return Acceptable;
  }
};

}  // namespace

TSettingsNewHostForm::TSettingsNewHostForm(QWidget* Parent) : QDialog(Parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientWidth, ClientHeight);
  setFont(KRUi::DialogFont());

  int Row = 0;
  // Each call takes the next row, because Row is captured by reference and advanced. It places the
  // caption label 3 pixels lower so it lines up with the text, and makes the edit the label's
  // buddy so the ampersand shortcut focuses the edit. Every edit, the fingerprint one included,
  // reruns UpdateOKButton on each change.
  const auto Edit = [this, &Row](const QString& Caption, int MaxLength, int Width) {
    const int Top = FirstRow + Row++ * RowHeight;
    auto* E = new QLineEdit(this);
    E->setGeometry(EditLeft, Top, Width, 21);
    E->setMaxLength(MaxLength);
    E->setStyleSheet(EditStyle);
    auto* L = new QLabel(Caption, this);
    L->move(8, Top + 3);
    L->adjustSize();
    L->setBuddy(E);
    QObject::connect(E, &QLineEdit::textChanged, this, [this] { UpdateOKButton(); });
    return E;
  };
  HostNameEdit = Edit(QStringLiteral("Host Nam&e"), 30, 185);
  IPEdit = Edit(QStringLiteral("URL or &IP Address"), 80, 185);
  PortEdit = Edit(QStringLiteral("&Port"), 5, 57);
  // The validator only limits typing to at most five digits, so "99999" can still be typed. The
  // range itself is checked in OKButtonClick.
  PortEdit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), PortEdit));
  auto* PortRange = new QLabel(QStringLiteral("(max. 49151)"), this);
  // The range note sits at x 201, just right of the port edit, which ends at x 193 (136 + 57).
  PortRange->move(EditLeft + 65, PortEdit->y() + 3);
  PortRange->adjustSize();
  UserNameEdit = Edit(QStringLiteral("&User Name (call sign)"), 20, 121);
  UserNameEdit->setValidator(new TUpperCaseValidator(UserNameEdit));
  PasswordEdit = Edit(QStringLiteral("Pass&word"), 16, 121);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  // chopped(1) removes the closing brace of the shared style, so the password mask property goes
  // inside the same rule.
  PasswordEdit->setStyleSheet(EditStyle.chopped(1) +
                              QStringLiteral("lineedit-password-character: 42; }"));

  SecureCheck = new QCheckBox(QStringLiteral("&Secure (TLS)"), this);
  // The check box takes a row of its own without an edit, so the fingerprint edit after it lands
  // on the seventh row.
  SecureCheck->move(8, FirstRow + Row++ * RowHeight);
  SecureCheck->adjustSize();
  SecureCheck->setToolTip(
      QStringLiteral("Connect with TLS: the port is then the server's TLS "
                     "port"));
  FingerprintEdit = Edit(QStringLiteral("&Fingerprint"), 120, 185);
  FingerprintEdit->setPlaceholderText(QStringLiteral("asked at the first connection"));
  FingerprintEdit->setToolTip(
      QStringLiteral("The SHA-256 fingerprint of the server's certificate, as its owner reads "
                     "it with KavrelServer --tls-fingerprint. Empty: shown for you to check at "
                     "the first connection. Not needed for a certificate signed for the host "
                     "name by a known authority."));
  const auto FollowSecure = [this] { FingerprintEdit->setEnabled(SecureCheck->isChecked()); };
  QObject::connect(SecureCheck, &QCheckBox::toggled, this, FollowSecure);
  // Called once here so the fingerprint edit starts disabled to match the unchecked box.
  // Afterwards only the toggled signal keeps them in step.
  FollowSecure();

  ErrorLabel = new QLabel(this);
  ErrorLabel->setGeometry(8, FirstRow + Row * RowHeight, ClientWidth - 16, 16);
  KRUi::SetTextColor(ErrorLabel, KRUi::Red);

  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setGeometry(ClientWidth - 164, ClientHeight - 33, 75, 25);
  OKButton->setDefault(true);
  OKButton->setEnabled(false);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setGeometry(ClientWidth - 83, ClientHeight - 33, 75, 25);
  QObject::connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  QObject::connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  SetAdding();
}

void TSettingsNewHostForm::SetAdding() {
  setWindowTitle(QStringLiteral("Add new Remote Audio Server"));
  for (QLineEdit* E : {HostNameEdit, IPEdit, PortEdit, UserNameEdit, PasswordEdit, FingerprintEdit})
    E->clear();
  SecureCheck->setChecked(false);
}

void TSettingsNewHostForm::SetEntry(const TRemoteBaseParameter& Entry) {
  setWindowTitle(QStringLiteral("Edit Remote Base Settings"));
  HostNameEdit->setText(Entry.Hostname);
  IPEdit->setText(Entry.Host);
  PortEdit->setText(QString::number(Entry.AudioPort));
  UserNameEdit->setText(Entry.Username);
  PasswordEdit->setText(Entry.Password);
  SecureCheck->setChecked(Entry.Secure);
  FingerprintEdit->setText(Entry.TlsFingerprint);
}

void TSettingsNewHostForm::GetEntry(TRemoteBaseParameter& Entry) const {
  Entry.Hostname = HostNameEdit->text();
  Entry.Host = IPEdit->text();
  Entry.AudioPort = PortEdit->text().toUInt();
  // Capitalised again here, so a value placed by SetEntry or setText without passing the validator
  // is still stored in capitals. An empty port text gives 0 through toUInt.
  Entry.Username = UserNameEdit->text().toUpper();
  Entry.Password = PasswordEdit->text();
  Entry.Secure = SecureCheck->isChecked();
  // Kept in the one written form; a pin stays with the entry while TLS is switched off.
  Entry.TlsFingerprint = KRTlsIdentity::NormalizeFingerprint(FingerprintEdit->text());
}

void TSettingsNewHostForm::UpdateOKButton() {
  bool Filled = true;
  // The fingerprint is left out because it may be empty. Only these five must hold text.
  for (const QLineEdit* E : {HostNameEdit, IPEdit, PortEdit, UserNameEdit, PasswordEdit})
    Filled = Filled && !E->text().isEmpty();
  OKButton->setEnabled(Filled);
}

void TSettingsNewHostForm::OKButtonClick() {
  // A port beyond the range would be cut to its low 16 bits or capped when connecting, and
  // 0 would make the entry unusable: neither is what was typed.
  bool Ok = false;
  const uint Port = PortEdit->text().toUInt(&Ok);
  // toUInt fails on an empty text, so an empty port is rejected here too. "00080" reads as 80 and
  // passes, while "0" is below MinPort. The port is checked before the fingerprint, so only one
  // error is shown at a time.
  if (!Ok || Port < uint(MinPort) || Port > uint(MaxPort)) {
    ErrorLabel->setText(
        QStringLiteral("Please enter a port from %1 to %2.").arg(MinPort).arg(MaxPort));
    PortEdit->setFocus();
    PortEdit->selectAll();
    return;
  }
  // A fingerprint that is blank after trimming is accepted, because it will be asked about at the
  // first connection. Any other text must normalize to a non-empty form, so colons or a prefix are
  // allowed only where NormalizeFingerprint accepts them.
  if (!FingerprintEdit->text().trimmed().isEmpty() &&
      KRTlsIdentity::NormalizeFingerprint(FingerprintEdit->text()).isEmpty()) {
    ErrorLabel->setText(QStringLiteral("The fingerprint must be 64 hex digits (SHA-256)."));
    FingerprintEdit->setFocus();
    FingerprintEdit->selectAll();
    return;
  }
  // The error label is cleared only when the dialog is about to close. A failed attempt keeps the
  // newest message shown.
  ErrorLabel->clear();
  accept();
}
