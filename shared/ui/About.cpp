/*
 * Builds the fixed-size About dialog with absolute pixel positions: a dark sunken panel holding
 * the program picture, two title lines, the version line, and either a home-page link or a build
 * line. An OK button below the panel accepts the dialog.
 */
#include "About.h"

#include <QDate>
#include <QDesktopServices>
#include <QFrame>
#include <QLocale>
#include <QUrl>
#include <functional>

#include "KRUiStyle.h"
#include "KRVersion.h"
#include "KavrelIcons.h"
#include "WidgetPlace.h"

namespace {

// The dialog's fixed size; the panel and the OK button are placed from these values.
constexpr int ClientWidth = 254;
constexpr int ClientHeight = 204;

QLabel* CentredLine(const QString& Text, const QColor& Color, int Top, QWidget* Parent) {
  auto* Label = new QLabel(Text, Parent);
  Label->setGeometry(0, Top, Parent->width(), 16);
  Label->setAlignment(Qt::AlignCenter);
  KRUi::SetTextColor(Label, Color);
  return Label;
}

// The link line reacts to a click like a link, with the pointing-hand cursor.
class TLinkLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> OnClick;

 protected:
  // OnClick fires on every mouse release the label receives, after the base handler.
  void mouseReleaseEvent(QMouseEvent* Event) override {
    QLabel::mouseReleaseEvent(Event);
    if (OnClick)
      OnClick();
  }
};

}  // namespace

QString KavrelWebPage() {
  return QStringLiteral(KAVREL_HOMEPAGE);
}

// __DATE__ pads a one-digit day with a space, and simplified() collapses it so the single-d
// pattern parses. An unparsable date just leaves the month and year off.
QString TAboutForm::VersionText() {
  // __DATE__ reads "Mmm dd yyyy" in the C locale.
  const QDate Built =
      QLocale::c().toDate(QString::fromLatin1(__DATE__).simplified(), QStringLiteral("MMM d yyyy"));
  QString Text = QStringLiteral("Version %1").arg(QStringLiteral(KAVREL_VERSION));
  if (Built.isValid())
    Text += QStringLiteral(", ") + QLocale::c().toString(Built, QStringLiteral("MMMM yyyy"));
  return Text;
}

QString TAboutForm::BuildText() {
  const QString Build = QStringLiteral(KAVREL_BUILD);
  // An empty build string gives an empty line rather than a bare "Build ".
  return Build.isEmpty() ? QString() : QStringLiteral("Build ") + Build;
}

TAboutForm::TAboutForm(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle(QStringLiteral("About"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientWidth, ClientHeight);
  setFont(KRUi::DialogFont());

  auto* Panel = new QFrame(this);
  Panel->setGeometry(8, 8, ClientWidth - 16, 150);
  Panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  KRUi::SetBackgroundColor(Panel, QColor(16, 16, 16));

  ProgramIcon = new QLabel(Panel);
  ProgramIcon->setPixmap(KRUi::ProgramPicture(32, KRUi::Lime));
  // The panel is 238 wide (254 minus 16), so the 32-pixel picture starts at 103.
  ProgramIcon->setGeometry((Panel->width() - 32) / 2, 12, 32, 32);

  Label1 = CentredLine(QStringLiteral("Kavrel - Low Latency Low Bandwidth"), KRUi::Lime, 56, Panel);
  Label2 = CentredLine(QStringLiteral("Remote Audio Client and Server"), KRUi::Lime, 74, Panel);
  VersionLabel = CentredLine(VersionText(), KRUi::Lime, 98, Panel);

  // The line below the version links to the product page; a build without one names itself
  // there instead of leaving the line empty.
  if (!KavrelWebPage().isEmpty()) {
    auto* Link = new TLinkLabel(QStringLiteral("Visit the Kavrel home page"), Panel);
    Link->setGeometry(0, 122, Panel->width(), 16);
    Link->setAlignment(Qt::AlignCenter);
    KRUi::SetTextColor(Link, KRUi::Yellow);
    Link->setCursor(Qt::PointingHandCursor);
    Link->setToolTip(KavrelWebPage());
    Link->OnClick = [this] { Label4Click(); };
    Label4 = Link;
  } else {
    BuildLabel = CentredLine(BuildText(), KRUi::Lime, 122, Panel);
  }

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  // Centred across the dialog: (254 - 75) / 2 = 89, and 36 pixels up from the bottom.
  OKButton->setGeometry((ClientWidth - 75) / 2, ClientHeight - 36, 75, 25);
  OKButton->setDefault(true);
  QObject::connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

void TAboutForm::showEvent(QShowEvent* Event) {
  CentreOnOwnersScreen(*this);
  QDialog::showEvent(Event);
}

void TAboutForm::Label4Click() {
  // A build without a home page opens nothing here.
  if (!KavrelWebPage().isEmpty())
    QDesktopServices::openUrl(QUrl(KavrelWebPage()));
}
