/*
 * Measures how far a document has scrolled from accessibility geometry alone: the offset is the
 * scroll area's top minus the document view's top. A reading first binds, finding the scroll area
 * under the window's centre and taking its tallest content as the document; once bound, later
 * readings go straight to sampling. Samples are compared with the last published top and the last
 * extent, so jitter is suppressed and an unmoved position is repeated only at the start or end of
 * the travel. Elements, attempts and past readings belong to the serial queue that read enters,
 * while the bound flag has a lock of its own.
 */
#include "app/scrolling/DocumentGeometrySession.h"

#include "app/scrolling/ScrollBarAccess.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>

namespace Kestrune {

using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollPositionSample;
using KestruneKit::ScrollTravelExtremity;
using ScrollBarPositionProbe::log;
using ScrollBarPositionProbe::unfinished;

namespace {

// A document view's top must move at least this far, in points, to count as a new position.
constexpr double originHysteresis = 0.5;
// How far a document's height may change between two readings, as a share of the last extent.
constexpr double extentDrift = 0.008;

// The roles whose children are the scroll area's content rather than content themselves.
bool holdsContents(const QString& role)
{
    return role == QStringLiteral("viewport") || role == QStringLiteral("filler");
}

} // namespace

DocumentGeometrySession::DocumentGeometrySession(qint32 ownerPid, QRectF windowFrame,
                                                 std::shared_ptr<AXRead::Reader> reader)
    : m_windowFrame(windowFrame)
    , m_ownerPid(ownerPid)
    , m_reader(std::move(reader))
{
}

// The caller waits while the reading runs on the queue. Two callers therefore cannot touch the
// bound elements or the past readings at once, and those members need no lock.
std::optional<ScrollPositionSample> DocumentGeometrySession::read()
{
    return m_queue.sync([this] { return readOnQueue(); });
}

// Takes the flag's lock instead of entering the queue, so asking does not wait behind a reading in
// progress.
bool DocumentGeometrySession::isBound() const
{
    const QMutexLocker locker(&m_boundLock);
    return m_boundStorage;
}

std::optional<ScrollPositionSample> DocumentGeometrySession::readOnQueue()
{
    if (m_dead) {
        return std::nullopt;
    }
    if (m_documentView) {
        return sample();
    }
    // An attempt is paid for before bind runs, so each early return in bind costs one. Three
    // failed readings take the count from 3 to 0; the fourth finds 0 and marks the session dead.
    if (m_bindAttemptsLeft < 1) {
        m_dead = true;
        return std::nullopt;
    }
    m_bindAttemptsLeft -= 1;
    bind();
    return m_documentView ? sample() : std::nullopt;
}

// The elements the scroll area scrolls: the children of its viewport (GTK 3: scroll pane >
// viewport > content) or of its fillers (Qt), else its own children; scroll bars are not content.
std::optional<QList<AXRead::Element>> DocumentGeometrySession::contents(const AXRead::Element& area,
                                                                        AXRead::Tally* tally) const
{
    AXRead::Reader& reader = *m_reader;
    const auto children = AXRead::elements(reader, area, AXRead::childrenAttribute, tally);
    if (!children) {
        return std::nullopt;
    }
    QList<AXRead::Element> out;
    for (const AXRead::Element& child : *children) {
        const auto role = AXRead::role(reader, child, tally);
        // An unreadable role compares unequal to the string, so such a child is kept as content.
        if (role == QStringLiteral("scroll bar")) {
            continue;
        }
        if (role && holdsContents(*role)) {
            const auto inner = AXRead::elements(reader, child, AXRead::childrenAttribute, tally);
            for (const AXRead::Element& e : inner.value_or(QList<AXRead::Element>{})) {
                if (AXRead::role(reader, e, tally) != QStringLiteral("scroll bar")) {
                    out.append(e);
                }
            }
        } else {
            out.append(child);
        }
        // The oversized list is returned as it is: more than eight entries is how bind learns that
        // the area holds too much. Trimming it to the budget here would hide that.
        if (out.size() > contentsBudget) {
            break;
        }
    }
    return out;
}

// Stores the view, the area and the bar's place only after the last check, so a failed attempt
// leaves nothing behind and the next reading can start again. One tally runs through the search,
// and a result built on unfinished reads is refused even if it looks complete.
void DocumentGeometrySession::bind()
{
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    const auto area =
        AXRead::scrollArea(reader, m_ownerPid, m_windowFrame.center(), &tally, ScrollBarAccess::isScrollArea);
    if (!area || unfinished(tally)) {
        return;
    }
    const auto steady = ScrollBarPositionProbe::steadyFrame(reader, *area, &tally);
    // Written as negated comparisons so that a NaN height is refused along with zero and negative
    // ones.
    if (!steady || !(steady->first.height() > 0) || !(steady->second.height() > 0)) {
        return;
    }
    if (!steady->covers(m_windowFrame)) {
        log(QStringLiteral("document geometry probe refused the scroll area under the wheel point (covers too "
                           "little of the window to speak for it)"));
        return;
    }
    const auto found = contents(*area, &tally);
    if (!found || unfinished(tally) || found->size() > contentsBudget) {
        return;
    }
    // The strict comparison keeps the first of equally tall elements. An element without a
    // readable size is passed over, but a non-finite height ends the attempt.
    std::optional<AXRead::Element> candidate;
    double candidateHeight = 0;
    for (const AXRead::Element& e : *found) {
        const auto s = AXRead::size(reader, e, &tally);
        if (!s) {
            continue;
        }
        if (!std::isfinite(s->height())) {
            return;
        }
        if (!candidate || s->height() > candidateHeight) {
            candidate = e;
            candidateHeight = s->height();
        }
    }
    // The document view must be unclipped: taller than the viewport that shows it. There is no
    // content-size attribute to check it against here.
    if (unfinished(tally) || !candidate || !(candidateHeight > steady->first.height() + 1)) {
        // With a viewport 600 points high, a view of 601 ends here and one of 602 goes on.
        return;
    }
    // readOnQueue tests only the document view before sampling, so the scroll area must be stored
    // along with it. The bar's place is read once here and reused for every sample.
    m_boundBarPlace = barPlace(*area);
    m_scrollArea = area;
    m_documentView = candidate;
    {
        const QMutexLocker locker(&m_boundLock);
        m_boundStorage = true;
    }
    log(QStringLiteral("document geometry probe bound (unclipped content view; origin route)"));
}

// Keeps its own tally, so trouble with the bar yields an unknown place and does not undo the
// binding. A bar is called absent only when the search finished without finding one.
ScrollBarPlace DocumentGeometrySession::barPlace(const AXRead::Element& area) const
{
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    const auto bar = ScrollBarAccess::verticalScrollBar(reader, area, &tally);
    if (!bar) {
        return unfinished(tally) ? ScrollBarPlace::unknown() : ScrollBarPlace::absent();
    }
    const auto origin = AXRead::position(reader, *bar, &tally);
    const auto size = AXRead::size(reader, *bar, &tally);
    if (!origin || !size) {
        return ScrollBarPlace::unknown();
    }
    const auto columns = ScrollBarPositionProbe::columnFraction(origin->x(), size->width(), m_windowFrame);
    return columns ? ScrollBarPlace::columns(columns->lower, columns->upper) : ScrollBarPlace::unknown();
}

std::optional<ScrollPositionSample> DocumentGeometrySession::sample()
{
    if (m_budget.isSpent) {
        return std::nullopt;
    }
    AXRead::Reader& reader = *m_reader;
    AXRead::Tally tally;
    // Wrapped in a lambda so that every early return still reaches the budget bookkeeping below.
    const auto result = [&]() -> std::optional<ScrollPositionSample> {
        const auto viewOrigin = AXRead::position(reader, *m_documentView, &tally);
        const auto viewSize = AXRead::size(reader, *m_documentView, &tally);
        const auto areaOrigin = AXRead::position(reader, *m_scrollArea, &tally);
        const auto areaSize = AXRead::size(reader, *m_scrollArea, &tally);
        if (!viewOrigin || !viewSize || !areaOrigin || !areaSize) {
            return std::nullopt;
        }
        double g = viewOrigin->y();
        double e = viewSize->height();
        const double a = areaOrigin->y();
        const double f = areaSize->height();
        if (!(f > 0) || !std::isfinite(g)) {
            return std::nullopt;
        }
        // A shift of less than half a point counts as none. With -400 published, -400.3 is put
        // back to -400, while -400.6 stands as a move.
        const std::optional<double> h = m_lastPublishedOriginY;
        if (h && std::abs(g - *h) < originHysteresis) {
            g = *h;
        }
        // An area top of 100 and a view top of -400 give an offset of 500.
        const double o = a - g;
        double extent = 0;
        // Exact equality is meant: the hysteresis above copies the published top into g. While the
        // top rests, the extent rests too, whatever height was just read.
        if (h && g == *h) {
            extent = m_lastReportedExtent.value_or(std::max(e, o + f + 1));
        } else {
            // After an extent of 3000, a height of 3100 is held to 3024 and one of 2900 to 2976,
            // so a real change of height is followed over several moves.
            if (m_lastReportedExtent && *m_lastReportedExtent > 0) {
                e = std::clamp(e, (1 - extentDrift) * *m_lastReportedExtent, (1 + extentDrift) * *m_lastReportedExtent);
            }
            // The extent reaches at least one point past the viewport's bottom: an offset of 500
            // and a viewport of 600 need 1101.
            extent = std::max(e, o + f + 1);
        }
        m_lastReportedExtent = extent;
        if (!std::isfinite(g) || !std::isfinite(extent) || !std::isfinite(a) || !(extent > 0) || !std::isfinite(e)) {
            return std::nullopt;
        }
        auto found = ScrollBarPositionProbe::documentSample(o, extent, e, f, m_boundBarPlace);
        if (!found) {
            return std::nullopt;
        }
        // In mid-travel an unmoved position is withheld; at either end it is reported again, so a
        // caller still hears that the end is reached.
        const bool atAnEnd =
            found->extremity == ScrollTravelExtremity::start || found->extremity == ScrollTravelExtremity::end;
        if (h && !(std::abs(g - *h) >= originHysteresis) && !atAnEnd) {
            return std::nullopt;
        }
        // Only published tops become the reference, so a slow creep adds up against the same value
        // until it passes the hysteresis.
        m_lastPublishedOriginY = g;
        return found;
    }();
    // Comparing the state before and after recording logs the message once, at the reading that
    // spends the budget.
    const bool wasSpent = m_budget.isSpent;
    m_budget.record(unfinished(tally));
    if (!wasSpent && m_budget.isSpent) {
        log(QStringLiteral("document geometry probe stopped asking, too many readings it could not finish"));
    }
    return result;
}

} // namespace Kestrune
