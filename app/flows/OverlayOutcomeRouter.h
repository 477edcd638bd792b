#pragma once

#include "app/capture/OverlayContext.h"
#include "kit/detection/RecognizedLine.h"
#include "kit/overlay/OverlayOutcome.h"

#include <QImage>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace Kestrune {

// Turns what the overlay handed back into work, by the caller's intent: still captures delivered
// as files, a scrolling capture, text copied after recognition, or a recording. It receives the
// capture gate's claim with the outcome, and every path ends that claim exactly once. Main thread.
namespace OverlayOutcomeRouter {

// Where the outcomes go. Each `done` is called exactly once, when that work has ended; the router
// then releases the gate. The recorder takes the claim over and releases it itself.
struct Routes {
    std::function<void(const QRectF& rect, const OverlayContext& context, std::function<void()> done)>
        deliverRegion;
    // `done` carries the error's description when the window could not be delivered.
    std::function<void(quint32 windowID, std::function<void(std::optional<QString> error)> done)>
        deliverSingleFrame;
    std::function<void(const QImage& image, std::optional<quint32> displayID, std::optional<QRectF> sourceRect,
                       std::function<void()> done)>
        deliverScreen;
    std::function<void(quint32 windowID, std::function<void()> done)> startScrollingCapture;
    std::function<void(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context)> record;
};

// Installs the routes (the shell does at start-up; tests put in their own).
void setRoutes(Routes routes);
Routes& routes();

void routeOverlayOutcome(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context);
void captureOverlayOutcome(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context);
void captureScreenFromBackdrop(qint64 displayIndex, const OverlayContext& context);
void copyTextFromOverlay(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context);
void recordFromOverlay(const KestruneKit::OverlayOutcome& outcome, const OverlayContext& context);

// The recognised lines in reading order: rows top to bottom (lines whose boxes span each other's
// vertical centres share a row), each row left to right joined by a blank, rows by a line feed.
// Lines are taken without white space at their ends, and lines of white space alone are left out,
// so the text has no blank line and no blank at either end.
QString joinRecognizedLines(std::vector<KestruneKit::RecognizedLine> lines);

} // namespace OverlayOutcomeRouter
} // namespace Kestrune
