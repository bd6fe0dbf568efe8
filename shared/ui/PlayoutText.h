// How both windows show the playback buffer: a short figure for the panel and the detail for
// its tooltip.
#pragma once

#include <QString>

#include "KRPlayoutStats.h"

namespace KRUi {

// "Buffer 62/60 ms": the delay held now over the delay aimed for.
QString PlayoutText(const TPlayoutStats& Stats);
// "Concealed 120 ms, drained 340 ms, 2 gaps, speed +15 ppm"
QString PlayoutHint(const TPlayoutStats& Stats);

}  // namespace KRUi
