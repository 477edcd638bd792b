/*
 * Works out the scroll position of a web page from where its text lies on screen, relative to a
 * viewport measured once. The first read() binds to the target and takes a ledger lease, then
 * polls until either the whole text's bounds or two text anchors are usable; later reads go
 * straight to the chosen route. Each reading waits for the page to stand still before it is turned
 * into a sample. A session that fails goes to Dead and stays there, but its lease is held until
 * finish(). State changes run on the serial queue, so the private methods need no lock.
 */
#include "app/scrolling/ChromiumScrollSession.h"

#include "app/scrolling/ScrollBarAccess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

namespace Kestrune {

using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollPositionSample;
using KestruneKit::ScrollTravelExtremity;
using ScrollBarPositionProbe::log;
using ScrollBarPositionProbe::unfinished;

namespace {

// The first four values are seconds on the session's clock; the two budgets count the elements one
// tree walk may examine.
constexpr double anchorPoll = 0.25;
constexpr double settleWindow = 0.6;
constexpr double settlePause = 0.05;
constexpr double walkDeadline = 2;
constexpr int webAreaBudget = 16;
constexpr int anchorBudget = 1200;
// A top must move at least this far, in points, to count as a new position.
constexpr double moveThreshold = 0.5;

// The roles whose first character places a line of the page.
bool isTextRole(const QString& role)
{
    return role == QStringLiteral("static") || role == QStringLiteral("label") || role == QStringLiteral("paragraph")
           || role == QStringLiteral("text");
}

double smallestProportion()
{
    // For double, min() is the smallest positive normal value, not the most negative one, so it
    // keeps a proportion above zero.
    return std::numeric_limits<double>::min();
}

} // namespace

ChromiumScrollSession::Clock ChromiumScrollSession::Clock::real()
{
    // A steady clock, so that a change of the wall time cannot stretch or cut a deadline.
    return Clock{[] {
                     return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                 },
                 [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

// Construction asks the target nothing; binding waits for the first read().
ChromiumScrollSession::ChromiumScrollSession(qint32 ownerPid, QRectF windowFrame,
                                             std::shared_ptr<AXRead::Reader> reader, Clock clock)
    : m_windowFrame(windowFrame)
    , m_ownerPid(ownerPid)
    , m_reader(std::move(reader))
    , m_clock(std::move(clock))
{
}

std::optional<ScrollPositionSample> ChromiumScrollSession::read()
{
    // The caller waits for the result, which on the first read can include the whole wait for
    // anchors.
    return m_queue.sync([this] { return readOnQueue(); });
}

bool ChromiumScrollSession::isDead()
{
    return m_queue.sync([this] { return std::holds_alternative<Dead>(m_state); });
}

bool ChromiumScrollSession::usesMarkerRoute()
{
    return m_queue.sync([this] { return m_markerRoute; });
}

void ChromiumScrollSession::finish()
{
    // Queued behind earlier reads, so a lease taken by a bind() in progress is already stored when
    // this runs. m_ended makes a second call harmless: the lease is given back once.
    m_queue.async([this] {
        if (m_ended) {
            return;
        }
        m_ended = true;
        if (m_appElement && m_lease.held) {
            ChromiumEscalationLedger::release(m_ownerPid, *m_appElement);
        }
    });
}

std::optional<ScrollPositionSample> ChromiumScrollSession::readOnQueue()
{
    if (std::holds_alternative<Dead>(m_state)) {
        return std::nullopt;
    }
    if (std::holds_alternative<Unbound>(m_state)) {
        // bind() leaves the state either Dead or AwaitingAnchors, never Unbound, so this recursion
        // goes one level deep.
        bind();
        return readOnQueue();
    }
    if (std::holds_alternative<Reading>(m_state)) {
        return m_markerRoute ? markerReading() : anchorReading();
    }
    const double deadline = std::get<AwaitingAnchors>(m_state).deadline;
    for (;;) {
        // Tested before each round, so a round begun just in time may end after the deadline.
        if (m_clock.now() > deadline) {
            log(QStringLiteral("chromium probe found no usable text anchors, going quiet"));
            m_state = Dead{};
            return std::nullopt;
        }
        // The marker route is tried first in every round, and the anchors are searched only when
        // it does not qualify. The choice then holds for the rest of the session.
        if (markerRouteTest() || acquireAnchors()) {
            m_state = Reading{};
            return readOnQueue();
        }
        m_clock.pause(anchorPoll);
    }
}

void ChromiumScrollSession::bind()
{
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    // Dead is set in advance, so each early return below ends the session without further work;
    // only an active lease at the end replaces it.
    m_state = Dead{};
    m_appElement = AXRead::application(reader, m_ownerPid, AXRead::fixedTimeout(), &tally);
    if (!m_appElement) {
        return;
    }
    AXRead::role(reader, *m_appElement, &tally);
    const auto area =
        AXRead::scrollArea(reader, m_ownerPid, m_windowFrame.center(), &tally, ScrollBarAccess::isScrollArea);
    if (!area || unfinished(tally)) {
        return;
    }
    m_scrollAreaElement = area;
    if (!AXRead::attributeNames(reader, *area, &tally)) {
        return;
    }
    // A scroll area with a vertical bar of its own is the bar reader's or the document reader's.
    if (ScrollBarAccess::verticalScrollBar(reader, *area, &tally)) {
        return;
    }
    // From here classified() answers true, even if a later step gives up. The flag is atomic
    // because classified() reads it without going through the queue.
    m_classified.store(true);
    const AXRead::Element viewport = viewportOf(*area, &tally);
    m_scrollAreaElement = viewport;
    const auto steady = ScrollBarPositionProbe::steadyFrame(reader, viewport, &tally);
    if (!steady || !(steady->first.height() > 0) || !(steady->second.height() > 0)) {
        return;
    }
    if (!steady->covers(m_windowFrame)) {
        log(QStringLiteral("chromium probe refused the scroll area under the wheel point (covers too little of the "
                           "window to speak for it)"));
        return;
    }
    // Measured only here: all later positions are relative to this top and height.
    m_viewportTop = steady->first.y();
    m_viewportHeight = steady->first.height();
    // May find nothing yet, as the target's tree can be missing until accessibility is on.
    // markerRouteTest() searches again in each round.
    m_webAreaElement = findWebArea(viewport, &tally);
    // Taken after all the refusals above, so an unsuitable window never causes a write to the
    // session-wide switch. A lease that is held but inactive also ends in Dead and is still given
    // back by finish().
    m_lease = ChromiumEscalationLedger::acquire(m_ownerPid, *m_appElement, &tally);
    if (m_lease.held && m_lease.active) {
        m_state = AwaitingAnchors{m_clock.now() + anchorWait};
        log(QStringLiteral("chromium probe bound (web content, no bar to read; document geometry route)"));
    } else {
        log(QStringLiteral("chromium probe could not escalate the target's accessibility mode, going quiet"));
    }
}

// Where the page is seen: the scroll area itself, unless it is a web document inside a scroll
// pane. Such a document (WebKitGTK's) is as tall as the whole page and moves up as it scrolls; the
// pane around it is the window onto it.
AXRead::Element ChromiumScrollSession::viewportOf(const AXRead::Element& area, AXRead::Tally* tally)
{
    AXRead::Reader& reader = *m_reader;
    if (AXRead::role(reader, area, tally) != AXRead::webAreaRole) {
        return area;
    }
    const auto pane = AXRead::parent(reader, area, tally);
    if (pane && AXRead::role(reader, *pane, tally) == AXRead::scrollAreaRole) {
        return *pane;
    }
    return area;
}

// Searches breadth first, starting with the given element itself, so the web area nearest to it
// wins. It gives up after 16 elements or two seconds.
std::optional<AXRead::Element> ChromiumScrollSession::findWebArea(const AXRead::Element& from, AXRead::Tally* tally)
{
    AXRead::Reader& reader = *m_reader;
    const double deadline = m_clock.now() + walkDeadline;
    std::deque<AXRead::Element> queue{from};
    int examined = 0;
    while (!queue.empty() && examined < webAreaBudget && !(m_clock.now() > deadline)) {
        const AXRead::Element current = queue.front();
        queue.pop_front();
        ++examined;
        if (AXRead::role(reader, current, tally) == AXRead::webAreaRole) {
            return current;
        }
        if (const auto children = AXRead::elements(reader, current, AXRead::childrenAttribute, tally)) {
            queue.insert(queue.end(), children->begin(), children->end());
        }
    }
    return std::nullopt;
}

// The bounds of the document's whole text: the range extents of all its characters, in points.
// The range is spelt out: ATK toolkits (Chromium, GTK) answer an empty rectangle for an end of -1.
std::optional<QRectF> ChromiumScrollSession::markerBounds(AXRead::Tally* tally)
{
    if (!m_webAreaElement) {
        return std::nullopt;
    }
    const auto count = m_reader->characterCount(*m_webAreaElement, AXRead::timeoutOf(AXRead::messagingTimeout));
    if (!count) {
        if (tally) {
            tally->record(count.error());
        }
        return std::nullopt;
    }
    // An empty document is no error, so nothing goes into the tally; the next round simply asks
    // again.
    if (*count < 1) {
        return std::nullopt;
    }
    const auto extents =
        m_reader->rangeExtents(*m_webAreaElement, 0, *count, AXRead::timeoutOf(AXRead::messagingTimeout));
    if (!extents) {
        if (tally) {
            tally->record(extents.error());
        }
        return std::nullopt;
    }
    if (extents->width() < 0 || extents->height() < 0) {
        return std::nullopt;
    }
    return AXRead::toPoints(*extents);
}

bool ChromiumScrollSession::markerRouteTest()
{
    AXRead::Tally tally;
    if (!m_webAreaElement && m_scrollAreaElement) {
        m_webAreaElement = findWebArea(*m_scrollAreaElement, &tally);
    }
    const auto bounds = markerBounds(&tally);
    // The text must be more than one point taller than the viewport, otherwise there is nothing to
    // scroll or only the visible part was reported. With a viewport of 800, a height of 801 fails
    // and 802 passes.
    if (bounds && bounds->height() > m_viewportHeight + 1) {
        m_markerRoute = true;
        log(QStringLiteral("chromium probe reads whole-document marker bounds"));
        return true;
    }
    return false;
}

// Walks the tree for the text element whose first character lies highest and the one whose first
// character reaches lowest. The stored anchors change only on success.
bool ChromiumScrollSession::acquireAnchors()
{
    const auto start = m_webAreaElement ? m_webAreaElement : m_scrollAreaElement;
    if (!start) {
        return false;
    }
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    const double deadline = m_clock.now() + walkDeadline;
    std::deque<AXRead::Element> queue{*start};
    int examined = 0;
    std::optional<std::pair<AXRead::Element, QRectF>> top;
    std::optional<std::pair<AXRead::Element, QRectF>> bottom;
    while (!queue.empty() && examined < anchorBudget && !(m_clock.now() > deadline)) {
        const AXRead::Element current = queue.front();
        queue.pop_front();
        ++examined;
        const auto role = AXRead::role(reader, current, &tally);
        if (role && isTextRole(*role)) {
            const auto first = AXRead::bounds(reader, current, 0, 1, &tally);
            if (first && first->height() > 0) {
                if (!top || first->top() < top->second.top()) {
                    top = std::pair(current, *first);
                }
                if (!bottom || first->bottom() > bottom->second.bottom()) {
                    bottom = std::pair(current, *first);
                }
            }
        }
        if (const auto children = AXRead::elements(reader, current, AXRead::childrenAttribute, &tally)) {
            queue.insert(queue.end(), children->begin(), children->end());
        }
    }
    // Only a complete walk counts: with elements left in the queue or calls unfinished, an unseen
    // line could lie higher or lower than those found. Two different elements are needed, since
    // one alone gives no page length.
    if (unfinished(tally) || !queue.empty() || !top || !bottom || !(bottom->second.bottom() > top->second.top())
        || top->first == bottom->first) {
        return false;
    }
    m_topAnchor = top->first;
    m_bottomAnchor = bottom->first;
    return true;
}

// Waits for two good readings in a row that agree within half a point and differ from lastTop.
// From a lastTop of -100, the readings -100, -140, -180, -180 return -180. Without a lastTop, two
// agreeing readings suffice. An unmoved page uses up the whole window, because a scroll may show
// late in the tree.
ChromiumScrollSession::Settled
ChromiumScrollSession::settle(const std::function<std::optional<QRectF>()>& readBounds, std::optional<double> lastTop)
{
    const double windowEnd = m_clock.now() + settleWindow;
    Settled out;
    std::optional<QRectF> previous;
    for (;;) {
        const auto bounds = readBounds();
        if (bounds && bounds->height() > 0) {
            // Negated so that a top that is not a number counts as changed; the agreement test
            // below then fails for it, and it never settles.
            const bool changed = !lastTop || !(std::abs(bounds->top() - *lastTop) < moveThreshold);
            if (changed && previous && std::abs(bounds->top() - previous->top()) < moveThreshold) {
                out.rect = bounds;
                out.anyGood = true;
                out.lastFailed = false;
                return out;
            }
            out.moved = out.moved || changed;
            out.anyGood = true;
            previous = bounds;
            out.lastFailed = false;
        } else {
            // The previous good reading is kept, so the next good one can still be compared with
            // it.
            out.lastFailed = true;
        }
        m_clock.pause(settlePause);
        if (m_clock.now() > windowEnd) {
            // If the page moved but never came to rest, rect stays empty and moved tells the
            // caller why.
            if (!out.moved && previous) {
                out.rect = previous; // unmoved since the last reading
            }
            return out;
        }
    }
}

std::optional<ScrollPositionSample> ChromiumScrollSession::documentSample(double top, double height,
                                                                          double viewportTop, double viewportHeight)
{
    // How far the document's top lies above the viewport's: a top of -300 under a viewport top of
    // 100 gives 400.
    const double o = viewportTop - top;
    if (!std::isfinite(top) || !std::isfinite(viewportTop)) {
        return std::nullopt;
    }
    // The content length is raised where needed so that the offset stays inside the travel. With a
    // height of 2000, a viewport of 800 and an offset of 1300, it becomes 2101.
    return ScrollBarPositionProbe::documentSample(o, std::max(height, o + viewportHeight + 1), height, viewportHeight,
                                                  ScrollBarPlace::absent());
}

std::optional<ScrollPositionSample> ChromiumScrollSession::markerReading()
{
    if (m_markerBudget.isSpent) {
        return std::nullopt;
    }
    AXRead::Tally tally;
    // Two tops are remembered: the last one read, which settle() compares with, and the last one
    // published. Small steps therefore add up against the published top until they reach half a
    // point.
    const Settled settled = settle([&] { return markerBounds(&tally); }, m_lastMarkerDocTop);
    std::optional<ScrollPositionSample> result;
    if (settled.rect) {
        m_lastMarkerDocTop = settled.rect->top();
        double top = settled.rect->top();
        // Jitter is snapped to the published top. After -400, a reading of -400.3 counts as -400
        // and yields no sample unless it is at an end.
        if (m_lastPublishedDocTop && std::abs(*m_lastPublishedDocTop - top) < moveThreshold) {
            top = *m_lastPublishedDocTop;
        }
        const auto sample = documentSample(top, settled.rect->height(), m_viewportTop, m_viewportHeight);
        if (sample) {
            const bool atAnEnd = sample->extremity == ScrollTravelExtremity::start
                                 || sample->extremity == ScrollTravelExtremity::end;
            // At the start or end the sample is repeated even when nothing moved; in between, only
            // a new position is reported.
            if (!m_lastPublishedDocTop || atAnEnd || !(std::abs(top - *m_lastPublishedDocTop) < moveThreshold)) {
                m_lastPublishedDocTop = top;
                result = sample;
            }
        }
    }
    const bool wasSpent = m_markerBudget.isSpent;
    // A rect left over from before a failed last read does not count as a good reading. Once the
    // budget is spent, markerReading() returns nothing, though the state stays Reading and
    // isDead() stays false.
    m_markerBudget.record(unfinished(tally), settled.rect.has_value() && !settled.lastFailed);
    if (!wasSpent && m_markerBudget.isSpent) {
        log(QStringLiteral("chromium marker probe stopped asking, too many readings it could not finish"));
    }
    return result;
}

std::optional<ScrollPositionSample> ChromiumScrollSession::anchorReading()
{
    AXRead::Tally tally;
    if (!m_topAnchor || !m_bottomAnchor) {
        m_state = Dead{};
        return std::nullopt;
    }
    AXRead::Reader& reader = *m_reader;
    const Settled settled =
        settle([&] { return AXRead::bounds(reader, *m_topAnchor, 0, 1, &tally); }, m_lastTopAnchorY);
    if (!settled.rect) {
        // Moved without a rect means the page is still scrolling, so the anchors are kept for the
        // next read. Not moved means every read failed, so the top anchor is taken as lost.
        return settled.moved ? std::nullopt : reanchor();
    }
    const QRectF top = *settled.rect;
    // Read after the top has settled, so that both rectangles belong to the same resting position.
    const auto bottom = AXRead::bounds(reader, *m_bottomAnchor, 0, 1, &tally);
    if (!bottom || !(top.height() > 0) || !(bottom->height() > 0) || !(top.top() < bottom->bottom())) {
        return reanchor();
    }
    m_lastTopAnchorY = top.top();
    // The distance between the anchors stands for the page's length. It must exceed the viewport
    // by more than a point, or there is no travel to divide by.
    const double span = bottom->bottom() - top.top();
    const double u = m_viewportHeight;
    const double o = m_viewportTop - top.top();
    if (!(span > 0) || !(u > 0) || !(span - u > 1)) {
        return std::nullopt;
    }
    // One and a half lines, but at most a quarter of the travel, so the start and end zones cannot
    // overlap. With a span of 2000, a viewport of 800 and lines of 20, the tolerance is 30:
    // offsets up to 30 are the start, from 1170 the end.
    const double tolerance = std::min((span - u) / 4, 1.5 * std::max(top.height(), bottom->height()));
    if (!(o >= -tolerance)) {
        return std::nullopt;
    }
    // Space below the last line can carry the offset past the span. Raising the content keeps the
    // divisor at least one larger than the offset.
    const double content = std::max(span, o + u + 1);
    const ScrollTravelExtremity where = o <= tolerance            ? ScrollTravelExtremity::start
                                        : o + u >= span - tolerance ? ScrollTravelExtremity::end
                                                                    : ScrollTravelExtremity::interior;
    // With the same numbers, an offset of 600 gives position 600 / 1200 = 0.5 and proportion 800 /
    // 2000 = 0.4.
    return ScrollPositionSample{std::min(1.0, o / (content - u)),
                                std::min(1.0, std::max(smallestProportion(), u / content)),
                                where,
                                ScrollBarPlace::absent(),
                                KestruneKit::ScrollSampleSource::unattributed(),
                                m_viewportHeight};
}

std::optional<ScrollPositionSample> ChromiumScrollSession::reanchor()
{
    // The allowance is never refilled, so the session survives one loss of its anchors and a
    // second ends it. This also bounds the recursion between anchorReading() and reanchor().
    if (m_reanchorsLeft > 0) {
        m_reanchorsLeft -= 1;
        if (acquireAnchors()) {
            return anchorReading();
        }
    }
    m_state = Dead{};
    return std::nullopt;
}

} // namespace Kestrune
