/*
 * Answers which element lies at a point and what its parent is, by asking another application
 * within a shared deadline. A hit test finds the element, id() files it in the cache, and
 * describe() asks for its role and frame; parent() goes from a cached id one step up. Failures are
 * collected in a tally that overran() reads afterwards. Call setDeadline() before each resolution,
 * since it starts both the time budget and the tally anew.
 */
#include "app/overlay/ElementSnapTree.h"

#include <algorithm>
#include <chrono>

namespace Kestrune {

using KestruneKit::ElementNode;

ElementSnapTree::ElementSnapTree(std::int32_t ownerPid, std::shared_ptr<AXRead::Reader> reader, Clock clock)
    : m_ownerPid(ownerPid)
    , m_reader(std::move(reader))
    , m_clock(std::move(clock))
{
}

double ElementSnapTree::monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ElementSnapTree::setDeadline(double deadline)
{
    m_deadline = deadline;
    // A fresh tally, so overran() judges by the failures since this call and not by those of an
    // earlier hover.
    m_tally = std::make_unique<AXRead::Tally>();
}

bool ElementSnapTree::overran() const
{
    if (now() > m_deadline) {
        return true;
    }
    const auto failures = m_tally->failures();
    return std::any_of(failures.begin(), failures.end(), [](const AXRead::Tally::Failure& f) {
        return f == AXRead::Tally::Failure::unanswered(KestrunePlatform::AccessibilityErrorNames::noReply);
    });
}

template <class T>
std::optional<T> ElementSnapTree::answer(const KestrunePlatform::AccessibilityResult<T>& result)
{
    if (!result) {
        // The error is dropped from the return value but kept in the tally, where overran() can
        // still find a question that got no reply.
        m_tally->record(result.error());
        return std::nullopt;
    }
    return *result;
}

std::optional<AXRead::Timeout> ElementSnapTree::nextTimeout() const
{
    const double remaining = m_deadline - now();
    if (remaining < 0) {
        return std::nullopt;
    }
    // With 0.0004 s left the question gets the floor of 0.001 s, with 3 s left the ceiling of 0.25
    // s.
    return AXRead::timeoutOf(std::min(std::max(remaining, timeoutFloor), timeoutCeiling));
}

std::optional<qint64> ElementSnapTree::hitTest(QPointF at)
{
    if (!nextTimeout()) {
        return std::nullopt;
    }
    // Passed as a function, so the time left can be worked out at the moment of a question instead
    // of being fixed at the start.
    const AXRead::TimeoutSource timeouts = [this] { return nextTimeout(); };
    if (!m_application) {
        // Kept once found; a failed lookup leaves it empty, so the next hit test tries again.
        m_application = AXRead::application(*m_reader, m_ownerPid, timeouts, m_tally.get());
        if (!m_application) {
            return std::nullopt;
        }
    }
    const auto hit = AXRead::elementAt(*m_reader, *m_application, at, timeouts, m_tally.get());
    if (!hit) {
        return std::nullopt;
    }
    return id(*hit);
}

qint64 ElementSnapTree::id(const AXRead::Element& element)
{
    // A linear search by equality, which gives an element met again its earlier id while it is
    // cached.
    const auto found =
        std::find_if(m_elements.begin(), m_elements.end(), [&](const auto& entry) { return entry.second == element; });
    if (found != m_elements.end()) {
        return found->first;
    }
    if (m_elements.size() >= cacheLimit) {
        // A full cache is emptied whole: the 129th distinct element clears the 128 before it.
        // Their ids then lead nowhere, and node() and parent() answer none for them. m_nextID runs
        // on, so an old id cannot come to mean a new element.
        m_elements.clear();
    }
    const qint64 id = m_nextID++;
    m_elements.emplace_back(id, element);
    return id;
}

std::optional<AXRead::Element> ElementSnapTree::cached(qint64 id) const
{
    const auto found =
        std::find_if(m_elements.begin(), m_elements.end(), [&](const auto& entry) { return entry.first == id; });
    if (found == m_elements.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<ElementNode> ElementSnapTree::node(qint64 id)
{
    const auto element = cached(id);
    if (!element) {
        return std::nullopt;
    }
    return describe(*element);
}

ElementNode ElementSnapTree::describe(const AXRead::Element& element)
{
    // Starts from the placeholder role and no frame, so a late or failed answer still leaves a
    // usable node with a valid id.
    ElementNode node{id(element), rolePlaceholder, std::nullopt};
    if (const auto timeout = nextTimeout()) {
        if (const auto name = answer(m_reader->roleName(element, *timeout))) {
            node.role = AXRead::role(*name);
        }
    }
    // One extents question answers both the position and the size.
    if (const auto timeout = nextTimeout()) {
        const auto extents = answer(m_reader->extents(element, *timeout));
        // Negative sizes are refused and leave the frame unset; a zero width or height is
        // accepted.
        if (extents && extents->width() >= 0 && extents->height() >= 0) {
            node.frame = AXRead::toPoints(*extents);
        }
    }
    return node;
}

std::optional<ElementNode> ElementSnapTree::element(QPointF at)
{
    const auto hit = hitTest(at);
    return hit ? node(*hit) : std::nullopt;
}

std::optional<ElementNode> ElementSnapTree::parent(const ElementNode& of)
{
    const auto timeout = nextTimeout();
    if (!timeout) {
        return std::nullopt;
    }
    const auto element = cached(of.id);
    if (!element) {
        return std::nullopt;
    }
    const auto up = answer(m_reader->parent(*element, *timeout));
    if (!up || up->isNull()) {
        return std::nullopt;
    }
    return describe(*up);
}

} // namespace Kestrune
