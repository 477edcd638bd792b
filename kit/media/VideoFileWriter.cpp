/*
 * Writes pictures, and sound if asked for, into one movie file as they arrive. Pictures lead: the
 * first one starts the writer, and the first one the encoder has room for begins the session;
 * sound that comes earlier waits in its lane and is drained afterwards. The state shared by these
 * calls is used on m_queue, and m_done shuts out further pictures and sound. The first failure is
 * kept and handed to the handler at most once. The owner ends with finish, which closes the file,
 * or with cancel, which removes it.
 */
#include "kit/media/VideoFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cmath>
#include <thread>

namespace KestruneKit {
namespace {

using KestrunePlatform::AssetWriter;
using KestrunePlatform::MediaTime;
using Clock = std::chrono::steady_clock;

// Room in the encoder is polled, not signalled. Half a millisecond is small beside a frame time,
// which at 60 frames per second is 16,666 microseconds.
constexpr std::chrono::microseconds pollInterval{500};
constexpr std::chrono::seconds pictureHoldWait{5};

VideoFileWriter::Failure writerFailure(const QString& text)
{
    return {VideoFileWriter::Failure::Kind::writer, text};
}

} // namespace

qint64 VideoFileWriter::averageBitRate(int width, int height, int framesPerSecond)
{
    // Widened to 64 bits before multiplying, so large sizes do not overflow an int. A tenth of a
    // bit per pixel gives 1920x1080 at 30 frames 6,220,800 bits per second; 640x360 at 30 would
    // get 691,200 and is raised to the floor of 1,000,000.
    const qint64 pixelsPerSecond = static_cast<qint64>(width) * height * framesPerSecond;
    return std::max<qint64>(1000000, static_cast<qint64>(static_cast<double>(pixelsPerSecond) * 0.1));
}

VideoFileWriter::VideoFileWriter(QString url, int width, int height, int framesPerSecond, RecordingColorSpace colorSpace)
    : m_url(std::move(url)), m_width(width), m_height(height), m_framesPerSecond(framesPerSecond), m_colorSpace(colorSpace)
{
}

VideoFileWriter::~VideoFileWriter()
{
    // The owner finishes or cancels first; a writer dropped in the middle stops its encoder.
    m_queue.sync([this] {
        // Done on the queue, so that work already running there ends first. The input and the
        // lanes go before the writer they were made from.
        m_input.reset();
        m_lanes.clear();
        m_writer.reset();
    });
}

std::expected<std::unique_ptr<VideoFileWriter>, VideoFileWriter::Failure>
VideoFileWriter::create(const QString& path, int width, int height, int framesPerSecond, RecordingColorSpace colorSpace,
                        const QList<RecordingAudioSource>& audio, const AssetWriterFactory& assetWriterFactory)
{
    // Size, rate and folder are checked before a writer is made, so a refused request creates
    // nothing. The private constructor checks nothing itself and relies on this.
    if (width < 1 || width > maximumSide || height < 1 || height > maximumSide) {
        return std::unexpected(Failure{Failure::Kind::invalidGeometry,
                                       QStringLiteral("%1x%2 is not a size this writer takes").arg(width).arg(height)});
    }
    if (framesPerSecond < 1 || framesPerSecond > maximumFramesPerSecond) {
        return std::unexpected(Failure{Failure::Kind::invalidGeometry,
                                       QStringLiteral("%1 frames per second is not a rate this writer takes").arg(framesPerSecond)});
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        return std::unexpected(Failure{Failure::Kind::folderMissing, folder});
    }
    auto made = assetWriterFactory ? assetWriterFactory(path) : AssetWriter::create(path);
    if (!made) {
        return std::unexpected(writerFailure(made.error()));
    }

    std::unique_ptr<VideoFileWriter> writer(new VideoFileWriter(path, width, height, framesPerSecond, colorSpace));
    AssetWriter& assetWriter = **made;
    // The movie is written in fragments, so a recording that breaks off still holds those already
    // complete.
    assetWriter.setMovieFragmentInterval(fragmentInterval);

    AssetWriter::VideoSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = averageBitRate(width, height, framesPerSecond);
    settings.expectedSourceFrameRate = framesPerSecond;
    settings.profileLevel = AssetWriter::h264HighAutoLevel;
    settings.allowFrameReordering = false;
    // Our encoder takes the colour tags with its settings, so pictures need no tags of their own.
    settings.colorProperties = videoColorProperties(colorSpace);
    auto input = assetWriter.makeVideoInput(settings);
    // The picture input joins the writer now. The sound inputs are only made here and join at the
    // first picture, so a source can still drop out without leaving a track.
    if (!input || !assetWriter.add(input)) {
        return std::unexpected(writerFailure(QStringLiteral("the writer refused a %1x%2 H.264 input").arg(width).arg(height)));
    }
    writer->m_input = std::move(input);

    // Walks the enum, not the caller's list, so the tracks keep the enum's order and a source
    // listed twice gets one lane.
    for (RecordingAudioSource source : allCases<RecordingAudioSource>()) {
        if (!audio.contains(source)) {
            continue;
        }
        auto audioInput = assetWriter.makeAudioInput(aacSettings(source));
        if (!audioInput) {
            return std::unexpected(writerFailure(QStringLiteral("the writer refused a %1 channel AAC input for %2")
                                                     .arg(channelCount(source))
                                                     .arg(displayName(source))));
        }
        writer->m_lanes.push_back(std::make_unique<AudioLane>(source, std::move(audioInput)));
    }
    // Handed over last. On the early returns above, the half-built object is destroyed before the
    // asset writer, so its inputs still go first.
    writer->m_writer = std::move(*made);
    return writer;
}

// Runs work on the queue and then tells the handler of a stored failure. The handler and the
// failure are copied on the queue but the call is made after leaving it, so a handler may call
// back into this object without waiting on the queue it came from. If no handler is set when a
// failure is stored, the flag stays false, and the next call through here after one is set reports
// it. The work must return a value.
template <typename Work>
auto VideoFileWriter::reporting(Work&& work)
{
    FailureHandler handler;
    Failure failure;
    auto result = m_queue.sync([&] {
        auto value = work();
        if (m_writerFailure && !m_failureReported && m_failureHandler) {
            m_failureReported = true;
            handler = m_failureHandler;
            failure = *m_writerFailure;
        }
        return value;
    });
    if (handler) {
        handler(failure);
    }
    return result;
}

qint64 VideoFileWriter::appendedCount()
{
    return m_queue.sync([this] { return m_appendedCount; });
}

qint64 VideoFileWriter::droppedCount()
{
    return m_queue.sync([this] { return m_droppedCount; });
}

qint64 VideoFileWriter::skippedCount()
{
    return m_queue.sync([this] { return m_skippedCount; });
}

std::optional<VideoFileWriter::Failure> VideoFileWriter::failure()
{
    return m_queue.sync([this] { return m_writerFailure; });
}

void VideoFileWriter::setFailureHandler(FailureHandler handler)
{
    m_queue.sync([this, &handler] { m_failureHandler = std::move(handler); });
}

// Must run on the queue, as it writes shared state. The first failure stays, since later ones are
// often only its consequences, and m_done makes the append calls refuse from then on.
void VideoFileWriter::store(const QString& text)
{
    if (!m_writerFailure) {
        m_writerFailure = writerFailure(text);
    }
    m_done = true;
}

QString VideoFileWriter::writerError(const QString& fallback) const
{
    // The encoder's own words come first; the fallback is used when it gives none.
    const QString description = m_writer->errorDescription();
    return description.isEmpty() ? fallback : description;
}

bool VideoFileWriter::writerFailed() const
{
    return m_writer->status() == AssetWriter::Status::failed;
}

bool VideoFileWriter::appendVideo(const PixelBuffer& picture, MediaTime time)
{
    return reporting([&] {
        const bool appended = appendOnQueue(picture, time);
        return appended;
    });
}

// True only when the encoder took the picture. Each refusal adds one to a single counter: skipped
// for a repeated time, dropped for the rest.
bool VideoFileWriter::appendOnQueue(const PixelBuffer& picture, MediaTime time)
{
    if (m_done || picture.width != m_width || picture.height != m_height || !time.isNumeric()) {
        ++m_droppedCount;
        return false;
    }
    // Compared with the last picture written, not the last one offered, so a dropped picture does
    // not block a later one with the same time.
    if (m_lastTime) {
        if (time == *m_lastTime) {
            ++m_skippedCount;
            return false;
        }
        if (time < *m_lastTime) {
            ++m_droppedCount;
            return false;
        }
    }
    // The tracks are settled here, once, just before writing starts. A lane withdrawn by now gets
    // no track, and one the writer refuses is withdrawn, so the movie goes on without that sound
    // instead of failing.
    if (!m_started) {
        for (const auto& lane : m_lanes) {
            if (lane->state() == AudioLane::State::withdrawn) {
                continue;
            }
            if (m_writer->add(lane->input())) {
                lane->markAdded();
            } else {
                lane->withdraw();
            }
        }
        if (!m_writer->startWriting()) {
            store(writerError(QStringLiteral("the writer would not start")));
            ++m_droppedCount;
            return false;
        }
        m_started = true;
    }
    if (writerFailed()) {
        store(writerError(QStringLiteral("the writer failed")));
        ++m_droppedCount;
        return false;
    }
    // Wait at most one frame time for room; a frame that cannot be taken in time is dropped so
    // that the stream is never held up.
    const auto deadline = Clock::now() + std::chrono::microseconds(1000000 / m_framesPerSecond);
    while (!m_input->isReadyForMoreMediaData() && Clock::now() < deadline && !writerFailed()) {
        std::this_thread::sleep_for(pollInterval);
    }
    // The loop ends on room, on the deadline or on a failed writer. Running out of time costs just
    // this picture; a failed writer ends the recording.
    if (!m_input->isReadyForMoreMediaData()) {
        if (writerFailed()) {
            store(writerError(QStringLiteral("the writer failed")));
        }
        ++m_droppedCount;
        return false;
    }
    // Separate from m_started, because the picture that started the writer may have been dropped
    // for want of room. The session begins with the first picture that reaches this point, so the
    // movie does not open with a gap.
    if (!m_sessionBegun) {
        m_writer->startSession(time);
        m_sessionBegun = true;
        m_firstTime = time;
        // Every track spans the picture: where a source had nothing yet, it carries silence.
        for (const auto& lane : m_lanes) {
            lane->beginAt(AudioLane::position(time));
        }
    }
    if (!m_input->append(picture, time)) {
        if (writerFailed()) {
            store(writerError(QStringLiteral("the writer failed")));
        }
        ++m_droppedCount;
        return false;
    }
    ++m_appendedCount;
    m_lastTime = time;
    // The picture is needed again only when finish holds it to the stop, which happens only with
    // sound.
    if (!m_lanes.empty()) {
        m_lastPixelBuffer = picture;
    }
    // Sound that waited for the session goes out now. If a lane fails here the call still returns
    // true, as the picture was taken; the failure is stored and reaches the handler through
    // reporting.
    drainLanes();
    return true;
}

void VideoFileWriter::drainLanes()
{
    for (const auto& lane : m_lanes) {
        // A failure in one lane ends the whole writer, so the lanes after it are left alone.
        if (m_done) {
            return;
        }
        if (!lane->added() || lane->held().isEmpty()) {
            continue;
        }
        if (lane->drain() == AudioLane::DrainResult::failed) {
            store(writerError(
                QStringLiteral("the sound from %1 could not be written into the movie").arg(displayName(lane->source()))));
        }
    }
}

AudioLane* VideoFileWriter::lane(RecordingAudioSource source)
{
    // Null for a source that was not asked for in create; callers treat that like a source that is
    // left out.
    for (const auto& lane : m_lanes) {
        if (lane->source() == source) {
            return lane.get();
        }
    }
    return nullptr;
}

VideoFileWriter::AudioAppendResult VideoFileWriter::appendAudio(const AudioSampleBuffer& buffer, RecordingAudioSource source)
{
    return reporting([&] {
        if (m_done) {
            return AudioAppendResult::refused;
        }
        AudioLane* audioLane = lane(source);
        if (!audioLane || audioLane->state() != AudioLane::State::open) {
            return AudioAppendResult::refused;
        }
        if (m_started && writerFailed()) {
            store(writerError(QStringLiteral("the writer failed")));
            return AudioAppendResult::refused;
        }
        const QString notWritten =
            QStringLiteral("the sound from %1 could not be written into the movie").arg(displayName(source));
        // Older sound goes out first, so the lane is as empty as the encoder allows when hold
        // judges its limit. Before the session begins there is nowhere to write, and sound is only
        // held.
        if (m_sessionBegun && !audioLane->held().isEmpty() && audioLane->drain() == AudioLane::DrainResult::failed) {
            store(writerError(notWritten));
            return AudioAppendResult::refused;
        }
        switch (audioLane->hold(buffer, m_sessionBegun)) {
        case AudioLane::HoldResult::formatChanged:
            // Before writing starts the source can still be left out, and its later buffers are
            // refused. After the start its track exists, so the lane stays open and the caller
            // decides what follows.
            if (!m_started) {
                audioLane->withdraw();
            }
            return AudioAppendResult::formatChanged;
        case AudioLane::HoldResult::refused:
            return AudioAppendResult::refused;
        case AudioLane::HoldResult::overLimit:
            // An encoder that takes no sound for this long fails the whole recording, not just
            // this track.
            store(writerError(QStringLiteral("the encoder took no sound from %1 for 60 seconds").arg(displayName(source))));
            return AudioAppendResult::refused;
        case AudioLane::HoldResult::accepted:
            break;
        }
        if (m_sessionBegun && audioLane->drain() == AudioLane::DrainResult::failed) {
            store(writerError(notWritten));
        }
        // The drain above may have stored a failure after the lane accepted the buffer, so the
        // answer depends on m_done.
        return m_done ? AudioAppendResult::refused : AudioAppendResult::accepted;
    });
}

VideoFileWriter::AudioEnd VideoFileWriter::endAudio(RecordingAudioSource source)
{
    return m_queue.sync([&] {
        // Before writing starts an ended source is withdrawn and gets no track. Afterwards its
        // track must reach the stop, so the lane is marked ended and finish fills the rest with
        // silence. A second call gives the same answer as the first.
        AudioLane* audioLane = lane(source);
        if (!audioLane || audioLane->state() == AudioLane::State::withdrawn) {
            return AudioEnd::leftOut;
        }
        if (audioLane->state() == AudioLane::State::ended) {
            return AudioEnd::silenceToTheStop;
        }
        if (m_started) {
            audioLane->end();
            return AudioEnd::silenceToTheStop;
        }
        audioLane->withdraw();
        return AudioEnd::leftOut;
    });
}

MediaTime VideoFileWriter::stopTime(std::optional<MediaTime> stop) const
{
    // Needs a written picture, which finish checks first. At 30 frames per second with the last
    // picture at 10 s, a stop at 12 s is kept, while a stop at 10.01 s, or none, becomes 10.033 s,
    // so the last picture lasts at least one frame.
    const MediaTime oneFrameLater = *m_lastTime + MediaTime::make(1, m_framesPerSecond);
    return stop && stop->isNumeric() && *stop > oneFrameLater ? *stop : oneFrameLater;
}

std::optional<VideoFileWriter::Failure> VideoFileWriter::holdLastPictureToTheStop(MediaTime stop)
{
    const bool hasAddedLane = std::any_of(m_lanes.begin(), m_lanes.end(), [](const auto& l) { return l->added(); });
    if (!hasAddedLane || !m_lastPixelBuffer) {
        return std::nullopt;
    }
    // One frame before the stop, and never closer than a frame to the last picture: a picture a
    // few milliseconds after another is one that players and converters to a fixed rate drop or
    // reject. Where there is no room the last picture simply lasts to the stop.
    const MediaTime frame = MediaTime::make(1, m_framesPerSecond);
    const MediaTime held = stop - frame;
    // At 30 frames per second with the last picture at 10 s, a stop at 12 s puts the copy at
    // 11.967 s. A stop at 10.05 s would put it at 10.017 s, before the earliest allowed 10.033 s,
    // so none is written.
    if (held < *m_lastTime + frame) {
        return std::nullopt;
    }
    // Far longer than the wait for a live picture, as no stream is held up any more.
    const auto deadline = Clock::now() + pictureHoldWait;
    while (!m_input->isReadyForMoreMediaData() && !writerFailed() && Clock::now() < deadline) {
        std::this_thread::sleep_for(pollInterval);
    }
    if (!m_input->isReadyForMoreMediaData() || writerFailed()) {
        return writerFailure(writerError(
            QStringLiteral("the picture could not be held to the stop: the encoder took no frame for 5 seconds")));
    }
    // The copy is not counted: the summary's number of appended pictures covers only those the
    // caller delivered.
    if (!m_input->append(*m_lastPixelBuffer, held)) {
        return writerFailure(writerError(QStringLiteral("the encoder refused the last frame, held to the stop")));
    }
    return std::nullopt;
}

std::optional<VideoFileWriter::Failure> VideoFileWriter::writeSoundToTheStop(MediaTime stop)
{
    if (!m_firstTime) {
        return std::nullopt;
    }
    const qint64 stopPosition = AudioLane::stopPosition(stop);
    const qint64 fallbackStart = AudioLane::position(*m_firstTime);
    for (const auto& audioLane : m_lanes) {
        if (!audioLane->added()) {
            continue;
        }
        // The deadline is taken anew for each lane, so a slow first track does not use up the time
        // of the second.
        const auto failed = audioLane->drainToTheStop(stopPosition, fallbackStart, Clock::now() + AudioLane::stopWait,
                                                      [this] { return writerFailed(); });
        if (failed) {
            return writerFailure(writerError(*failed));
        }
    }
    return std::nullopt;
}

VideoFileWriter::Summary VideoFileWriter::summary(MediaTime stop) const
{
    Summary result;
    result.url = m_url;
    result.appended = m_appendedCount;
    result.dropped = m_droppedCount;
    result.skipped = m_skippedCount;
    // Runs from the first picture to the stop, not to the last picture: 5 s to 12 s gives 7.
    result.duration = m_firstTime ? (stop - *m_firstTime).seconds() : 0;
    for (const auto& audioLane : m_lanes) {
        // Lanes without a track in the movie do not appear in the summary.
        if (audioLane->added()) {
            result.audio.append({audioLane->source(), audioLane->buffersAppended(), audioLane->silenceSamples(),
                                 audioLane->trimmedSamples(), audioLane->discardedSamples(),
                                 audioLane->state() == AudioLane::State::ended});
        }
    }
    return result;
}

void VideoFileWriter::removeFile() const
{
    QFile::remove(m_url);
}

std::expected<VideoFileWriter::Outcome, VideoFileWriter::Failure> VideoFileWriter::finish(std::optional<MediaTime> stop)
{
    struct Step {
        std::optional<Failure> failure;
        bool empty = false;
        MediaTime stop;
    };
    // Works in three stages: close the inputs on the queue, let the encoder finish off it, then
    // read the result on the queue. Step carries the outcome of the first stage to the others.
    const Step step = m_queue.sync([&]() -> Step {
        m_failureReported = true; // from now on failures are thrown, never handed to the handler
        if (m_writerFailure) {
            return {m_writerFailure};
        }
        // Done without a failure means that an earlier finish or cancel has already settled the
        // file.
        if (m_done) {
            return {Failure{Failure::Kind::alreadyDone, {}}};
        }
        if (m_started && writerFailed()) {
            store(writerError(QStringLiteral("the writer failed")));
            return {m_writerFailure};
        }
        // Set before the queue is released, so pictures and sound that arrive while the encoder
        // finishes are turned away without touching the writer.
        m_done = true;
        // No picture was written, so there is no movie, and the caller gets an empty outcome, not
        // a failure. The file is removed only if writing had started; otherwise a file at that
        // path is not this writer's to delete.
        if (!(m_started && m_sessionBegun && m_lastTime && m_appendedCount > 0)) {
            if (m_started && m_writer->status() == AssetWriter::Status::writing) {
                m_writer->cancelWriting();
            }
            if (m_started) {
                removeFile();
            }
            return {std::nullopt, true};
        }
        const MediaTime at = stopTime(stop);
        auto failed = holdLastPictureToTheStop(at);
        // Released whether or not the hold worked; nothing uses the picture after this.
        m_lastPixelBuffer.reset();
        if (!failed) {
            failed = writeSoundToTheStop(at);
        }
        if (failed) {
            m_writerFailure = failed;
            // The encoder is stopped before the failure is told, so that the file then holds all
            // it will ever hold: the caller keeps its whole fragments. An encoder waiting on a
            // folder that does not answer holds this until the folder answers.
            m_writer->cancelWriting();
            return {failed};
        }
        m_input->markAsFinished();
        // Ending the session at the stop makes the last picture last until then.
        m_writer->endSession(at);
        return {std::nullopt, false, at};
    });
    if (step.failure) {
        return std::unexpected(*step.failure);
    }
    if (step.empty) {
        return Outcome{};
    }

    // Off the queue: the encoder finishes what it holds.
    m_writer->finishWriting();

    return m_queue.sync([&]() -> std::expected<Outcome, Failure> {
        if (m_writer->status() == AssetWriter::Status::completed) {
            return Outcome{summary(step.stop)};
        }
        // The status number stands in when the encoder gives no reason, so the failure text is not
        // empty.
        const QString fallback = QStringLiteral("status %1").arg(static_cast<int>(m_writer->status()));
        m_writerFailure = writerFailure(writerError(fallback));
        return std::unexpected(*m_writerFailure);
    });
}

bool VideoFileWriter::movieIsInPlace()
{
    return m_queue.sync([this] { return !m_writer || m_writer->fileIsInPlace(); });
}

std::optional<VideoFileWriter::Failure> VideoFileWriter::writeOut(const QString& path)
{
    // Does not look at m_done, so it also works after finish.
    return m_queue.sync([&]() -> std::optional<Failure> {
        if (!m_writer) {
            return Failure{Failure::Kind::alreadyDone, {}};
        }
        if (auto written = m_writer->writeOut(path); !written) {
            return writerFailure(written.error());
        }
        return std::nullopt;
    });
}

void VideoFileWriter::cancel()
{
    m_queue.sync([this] {
        // A finished movie is left alone. After a failure cancel still goes on: it removes the
        // partial file and clears the failure, so a later finish answers alreadyDone.
        if (m_done && !m_writerFailure) {
            return;
        }
        m_done = true;
        m_writerFailure.reset();
        // A writer that never started has written nothing, so there is nothing to stop or remove.
        if (m_started) {
            if (m_writer->status() == AssetWriter::Status::writing) {
                m_writer->cancelWriting();
            }
            removeFile();
        }
    });
}

} // namespace KestruneKit
