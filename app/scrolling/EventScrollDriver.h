#pragma once

#include "app/common/AXRead.h"
#include "kit/image/Bitmap.h"
#include "kit/scrolling/ScrollDeadlineToken.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "platform/x11/DesktopControl.h"

#include <QByteArray>
#include <QRectF>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace Kestrune {

// Why a scroll step could not run.
enum class ScrollDriverError { eventSynthesisDenied, eventCreationFailed, abandoned };

// The user-facing text of the error.
QString localizedDescription(ScrollDriverError error);

class ScrollDriverFailure : public std::exception {
public:
    explicit ScrollDriverFailure(ScrollDriverError error);
    ScrollDriverError error() const { return m_error; }
    const char* what() const noexcept override { return m_text.constData(); }

private:
    ScrollDriverError m_error;
    QByteArray m_text;
};

// Scrolls another application's window for a scrolling capture: brings the window forward once
// (activated by the window manager, raised, the pointer parked on its centre), then turns the
// wheel at its centre for each step. It does not ask where the content went (the position probes
// tell that); with a look at the window's pixels it only waits, after each turn, until the
// content has come to rest, so that the frame taken next is not one of a page still gliding.
// One driver per capture, used by one thread at a time; only the deadline token is shared.
// Every desktop action passes one gate: skipped once the deadline has tripped, reported to the
// desktop recorder instead of done when one is set.
class EventScrollDriver final : public KestruneKit::Scroller {
public:
    enum class DesktopStep { activate, raise, warp, post };
    using DesktopRecorder = std::function<void(DesktopStep)>;
    using Preflight = std::function<bool()>;

    // One wheel click scrolls about this far: Qt 6 turns a click into 3 lines of 20 pixels in its
    // text views, GTK 3 into the page height to the power 2/3 (79 pixels for a 700-pixel page).
    static constexpr double pointsPerClick = 60;
    // How many clicks make a step of `units` points: at least one.
    static int clicksFor(qint64 units);

    // What the driver acts on; the desktop's own services unless a test hands others.
    struct Desktop {
        std::shared_ptr<AXRead::Reader> accessibility;
        std::shared_ptr<KestrunePlatform::DesktopControl> control;
        static Desktop system();
    };

    // How a step waits for the content to come to rest. Many windows glide to the new position
    // over a few hundred milliseconds (browsers by default), and some start late on a busy
    // machine: a fixed pause would hand the engine a frame taken part-way. Before the wheel turns
    // the driver takes one look at the window; after the settle pause it looks every `interval`
    // until the content has moved away from that first look and two looks in a row agree, for
    // at most `mostLooks` looks. "Agree" is the engine's own test of a frame that stands still: a
    // change confined to the side columns (a scroll indicator fading in or out) is no movement,
    // while a change in the top or bottom band is (a page part-painted from the top).
    // Without a look the settle pause alone is the wait.
    struct Settling {
        std::function<std::optional<KestruneKit::Bitmap>()> look;
        std::chrono::milliseconds interval;
        int mostLooks;
    };

    // The preflight of a real desktop: the X server offers XTEST.
    static Preflight systemPreflight(std::shared_ptr<KestrunePlatform::DesktopControl> control);

    EventScrollDriver(QRectF windowFrame, qint32 ownerPid, quint64 settleMilliseconds, bool mayRequestPermission,
                      std::shared_ptr<KestruneKit::ScrollDeadlineToken> deadline, DesktopRecorder desktopRecorder,
                      Preflight preflight, Desktop desktop = Desktop::system(), Settling settling = {});

    // Brings the target forward once; never fails. Cancellation only cuts its pauses short.
    void activateTarget(const std::stop_token& cancellation = {});
    // One step: throws ScrollDriverFailure, or KestruneKit::CancellationError when cancelled during
    // the settle wait (after the wheel has turned).
    void scroll(qint64 units, KestruneKit::ScrollDirection direction, std::stop_token cancellation) override;

    bool activated() const { return m_activated; }
    // Monotonic seconds when the wheel last turned (or the recorder was told it did).
    std::optional<double> lastPostUptime() const { return m_lastPostUptime; }
    QRectF windowFrame() const { return m_windowFrame; }

private:
    bool deadlineTripped() const;
    void gate(DesktopStep step, const std::function<void()>& action) const;
    void raiseWindow() const;
    std::optional<std::uint32_t> xWindow() const;
    QPoint centrePixels() const;
    void awaitRest(const std::optional<KestruneKit::Bitmap>& before, const std::stop_token& cancellation) const;

    const QRectF m_windowFrame;
    const qint32 m_ownerPid;
    const quint64 m_settleMilliseconds;
    const bool m_mayRequestPermission;
    const std::shared_ptr<KestruneKit::ScrollDeadlineToken> m_deadline;
    const DesktopRecorder m_desktopRecorder;
    const Preflight m_preflight;
    const Desktop m_desktop;
    const Settling m_settling;
    bool m_activated = false;
    std::optional<double> m_lastPostUptime;
};

} // namespace Kestrune
