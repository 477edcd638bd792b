/*
 * Turns a distance in points into wheel clicks at the centre of another application's window, then
 * holds the caller until the content seems to rest. A step checks the deadline and the preflight,
 * brings the window forward if that is still to be done, parks the pointer, takes a reference
 * picture, turns the wheel, sleeps for the settle time and compares new pictures. The deadline is
 * asked again between stages because pauses and desktop calls take time. With a recorder set,
 * desktop actions are reported instead of performed, while checks, pauses and looks still run.
 */
#include "app/scrolling/EventScrollDriver.h"

#include "kit/core/Cancellation.h"
#include "platform/log/SystemLog.h"

#include <chrono>
#include <cmath>

namespace Kestrune {

using KestruneKit::ScrollDirection;
using KestrunePlatform::SystemLog::write;

namespace {

// Slept between the activation request and the raise, since the window manager is a separate
// process and may still be acting on the request.
constexpr auto activationPause = std::chrono::milliseconds(150);
constexpr auto warpPause = std::chrono::milliseconds(250);
// A step never turns the wheel more than this: far beyond any step a capture asks for, it keeps
// a wild count from holding the server for long.
constexpr int mostClicks = 1000;

QString directionName(ScrollDirection direction)
{
    return direction == ScrollDirection::down ? QStringLiteral("down") : QStringLiteral("up");
}

// Gives, for example, {{10, 20}, {800, 600}}. The numbers carry six significant digits, so the
// text suits a log but not an exact comparison.
QString rectNotation(const QRectF& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(QString::number(r.x()), QString::number(r.y()), QString::number(r.width()), QString::number(r.height()));
}

// The steady clock has no meaningful zero: a value is useful only as a difference from another
// reading of the same clock, and setting the wall time does not shift it.
double uptimeSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool near(double a, double b)
{
    return std::abs(a - b) <= AXRead::windowMatchTolerance; // false for NaN
}

} // namespace

// The switch has no default; a value outside the enumeration falls through to an empty string.
QString localizedDescription(ScrollDriverError error)
{
    switch (error) {
    case ScrollDriverError::eventSynthesisDenied:
        return QStringLiteral("Kestrune cannot scroll other windows: the X server offers no XTEST extension.");
    case ScrollDriverError::eventCreationFailed:
        return QStringLiteral(
            "The system would not let Kestrune scroll the window. Try the capture again, or capture the visible area "
            "instead.");
    case ScrollDriverError::abandoned:
        return QStringLiteral("The scrolling capture stopped before this step ran. Try the capture again.");
    }
    return {};
}

// The text is encoded once and kept, so what() can return a pointer that stays valid as long as
// the exception does.
ScrollDriverFailure::ScrollDriverFailure(ScrollDriverError error)
    : m_error(error)
    , m_text(localizedDescription(error).toUtf8())
{
}

// Rounds to the nearest click, halves upward: 150 points are 2.5 clicks and become 3, 20 points
// round to 0 and are raised to 1, and 1,000,000 points are cut to 1000. Clamping before the cast
// keeps a huge count from overflowing int.
int EventScrollDriver::clicksFor(qint64 units)
{
    const double clicks = std::round(static_cast<double>(units) / pointsPerClick);
    return static_cast<int>(std::clamp(clicks, 1.0, double(mostClicks)));
}

EventScrollDriver::Desktop EventScrollDriver::Desktop::system()
{
    return Desktop{AXRead::sharedReader(), KestrunePlatform::sharedDesktopControl()};
}

// The closure shares ownership of the control, so the preflight stays usable however long it is
// kept, and it asks anew on each call.
EventScrollDriver::Preflight EventScrollDriver::systemPreflight(std::shared_ptr<KestrunePlatform::DesktopControl> control)
{
    return [control = std::move(control)] { return control->offersSyntheticInput(); };
}

// The preflight must be callable, since scroll invokes it without a test. The deadline may be
// null, and the recorder and the look may be empty; each of those is tested before use.
EventScrollDriver::EventScrollDriver(QRectF windowFrame, qint32 ownerPid, quint64 settleMilliseconds,
                                     bool mayRequestPermission, std::shared_ptr<KestruneKit::ScrollDeadlineToken> deadline,
                                     DesktopRecorder desktopRecorder, Preflight preflight, Desktop desktop,
                                     Settling settling)
    : m_windowFrame(windowFrame)
    , m_ownerPid(ownerPid)
    , m_settleMilliseconds(settleMilliseconds)
    , m_mayRequestPermission(mayRequestPermission)
    , m_deadline(std::move(deadline))
    , m_desktopRecorder(std::move(desktopRecorder))
    , m_preflight(std::move(preflight))
    , m_desktop(std::move(desktop))
    , m_settling(std::move(settling))
{
}

bool EventScrollDriver::deadlineTripped() const
{
    return m_deadline && m_deadline->interrupt().has_value();
}

// The deadline comes first, so a recorder is not told of a step that was skipped. Skipping is
// silent: a caller that must not go on has to ask the deadline itself afterwards.
void EventScrollDriver::gate(DesktopStep step, const std::function<void()>& action) const
{
    if (deadlineTripped()) {
        return;
    }
    if (m_desktopRecorder) {
        m_desktopRecorder(step);
        return;
    }
    action();
}

QPoint EventScrollDriver::centrePixels() const
{
    return AXRead::toPixels(m_windowFrame.center());
}

// Finds the X window by owner and frame, after converting the frame from points to pixels.
std::optional<std::uint32_t> EventScrollDriver::xWindow() const
{
    const double scale = AXRead::pixelsPerPoint();
    const QRectF pixels(m_windowFrame.x() * scale, m_windowFrame.y() * scale, m_windowFrame.width() * scale,
                        m_windowFrame.height() * scale);
    // Converting a non-finite or huge double to int is undefined, so such frames are refused
    // first. The limit also leaves room for sums: 1e9 plus 1e9 still fits in a 32-bit int.
    if (!std::isfinite(pixels.x()) || !std::isfinite(pixels.y()) || !std::isfinite(pixels.width())
        || !std::isfinite(pixels.height()) || std::abs(pixels.x()) > 1e9 || std::abs(pixels.y()) > 1e9
        || std::abs(pixels.width()) > 1e9 || std::abs(pixels.height()) > 1e9) {
        return std::nullopt;
    }
    const QRect rounded(qRound(pixels.x()), qRound(pixels.y()), qRound(pixels.width()), qRound(pixels.height()));
    return m_desktop.control->windowOf(m_ownerPid, rounded,
                                       static_cast<int>(std::ceil(AXRead::windowMatchTolerance * scale)));
}

// The order is activate, pause, raise, move the pointer, pause. Results of the pauses are ignored,
// so cancellation shortens the run but does not stop it. Only a tripped deadline ends it early,
// and then m_activated stays false.
void EventScrollDriver::activateTarget(const std::stop_token& cancellation)
{
    if (m_activated || deadlineTripped()) {
        return;
    }
    gate(DesktopStep::activate, [this] {
        // Finding no window is no failure: the raise and the pointer move still follow, and the
        // target counts as activated.
        if (const auto window = xWindow()) {
            m_desktop.control->activate(*window);
        }
    });
    KestruneKit::cancellableSleep(activationPause, cancellation);
    if (deadlineTripped()) {
        return;
    }
    gate(DesktopStep::raise, [this] { raiseWindow(); });
    if (deadlineTripped()) {
        return;
    }
    gate(DesktopStep::warp, [this] { m_desktop.control->movePointer(centrePixels()); });
    KestruneKit::cancellableSleep(warpPause, cancellation);
    if (!deadlineTripped()) {
        m_activated = true;
    }
}

// Uses the accessibility tree to confirm that the application has a window with the expected frame
// before raising the X window. When the list cannot be read or nothing matches, it logs that and
// leaves the window as activation left it.
void EventScrollDriver::raiseWindow() const
{
    AXRead::Reader& reader = *m_desktop.accessibility;
    AXRead::Tally tally;
    std::optional<QList<AXRead::Element>> windows;
    if (const auto app = AXRead::application(reader, m_ownerPid, AXRead::fixedTimeout(), &tally)) {
        windows = AXRead::elements(reader, *app, AXRead::windowsAttribute, &tally);
    }
    if (!windows) {
        write(QStringLiteral("EventScrollDriver: could not read accessibility windows for pid %1; relying on app activation")
                  .arg(m_ownerPid));
        return;
    }
    for (const AXRead::Element& window : *windows) {
        // Only the application's frames, windows and dialogs; a window whose extents cannot be
        // read is passed over.
        if (AXRead::role(reader, window, nullptr) != AXRead::windowRole) {
            continue;
        }
        const auto frame = AXRead::frame(reader, window, nullptr);
        if (!frame || !near(frame->x(), m_windowFrame.x()) || !near(frame->y(), m_windowFrame.y())
            || !near(frame->width(), m_windowFrame.width()) || !near(frame->height(), m_windowFrame.height())) {
            continue;
        }
        // Reading roles and frames of several windows takes time, so the deadline is asked again
        // just before the desktop is touched.
        if (deadlineTripped()) {
            return;
        }
        // AT-SPI has no raise: the window manager raises the X window with that frame.
        if (const auto x = xWindow()) {
            m_desktop.control->raise(*x);
        }
        return;
    }
    write(QStringLiteral("EventScrollDriver: no accessibility window matched frame %1 for pid %2; relying on app activation")
              .arg(rectNotation(m_windowFrame))
              .arg(m_ownerPid));
}

// Throws abandoned only before the wheel has turned. Once it has, a tripped deadline merely ends
// the wait for rest, and cancellation throws from the pauses.
void EventScrollDriver::scroll(qint64 units, ScrollDirection direction, std::stop_token cancellation)
{
    if (deadlineTripped()) {
        throw ScrollDriverFailure(ScrollDriverError::abandoned);
    }
    // X11 asks no permission to post input: the only thing to wait for is XTEST itself, so a
    // second question stands in for the request other systems make.
    if (!m_preflight() && !(m_mayRequestPermission && m_preflight())) {
        throw ScrollDriverFailure(ScrollDriverError::eventSynthesisDenied);
    }
    const QPoint centre = centrePixels();
    if (!m_activated) {
        activateTarget(cancellation);
    }
    if (deadlineTripped()) {
        throw ScrollDriverFailure(ScrollDriverError::abandoned);
    }
    // The wheel turns the window under the pointer: park it on the centre before every step.
    gate(DesktopStep::warp, [&] { m_desktop.control->movePointer(centre); });
    const int clicks = clicksFor(units);
    // The gate may have skipped the pointer move without saying so; the wheel must not turn then,
    // because the pointer could be over another window.
    if (deadlineTripped()) {
        throw ScrollDriverFailure(ScrollDriverError::abandoned);
    }
    std::optional<KestruneKit::Bitmap> before;
    // Must be taken before the wheel turns, as it is the picture against which movement is judged.
    // If the look fails, awaitRest returns at once and the settle pause is the whole wait.
    if (m_settling.look) {
        before = m_settling.look();
    }
    // Stamped before the turn, so no movement the turn causes can seem older than it.
    m_lastPostUptime = uptimeSeconds();
    // Makes the recorder's choice here instead of through gate, because the result of turnWheel is
    // needed to throw on failure.
    if (m_desktopRecorder) {
        m_desktopRecorder(DesktopStep::post);
    } else {
        const auto wheel = direction == ScrollDirection::down ? KestrunePlatform::DesktopControl::Wheel::down
                                                              : KestrunePlatform::DesktopControl::Wheel::up;
        if (!m_desktop.control->turnWheel(wheel, clicks)) {
            write(u"capture", QStringLiteral("scroll wheel creation failed for step %1 pixels %2")
                                  .arg(units)
                                  .arg(directionName(direction)));
            throw ScrollDriverFailure(ScrollDriverError::eventCreationFailed);
        }
        write(u"capture", QStringLiteral("scrolled %1 pixels %2 as %3 wheel clicks")
                              .arg(units)
                              .arg(directionName(direction))
                              .arg(clicks));
    }
    if (!KestruneKit::cancellableSleep(std::chrono::milliseconds(m_settleMilliseconds), cancellation)) {
        throw KestruneKit::CancellationError();
    }
    awaitRest(before, cancellation);
}

// Rest means that the content has left the first picture and that two looks in a row then agree,
// so the earliest return for rest is at the second look. Content that cannot move, as at the end
// of a page, uses up all looks: 5 looks 100 milliseconds apart would cost 400 milliseconds.
void EventScrollDriver::awaitRest(const std::optional<KestruneKit::Bitmap>& before,
                                  const std::stop_token& cancellation) const
{
    if (!before) {
        return;
    }
    const auto moving = [](const KestruneKit::Bitmap& a, const KestruneKit::Bitmap& b) {
        return !KestruneKit::ScrollingCaptureCoordinator::standsStill(a, b);
    };
    bool moved = false;
    std::optional<KestruneKit::Bitmap> previous;
    for (int looks = 1; looks <= m_settling.mostLooks; ++looks) {
        // The first look needs no pause of its own, as the settle pause has just passed.
        if (looks > 1 && !KestruneKit::cancellableSleep(m_settling.interval, cancellation)) {
            throw KestruneKit::CancellationError();
        }
        // Returns instead of throwing, since the step has already been carried out.
        if (deadlineTripped()) {
            return;
        }
        std::optional<KestruneKit::Bitmap> frame = m_settling.look();
        if (!frame) {
            // The window cannot be read: the engine's own capture says why.
            return;
        }
        // Once set, this stays set, and later looks are no longer compared with the first picture.
        // Before it is set, two equal looks do not count as rest, because a window slow to react
        // looks just as still.
        moved = moved || moving(*before, *frame);
        if (moved && previous && !moving(*previous, *frame)) {
            return;
        }
        previous = std::move(frame);
    }
    // Running out of looks is not an error in either case; the step returns normally and the
    // caller goes on with what is there.
    write(u"capture", moved ? QStringLiteral("content still moving after %1 looks; going on with the next frame")
                                  .arg(m_settling.mostLooks)
                            : QStringLiteral("content did not move in %1 looks").arg(m_settling.mostLooks));
}

} // namespace Kestrune
