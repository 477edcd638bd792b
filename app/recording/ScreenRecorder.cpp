#include "app/recording/ScreenRecorder.h"

#include "app/capture/CaptureGate.h"
#include "app/common/MainThread.h"

namespace Kestrune {

ScreenRecorder::ScreenRecorder()
    : startedAt(QDateTime::currentDateTime())
{
}

ScreenRecorder& ScreenRecorder::shared()
{
    static ScreenRecorder recorder;
    return recorder;
}

RecordingActivity ScreenRecorder::activity() const
{
    using S = KestruneKit::RecordingSession;
    const S::Phase& phase = session.phase();
    if (std::holds_alternative<S::Starting>(phase) || std::holds_alternative<S::Recording>(phase)) {
        return RecordingActivity::recording;
    }
    if (std::holds_alternative<S::Converting>(phase)) {
        // A cancelled conversion is still ending: the movie is being saved.
        return conversionTask && !conversionCancelled ? RecordingActivity::converting : RecordingActivity::saving;
    }
    if (std::holds_alternative<S::Stopping>(phase)) {
        return RecordingActivity::saving;
    }
    return RecordingActivity::idle;
}

int ScreenRecorder::acceptStart()
{
    requireMainThread("the screen recorder is used on the main thread only");
    return ++generation;
}

void ScreenRecorder::tearDown(int g)
{
    requireMainThread("the screen recorder is used on the main thread only");
    if (g != generation) {
        return;
    }
    if (timer) {
        timer->stop();
        timer.reset();
    }
    stream.reset();
    writer.reset();
    sink.reset();
    if (onStateChange) {
        onStateChange();
    }
    CaptureGate::release();
}

ScreenRecorder::Parts ScreenRecorder::parts() const
{
    return {writer, sink, stream, folder, startedAt, output, scale, nameApp, filmedPixelSize};
}

} // namespace Kestrune
