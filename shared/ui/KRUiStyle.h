// Fonts and colours both programs' windows share.
#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace KRUi {

// The dialogs' and windows' face; systems without it pick their nearest sans-serif.
QFont DialogFont();
// The bold face of a settings page's title bar.
QFont TitleFont();

inline const QColor Green(0, 128, 0);
inline const QColor Lime(0, 255, 0);
inline const QColor Red(255, 0, 0);
inline const QColor Orange(255, 127, 0);
inline const QColor Yellow(255, 255, 0);

// Sets the colour a label or a checkable control draws its text in.
void SetTextColor(QWidget* Widget, const QColor& Color);
void SetBackgroundColor(QWidget* Widget, const QColor& Color);

// Makes the style sheet of that name in the program's folder the application's look, when
// there is one; without it the default look stays.
void LoadStyleFile(const QString& FileName);

}  // namespace KRUi
