#pragma once

#include "app/capture/OverlayContext.h"
#include "app/recording/RecordingOutput.h"
#include "kit/overlay/OverlayOutcome.h"

#include <QCoro/QCoroTask>

namespace Kestrune {

// The overlay's record and GIF intents: a plan for the picked region, display or window, handed
// with the capture gate's claim to the shared recorder. Every path that does not start a
// recording releases the claim. Main thread.
namespace RecordingRoute {

void recordFromOverlay(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context);
// Finds the window again (frame, scale, displays, application) and records it.
QCoro::Task<> recordWindow(quint32 windowID, RecordingOutput output);

} // namespace RecordingRoute
} // namespace Kestrune
