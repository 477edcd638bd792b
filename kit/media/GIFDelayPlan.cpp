/*
 * Places each sample in a time slot of 1/r seconds, keeps one sample per slot and turns the
 * distances between used slots into delays in centiseconds. The last delay is then repaired if it
 * is too short, and long ones are split into several entries for the same sample. Slots rise
 * strictly in the kept list, which the delay arithmetic relies on.
 */
#include "kit/media/GIFDelayPlan.h"

#include "kit/core/Rounding.h"
#include "kit/media/GIFFileWriter.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

std::expected<GIFDelayPlan, GIFDelayPlan::Failure> GIFDelayPlan::make(const QList<double>& sampleTimes, double duration,
                                                                      int framesPerSecond)
{
    const int r = framesPerSecond;
    if (r < 1 || r > maxFramesPerSecond) {
        return std::unexpected(Failure::rateRefused);
    }
    if (sampleTimes.isEmpty()) {
        return std::unexpected(Failure::noSamples);
    }
    const double span = (std::isfinite(duration) && duration > 0) ? std::min(duration, 1e9) : 0;
    // The microsecond of tolerance keeps rounding noise from opening an extra slot: 1.0000005 s at
    // 10 per second gives 10 slots, not 11.
    const qint64 slotCount = std::max<qint64>(1, static_cast<qint64>(std::ceil(span * r - 0.000001 * r)));

    struct Pair {
        qint64 slot;
        qsizetype sample;
    };
    QList<Pair> kept;
    qint64 slot = 0;
    for (qsizetype i = 0; i < sampleTimes.size(); ++i) {
        if (i > 0) {
            const double h = std::ceil((sampleTimes[i] - 0.000001) * r);
            if (std::isfinite(h)) {
                // The max keeps slots from going back when times do, and a NaN time stays in the
                // current slot. At 10 per second a sample at 0.25 s lands in slot 3.
                slot = std::max(slot, static_cast<qint64>(std::clamp(h, 0.0, 1e12)));
            }
            if (slot >= slotCount) {
                break;
            }
        }
        if (!kept.isEmpty() && kept.last().slot == slot) {
            kept.last().sample = i;
        } else {
            kept.append({slot, i});
        }
    }

    const qint64 total = static_cast<qint64>(roundHalfAwayFromZero(span * 100));
    // Rounds 100 * k / r to the nearest integer. At r = 30 the slots start at 0, 3, 7 and 10, so
    // delays run 3, 4, 3 and the error never builds up.
    const auto slotStart = [r](qint64 k) { return (200 * k + r) / (2 * r); };
    QList<qint64> delays;
    for (qsizetype j = 0; j < kept.size(); ++j) {
        const qint64 end = j + 1 < kept.size() ? slotStart(kept[j + 1].slot) : total;
        delays.append(end - slotStart(kept[j].slot));
    }

    // The last delay can come out below the 2 centiseconds a GIF plays.
    const qint64 last = delays.last();
    if (last <= 1) {
        if (delays.size() == 1) {
            delays.last() = 2;
        } else {
            qint64 need = 2 - last;
            qint64 slack = 0;
            for (qsizetype j = 0; j + 1 < delays.size(); ++j) {
                slack += delays[j] - 2;
            }
            // Earlier delays lend time, latest first, but keep at least 2: 5, 2, 1 becomes 4, 2,
            // 2. When they cannot, as with 2, 1, the last picture is dropped and its time goes to
            // the one before, giving 3.
            if (slack < need) {
                delays.removeLast();
                kept.removeLast();
                delays.last() += last;
            } else {
                for (qsizetype j = delays.size() - 2; j >= 0 && need > 0; --j) {
                    const qint64 take = std::min(delays[j] - 2, need);
                    delays[j] -= take;
                    need -= take;
                }
                delays.last() = 2;
            }
        }
    }

    GIFDelayPlan plan;
    for (qsizetype j = 0; j < kept.size(); ++j) {
        // Holds longer than one image can carry are split the same way the writer splits them.
        qint64 remaining = delays[j];
        // Taking off full pieces first keeps the rest small enough for the int that splitDelay
        // takes.
        while (remaining > 2LL * maxDelayCentiseconds) {
            plan.entries.append({kept[j].sample, maxDelayCentiseconds});
            remaining -= maxDelayCentiseconds;
        }
        for (int piece : GIFFileWriter::splitDelay(static_cast<int>(remaining))) {
            plan.entries.append({kept[j].sample, piece});
        }
    }
    return plan;
}

qint64 GIFDelayPlan::totalCentiseconds() const
{
    qint64 total = 0;
    for (const Entry& entry : entries) {
        total += entry.delayCentiseconds;
    }
    return total;
}

} // namespace KestruneKit
