#pragma once

#include <QList>

#include <expected>

namespace KestruneKit {

// Which of a movie's pictures become GIF frames and how long each stays, at a frame rate of 1 to
// 50 per second: slot k shows the last picture whose time falls in ((k - 1)/r, k/r], empty slots
// let the previous picture stay longer, and the delays add up to the movie's duration.
struct GIFDelayPlan {
    static constexpr int maxFramesPerSecond = 50;
    static constexpr int maxDelayCentiseconds = 65535;

    struct Entry {
        qsizetype sampleIndex = 0;
        int delayCentiseconds = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    enum class Failure { rateRefused, noSamples };

    static std::expected<GIFDelayPlan, Failure> make(const QList<double>& sampleTimes, double duration, int framesPerSecond);

    qint64 totalCentiseconds() const;

    QList<Entry> entries;
    friend bool operator==(const GIFDelayPlan&, const GIFDelayPlan&) = default;
};

} // namespace KestruneKit
