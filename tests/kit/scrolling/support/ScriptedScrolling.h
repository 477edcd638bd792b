#pragma once

#include "SyntheticDocument.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace KestruneKit::Testing {

// The scroll offset of a simulated window, shared by its frame source and its scroller.
struct ScrollState {
    std::atomic<qint64> offset = 0;
};

// A frame source over a synthetic document that shows the window at the scroller's offset. Each
// capture takes the next scripted behaviour (show the page by default).
class ScriptedFrameSource : public FrameSource {
public:
    enum class Behaviour {
        show, // the window as it is
        fail, // throws std::runtime_error("capture failed")
        hangUntilCancelled, // returns nothing until asked to stop, then throws
        hangUntilReleased, // ignores cancellation; shows the page once release() is called
        overlay, // the window with a transient dark box over its middle
        shorter, // one row fewer than the window
    };

    ScriptedFrameSource(const SyntheticDocument& document, SyntheticDocument::Window window,
                        std::shared_ptr<ScrollState> state);

    void script(std::initializer_list<Behaviour> behaviours);
    // Lets every capture that hangs until released go on.
    void release();
    int captures() const { return m_captures.load(); }
    int deliveredLate() const { return m_deliveredLate.load(); }

    Bitmap captureFrame(std::stop_token cancellation) override;

private:
    Bitmap show() const;

    const SyntheticDocument& m_document;
    SyntheticDocument::Window m_window;
    std::shared_ptr<ScrollState> m_state;
    std::mutex m_lock;
    std::condition_variable_any m_wake;
    std::deque<Behaviour> m_script;
    bool m_released = false;
    std::atomic<int> m_captures = 0;
    std::atomic<int> m_deliveredLate = 0;
};

// A scroller that moves the shared offset by the units times the pixels per unit, quantised to
// whole wheel clicks when clickPixels is set, and clamped to the document's travel.
class ScriptedScroller : public Scroller {
public:
    ScriptedScroller(std::shared_ptr<ScrollState> state, qint64 travel, double pixelsPerUnit = 1.0,
                     qint64 clickPixels = 0);

    void scroll(qint64 units, ScrollDirection direction, std::stop_token cancellation) override;
    int scrolls() const { return m_scrolls.load(); }

private:
    std::shared_ptr<ScrollState> m_state;
    qint64 m_travel;
    double m_pixelsPerUnit;
    qint64 m_clickPixels;
    std::atomic<int> m_scrolls = 0;
};

// A position probe that reads the simulated window's offset the way the application's readers
// would: as a fraction of the travel, with the viewport's height in points when it knows it.
class ScriptedPositionProbe {
public:
    enum class Reading {
        exact, // with the viewport height, so predictions from it are exact
        inexact, // without the viewport height
        missing, // no sample at all
        lying, // drifts: each reading claims `lie` pixels more movement than there was
    };

    ScriptedPositionProbe(std::shared_ptr<ScrollState> state, qint64 documentHeight, qint64 viewportPixels,
                          double pixelsPerPoint, Reading reading, qint64 lie = 0);

    std::optional<ScrollPositionSample> operator()(std::stop_token) const;

private:
    std::shared_ptr<ScrollState> m_state;
    qint64 m_documentHeight;
    qint64 m_viewportPixels;
    double m_pixelsPerPoint;
    Reading m_reading;
    qint64 m_lie;
    mutable std::atomic<qint64> m_reads = 0;
};

} // namespace KestruneKit::Testing
