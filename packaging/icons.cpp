// Writes the installed icon files of both programs from their own drawing: PNG at the sizes of
// the hicolor theme and a scalable SVG.
// Usage: kavrel_icons OUTPUT_FOLDER SERVER_ICON_NAME CLIENT_ICON_NAME
// (makes OUTPUT_FOLDER/hicolor/<size>/apps/<name>.png and hicolor/scalable/apps/<name>.svg)
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <cstdio>

#include "KRUiStyle.h"
#include "KavrelIcons.h"

namespace {

struct TIcon {
  QString Name;
  QColor Lamp;
};

bool WriteIcons(const QString& Root, const TIcon& Icon) {
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString Dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(Root).arg(Size);
    QImage Picture(Size, Size, QImage::Format_ARGB32_Premultiplied);
    Picture.fill(Qt::transparent);
    {
      QPainter P(&Picture);
      KRUi::PaintProgramPicture(P, Size, Icon.Lamp);
    }
    if (!QDir().mkpath(Dir) || !Picture.save(QStringLiteral("%1/%2.png").arg(Dir, Icon.Name)))
      return false;
  }
  const QString Dir = Root + QStringLiteral("/hicolor/scalable/apps");
  if (!QDir().mkpath(Dir))
    return false;
  constexpr int Size = 256;
  QSvgGenerator Svg;
  Svg.setFileName(QStringLiteral("%1/%2.svg").arg(Dir, Icon.Name));
  Svg.setSize(QSize(Size, Size));
  Svg.setViewBox(QRect(0, 0, Size, Size));
  Svg.setTitle(Icon.Name);
  QPainter P;
  if (!P.begin(&Svg))
    return false;
  KRUi::PaintProgramPicture(P, Size, Icon.Lamp);
  return P.end();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication App(argc, argv);
  if (argc != 4) {
    std::fputs("usage: kavrel_icons OUTPUT_FOLDER SERVER_ICON_NAME CLIENT_ICON_NAME\n", stderr);
    return 2;
  }
  const QString Root = QString::fromLocal8Bit(argv[1]);
  // The server in the green of its listening window, the client in the lime of the About box.
  for (const TIcon& Icon : {TIcon{QString::fromLocal8Bit(argv[2]), KRUi::Green},
                            TIcon{QString::fromLocal8Bit(argv[3]), KRUi::Lime}}) {
    if (!WriteIcons(Root, Icon)) {
      std::fprintf(stderr, "kavrel_icons: cannot write the icons of %s under %s\n",
                   qPrintable(Icon.Name), argv[1]);
      return 1;
    }
  }
  return 0;
}
