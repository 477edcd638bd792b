#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <functional>

namespace Kestrune {

// The overlay's scroll outcome turned into a scrolling capture: the window is looked up again
// (at least 100 points tall), the heads-up display is shown beside it and fed by the capture,
// and dismissed when the capture ends. `done` is called once at the very end (the caller's claim
// of the capture gate ends there). GUI thread.
QCoro::Task<> startScrollingCapture(quint32 windowID, std::function<void()> done);

// Work run on the capture's worker thread each time stitching begins, after the display was told
// and before the pages are stitched; none by default. For test builds that must act while the
// display shows its stitching state.
void setStitchingHold(std::function<void()> hold);

} // namespace Kestrune
