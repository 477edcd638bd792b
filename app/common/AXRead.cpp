/*
 * Reads other applications' AT-SPI trees through a Reader and turns the answers into optionals,
 * with geometry in points and roles under the names used here. Reads pass the reader's result
 * through one helper, which hands back the value or puts the error in the caller's tally. The
 * walks are built on these reads: they find a process's application element, then go down from its
 * windows, climb through parents or search breadth first. Calls share the atomic pixel scale and,
 * when the caller passes one, a tally guarded by its mutex.
 */
#include "app/common/AXRead.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>

namespace Kestrune::AXRead {

using KestrunePlatform::AccessibilityError;
namespace Names = KestrunePlatform::AccessibilityErrorNames;

namespace {

// Recorded when a walk could not even start: no application of that process on the bus, or
// nothing at the point.
const QString cannotComplete = QStringLiteral("org.kestrune.Error.CannotComplete");
// A descent that keeps finding children stops here (a tree whose children loop).
constexpr int descentBudget = 64;

// Atomic because reads may run on one thread while another sets the scale. setPixelsPerPoint keeps
// it finite and above zero, so toPoints can divide by it.
std::atomic<double> scale{1.0};

// A null tally means the caller wants no reasons, so reads can hand theirs on without checking it.
void record(Tally* tally, const AccessibilityError& error)
{
    if (tally) {
        tally->record(error);
    }
}

void markTruncated(Tally* tally)
{
    if (tally) {
        tally->markTruncated();
    }
}

// Gives a failure found by a walk the same shape as an error from the bus, so it goes through
// Tally::record like one. A name that isAbsent knows would be dropped there.
AccessibilityError unanswered(const QString& name)
{
    return AccessibilityError{AccessibilityError::Kind::error, name};
}

// The reader's answer, or none with the failure recorded.
template <class T>
std::optional<T> value(const KestrunePlatform::AccessibilityResult<T>& result, Tally* tally)
{
    if (!result) {
        record(tally, result.error());
        return std::nullopt;
    }
    return *result;
}

// AT-SPI state numbers of the flags we read.
const QHash<QString, int>& stateBits()
{
    // The numbers are bit positions, not masks: boolean() shifts by them, and attributeNames()
    // lists the keys, so an entry added here appears in both. QHash keeps no order, so neither
    // does that list.
    static const QHash<QString, int> bits{{QStringLiteral("AXEnabled"), 8},  {QStringLiteral("AXExpanded"), 10},
                                          {QStringLiteral("AXFocused"), 12}, {QStringLiteral("AXSelected"), 23},
                                          {QStringLiteral("AXVisible"), 30}};
    return bits;
}

} // namespace

void Tally::record(const AccessibilityError& error)
{
    if (isAbsent(error)) {
        return;
    }
    const QMutexLocker lock(&m_lock);
    // An undecodable reply is stored without its name; any other kind is kept as unanswered
    // together with it.
    m_failures.append(error.kind == AccessibilityError::Kind::undecodable ? Failure::undecodable()
                                                                            : Failure::unanswered(error.name));
}

void Tally::markTruncated()
{
    const QMutexLocker lock(&m_lock);
    m_truncated = true;
}

void Tally::merge(const Tally& other)
{
    // Copied out under the other tally's lock before this one's is taken, so two threads merging
    // the same pair in opposite directions cannot deadlock. Holding both would also block forever
    // if a tally were merged into itself, as QMutex is not recursive.
    QList<Failure> failures;
    bool truncated = false;
    {
        const QMutexLocker lock(&other.m_lock);
        failures = other.m_failures;
        truncated = other.m_truncated;
    }
    const QMutexLocker lock(&m_lock);
    m_failures.append(failures);
    m_truncated = m_truncated || truncated;
}

QList<Tally::Failure> Tally::failures() const
{
    const QMutexLocker lock(&m_lock);
    return m_failures;
}

bool Tally::truncated() const
{
    const QMutexLocker lock(&m_lock);
    return m_truncated;
}

bool isAbsent(const AccessibilityError& error)
{
    // The kind must match as well as the name, so an undecodable reply is never absent and always
    // reaches the tally.
    return error.kind == AccessibilityError::Kind::error
           && (error.name == Names::unknownMethod || error.name == Names::unknownInterface
               || error.name == Names::unknownProperty || error.name == Names::invalidArgs);
}

QString role(const QString& atspiRoleName)
{
    static const QHash<QString, QString> ours{
        {QStringLiteral("frame"), windowRole},         {QStringLiteral("window"), windowRole},
        {QStringLiteral("dialog"), windowRole},        {QStringLiteral("alert"), windowRole},
        {QStringLiteral("file chooser"), windowRole},  {QStringLiteral("scroll pane"), scrollAreaRole},
        {QStringLiteral("document web"), webAreaRole},
    };
    // The lookup is exact and case-sensitive; the second argument hands an unlisted name back
    // unchanged.
    return ours.value(atspiRoleName, atspiRoleName);
}

double pixelsPerPoint()
{
    return scale.load();
}

void setPixelsPerPoint(double s)
{
    // A zero, negative or non-finite scale is ignored and the previous one stays.
    if (std::isfinite(s) && s > 0) {
        scale.store(s);
    }
}

QRectF toPoints(const QRect& pixels)
{
    // Loaded once, so all four numbers use the same scale even if another thread changes it
    // meanwhile. At scale 2, 300 x 200 pixels at (100, 50) become 150 x 100 points at (50, 25).
    const double s = pixelsPerPoint();
    return QRectF(pixels.x() / s, pixels.y() / s, pixels.width() / s, pixels.height() / s);
}

QPoint toPixels(QPointF points)
{
    // Points from outside the desktop never reach an integer conversion unchecked.
    const double s = pixelsPerPoint();
    const auto clamp = [](double v) {
        if (!std::isfinite(v)) {
            return 0;
        }
        // Floor keeps pixels below zero on the same grid as those above: at scale 1.5, -1 point is
        // -1.5 pixels and gives -2, where the cast alone would give -1. The clamp comes first
        // because converting a double outside the int range is undefined.
        return static_cast<int>(std::floor(std::clamp(v, -1.0e9, 1.0e9)));
    };
    return QPoint(clamp(points.x() * s), clamp(points.y() * s));
}

std::shared_ptr<Reader> sharedReader()
{
    // The static is initialised once even when several threads arrive together, and its own
    // reference keeps the reader alive between callers.
    static const std::shared_ptr<Reader> reader = KestrunePlatform::makeDBusAccessibilityReader();
    return reader;
}

Timeout timeoutOf(double seconds)
{
    // A wait that is not positive and finite becomes the shortest one, 1 ms, rather than no limit.
    if (!std::isfinite(seconds) || seconds <= 0) {
        return Timeout(1);
    }
    // Rounds up to whole milliseconds, so 0.0002 s waits 1 ms and not 0. Taking 1e-6 off first
    // stops rounding noise just above a whole number from adding a millisecond: 1.5 s gives
    // exactly 1500. Waits are capped at an hour, which also keeps the cast in range.
    return Timeout(static_cast<Timeout::rep>(std::ceil(std::min(seconds, 3600.0) * 1000.0 - 1e-6)));
}

TimeoutSource fixedTimeout(double seconds)
{
    // This source never runs out, so it limits each question but not the walk as a whole.
    return [timeout = timeoutOf(seconds)]() -> std::optional<Timeout> { return timeout; };
}

std::optional<QString> role(Reader& reader, const Element& element, Tally* tally, double timeout)
{
    const auto name = value(reader.roleName(element, timeoutOf(timeout)), tally);
    return name ? std::optional(role(*name)) : std::nullopt;
}

std::optional<QRectF> frame(Reader& reader, const Element& element, Tally* tally, double timeout)
{
    const auto extents = value(reader.extents(element, timeoutOf(timeout)), tally);
    // Negative sizes are AT-SPI's way of saying the extents are unknown.
    if (!extents || extents->width() < 0 || extents->height() < 0) {
        // Nothing is recorded for negative extents, since the question itself was answered. A
        // width or height of zero passes as a known frame.
        return std::nullopt;
    }
    return toPoints(*extents);
}

std::optional<QPointF> position(Reader& reader, const Element& element, Tally* tally, double timeout)
{
    // Asks for the whole extents and keeps the corner; a caller that needs the size too saves a
    // bus call by using frame().
    const auto f = frame(reader, element, tally, timeout);
    return f ? std::optional(f->topLeft()) : std::nullopt;
}

std::optional<QSizeF> size(Reader& reader, const Element& element, Tally* tally, double timeout)
{
    const auto f = frame(reader, element, tally, timeout);
    return f ? std::optional(f->size()) : std::nullopt;
}

std::optional<QList<Element>> elements(Reader& reader, const Element& element, const QString& attribute,
                                       Tally* tally)
{
    // Both names lead to the same children question, so for windows the caller must pass an
    // application element. Another name returns none without asking the bus or recording a
    // failure.
    if (attribute != childrenAttribute && attribute != windowsAttribute) {
        return std::nullopt;
    }
    return value(reader.children(element, timeoutOf(messagingTimeout)), tally);
}

std::optional<Element> parent(Reader& reader, const Element& element, Tally* tally, double timeout)
{
    const auto up = value(reader.parent(element, timeoutOf(timeout)), tally);
    // A null parent is an answer, not a failure, so it gives none and leaves the tally alone.
    if (!up || up->isNull()) {
        return std::nullopt;
    }
    return up;
}

std::optional<bool> boolean(Reader& reader, const Element& element, const QString& attribute, Tally* tally)
{
    const auto bit = stateBits().constFind(attribute);
    // An unlisted name is turned away before the bus is asked.
    if (bit == stateBits().constEnd()) {
        return std::nullopt;
    }
    const auto states = value(reader.state(element, timeoutOf(messagingTimeout)), tally);
    if (!states) {
        return std::nullopt;
    }
    // With bits 8 and 12 set (4352), "AXEnabled" and "AXFocused" are true and "AXSelected", bit
    // 23, is false.
    return ((*states >> *bit) & 1U) != 0;
}

std::optional<QStringList> attributeNames(Reader& reader, const Element& element, Tally* tally)
{
    const auto interfaces = value(reader.interfaces(element, timeoutOf(messagingTimeout)), tally);
    if (!interfaces) {
        return std::nullopt;
    }
    // Names follow from the interfaces alone, without reading the attributes. An element with none
    // of the four gives an empty list, which differs from the none of a failed read.
    QStringList names;
    if (interfaces->contains(QStringLiteral("org.a11y.atspi.Accessible"))) {
        names << roleAttribute << childrenAttribute << parentAttribute;
        names << stateBits().keys();
    }
    if (interfaces->contains(QStringLiteral("org.a11y.atspi.Application"))) {
        names << windowsAttribute;
    }
    if (interfaces->contains(QStringLiteral("org.a11y.atspi.Component"))) {
        names << positionAttribute << sizeAttribute;
    }
    if (interfaces->contains(QStringLiteral("org.a11y.atspi.Value"))) {
        names << QStringLiteral("AXValue");
    }
    return names;
}

std::optional<QRectF> bounds(Reader& reader, const Element& element, int location, int length, Tally* tally)
{
    // Written as a subtraction because location + length could itself overflow; the maximum minus
    // a length already known not to be negative cannot.
    if (location < 0 || length < 0 || location > std::numeric_limits<int>::max() - length) {
        return std::nullopt;
    }
    // The reader takes an end offset, not a length: location 5 and length 3 ask for 5 to 8, with 8
    // left out.
    const auto extents =
        value(reader.rangeExtents(element, location, location + length, timeoutOf(messagingTimeout)), tally);
    if (!extents || extents->width() < 0 || extents->height() < 0) {
        return std::nullopt;
    }
    return toPoints(*extents);
}

std::optional<KestrunePlatform::AccessibleValue> numericValue(Reader& reader, const Element& element, Tally* tally)
{
    return value(reader.value(element, timeoutOf(messagingTimeout)), tally);
}

// Fetches the application list, then asks for one connection's process at a time until the pid
// matches. Each question draws a new time-out, and a source that has run out ends the search with
// nothing recorded.
std::optional<Element> application(Reader& reader, qint64 pid, const TimeoutSource& timeouts, Tally* tally)
{
    auto timeout = timeouts();
    if (!timeout) {
        return std::nullopt;
    }
    const auto apps = value(reader.applications(*timeout), tally);
    if (!apps) {
        return std::nullopt;
    }
    for (const Element& app : *apps) {
        timeout = timeouts();
        if (!timeout) {
            return std::nullopt;
        }
        // A connection whose process cannot be read is passed over, and its error stays out of the
        // tally.
        const auto owner = reader.processID(app.bus, *timeout);
        if (owner && *owner == pid) {
            return app;
        }
    }
    // Reached only after the whole list was tried, so this failure is not recorded when time ran
    // out.
    record(tally, unanswered(cannotComplete));
    return std::nullopt;
}

namespace {

// elementAt compares the hit test's error with this name to go on by extents instead of stopping.
const QString notSupported = QStringLiteral("org.freedesktop.DBus.Error.NotSupported");

// The last of an element's first children (the one drawn on top) whose extents hold the pixel.
std::optional<Element> childContaining(Reader& reader, const Element& element, QPoint pixel,
                                       const TimeoutSource& timeouts, Tally* tally)
{
    auto timeout = timeouts();
    const auto children = timeout ? value(reader.children(element, *timeout), tally) : std::nullopt;
    if (!children) {
        return std::nullopt;
    }
    // With 20 children the search starts at index 15 and goes down to 0. An empty list starts at
    // -1 and skips the loop, so the index has to be signed.
    const qsizetype count = std::min<qsizetype>(children->size(), childBudget);
    for (qsizetype i = count - 1; i >= 0; --i) {
        timeout = timeouts();
        if (!timeout) {
            return std::nullopt;
        }
        const auto extents = value(reader.extents(children->at(i), *timeout), tally);
        // A child whose extents cannot be read is recorded and skipped, and the search goes on.
        if (extents && extents->contains(pixel)) {
            return children->at(i);
        }
    }
    return std::nullopt;
}

} // namespace

// Finds the window first, then goes down one hit test at a time. If time runs out or a read fails
// before a window is found, the result is none; after that it is the deepest element reached,
// which may be an ancestor of the innermost one.
std::optional<Element> elementAt(Reader& reader, const Element& application, QPointF at,
                                 const TimeoutSource& timeouts, Tally* tally)
{
    // The reader's extents and hit test work in pixels, so the point is converted once for the
    // whole descent.
    const QPoint pixel = toPixels(at);
    auto timeout = timeouts();
    if (!timeout) {
        return std::nullopt;
    }
    const auto windows = value(reader.children(application, *timeout), tally);
    if (!windows) {
        return std::nullopt;
    }
    std::optional<Element> current;
    for (const Element& w : *windows) {
        timeout = timeouts();
        if (!timeout) {
            return std::nullopt;
        }
        const auto extents = value(reader.extents(w, *timeout), tally);
        if (extents && extents->contains(pixel)) {
            // Where windows overlap, the first in the application's order wins.
            current = w;
            break;
        }
    }
    if (!current) {
        return std::nullopt;
    }
    // Toolkits answer the direct child at the point only: go down until there is none.
    for (int step = 0; step < descentBudget; ++step) {
        timeout = timeouts();
        if (!timeout) {
            break;
        }
        // Not passed through value(), because the error decides the next step and "not supported"
        // must not be recorded as a failure.
        const auto child = reader.accessibleAtPoint(*current, pixel, *timeout);
        const bool cannotHitTest = !child && child.error().name == notSupported;
        if (!child && !cannotHitTest) {
            if (!isAbsent(child.error())) {
                record(tally, child.error());
            }
            break;
        }
        // An element that answers with itself has nothing deeper here; without this stop the same
        // question would repeat until the budget was spent.
        if (child && *child == *current) {
            break;
        }
        if (cannotHitTest || child->isNull()) {
            // An element that embeds another process's tree (WebKitGTK's web view) finds no
            // child over it, or cannot look: its child there is found by extents, the topmost
            // first.
            const auto embedded = childContaining(reader, *current, pixel, timeouts, tally);
            if (!embedded) {
                break;
            }
            current = *embedded;
            // After a failed hit test `child` holds an error, so the loop must restart before the
            // line below reads an element from it.
            continue;
        }
        current = *child;
    }
    return current;
}

static bool hasScrollAreaRole(Reader& reader, const Element& element, Tally* tally)
{
    // An empty optional never equals a string, so an element whose role cannot be read counts as
    // no scroll area.
    return role(reader, element, tally) == scrollAreaRole;
}

std::optional<Element> scrollArea(Reader& reader, qint64 pid, QPointF at, Tally* tally, const ElementTest& isScrollArea)
{
    // An empty std::function throws when called, so the default is chosen here. The conditional
    // makes a temporary, which the reference keeps alive for the whole call.
    const ElementTest& test = isScrollArea ? isScrollArea : hasScrollAreaRole;
    const TimeoutSource timeouts = fixedTimeout();
    const auto app = application(reader, pid, timeouts, tally);
    if (!app) {
        return std::nullopt;
    }
    auto current = elementAt(reader, *app, at, timeouts, tally);
    if (!current) {
        // A point outside every window records nothing in elementAt, so the reason is added here.
        record(tally, unanswered(cannotComplete));
        return std::nullopt;
    }
    // Each turn tests before it climbs, so the parent fetched in the last turn is not tested and
    // the walk is marked truncated.
    for (int budget = parentBudget; budget > 0; --budget) {
        if (test(reader, *current, tally)) {
            return current;
        }
        const auto up = reader.parent(*current, timeoutOf(messagingTimeout));
        if (!up) {
            record(tally, up.error());
            return std::nullopt;
        }
        // The top of the tree was reached, so the search was complete: neither a failure nor a
        // truncation is noted.
        if (up->isNull()) {
            return std::nullopt;
        }
        current = *up;
    }
    markTruncated(tally);
    return std::nullopt;
}

std::optional<Element> valueIndicator(Reader& reader, const Element& scrollBar, Tally* tally)
{
    const auto children = elements(reader, scrollBar, childrenAttribute, tally);
    if (!children) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(children->size(), childBudget); ++i) {
        if (role(reader, children->at(i), tally) == valueIndicatorRole) {
            return children->at(i);
        }
    }
    // Exactly 16 children without a match is a complete search; only a 17th makes it a truncated
    // one.
    if (children->size() > childBudget) {
        markTruncated(tally);
    }
    return std::nullopt;
}

std::optional<Element> largestScrollArea(Reader& reader, const Element& under, Tally* tally,
                                         const ElementTest& isScrollArea)
{
    const ElementTest& test = isScrollArea ? isScrollArea : hasScrollAreaRole;
    // First in, first out gives breadth-first order. A match does not end the branch: its children
    // are queued too, so nested scroll areas compete with the outer one.
    std::deque<Element> queue{under};
    int visited = 0;
    std::optional<Element> best;
    double bestArea = 0;
    while (!queue.empty() && visited < searchBudget) {
        const Element current = queue.front();
        queue.pop_front();
        if (test(reader, current, tally)) {
            const auto s = size(reader, current, tally);
            const double area = s ? s->width() * s->height() : 0;
            // A scroll area of unknown size counts as area 0, so it is returned only if no later
            // one has a positive area. For areas 0, 600 and 600 the second wins.
            if (!best || area > bestArea) {
                best = current;
                bestArea = area;
            }
        }
        if (const auto children = elements(reader, current, childrenAttribute, tally)) {
            queue.insert(queue.end(), children->begin(), children->end());
        }
        ++visited;
    }
    // Only visited elements count against the budget, so the queue may hold more; whatever is left
    // in it was never examined.
    if (!queue.empty()) {
        markTruncated(tally);
    }
    return best;
}

std::optional<Element> window(Reader& reader, qint64 pid, const QRectF& target, Tally* tally, Tally* detailTally)
{
    const auto app = application(reader, pid, fixedTimeout(), tally);
    if (!app) {
        return std::nullopt;
    }
    const auto windows = elements(reader, *app, windowsAttribute, tally);
    if (!windows) {
        return std::nullopt;
    }
    // Frame failures are gathered here first because the outcome decides who gets them: after a
    // match only detailTally does, since the other windows no longer matter to the result; without
    // one, both do.
    Tally local;
    Tally* perWindow = (tally || detailTally) ? &local : nullptr;
    // The tolerance is inclusive: for a target x of 100, 98 and 102 match and 102.5 does not.
    const auto near = [](double a, double b) { return std::abs(a - b) <= windowMatchTolerance; };
    for (const Element& w : *windows) {
        const auto f = frame(reader, w, perWindow);
        if (f && near(f->x(), target.x()) && near(f->y(), target.y()) && near(f->width(), target.width())
            && near(f->height(), target.height())) {
            if (detailTally) {
                detailTally->merge(local);
            }
            return w;
        }
    }
    if (detailTally) {
        detailTally->merge(local);
    }
    if (tally) {
        tally->merge(local);
    }
    return std::nullopt;
}

} // namespace Kestrune::AXRead
