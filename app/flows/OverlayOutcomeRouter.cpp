/*
 * Sorts what the overlay returned by the context's intent and passes it to the installed route,
 * or, for text copying, does the work here. The gate claim travels with the outcome: a handler
 * either ends it itself on an early exit or wraps the release in the callback it gives to the
 * route, while a recording takes it over whole. Text copying crops the frozen image, recognises it
 * on a worker, and then joins the lines, hands them to the clipboard and releases the gate back on
 * the application's thread.
 */
#include "app/flows/OverlayOutcomeRouter.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/delivery/ClipboardHandover.h"
#include "kit/core/CancellationToken.h"
#include "kit/core/Graphemes.h"
#include "kit/core/RawValue.h"
#include "kit/detection/OCRService.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace Kestrune::OverlayOutcomeRouter {

using KestruneKit::OverlayOutcome;
using KestruneKit::RecognizedLine;
using KestrunePlatform::SystemLog::write;

namespace {

// Ends the claim the router was handed; a path whose work has no home yet ends it at once.
void releaseUnrouted(const QString& what)
{
    write(u"capture", QStringLiteral("no route for %1 yet, ignored").arg(what));
    CaptureGate::release();
}

QString describe(const KestruneKit::DetectionError& error)
{
    switch (error.kind) {
    case KestruneKit::DetectionError::Kind::cancelled:
        return QStringLiteral("cancelled");
    case KestruneKit::DetectionError::Kind::recognitionFailed:
        // The detail may be empty; a fixed phrase then stands in, so that the log line does not
        // end at its colon.
        return error.detail.isEmpty() ? QStringLiteral("recognition failed") : error.detail;
    default:
        return QStringLiteral("the image could not be read");
    }
}

} // namespace

// One set for the whole process, built on first use with each route empty. An empty std::function
// throws when called, which is why the handlers test a route before they use it.
Routes& routes()
{
    static Routes installed;
    return installed;
}

// Replaces the whole set: a route left empty in the argument is empty afterwards, even if it was
// installed before.
void setRoutes(Routes r) { routes() = std::move(r); }

// A new intent needs a case of its own here: falling out of the switch would start no work and
// leave the gate claimed.
void routeOverlayOutcome(const OverlayOutcome& outcome, const OverlayContext& context)
{
    switch (context.intent) {
    case OverlayIntent::record:
    case OverlayIntent::recordGIF:
        recordFromOverlay(outcome, context);
        return;
    case OverlayIntent::copyText:
        copyTextFromOverlay(outcome, context);
        return;
    case OverlayIntent::capture:
        captureOverlayOutcome(outcome, context);
        return;
    }
}

// Each branch tests its route first, because an empty one would never call back and the claim
// would stay. The context goes on by reference, so a route that works on after returning has to
// copy what it needs from it.
void captureOverlayOutcome(const OverlayOutcome& outcome, const OverlayContext& context)
{
    if (const auto* region = outcome.as<OverlayOutcome::CaptureRegion>()) {
        if (!routes().deliverRegion) {
            releaseUnrouted(QStringLiteral("a region"));
            return;
        }
        routes().deliverRegion(region->rect, context, [] { CaptureGate::release(); });
    } else if (const auto* window = outcome.as<OverlayOutcome::CaptureWindow>()) {
        if (!routes().deliverSingleFrame) {
            releaseUnrouted(QStringLiteral("a window"));
            return;
        }
        // The callback runs for success and failure alike; the error is logged and reported first,
        // then the gate is released in both cases.
        routes().deliverSingleFrame(window->windowID, [](std::optional<QString> error) {
            if (error) {
                write(u"capture", QStringLiteral("window capture failed: ") + *error);
                // X11 asks no permission to read the screen.
                CaptureFailure::windowNotCaptured(*error, true).report();
            }
            CaptureGate::release();
        });
    } else if (const auto* screen = outcome.as<OverlayOutcome::CaptureScreen>()) {
        captureScreenFromBackdrop(screen->displayIndex, context);
    } else if (const auto* scroll = outcome.as<OverlayOutcome::StartScroll>()) {
        if (!routes().startScrollingCapture) {
            releaseUnrouted(QStringLiteral("a scrolling capture"));
            return;
        }
        routes().startScrollingCapture(scroll->windowID, [] { CaptureGate::release(); });
    } else {
        // What is left, such as a cancelled overlay, asks for no work here, so the claim ends at
        // once.
        CaptureGate::release();
    }
}

// Delivers the image frozen for the overlay instead of reading the screen again, so the result
// shows what the user saw while choosing. An index without a frozen image ends the claim.
void captureScreenFromBackdrop(qint64 displayIndex, const OverlayContext& context)
{
    const auto frozen = context.frozenBackdrops.find(displayIndex);
    if (frozen == context.frozenBackdrops.end()) {
        write(u"capture", QStringLiteral("no frozen backdrop for display %1, ignored").arg(displayIndex));
        CaptureGate::release();
        return;
    }
    write(u"capture",
          QStringLiteral("screen display %1 %2x%3").arg(displayIndex).arg(frozen->width()).arg(frozen->height()));
    // Both stay empty when no listed display has this index; the image is still delivered, only
    // without its display and source rectangle.
    std::optional<quint32> displayID;
    std::optional<QRectF> sourceRect;
    for (const CapturableDisplay& d : context.displays) {
        if (d.index == displayIndex) {
            displayID = d.screenDisplay.id;
            sourceRect = d.frame;
            break;
        }
    }
    if (!routes().deliverScreen) {
        releaseUnrouted(QStringLiteral("a display"));
        return;
    }
    routes().deliverScreen(*frozen, displayID, sourceRect, [] { CaptureGate::release(); });
}

// Only a region can be read as text. Cancelling is told apart from the other outcomes so that it
// ends without a log line.
void copyTextFromOverlay(const OverlayOutcome& outcome, const OverlayContext& context)
{
    if (outcome.as<OverlayOutcome::Cancelled>()) {
        CaptureGate::release();
        return;
    }
    const auto* region = outcome.as<OverlayOutcome::CaptureRegion>();
    if (!region) {
        write(u"overlay", QStringLiteral("copy text needs a region selection, outcome ignored"));
        CaptureGate::release();
        return;
    }
    // The crop logs its own reason when it gives nothing, so here only the claim has to end.
    const auto crop = SingleFrameDelivery::cropRegion(region->rect, context.frozenBackdrops, context.displays);
    if (!crop) {
        CaptureGate::release();
        return;
    }
    // A QImage of its own, sharing the pixels by count: the worker may still read it after this
    // function and its references are gone.
    const QImage image = crop->first;
    write(u"capture", QStringLiteral("copy text region %1 crop %2x%3")
                          .arg(SingleFrameDelivery::rectText(region->rect))
                          .arg(image.width())
                          .arg(image.height()));
    // Begun before the recognition starts and copied into the continuation, which finishes it only
    // when recognition succeeded.
    const ClipboardHandoverTicket ticket = ClipboardHandoverTicket::begin();
    // The application object as context brings the continuation back to its thread, where the
    // clipboard and the gate are used. The gate stays claimed through the whole recognition, and
    // both ways out of the continuation release it.
    QtConcurrent::run([image] { return KestruneKit::OCRService::recognizeLines(image, KestruneKit::CancellationToken()); })
        .then(QCoreApplication::instance(),
              [ticket](std::expected<std::vector<RecognizedLine>, KestruneKit::DetectionError> lines) {
                  if (!lines) {
                      write(u"overlay", QStringLiteral("copy text OCR failed: ") + describe(lines.error()));
                      CaptureGate::release();
                      return;
                  }
                  const QString text = joinRecognizedLines(std::move(*lines));
                  const ClipboardHandover handover = ticket.finish(text.toUtf8(), QStringLiteral("text/plain"));
                  // Counted in grapheme clusters, as a reader would count: a letter followed by a
                  // combining accent is one character, though it takes two QChars.
                  write(u"overlay", QStringLiteral("copied %1 characters, %2")
                                        .arg(KestruneKit::graphemeClusters(text).size())
                                        .arg(KestruneKit::rawValue(handover)));
                  CaptureGate::release();
              });
}

// With a recorder installed, every outcome goes to it, cancelling included, and nothing is
// released here. Without one, cancelling is handled apart so that it is not logged as a missing
// route.
void recordFromOverlay(const OverlayOutcome& outcome, const OverlayContext& context)
{
    if (!routes().record) {
        if (outcome.as<OverlayOutcome::Cancelled>()) {
            CaptureGate::release();
            return;
        }
        releaseUnrouted(QStringLiteral("a recording"));
        return;
    }
    routes().record(outcome, context);
}

// Takes its own copy, because it trims, erases and sorts. Example with (left, bottom edge,
// height): "Name" (10, 100, 20), "Value" (80, 104, 20) and "Total" (10, 60, 20) have centres 110,
// 114 and 70. Value comes first, Name joins its row, Total starts another, and sorting by left
// edge gives "Name Value", a line feed, "Total". An empty list gives an empty string.
QString joinRecognizedLines(std::vector<RecognizedLine> lines)
{
    // A line the recogniser read as blanks only (it does with rules and icons) is no text: kept,
    // it would stand as an empty line in the copy, or join a row as stray blanks.
    for (RecognizedLine& line : lines) {
        line.text = line.text.trimmed();
    }
    // Has to follow the trimming, which turns a line of blanks into an empty one.
    std::erase_if(lines, [](const RecognizedLine& line) { return line.text.isEmpty(); });
    // Boxes have y growing upwards: the highest centre is the top line.
    std::stable_sort(lines.begin(), lines.end(), [](const RecognizedLine& a, const RecognizedLine& b) {
        // Centres are compared exactly: a tolerance would not give the consistent order that
        // sorting needs. Lines of one row at slightly different heights are brought together
        // below.
        const double ay = a.boundingBox.center().y();
        const double by = b.boundingBox.center().y();
        if (ay != by) {
            return ay > by;
        }
        return a.boundingBox.left() < b.boundingBox.left();
    });
    // The rows point into the vector, so from here on it must not be sorted, erased from or grown.
    std::vector<std::vector<const RecognizedLine*>> rows;
    for (const RecognizedLine& line : lines) {
        bool joins = false;
        if (!rows.empty()) {
            // A line is compared with the first of the latest row, the one with the highest
            // centre, and not with the line added last; otherwise slightly sloping text could
            // chain several rows into one.
            const QRectF f = rows.back().front()->boundingBox;
            const QRectF l = line.boundingBox;
            // QRectF calls the smaller y top(), which is the lower edge here as y grows upwards.
            // Both directions are tested, so a tall box does not draw in a small line that lies
            // away from its centre.
            joins = l.top() < f.center().y() && l.bottom() > f.center().y() && f.top() < l.center().y()
                    && f.bottom() > l.center().y();
        }
        if (joins) {
            rows.back().push_back(&line);
        } else {
            rows.push_back({&line});
        }
    }
    QStringList rowTexts;
    for (auto& row : rows) {
        // The row was filled by height, so it is put in reading order only now.
        std::stable_sort(row.begin(), row.end(), [](const RecognizedLine* a, const RecognizedLine* b) {
            return a->boundingBox.left() < b->boundingBox.left();
        });
        QStringList texts;
        for (const RecognizedLine* l : row) {
            texts.append(l->text);
        }
        rowTexts.append(texts.join(QLatin1Char(' ')));
    }
    return rowTexts.join(QLatin1Char('\n'));
}

} // namespace Kestrune::OverlayOutcomeRouter
