#pragma once

#include "app/common/AXRead.h"
#include "kit/core/SerialQueue.h"
#include "kit/scrolling/ScrollPositionSample.h"

#include <QRectF>
#include <QString>

#include <memory>
#include <optional>

namespace Kestrune {

// Where the content of a scrolling capture's target stands, read from the vertical scroll bar
// under the wheel point, and the rules the accessibility probes share.
namespace ScrollBarPositionProbe {

using Columns = KestruneKit::ScrollBarPlace::Columns;

// Counts readings that could not be finished; once spent, a probe stops asking for good.
struct AskingBudget {
    int consecutiveIncomplete = 0;
    int totalIncomplete = 0;
    bool isSpent = false;

    // Spent at 3 unfinished readings in a row or 8 in all.
    void record(bool unfinished);
    // As above, except that an unfinished reading that settled breaks the row, so only the
    // total can spend the budget.
    void record(bool unfinished, bool settled);

    friend bool operator==(const AskingBudget&, const AskingBudget&) = default;
};

// Where an offset lies in a travel of `travel` points.
KestruneKit::ScrollTravelExtremity extremity(double travel, double offset);
// The horizontal span of [x, x + width] as fractions of the frame's width, clamped to 0...1;
// none when it is empty or the numbers are not usable.
std::optional<Columns> columnFraction(double x, double width, const QRectF& in);
// The offset as a fraction of the travel, allowing 1 % (at least a point) beyond either end.
std::optional<double> thumbValue(double travel, double offset);
// The sample for a bar of `barHeight` with a thumb of `thumbHeight` at `thumbOffset` from its
// top, all in points; none where the geometry says nothing reliable.
std::optional<KestruneKit::ScrollPositionSample> sample(double barHeight, double thumbHeight, double thumbOffset,
                                                        std::optional<Columns> column);

// The sample of a document `documentHeight` tall, `offset` points scrolled, whose content counts
// `extent` points, seen through a viewport `viewportHeight` tall; none when the numbers say
// nothing reliable (no travel, an offset well outside it).
std::optional<KestruneKit::ScrollPositionSample> documentSample(double offset, double extent, double documentHeight,
                                                                double viewportHeight,
                                                                KestruneKit::ScrollBarPlace place);

// Whether a reading's tally says it could not be finished.
bool unfinished(const AXRead::Tally& tally);

// Writes a line to the capture log, where every scroll probe reports what it bound to and why it
// went quiet.
void log(const QString& message);

// A scroll area's frame read twice; none when a read gave nothing or the two disagree by more
// than a point (the area is still moving).
struct SteadyFrame {
    QRectF first;
    QRectF second;
    // Whether it covers enough of the window to speak for it.
    bool covers(const QRectF& window) const;
};
std::optional<SteadyFrame> steadyFrame(AXRead::Reader& reader, const AXRead::Element& area, AXRead::Tally* tally);

inline const QString queueLabel = QStringLiteral("com.kestrune.scroll-position-probe");

// Reads one capture's scroll position from the bar under the window's centre. The bar is bound
// on the first reading and never again. Every reading runs on the reader's own serial queue, so
// its state is touched by one thread only; read() blocks the caller until the reading is done.
// Readings never throw: every failure is a reading of none.
class Reader {
public:
    Reader(qint32 ownerPid, QRectF windowFrame,
           std::shared_ptr<AXRead::Reader> reader = AXRead::sharedReader());
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::optional<KestruneKit::ScrollPositionSample> read();

    QRectF windowFrame() const { return m_windowFrame; }
    qint32 ownerPid() const { return m_ownerPid; }

private:
    std::optional<KestruneKit::ScrollPositionSample> readOnQueue();
    void bind();
    std::optional<Columns> bindColumn(const AXRead::Element& bar) const;

    const QRectF m_windowFrame;
    const qint32 m_ownerPid;
    const std::shared_ptr<AXRead::Reader> m_reader;
    std::optional<AXRead::Element> m_bar;
    std::optional<AXRead::Element> m_scrollArea;
    bool m_didResolve = false;
    AskingBudget m_budget;
    std::optional<Columns> m_boundBarColumnFraction;
    // Last, so it stops (finishing the reading in flight) before the state above goes.
    KestruneKit::SerialQueue m_queue{queueLabel};
};

} // namespace ScrollBarPositionProbe
} // namespace Kestrune
