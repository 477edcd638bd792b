#pragma once

#include "app/common/AXRead.h"
#include "kit/overlay/ElementTree.h"

#include <QPointF>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Kestrune {

// One application's accessibility tree as element snapping walks it, for the one window its user
// made it for. Every question to the application is bounded by a deadline its user sets afresh
// for each hover: each question waits at most what is left of it (held between 1 ms and 250 ms),
// and once it has passed no question is asked and the tree answers with what it has. Elements
// reach the kit as ids into a cache of at most 128 entries; ids are never reused. GUI thread only.
class ElementSnapTree final : public KestruneKit::ElementTree {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    static constexpr double hoverBudget = 0.25;
    static constexpr double timeoutFloor = 0.001;
    static constexpr double timeoutCeiling = 0.25;
    static constexpr double backoff = 0.5;
    static constexpr std::size_t cacheLimit = 128;
    static inline const QString rolePlaceholder = QStringLiteral("?");

    ElementSnapTree(std::int32_t ownerPid, std::shared_ptr<AXRead::Reader> reader, Clock clock = monotonicSeconds);

    static double monotonicSeconds();

    std::int32_t ownerPid() const { return m_ownerPid; }
    double now() const { return m_clock(); }
    double deadline() const { return m_deadline; }
    // Sets the deadline of the next resolution and forgets whether the last one overran.
    void setDeadline(double deadline);
    // Whether the resolution since the deadline was set ran out of time: now past the deadline, or
    // a question that waited out its whole time-out (timers may fire a little early).
    bool overran() const;

    // The time-out of the next question: what is left of the deadline, held to the floor and the
    // ceiling; none once the deadline has passed.
    std::optional<AXRead::Timeout> nextTimeout() const;

    // The id of the innermost element at a global point; none past the deadline, when the
    // application is not on the accessibility bus, or when nothing is there.
    std::optional<qint64> hitTest(QPointF at);
    qint64 id(const AXRead::Element& element);
    std::optional<KestruneKit::ElementNode> node(qint64 id);
    KestruneKit::ElementNode describe(const AXRead::Element& element);

    std::optional<KestruneKit::ElementNode> element(QPointF at) override;
    std::optional<KestruneKit::ElementNode> parent(const KestruneKit::ElementNode& of) override;

private:
    std::optional<AXRead::Element> cached(qint64 id) const;
    template <class T>
    std::optional<T> answer(const KestrunePlatform::AccessibilityResult<T>& result);

    const std::int32_t m_ownerPid;
    const std::shared_ptr<AXRead::Reader> m_reader;
    const Clock m_clock;
    // The application element of the owner, found on the first hit test.
    std::optional<AXRead::Element> m_application;
    std::vector<std::pair<qint64, AXRead::Element>> m_elements;
    qint64 m_nextID = 1;
    double m_deadline = std::numeric_limits<double>::max();
    std::unique_ptr<AXRead::Tally> m_tally = std::make_unique<AXRead::Tally>();
};

} // namespace Kestrune
