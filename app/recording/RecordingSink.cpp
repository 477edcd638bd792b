/*
 * Forwards pictures and sound buffers to the writer while keeping counts, the filmed span and the
 * one-time sound events behind m_lock. Each append updates its counters first and reaches the
 * writer or a handler afterwards. A joined handler set after the first sound buffer is never
 * called, so handlers must be in place before the stream starts.
 */
#include "app/recording/RecordingSink.h"

namespace Kestrune {

using KestruneKit::RecordingAudioSource;

RecordingSink::RecordingSink(std::shared_ptr<Writer> writer)
    : m_writer(std::move(writer))
{
}

void RecordingSink::setOnAudioEnded(AudioEndedHandler handler)
{
    const std::lock_guard lock(m_lock);
    m_onAudioEnded = std::move(handler);
}

void RecordingSink::setOnAudioJoined(std::function<void()> handler)
{
    const std::lock_guard lock(m_lock);
    m_onAudioJoined = std::move(handler);
}

bool RecordingSink::appendScreen(const KestrunePlatform::ScreenStreamFrame& frame)
{
    const std::optional<int> status = frameStatus(frame);
    {
        const std::lock_guard lock(m_lock);
        ++m_counts[status.value_or(-1)];
    }
    // An absent status also compares unequal to 0, so such a picture is counted under -1 but not
    // written.
    if (status != 0) {
        return false;
    }
    const bool taken = m_writer->appendVideo(frame.picture, frame.time);
    if (taken) {
        const std::lock_guard lock(m_lock);
        if (!m_firstFilmed) {
            m_firstFilmed = frame.time;
        }
        m_lastFilmed = frame.time;
    }
    return taken;
}

std::optional<double> RecordingSink::filmedSeconds() const
{
    const std::lock_guard lock(m_lock);
    if (!m_firstFilmed || !m_lastFilmed) {
        return std::nullopt;
    }
    // The last picture counts for one frame's length: first at 2 s, last at 5 s and 30 frames per
    // second give 3 + 1/30, about 3.03 s.
    return (*m_lastFilmed - *m_firstFilmed).seconds() + 1.0 / m_writer->framesPerSecond();
}

RecordingSink::Writer::AudioAppendResult RecordingSink::appendAudio(const KestrunePlatform::AudioSampleBuffer& buffer)
{
    std::function<void()> joined;
    {
        const std::lock_guard lock(m_lock);
        if (++m_audioCount == 1) {
            // Taken under the lock but called after it, so the handler may call counts() without
            // deadlock.
            joined = std::move(m_onAudioJoined);
        }
    }
    if (joined) {
        joined();
    }
    const auto result = m_writer->appendAudio(buffer, RecordingAudioSource::system);
    if (result == Writer::AudioAppendResult::formatChanged) {
        bool endedBefore = true;
        AudioEndedHandler handler;
        {
            const std::lock_guard lock(m_lock);
            // Read and set under one lock, so exactly one call gets to end the lane.
            endedBefore = m_audioEnded;
            m_audioEnded = true;
            handler = m_onAudioEnded;
        }
        if (!endedBefore) {
            const bool kept = m_writer->endAudio(RecordingAudioSource::system) == Writer::AudioEnd::silenceToTheStop;
            if (handler) {
                handler(QStringLiteral("the computer's audio changed its sound format"), kept);
            }
        }
    }
    return result;
}

QMap<int, qint64> RecordingSink::counts() const
{
    const std::lock_guard lock(m_lock);
    return m_counts;
}

qint64 RecordingSink::audioCount() const
{
    const std::lock_guard lock(m_lock);
    return m_audioCount;
}

bool RecordingSink::audioEnded() const
{
    const std::lock_guard lock(m_lock);
    return m_audioEnded;
}

} // namespace Kestrune
