#pragma once

#include <QtGlobal>

#include <optional>
#include <variant>

namespace KestruneKit {

// The direction in which a run scrolls the content; going up collects frames from the bottom of
// the document towards the top.
enum class ScrollDirection { down, up };

// Where a scroll position lies in its travel.
enum class ScrollTravelExtremity { interior, start, end, noTravel };

// True when the position cannot move further in that direction.
bool isAtEnd(ScrollTravelExtremity extremity, ScrollDirection going);

// Which reader produced a sample; samples are comparable only when their sources are equal.
class ScrollSampleSource {
public:
    static ScrollSampleSource backend(quint64 identifier) { return ScrollSampleSource(identifier); }
    static ScrollSampleSource unattributed() { return ScrollSampleSource(std::nullopt); }

    // The reader's identifier; none for an unattributed sample.
    std::optional<quint64> backendIdentifier() const { return m_backend; }

    friend bool operator==(const ScrollSampleSource&, const ScrollSampleSource&) = default;

private:
    explicit ScrollSampleSource(std::optional<quint64> backend)
        : m_backend(backend)
    {
    }

    std::optional<quint64> m_backend;
};

// Where the vertical scroll bar lies, as fractions of the frame width.
class ScrollBarPlace {
public:
    struct Columns {
        double lower;
        double upper;
        friend bool operator==(const Columns&, const Columns&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    using Value = std::variant<Columns, Absent, Unknown>;

    static ScrollBarPlace columns(double lower, double upper) { return ScrollBarPlace(Columns{lower, upper}); }
    static ScrollBarPlace absent() { return ScrollBarPlace(Absent{}); }
    static ScrollBarPlace unknown() { return ScrollBarPlace(Unknown{}); }

    const Value& value() const { return m_value; }
    std::optional<Columns> columnRange() const;

    friend bool operator==(const ScrollBarPlace&, const ScrollBarPlace&) = default;

private:
    explicit ScrollBarPlace(Value value)
        : m_value(value)
    {
    }

    Value m_value;
};

// One reading of a scroll position by one of the application's probes.
struct ScrollPositionSample {
    double value = 0; // fraction of the travel: 0 at the start, 1 at the end
    double visibleProportion = 1; // fraction of the document the viewport shows, in (0, 1]
    ScrollTravelExtremity extremity = ScrollTravelExtremity::interior;
    ScrollBarPlace barPlace = ScrollBarPlace::unknown();
    ScrollSampleSource source = ScrollSampleSource::unattributed();
    std::optional<double> viewportPoints; // the viewport's height in points

    ScrollPositionSample withSource(ScrollSampleSource newSource) const;

    // True when the scale is positive and both samples carry a positive, finite viewport height.
    static bool viewportsUsable(const ScrollPositionSample& first, const ScrollPositionSample& second,
                                std::optional<double> pixelsPerScrollUnit);

    // The pixels the content should have moved between two readings of one reader, or none when
    // the readings cannot tell. Exact when the viewports are usable; otherwise the reference
    // height stands in for the viewport.
    static std::optional<qint64> predictedShift(const ScrollPositionSample& from, const ScrollPositionSample& to,
                                                qint64 referenceHeight, ScrollDirection direction,
                                                std::optional<double> pixelsPerScrollUnit);
    // The window around a shift within which a stitch-time claim may pick a fit.
    static qint64 shiftTolerance(qint64 shift);

    // Doubles compare as doubles, so a sample holding NaN equals nothing.
    friend bool operator==(const ScrollPositionSample&, const ScrollPositionSample&) = default;
};

} // namespace KestruneKit
