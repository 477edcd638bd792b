#pragma once

#include "app/recording/RecordingStreamError.h"
#include "platform/media/AudioSampleBuffer.h"
#include "platform/media/MediaTime.h"
#include "platform/x11/X11ScreenStream.h"

#include <expected>
#include <functional>
#include <memory>

namespace Kestrune {

// Receives a running stream's samples: pictures on the stream's picture thread, the computer's
// sound on its sound thread, at the same time; it guards its own state.
class RecordingStreamOutput {
public:
    virtual ~RecordingStreamOutput() = default;
    virtual void didOutputScreen(const KestrunePlatform::ScreenStreamFrame& frame) = 0;
    virtual void didOutputAudio(const KestrunePlatform::AudioSampleBuffer& buffer) = 0;
};

// The screen stream a recorder films through. Made on the main thread; started and stopped one
// call at a time, off the main thread, since both may wait a moment for a sound server.
// Failures of a running stream reach the owner on the main thread through the stream's stop
// handler (see X11RecordingStream); `onFailure` is the owner's to keep beside it.
class RecordingStream {
public:
    virtual ~RecordingStream() = default;

    // Whether the stream also delivers the computer's sound.
    virtual bool capturesAudio() const = 0;

    std::function<void(const RecordingStreamError&)> onFailure;

    // Starts delivering to `output`. When the computer's sound cannot start, nothing starts and
    // the error's kind is audioStartFailed; a stream whose sound joins later (see soundJoinsLater)
    // starts its pictures at once instead.
    virtual std::expected<void, RecordingStreamError> start(std::shared_ptr<RecordingStreamOutput> output) = 0;
    // After a start: whether the computer's sound has yet to start because its server has not
    // answered. Its first buffer then comes when the server answers; a sound that cannot join is
    // told as an audioFailed failure.
    virtual bool soundJoinsLater() const { return false; }
    // Stops delivering (every sample is out when it returns); the stop time on the stream's clock
    // (KestrunePlatform::MonotonicClock), the clock of the samples' stamps.
    virtual std::expected<KestrunePlatform::MediaTime, RecordingStreamError> stop() = 0;
};

} // namespace Kestrune
