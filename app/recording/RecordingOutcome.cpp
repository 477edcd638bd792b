/*
 * Binds the paths and settings of one kit operation to an object that runs it on the calling
 * thread, handing the stop token in and the result back unchanged.
 */
#include "app/recording/RecordingOutcome.h"

namespace Kestrune {

RecordingAudioMix::RecordingAudioMix(QString movie, QString output, std::function<void()> created)
    : m_pass(std::move(movie), std::move(output)), m_created(std::move(created))
{
}

RecordingAudioMix::Result RecordingAudioMix::run(const std::stop_token& stop) const
{
    auto makers = KestruneKit::AudioMixPass::Makers::system();
    if (m_created) {
        // The wrapper captures the existing maker before the assignment replaces it. The callback
        // runs before the pass receives the writer, so a callback that blocks holds the pass
        // there.
        makers.writer = [make = makers.writer, created = m_created](const QString& path) {
            auto writer = make(path);
            created();
            return writer;
        };
    }
    return m_pass.run(stop, makers);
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
