// The pictures of which channels the operator hears, 52 x 32 pixels, drawn at run time.
#pragma once

#include <QPixmap>
#include <QString>

namespace ChannelPictures {

inline const QString Both = QStringLiteral("CHANNELS_LR");
inline const QString LeftOnly = QStringLiteral("CHANNELS_L");
inline const QString RightOnly = QStringLiteral("CHANNELS_R");
inline const QString Mono = QStringLiteral("CHANNELS_MONO");

inline constexpr int Width = 52;
inline constexpr int Height = 32;

// The picture of one of the four names above; an empty picture for any other name.
QPixmap Picture(const QString& Name);

}  // namespace ChannelPictures
