/*
 * Simulates scrolling without a screen: the scroller moves a pixel offset, the frame source draws
 * the document at it, and the probe reports it as a share of the travel. All three must be given
 * the same ScrollState to agree. Scripted behaviours are used up one per capture, and once they
 * run out captures simply show the document.
 */
#include "ScriptedScrolling.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit::Testing {

ScriptedFrameSource::ScriptedFrameSource(const SyntheticDocument& document, SyntheticDocument::Window window,
                                         std::shared_ptr<ScrollState> state)
    : m_document(document)
    , m_window(window)
    , m_state(std::move(state))
{
}

void ScriptedFrameSource::script(std::initializer_list<Behaviour> behaviours)
{
    const std::lock_guard guard(m_lock);
    // Adds after whatever is still queued, so repeated calls extend the script.
    m_script.insert(m_script.end(), behaviours);
}

void ScriptedFrameSource::release()
{
    const std::lock_guard guard(m_lock);
    // Set under the lock so that a waiting capture cannot miss the wake-up. It is not reset, so
    // later captures of this kind return without waiting.
    m_released = true;
    m_wake.notify_all();
}

Bitmap ScriptedFrameSource::show() const
{
    return m_document.frameAt(m_state->offset.load(), m_window);
}

Bitmap ScriptedFrameSource::captureFrame(std::stop_token cancellation)
{
    ++m_captures;
    Behaviour behaviour = Behaviour::show;
    {
        // The lock covers only the pop. The hanging cases lock the same mutex again, which would
        // deadlock if it were still held.
        const std::lock_guard guard(m_lock);
        if (!m_script.empty()) {
            behaviour = m_script.front();
            m_script.pop_front();
        }
    }
    switch (behaviour) {
    case Behaviour::show:
        return show();
    case Behaviour::fail:
        throw std::runtime_error("capture failed");
    case Behaviour::hangUntilCancelled: {
        std::unique_lock guard(m_lock);
        // The predicate is never true, so only a stop request ends this wait, and the capture then
        // fails by throwing.
        m_wake.wait(guard, cancellation, [] { return false; });
        throw std::runtime_error("capture abandoned");
    }
    case Behaviour::hangUntilReleased: {
        std::unique_lock guard(m_lock);
        // Ignores cancellation on purpose of the script: only release() ends it. The frame shows
        // the offset at that later moment, not the one when the capture began.
        m_wake.wait(guard, [this] { return m_released; });
        ++m_deliveredLate;
        return show();
    }
    case Behaviour::overlay: {
        Bitmap frame = show();
        std::uint8_t* pixels = frame.mutableData();
        // Covers the middle third of the rows and the middle half of the columns, wherever the
        // document is scrolled: rows 100 to 199 and columns 80 to 239 of a 320 by 300 frame.
        for (qint64 y = frame.height() / 3; y < frame.height() * 2 / 3; ++y) {
            for (qint64 x = frame.width() / 4; x < frame.width() * 3 / 4; ++x) {
                pixels[(y * frame.width() + x) * 4 + 0] = 20;
                pixels[(y * frame.width() + x) * 4 + 1] = 20;
                pixels[(y * frame.width() + x) * 4 + 2] = 20;
            }
        }
        return frame;
    }
    case Behaviour::shorter:
        return show().rows(0, m_window.frameHeight - 1);
    }
    return show();
}

ScriptedScroller::ScriptedScroller(std::shared_ptr<ScrollState> state, qint64 travel, double pixelsPerUnit,
                                   qint64 clickPixels)
    : m_state(std::move(state))
    , m_travel(travel)
    , m_pixelsPerUnit(pixelsPerUnit)
    , m_clickPixels(clickPixels)
{
}

void ScriptedScroller::scroll(qint64 units, ScrollDirection direction, std::stop_token)
{
    ++m_scrolls;
    auto pixels = static_cast<qint64>(std::llround(static_cast<double>(units) * m_pixelsPerUnit));
    if (m_clickPixels > 0) {
        // Integer division keeps whole clicks only: with clicks of 50 pixels, 130 becomes 100 and
        // 40 becomes 0, so a small scroll may not move at all.
        pixels = pixels / m_clickPixels * m_clickPixels;
    }
    const qint64 moved = direction == ScrollDirection::down ? pixels : -pixels;
    // Stops at both ends of the travel, which must not be negative for the clamp to be valid.
    m_state->offset = std::clamp<qint64>(m_state->offset.load() + moved, 0, m_travel);
}

ScriptedPositionProbe::ScriptedPositionProbe(std::shared_ptr<ScrollState> state, qint64 documentHeight,
                                             qint64 viewportPixels, double pixelsPerPoint, Reading reading, qint64 lie)
    : m_state(std::move(state))
    , m_documentHeight(documentHeight)
    , m_viewportPixels(viewportPixels)
    , m_pixelsPerPoint(pixelsPerPoint)
    , m_reading(reading)
    , m_lie(lie)
{
}

std::optional<ScrollPositionSample> ScriptedPositionProbe::operator()(std::stop_token) const
{
    if (m_reading == Reading::missing) {
        return std::nullopt;
    }
    // The document must be taller than the viewport, as the value is divided by this. With 2000
    // and 200 rows the travel is 1800, and offset 900 reads as 0.5.
    const qint64 travel = m_documentHeight - m_viewportPixels;
    const qint64 reads = m_reads++;
    // The error grows with each read: a lie of 5 adds 0, then 5, then 10. It is not clamped, so
    // the value can leave the range 0 to 1.
    const qint64 offset = m_state->offset.load() + (m_reading == Reading::lying ? m_lie * reads : 0);
    ScrollPositionSample sample;
    sample.value = static_cast<double>(offset) / static_cast<double>(travel);
    sample.visibleProportion = static_cast<double>(m_viewportPixels) / static_cast<double>(m_documentHeight);
    sample.extremity = offset <= 0 ? ScrollTravelExtremity::start
        : offset >= travel         ? ScrollTravelExtremity::end
                                   : ScrollTravelExtremity::interior;
    sample.barPlace = ScrollBarPlace::columns(0.97, 1.0);
    sample.source = ScrollSampleSource::backend(1);
    // An inexact reading leaves the viewport size empty but fills in the rest.
    if (m_reading != Reading::inexact) {
        sample.viewportPoints = static_cast<double>(m_viewportPixels) / m_pixelsPerPoint;
    }
    return sample;
}

} // namespace KestruneKit::Testing
