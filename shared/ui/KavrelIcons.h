// The programs' pictures, drawn at run time so that no image files need to travel with them.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QPainter;

namespace KRUi {

// The program picture: a lamp of the given colour behind a stylised "K".
QPixmap ProgramPicture(int Size, const QColor& Lamp);
// The same drawing on any paint device of Size x Size (the installed icon files are drawn so).
void PaintProgramPicture(QPainter& P, qreal Size, const QColor& Lamp);
// The picture at the sizes a window and a tray ask for.
QIcon ProgramIcon(const QColor& Lamp);
// A plain round lamp for the notification area, 16 x 16 and up.
QIcon TrayLampIcon(const QColor& Lamp);

}  // namespace KRUi
