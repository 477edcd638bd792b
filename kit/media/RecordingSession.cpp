/*
 * Guards the path Idle, Starting, Recording, Stopping, Converting, Finished by checking the
 * present phase before each move. Stopping may also come straight from Starting, and Finished
 * straight from Stopping when nothing is converted. Nothing leads out of Finished, Failed or
 * Empty.
 */
#include "kit/media/RecordingSession.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {
namespace {

double clampedFraction(double value)
{
    if (std::isnan(value) || value <= 0) {
        return 0;
    }
    return std::min(value, 1.0);
}

} // namespace

bool RecordingSession::begin()
{
    if (!isIn<Idle>()) {
        return false;
    }
    m_phase = Starting{};
    return true;
}

bool RecordingSession::markRecording(const QDateTime& since)
{
    if (!isIn<Starting>()) {
        return false;
    }
    m_phase = Recording{since};
    return true;
}

bool RecordingSession::stop()
{
    if (!isIn<Recording, Starting>()) {
        return false;
    }
    m_phase = Stopping{};
    return true;
}

bool RecordingSession::progress(double fraction)
{
    // The first reading opens the converting phase, whatever its value; one that is not a number
    // opens it at 0.
    if (isIn<Stopping>()) {
        m_phase = Converting{clampedFraction(fraction)};
        return true;
    }
    if (const auto* converting = std::get_if<Converting>(&m_phase)) {
        // The fraction never goes down, and a reading that is not a number changes nothing.
        const double next = std::isnan(fraction) ? converting->fraction
                                                 : std::max(converting->fraction, clampedFraction(fraction));
        m_phase = Converting{next};
        return true;
    }
    return false;
}

bool RecordingSession::finish(const QUrl& url)
{
    if (!isIn<Stopping, Converting>()) {
        return false;
    }
    m_phase = Finished{url};
    return true;
}

bool RecordingSession::finishEmpty()
{
    // Once a conversion has begun there is something to convert, so Converting cannot end as
    // Empty.
    if (!isIn<Stopping>()) {
        return false;
    }
    m_phase = Empty{};
    return true;
}

bool RecordingSession::fail(const QString& reason)
{
    if (!isBusy()) {
        return false;
    }
    m_phase = Failed{reason};
    return true;
}

bool RecordingSession::isBusy() const
{
    return isIn<Recording, Converting, Starting, Stopping>();
}

QString RecordingSession::elapsedText(const QDateTime& now) const
{
    const auto* recording = std::get_if<Recording>(&m_phase);
    if (!recording) {
        return QStringLiteral("00:00");
    }
    return elapsedText(static_cast<double>(recording->since.msecsTo(now)) / 1000.0);
}

QString RecordingSession::elapsedText(double seconds)
{
    // The cap comes before the cast, so a huge value cannot overflow the int, and 5999 is 99:59,
    // the last text of two-digit minutes. 75.9 seconds gives 01:15; a clock set back gives 00:00.
    const int whole = (std::isnan(seconds) || seconds <= 0) ? 0 : static_cast<int>(std::floor(std::min(seconds, 5999.0)));
    return QString::asprintf("%02d:%02d", whole / 60, whole % 60);
}

} // namespace KestruneKit
