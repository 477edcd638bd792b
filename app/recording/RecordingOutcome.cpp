#include "app/recording/RecordingOutcome.h"

namespace Kestrune {

RecordingAudioMix::RecordingAudioMix(QString movie, QString output)
    : m_pass(std::move(movie), std::move(output))
{
}

RecordingAudioMix::Result RecordingAudioMix::run(const std::stop_token& stop) const
{
    return m_pass.run(stop);
}

RecordingGIFConversion::RecordingGIFConversion(QString movie, QString output, int framesPerSecond, double scale)
    : m_conversion(std::move(movie), std::move(output), framesPerSecond, scale)
{
}

RecordingGIFConversion::Result RecordingGIFConversion::run(const std::function<void(double)>& progress,
                                                           const std::stop_token& stop) const
{
    return m_conversion.run(progress, stop);
}

} // namespace Kestrune
