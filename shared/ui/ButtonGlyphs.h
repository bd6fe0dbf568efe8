// The pictures of the status windows' flat buttons, drawn at run time. Each icon has the four
// looks a toggle button needs: up and down (QIcon::Off and On), enabled and disabled.
#pragma once

#include <QIcon>

namespace KRUi {

inline constexpr int GlyphSize = 20;

QIcon ConnectGlyph();   // a power symbol, lit while down
QIcon TransmitGlyph();  // a microphone, red while down
QIcon SettingsGlyph();  // a cog wheel
QIcon AboutGlyph();     // an "i" in a circle
QIcon MuteGlyph();      // a loudspeaker, struck through in red while down
// A channel letter ("L" or "R") in a loudspeaker's sound waves; down (the channel is off)
// shows it dark red.
QIcon ChannelGlyph(QChar Letter);

}  // namespace KRUi
