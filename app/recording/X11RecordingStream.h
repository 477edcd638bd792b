#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/recording/RecordingPlan.h"
#include "app/recording/RecordingStream.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <memory>
#include <mutex>

namespace KestrunePlatform {
class SystemSoundStream;
}

namespace Kestrune {

// The screen stream of a recording on X11: pictures from KestrunePlatform::X11ScreenStream at the
// plan's pixel size (a region is its source rectangle times the display's scale in root pixels,
// a display its RandR monitor, a window its Composite pixmap), BGRA tagged sRGB, with the
// pointer; the windows of this process are rebuilt from what lies beneath them; the computer's
// sound from KestrunePlatform::SystemSoundStream. Both are stamped on the monotonic clock.
//
// The stream never calls `onFailure` itself: a failure while it runs (the window gone, the
// display's connection lost) is told once to the delegate's `onStop`, and the end of the sound
// stream once more on its own; each is read when the failure happens and called queued on the
// main thread.
class X11RecordingStream final : public RecordingStream {
public:
    class Delegate {
    public:
        void setOnStop(std::function<void(const RecordingStreamError&)> handler);
        std::function<void(const RecordingStreamError&)> onStop() const;

    private:
        mutable std::mutex m_mutex;
        std::function<void(const RecordingStreamError&)> m_onStop;
    };

    struct Options {
        // The sound server for the computer's sound; empty for the user's.
        QByteArray soundServer;
    };

    // Resolves the plan's subject against what is on screen now: a window in the window
    // manager's list (else windowGone); a display index of `displays` whose monitor still exists
    // (else displayGone). Logs which of our own windows are kept out. Not started yet.
    static std::expected<std::unique_ptr<X11RecordingStream>, RecordingStreamError>
    make(const RecordingPlan& plan, const QList<CapturableDisplay>& displays, int framesPerSecond, bool capturesAudio,
         const Options& options = {});

    ~X11RecordingStream() override;

    // How long the start waits for the computer's sound server before the pictures start without
    // it; the sound then joins when the server answers.
    static constexpr std::chrono::milliseconds soundWait{300};

    bool capturesAudio() const override { return m_capturesAudio; }
    // A server that refuses at once (none there) fails the start with audioStartFailed; one that
    // does not answer within soundWait leaves the pictures to start alone, and the sound joins
    // when the server answers (or is told as an audioFailed failure when it cannot).
    std::expected<void, RecordingStreamError> start(std::shared_ptr<RecordingStreamOutput> output) override;
    bool soundJoinsLater() const override { return m_soundJoinsLater; }
    std::expected<KestrunePlatform::MediaTime, RecordingStreamError> stop() override;

    Delegate& delegate() { return *m_delegate; }
    // The picture stream's counts so far (grabbed, delivered, dropped ...).
    KestrunePlatform::X11ScreenStream::Statistics statistics() const;
    // CPU time of the capture thread so far, in seconds.
    double captureThreadCpuSeconds() const;

private:
    X11RecordingStream(std::unique_ptr<KestrunePlatform::X11ScreenStream> screen, bool capturesAudio, Options options);
    void fail(const RecordingStreamError& error);
    // Ends a start of the sound still waiting for its server and takes the sound it started.
    void endSoundJoin();

    struct SoundJoin;

    std::unique_ptr<KestrunePlatform::X11ScreenStream> m_screen;
    std::unique_ptr<KestrunePlatform::SystemSoundStream> m_sound;
    std::shared_ptr<SoundJoin> m_join;
    bool m_soundJoinsLater = false;
    const bool m_capturesAudio;
    const Options m_options;
    std::shared_ptr<Delegate> m_delegate = std::make_shared<Delegate>();
    std::shared_ptr<std::once_flag> m_failed = std::make_shared<std::once_flag>();
    std::shared_ptr<std::once_flag> m_soundFailed = std::make_shared<std::once_flag>();
    bool m_started = false;
    std::optional<KestrunePlatform::MediaTime> m_stopTime;
};

} // namespace Kestrune
