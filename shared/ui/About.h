// The About box both programs show: name, purpose, version and a link to the product page.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

// The product page the About box links to: a build setting (KAVREL_HOMEPAGE); a build
// without one shows no link rather than one that leads nowhere.
QString KavrelWebPage();

class TAboutForm : public QDialog {
 public:
  explicit TAboutForm(QWidget* Parent = nullptr);

  // "Version <n>, <month> <year>": this build's version and the month it was built.
  static QString VersionText();
  // "Build <commit> <build type>": which build this is.
  static QString BuildText();

  // Opens the product page with the system's default handler.
  void Label4Click();

  QLabel* ProgramIcon;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* VersionLabel;
  QLabel* Label4 = nullptr;      // the link line; absent without a product page
  QLabel* BuildLabel = nullptr;  // in its place without one
  QPushButton* OKButton;

 protected:
  // Centred on its main window's screen.
  void showEvent(QShowEvent* Event) override;
};
