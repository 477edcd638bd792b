/*
 * Queues the sound buffers of one source and writes them to a track input as a continuous run of
 * sample positions. hold checks the format and stores a buffer; drain takes the oldest one,
 * compares its position with the end of what was written, and inserts silence, shifts the buffer
 * or trims it. m_writtenEnd ties these together: beginAt may set it in advance, and every
 * successful write moves it on. drainToTheStop finishes the track by draining up to the stop,
 * filling the rest with silence and marking the input finished.
 */
#include "kit/media/AudioLane.h"

#include "kit/core/Rounding.h"

#include <cmath>
#include <limits>
#include <thread>

namespace KestruneKit {
namespace {

using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::AudioStreamDescription;
using KestrunePlatform::MediaTime;

constexpr std::chrono::microseconds pollInterval{500};

MediaTime at(qint64 position)
{
    return MediaTime::make(position, recordingSampleRate);
}

// Only the copy gets the new time, so the held buffer keeps its own until it is removed.
AudioSampleBuffer retimed(const AudioSampleBuffer& buffer, qint64 position)
{
    AudioSampleBuffer copy = buffer;
    copy.presentationTime = at(position);
    return copy;
}

} // namespace

AudioLane::AudioLane(RecordingAudioSource source, std::shared_ptr<KestrunePlatform::AssetWriter::AudioInput> input)
    : m_source(source), m_input(std::move(input))
{
}

void AudioLane::withdraw()
{
    m_state = State::withdrawn;
    // Frames dropped here are added to none of the counters.
    m_held.clear();
    m_heldFrames = 0;
}

qint64 AudioLane::position(MediaTime time)
{
    const double samples = roundHalfAwayFromZero(time.seconds() * recordingSampleRate);
    // The range is checked before the cast because converting a double that does not fit in qint64
    // is undefined. Such times, and those that are not finite, become position 0.
    if (!std::isfinite(samples) || samples >= 9.2e18 || samples <= -9.2e18) {
        return 0;
    }
    return static_cast<qint64>(samples);
}

qint64 AudioLane::stopPosition(MediaTime time)
{
    // A stop at 1.00001 s is 48000.48 samples and becomes 48001; rounding to the nearest would
    // leave the last part of a sample uncovered.
    const double samples = std::ceil(time.seconds() * recordingSampleRate);
    if (!std::isfinite(samples) || samples >= 9.2e18 || samples <= -9.2e18) {
        return 0;
    }
    return static_cast<qint64>(samples);
}

bool AudioLane::accepts(const AudioStreamDescription& format, int channels)
{
    return format.formatID == AudioStreamDescription::linearPCM && format.sampleRate == recordingSampleRate
        && static_cast<int>(format.channelsPerFrame) == channels && format.framesPerPacket == 1
        && format.bytesPerFrame != 0 && (format.formatFlags & AudioStreamDescription::flagIsBigEndian) == 0
        && (format.formatFlags & (AudioStreamDescription::flagIsFloat | AudioStreamDescription::flagIsSignedInteger)) != 0;
}

bool AudioLane::sameFormat(const std::optional<AudioStreamDescription>& a, const std::optional<AudioStreamDescription>& b)
{
    // Two absent formats do not count as the same.
    return a && b && a->sampleRate == b->sampleRate && a->formatID == b->formatID && a->formatFlags == b->formatFlags
        && a->bytesPerFrame == b->bytesPerFrame && a->channelsPerFrame == b->channelsPerFrame
        && a->bitsPerChannel == b->bitsPerChannel;
}

AudioLane::HoldResult AudioLane::hold(const AudioSampleBuffer& buffer, bool sessionBegun)
{
    if (!buffer.presentationTime.isNumeric() || buffer.frameCount <= 0 || !buffer.format) {
        return HoldResult::refused;
    }
    // The first buffer is checked against the source's channel count, later ones against the
    // format remembered from the first. A mismatch ends the lane, but what it already holds stays
    // and can still be drained.
    if (m_format ? !sameFormat(m_format, buffer.format) : !accepts(*buffer.format, channelCount(m_source))) {
        m_state = State::ended;
        return HoldResult::formatChanged;
    }
    // Tested before anything is stored, so a buffer over the limit leaves the lane unchanged. At
    // 48 kHz the limit is 60 seconds of sound.
    if (sessionBegun && m_heldFrames + buffer.frameCount > holdLimitFrames) {
        return HoldResult::overLimit;
    }
    if (!m_format) {
        m_format = buffer.format;
    }
    m_held.append(buffer);
    m_heldFrames += buffer.frameCount;
    if (!sessionBegun) {
        // The newest buffer is always kept, even when it alone is longer than the backlog.
        while (m_heldFrames > backlogFrames && m_held.size() > 1) {
            // Counted before the removal, which destroys the buffer the number is read from.
            m_discardedSamples += m_held.first().frameCount;
            removeOldest();
        }
    }
    return HoldResult::accepted;
}

void AudioLane::beginAt(qint64 start)
{
    if (!m_writtenEnd) {
        m_writtenEnd = start;
    }
}

void AudioLane::removeOldest()
{
    m_heldFrames -= m_held.first().frameCount;
    m_held.removeFirst();
}

AudioLane::DrainResult AudioLane::drain(std::optional<qint64> until)
{
    return drain([this] { return m_input->isReadyForMoreMediaData(); },
                 [this](const AudioSampleBuffer& buffer) { return m_input->append(buffer); }, until);
}

AudioLane::DrainResult AudioLane::drain(const std::function<bool()>& isReady,
                                        const std::function<bool(const AudioSampleBuffer&)>& append,
                                        std::optional<qint64> until)
{
    // Frames that may still be written from a position on.
    const auto room = [&until](qint64 from) { return until ? *until - from : std::numeric_limits<qint64>::max(); };
    // Each pass writes something, drops a buffer or returns. On notReady and failed the oldest
    // buffer is still held, so a later call picks up at the same place.
    while (!m_held.isEmpty()) {
        const AudioSampleBuffer& oldest = m_held.first();
        const qint64 n = oldest.frameCount;
        const qint64 p = position(oldest.presentationTime);

        // What comes next (the buffer, or silence before it) starts at the end of what was
        // written, or at the buffer's own place when nothing was.
        const qint64 start = m_writtenEnd.value_or(p);
        // Nothing fits before `until` any more, so held buffers are dropped whole. Without a limit
        // the room is the largest qint64 and this branch is not taken.
        if (room(start) <= 0) {
            m_trimmedSamples += n;
            removeOldest();
            continue;
        }

        const qint64 gap = p - start;
        if (gap >= smallestSilenceGap) {
            if (!isReady()) {
                return DrainResult::notReady;
            }
            // A gap of 100000 samples becomes silences of 48000, 48000 and 4000 frames over three
            // passes. A gap of 48020 gets one of 48000, and the remaining 20 are closed by moving
            // the buffer.
            const qint64 frames = std::min({gap, largestSilenceFrames, room(start)});
            const auto silence = m_format ? makeSilence(*m_format, frames, at(start)) : std::nullopt;
            if (!silence || !append(*silence)) {
                return DrainResult::failed;
            }
            m_silenceSamples += frames;
            m_writtenEnd = start + frames;
            continue; // the same buffer again: a long gap takes several silence buffers
        }

        // A small gap is closed: the buffer moves earlier to the end of what was written.
        const qint64 overlap = gap > 0 ? 0 : -gap;
        // The whole buffer lies before the end of what was written, so nothing of it is left to
        // write.
        if (overlap >= n) {
            m_trimmedSamples += n;
            removeOldest();
            continue;
        }
        if (!isReady()) {
            return DrainResult::notReady;
        }
        // With 1000 written and a buffer of 480 frames placed at 900, the overlap is 100: frames
        // 100 to 479 are kept and the written end becomes 1380.
        const qint64 keeping = std::min(n - overlap, room(start));
        // An uncut buffer only gets a new time; a shortened one goes through tail, which copies
        // the bytes it keeps.
        const auto written = keeping == n ? std::optional(retimed(oldest, start)) : tail(oldest, overlap, keeping, at(start));
        if (!written || !append(*written)) {
            return DrainResult::failed;
        }
        // The counters and the written end change only after the append succeeded. removeOldest
        // comes last because `oldest` refers to the element it removes.
        m_trimmedSamples += n - keeping;
        ++m_buffersAppended;
        m_writtenEnd = start + keeping;
        removeOldest();
    }
    return DrainResult::drained;
}

std::optional<QString> AudioLane::drainToTheStop(qint64 stop, qint64 fallbackStart, Clock::time_point deadline,
                                                 const std::function<bool()>& writerFailed)
{
    const QString notWritten = QStringLiteral("the sound from %1 could not be written to the stop").arg(displayName(m_source));
    const QString timedOut = notWritten + QStringLiteral(": the encoder took none of it for 5 seconds");
    const auto givenUp = [&] { return writerFailed() || Clock::now() >= deadline; };

    for (;;) {
        const DrainResult result = drain(stop);
        if (result == DrainResult::drained) {
            break;
        }
        if (result == DrainResult::failed) {
            return notWritten;
        }
        // Looked at only when the input was not ready, so sound that can be written at once still
        // is, even past the deadline.
        if (givenUp()) {
            return timedOut;
        }
        std::this_thread::sleep_for(pollInterval);
    }

    // A lane that never accepted a buffer has no format of its own; its track is then filled with
    // silence in the source's PCM format.
    const std::optional<AudioStreamDescription> format = m_format ? m_format : pcmFormat(m_source);
    if (!format) {
        return notWritten;
    }
    // The drain may have stopped short of the stop because the sound ran out; the loop fills that
    // remainder. If the written end is already there, no silence is added.
    qint64 cursor = m_writtenEnd.value_or(fallbackStart);
    while (cursor < stop) {
        if (!m_input->isReadyForMoreMediaData()) {
            if (givenUp()) {
                return timedOut;
            }
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        const qint64 frames = std::min(stop - cursor, largestSilenceFrames);
        const auto silence = makeSilence(*format, frames, at(cursor));
        if (!silence || !m_input->append(*silence)) {
            return notWritten;
        }
        m_silenceSamples += frames;
        cursor += frames;
        m_writtenEnd = cursor;
    }
    m_input->markAsFinished();
    return std::nullopt;
}

std::optional<AudioSampleBuffer> AudioLane::makeSilence(const AudioStreamDescription& format, qint64 frames, MediaTime at)
{
    qint64 bytes = 0;
    // The byte count is checked for overflow as it is computed and must also fit in 32 bits.
    if (frames <= 0 || format.channelsPerFrame == 0
        || __builtin_mul_overflow(frames, static_cast<qint64>(format.bytesPerFrame), &bytes)
        || bytes > std::numeric_limits<quint32>::max()) {
        return std::nullopt;
    }
    AudioSampleBuffer silence;
    silence.format = format;
    silence.presentationTime = at;
    silence.frameCount = frames;
    // Non-interleaved sound has one buffer per channel, with bytesPerFrame counting a single
    // channel; interleaved sound shares one buffer.
    const quint32 bufferCount = format.isNonInterleaved() ? format.channelsPerFrame : 1;
    for (quint32 i = 0; i < bufferCount; ++i) {
        silence.buffers.append(QByteArray(static_cast<qsizetype>(bytes), '\0'));
    }
    return silence;
}

std::optional<AudioSampleBuffer> AudioLane::tail(const AudioSampleBuffer& buffer, qint64 dropping, qint64 keeping,
                                                 MediaTime at)
{
    if (dropping < 0 || keeping <= 0 || dropping + keeping > buffer.frameCount || !buffer.format
        || buffer.buffers.isEmpty()) {
        return std::nullopt;
    }
    const qint64 bytesPerFrame = buffer.format->bytesPerFrame;
    AudioSampleBuffer trimmed;
    trimmed.format = buffer.format;
    trimmed.presentationTime = at;
    trimmed.frameCount = keeping;
    for (const QByteArray& bytes : buffer.buffers) {
        // A byte array shorter than the requested frames makes the whole cut fail, so frameCount
        // never promises more than the buffers hold.
        if (bytes.isEmpty() || bytes.size() < (dropping + keeping) * bytesPerFrame) {
            return std::nullopt;
        }
        // The same frames are cut from every buffer, which keeps channels aligned. Dropping 100
        // and keeping 380 at 8 bytes per frame takes bytes 800 to 3839.
        trimmed.buffers.append(bytes.mid(dropping * bytesPerFrame, keeping * bytesPerFrame));
    }
    return trimmed;
}

} // namespace KestruneKit
