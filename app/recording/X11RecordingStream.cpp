/*
 * Films a window, a whole display or a region of one, with the computer's sound when asked for.
 * make() checks the plan against what is on screen now and opens the screen; start() gives the
 * sound a limited time to come up on a helper thread and then starts the pictures; stop() ends
 * both and keeps the result for later calls. Frames and sound buffers go straight to the output,
 * which the callbacks share ownership of. Failures while running pass through fail(), which hands
 * them to the delegate's handler on the application's thread.
 */
#include "app/recording/X11RecordingStream.h"

#include "kit/media/RecordingColorSpace.h"
#include "platform/audio/SystemSoundStream.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>

#include <pthread.h>

namespace Kestrune {

namespace {

using KestrunePlatform::ScreenError;
using KestrunePlatform::X11ScreenStream;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"recording", message);
}

// A vanished window keeps its own error, so callers can tell it from other screen failures, which
// carry their detail only as text.
RecordingStreamError screenError(const ScreenError& error)
{
    if (error.kind == ScreenError::Kind::windowGone) {
        return RecordingStreamError::windowGone();
    }
    return {RecordingStreamError::Kind::screenFailed, QStringLiteral("the screen could not be filmed (%1)").arg(error.detail)};
}

} // namespace

void X11RecordingStream::Delegate::setOnStop(std::function<void(const RecordingStreamError&)> handler)
{
    const std::lock_guard lock(m_mutex);
    m_onStop = std::move(handler);
}

std::function<void(const RecordingStreamError&)> X11RecordingStream::Delegate::onStop() const
{
    const std::lock_guard lock(m_mutex);
    // Returned as a copy, so the handler runs without the mutex held and may itself call
    // setOnStop().
    return m_onStop;
}

std::expected<std::unique_ptr<X11RecordingStream>, RecordingStreamError>
X11RecordingStream::make(const RecordingPlan& plan, const QList<CapturableDisplay>& displays, int framesPerSecond,
                         bool capturesAudio, const Options& options)
{
    const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
    if (!content) {
        return std::unexpected(RecordingStreamError{RecordingStreamError::Kind::contentUnavailable,
                                                    QStringLiteral("what is on screen could not be read (%1)").arg(content.error().detail)});
    }
    const qint64 ownPid = QCoreApplication::applicationPid();

    X11ScreenStream::Configuration configuration;
    configuration.size = QSize(plan.pixelWidth, plan.pixelHeight);
    configuration.framesPerSecond = framesPerSecond;
    // A window is filmed by its id alone; only the display and region cases set excludedPid.
    if (const auto* window = std::get_if<RecordingPlan::Window>(&plan.subject)) {
        const bool listed = std::any_of(content->windows.begin(), content->windows.end(),
                                        [&](const auto& w) { return w.id == window->id; });
        if (!listed) {
            return std::unexpected(RecordingStreamError::windowGone());
        }
        configuration.source = window->id;
    } else {
        // Window is ruled out here, so a subject that is not a Region has to be a Display;
        // std::get would throw for another alternative.
        const qint64 index = std::holds_alternative<RecordingPlan::Region>(plan.subject)
            ? std::get<RecordingPlan::Region>(plan.subject).displayIndex
            : std::get<RecordingPlan::Display>(plan.subject).displayIndex;
        const auto entry = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.index == index; });
        if (entry == displays.end()) {
            return std::unexpected(RecordingStreamError::displayGone());
        }
        // The caller's list turns the index into a screen id, and the server's list gives that
        // screen's present frame. A display missing from either one ends as displayGone.
        const auto monitor = std::find_if(content->displays.begin(), content->displays.end(),
                                          [&](const auto& d) { return d.id == entry->screenDisplay.id; });
        if (monitor == content->displays.end()) {
            return std::unexpected(RecordingStreamError::displayGone());
        }
        QRect area(monitor->frame.topLeft(), configuration.size);
        if (const auto* region = std::get_if<RecordingPlan::Region>(&plan.subject)) {
            const auto pixels = RecordingPlan::pixelRect(region->sourceRect, entry->scale);
            if (!pixels) {
                return std::unexpected(RecordingStreamError::displayGone());
            }
            // Region pixels count from the display's corner, so that corner is added: a display at
            // (1920, 0) and a region starting at pixel (100, 50) give an area starting at (2020,
            // 50). The region supplies only the corner; the size stays the plan's.
            area = QRect(monitor->frame.topLeft() + QPoint(int(pixels->left), int(pixels->top)), configuration.size);
        }
        configuration.source = area;
        configuration.excludedPid = ownPid;
    }

    auto screen = X11ScreenStream::open(configuration);
    if (!screen) {
        return std::unexpected(screenError(screen.error()));
    }
    // Our own windows are the top-levels that carry our process id; X11 has no list of
    // applications, so this process counts as listed when it has such a window.
    const qint64 ownWindows = (*screen)->windowsOf(ownPid);
    const qint64 ownApps = ownWindows > 0 ? 1 : 0;
    if (configuration.excludedPid && ownApps == 0) {
        log(QStringLiteral("this process is not in the shareable list; excluding its %1 known window(s) only").arg(ownWindows));
    }
    log(QStringLiteral("filter excludes %1 own app(s), %2 own window(s)").arg(ownApps).arg(ownWindows));
    if (configuration.excludedPid && !(*screen)->rebuildsExcludedWindows()) {
        log(QStringLiteral("the X server keeps no window contents; our own windows are filmed as shown"));
    }
    return std::unique_ptr<X11RecordingStream>(new X11RecordingStream(std::move(*screen), capturesAudio, options));
}

X11RecordingStream::X11RecordingStream(std::unique_ptr<X11ScreenStream> screen, bool capturesAudio, Options options)
    : m_screen(std::move(screen))
    , m_capturesAudio(capturesAudio)
    , m_options(std::move(options))
{
}

// The start of the computer's sound on a thread of its own, which waits for the server until it
// answers or the stream stops.
struct X11RecordingStream::SoundJoin {
    // Its token goes to SystemSoundStream::start(), so a stop request can end the wait for a
    // silent server.
    std::stop_source stopping;
    std::thread thread;
    // Guards `result` and `late` while the thread runs.
    std::mutex mutex;
    std::condition_variable answered;
    // Empty until the sound start returns, then either the running stream or the reason it was
    // refused.
    std::optional<std::expected<std::unique_ptr<KestrunePlatform::SystemSoundStream>, QString>> result;
    // The pictures started without waiting for the answer any longer.
    bool late = false;
};

X11RecordingStream::~X11RecordingStream()
{
    // Threads end before the handlers they call go away.
    m_screen->stop();
    // Comes before the reset because it may still move a stream that started late into m_sound.
    endSoundJoin();
    m_sound.reset();
}

void X11RecordingStream::endSoundJoin()
{
    // start(), stop() and the destructor all come through here, often with no join pending.
    if (!m_join) {
        return;
    }
    m_join->stopping.request_stop();
    if (m_join->thread.joinable()) {
        m_join->thread.join();
    }
    // The thread has ended, so the result is read without the mutex. A refusal is dropped with the
    // join, which is why start() copies its text first.
    if (m_join->result && *m_join->result) {
        m_sound = std::move(**m_join->result);
    }
    m_join.reset();
}

void X11RecordingStream::fail(const RecordingStreamError& error)
{
    // The sound and the pictures fail apart: losing the computer's sound must not hide a later
    // loss of the picture.
    std::once_flag& once = error.kind == RecordingStreamError::Kind::audioFailed ? *m_soundFailed : *m_failed;
    std::call_once(once, [&] {
        const auto handler = m_delegate->onStop();
        // The once flag is spent even when nobody is told, so the handler has to be set before
        // start().
        if (!handler || QCoreApplication::instance() == nullptr) {
            return;
        }
        // Queued because failures arise on other threads. The lambda holds copies of the handler
        // and the error and does not touch the stream, which may be gone when it runs.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handler, error] { handler(error); }, Qt::QueuedConnection);
    });
}

std::expected<void, RecordingStreamError> X11RecordingStream::start(std::shared_ptr<RecordingStreamOutput> output)
{
    // A second start is refused, and so is one after stop(). A refused sound returns before
    // m_started is set, so start() may then be tried again.
    if (m_started || m_stopTime) {
        return std::unexpected(RecordingStreamError{RecordingStreamError::Kind::screenFailed,
                                                    QStringLiteral("the screen stream was already started")});
    }
    if (m_capturesAudio) {
        auto join = std::make_shared<SoundJoin>();
        m_join = join;
        join->thread = std::thread([this, join, output, server = m_options.soundServer] {
            // Linux allows 15 characters and a terminator for a thread name; this one uses all 15,
            // and a longer name would be rejected.
            pthread_setname_np(pthread_self(), "kst.rec.sndjoin");
            auto sound = KestrunePlatform::SystemSoundStream::start(
                [output](KestrunePlatform::AudioSampleBuffer buffer) { output->didOutputAudio(buffer); },
                [this](const QString& reason) { fail({RecordingStreamError::Kind::audioFailed, reason}); }, server,
                join->stopping.get_token());
            const std::lock_guard lock(join->mutex);
            // Until the wait runs out, start() itself returns a refusal as audioStartFailed, so
            // only a late one is reported from here. An error that follows our own stop request is
            // not a failure.
            if (join->late && !sound && !join->stopping.stop_requested()) {
                fail({RecordingStreamError::Kind::audioFailed, sound.error()});
            }
            join->result = std::move(sound);
            join->answered.notify_all();
        });
        std::unique_lock lock(join->mutex);
        // The predicate also catches an answer stored before the wait began, and it ignores
        // spurious wakeups.
        if (join->answered.wait_for(lock, soundWait, [&] { return join->result.has_value(); })) {
            const bool started = bool(*join->result);
            const QString refusal = started ? QString() : join->result->error();
            lock.unlock();
            endSoundJoin();
            if (!started) {
                return std::unexpected(RecordingStreamError{RecordingStreamError::Kind::audioStartFailed, refusal});
            }
        } else {
            // wait_for has taken the mutex again, so `late` is set before the thread can store its
            // answer. A refusal is therefore reported either by start() or by the thread, never by
            // both.
            join->late = true;
            m_soundJoinsLater = true;
            log(QStringLiteral("the sound server has not answered; filming without the computer's audio until it does"));
        }
    }
    // The pictures start last, so a refused sound leaves no screen capture running.
    m_started = true;
    m_screen->start(
        [output](KestrunePlatform::ScreenStreamFrame frame) {
            // A frame without a picture skips the colour tag but is still passed on.
            if (!frame.picture.isNull()) {
                KestruneKit::tag(KestruneKit::RecordingColorSpace::sRGB, frame.picture);
            }
            output->didOutputScreen(frame);
        },
        [this](const ScreenError& error) { fail(screenError(error)); });
    return {};
}

std::expected<KestrunePlatform::MediaTime, RecordingStreamError> X11RecordingStream::stop()
{
    if (!m_stopTime) {
        // The screen stops first and its result becomes the recording's stop time. The join has to
        // end before m_sound is checked, or a stream that had just come up would be missed and
        // left running.
        m_stopTime = m_screen->stop();
        endSoundJoin();
        if (m_sound && !m_sound->stop().serverAnswered) {
            // The track is padded with silence from where the sound stopped arriving.
            log(QStringLiteral("the sound server did not answer; the sound ends where it stopped arriving"));
        }
    }
    return *m_stopTime;
}

KestrunePlatform::X11ScreenStream::Statistics X11RecordingStream::statistics() const
{
    return m_screen->statistics();
}

double X11RecordingStream::captureThreadCpuSeconds() const
{
    return m_screen->captureThreadCpuSeconds();
}

} // namespace Kestrune
