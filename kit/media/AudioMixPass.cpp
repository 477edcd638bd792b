/*
 * Copies a movie into a new file with its picture track and one mixed track made from its two or
 * more sound tracks. run sets up the reader and the writer, then gives each track to a Pump, which
 * moves samples on its own queue whenever the writer's input asks for data. run blocks until both
 * pumps have ended; a cancellation or the watch timer can release them early. Because an early end
 * looks the same as a complete copy to the waiting code, run then checks cancellation, reader and
 * writer in turn before it closes the file.
 */
#include "kit/media/AudioMixPass.h"

#include "kit/media/RecordingAudioSource.h"
#include "platform/movieedit/MovieAsset.h"

#include <QFile>

#include <chrono>
#include <condition_variable>

namespace KestruneKit {

using KestrunePlatform::AudioStreamDescription;
using KestrunePlatform::MediaTime;
using KestrunePlatform::MovieAsset;
using KestrunePlatform::MovieCopyWriter;
using KestrunePlatform::MovieReader;

namespace {

// The mixed sound as the reader hands it: 48 kHz stereo, interleaved 32-bit float.
AudioStreamDescription mixedSoundFormat()
{
    AudioStreamDescription format;
    format.sampleRate = recordingSampleRate;
    format.formatID = AudioStreamDescription::linearPCM;
    format.formatFlags = AudioStreamDescription::flagIsFloat | AudioStreamDescription::flagIsPacked;
    // A packet is a single frame: 2 channels of 4 bytes make 8 bytes.
    format.bytesPerPacket = 8;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 8;
    format.channelsPerFrame = 2;
    format.bitsPerChannel = 32;
    return format;
}

QString statusText(MovieCopyWriter::Status status)
{
    return QStringLiteral("status %1").arg(int(status));
}

// Fires every 20 ms on its own queue; when the writer has left the writing state it stops both
// pumps, so a copy loop waiting for the writer to ask for data cannot wait forever.
class WatchTimer {
public:
    // The task keeps references to the writer and both pumps, so they must outlive the timer; run
    // gives it an inner scope for that.
    WatchTimer(MovieCopyWriter& writer, AudioMixPass::Pump& picture, AudioMixPass::Pump& sound)
    {
        m_queue.async([this, &writer, &picture, &sound] {
            constexpr auto interval = std::chrono::milliseconds(20);
            auto next = std::chrono::steady_clock::now() + interval;
            std::unique_lock lock(m_mutex);
            while (!m_cancelled) {
                // True only when cancelled; a plain timeout goes on to the status check.
                if (m_changed.wait_until(lock, next, [this] { return m_cancelled; })) {
                    return;
                }
                // Counting from the previous deadline instead of the current time keeps delays
                // from adding up.
                next += interval;
                if (writer.status() != MovieCopyWriter::Status::writing) {
                    m_cancelled = true;
                    // Unlocked first, so the timer's mutex is not held while the pumps take their
                    // own locks.
                    lock.unlock();
                    picture.release();
                    sound.release();
                    return;
                }
            }
        });
    }

    void cancel()
    {
        {
            // Changing the flag under the mutex means the waiting task cannot miss the wake-up
            // between testing it and going to sleep.
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_changed.notify_all();
    }

    ~WatchTimer() { cancel(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_cancelled = false;
    // Declared last, so it is created after the mutex, condition and flag its task uses, and
    // destroyed before them.
    SerialQueue m_queue{QStringLiteral("kestrune.recording.mix.watch")};
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pump

AudioMixPass::Pump::Pump(std::shared_ptr<MovieReader::Output> output, std::shared_ptr<MovieCopyWriter::Input> input,
                         MovieCopyWriter& writer, const QString& label)
    : m_output(std::move(output)), m_input(std::move(input)), m_writer(writer), m_result(m_waiter.get_future().share()),
      m_queue(label)
{
}

AudioMixPass::Pump::~Pump()
{
    // The input must not call into a pump that is going away.
    m_input->requestMediaDataWhenReady(nullptr);
}

void AudioMixPass::Pump::start()
{
    // No data request is made when the writer is not writing; releasing the pump lets finished()
    // return 0 instead of blocking.
    if (m_writer.status() != MovieCopyWriter::Status::writing) {
        release();
        return;
    }
    m_input->requestMediaDataWhenReady([this] {
        {
            std::lock_guard lock(m_lock);
            // Several requests before the copy runs are folded into one queued task.
            if (m_copyScheduled) {
                return;
            }
            m_copyScheduled = true;
        }
        m_queue.async([this] {
            {
                std::lock_guard lock(m_lock);
                // Cleared before copying, so a request that arrives during the copy queues another
                // pass instead of being lost.
                m_copyScheduled = false;
            }
            copy();
        });
    });
}

void AudioMixPass::Pump::copy()
{
    if (m_ended) {
        return;
    }
    const auto released = [this] {
        std::lock_guard lock(m_lock);
        return m_releasedFlag;
    };
    // When the input is full the loop simply ends and the pump stays open until the next request.
    // Exhausted output, a refused append or a release ends the pump for good.
    while (m_input->isReadyForMoreMediaData()) {
        if (released()) {
            break;
        }
        // No sample can mean the end of the track or a read error; run tells them apart by the
        // reader's status.
        const auto sample = m_output->copyNextSampleBuffer();
        if (!sample) {
            end();
            return;
        }
        if (!m_input->append(*sample)) {
            end();
            return;
        }
        m_moved += sample->sampleCount();
    }
    // Also catches a release that came while the input was not ready and the loop body did not
    // run.
    if (released()) {
        end();
    }
}

void AudioMixPass::Pump::end()
{
    // A release can follow a normal end, and setting the promise a second time would throw.
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_input->markAsFinished();
    m_waiter.set_value(m_moved);
}

void AudioMixPass::Pump::release()
{
    {
        // The flag stops a running copy loop between two samples, while the queued end() covers a
        // pump that is idle and waiting for a request. Repeated calls do no harm because end()
        // acts once.
        std::lock_guard lock(m_lock);
        m_releasedFlag = true;
    }
    m_queue.async([this] { end(); });
}

qint64 AudioMixPass::Pump::finished()
{
    // Blocks until end() has run, then gives the number of samples moved.
    return m_result.get();
}

// ---------------------------------------------------------------------------------------------
// The pass

AudioMixPass::Makers AudioMixPass::Makers::system()
{
    return {.reader = &MovieReader::create, .writer = &MovieCopyWriter::create};
}

std::expected<AudioMixPass::Summary, AudioMixPass::Failure> AudioMixPass::run(const std::stop_token& cancellation,
                                                                              const Makers& makers) const
{
    const auto asset = MovieAsset::load(m_movie);
    if (!asset) {
        return std::unexpected(Failure::reader(asset.error()));
    }
    if (asset->videoTracks.empty()) {
        return std::unexpected(Failure::reader(QStringLiteral("the movie has no picture")));
    }
    const MovieAsset::VideoTrack& picture = asset->videoTracks.front();
    // Decided before the writer is made, so no output file has to be removed.
    if (asset->soundTracks.size() < 2) {
        return std::unexpected(Failure::nothingToMix());
    }

    auto reader = makers.reader(m_movie);
    if (!reader) {
        return std::unexpected(Failure::reader(reader.error()));
    }
    const auto pictureOutput = (*reader)->makeTrackOutput(picture.trackIndex);
    const auto soundOutput = (*reader)->makeAudioMixOutput(asset->soundTracks, mixedSoundFormat());
    if (!pictureOutput || !soundOutput || !(*reader)->canAdd(pictureOutput) || !(*reader)->canAdd(soundOutput)) {
        return std::unexpected(Failure::reader(QStringLiteral("the movie's tracks could not be read together")));
    }
    (*reader)->add(pictureOutput);
    (*reader)->add(soundOutput);

    auto created = makers.writer(m_output);
    if (!created) {
        return std::unexpected(Failure::writer(created.error()));
    }
    MovieCopyWriter& writer = **created;
    // From here on the output file exists; every way out but success removes it.
    const auto discard = [&] {
        // Only a writer still in the writing state is cancelled; in other states removing the file
        // is enough.
        if (writer.status() == MovieCopyWriter::Status::writing) {
            writer.cancelWriting();
        }
        QFile::remove(m_output);
    };
    const auto pictureInput = writer.makePassthroughInput(picture.format, picture.preferredTransform);
    const auto soundInput = writer.makeAudioInput(aacSettings(RecordingAudioSource::system));
    if (!pictureInput || !soundInput || !writer.canAdd(pictureInput) || !writer.canAdd(soundInput)) {
        discard();
        return std::unexpected(Failure::writer(QStringLiteral("the mixed movie's tracks were refused")));
    }
    writer.add(pictureInput);
    writer.add(soundInput);

    if (!(*reader)->startReading()) {
        const QString error = (*reader)->errorDescription();
        discard();
        return std::unexpected(Failure::reader(error.isEmpty() ? QStringLiteral("the movie could not be read") : error));
    }
    if (!writer.startWriting()) {
        (*reader)->cancelReading();
        const QString error = writer.errorDescription();
        discard();
        return std::unexpected(
            Failure::writer(error.isEmpty() ? QStringLiteral("the mixed movie could not be started") : error));
    }
    // The session starts at zero and is closed at the source's duration, so the new movie keeps
    // the source's timeline.
    writer.startSession(MediaTime::make(0, 1));

    Pump picturePump(pictureOutput, pictureInput, writer, QStringLiteral("kestrune.recording.mix.picture"));
    Pump soundPump(soundOutput, soundInput, writer, QStringLiteral("kestrune.recording.mix.sound"));
    picturePump.start();
    soundPump.start();
    qint64 videoSamples = 0;
    {
        WatchTimer watch(writer, picturePump, soundPump);
        // If cancellation was requested before this point, the callback runs at once, inside this
        // constructor. Its destructor waits for a callback running on another thread, so the pumps
        // are still alive when it finishes.
        std::stop_callback releaseOnCancel(cancellation, [&] {
            picturePump.release();
            soundPump.release();
        });
        videoSamples = picturePump.finished();
        // The count is not used, but the wait matters: the checks below need both pumps to have
        // stopped appending.
        soundPump.finished();
        watch.cancel();
    }

    // Checked first, since released pumps end normally and a partial copy would otherwise go on to
    // be finished.
    if (cancellation.stop_requested()) {
        (*reader)->cancelReading();
        discard();
        return std::unexpected(Failure::cancelled());
    }
    if ((*reader)->status() == MovieReader::Status::failed) {
        const QString error = (*reader)->errorDescription();
        discard();
        return std::unexpected(
            Failure::reader(error.isEmpty() ? QStringLiteral("the movie could not be read to its end") : error));
    }
    if (writer.status() != MovieCopyWriter::Status::writing) {
        const QString error = writer.errorDescription();
        const auto status = writer.status();
        discard();
        return std::unexpected(Failure::writer(error.isEmpty() ? statusText(status) : error));
    }
    writer.endSession(asset->duration);
    writer.finishWriting();
    // Catches a cancellation that arrived while the file was being finished; even a completed
    // movie is then removed.
    if (cancellation.stop_requested()) {
        QFile::remove(m_output);
        return std::unexpected(Failure::cancelled());
    }
    if (writer.status() == MovieCopyWriter::Status::completed) {
        return Summary{m_output, videoSamples, int(asset->soundTracks.size()), asset->duration.seconds()};
    }
    // The status number stands in when the writer offers no text.
    const QString error = writer.errorDescription();
    const auto status = writer.status();
    QFile::remove(m_output);
    return std::unexpected(Failure::writer(error.isEmpty() ? statusText(status) : error));
}

} // namespace KestruneKit
