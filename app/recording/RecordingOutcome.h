#pragma once

#include "kit/media/AudioMixPass.h"
#include "kit/media/GIFConversion.h"

#include <QFuture>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace Kestrune {

// A piece of work on the thread pool that its holder can stop: cancel() trips the stop token the
// work was handed, and the kit operation notices it and ends with its cancelled failure.
template <typename T>
struct StoppableTask {
    QFuture<T> future;
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
    void cancel() const { stop->request_stop(); }
};

// The mix of a finished recording's sound tracks into one, as the recorder runs it.
class RecordingAudioMix {
public:
    using Result = std::expected<KestruneKit::AudioMixPass::Summary, KestruneKit::AudioMixPass::Failure>;
    // `created`, when given, runs once the mixed movie's file exists (a test's hold).
    RecordingAudioMix(QString movie, QString output, std::function<void()> created = {});
    // Blocking; on a worker thread.
    Result run(const std::stop_token& stop) const;

private:
    KestruneKit::AudioMixPass m_pass;
    std::function<void()> m_created;
};

// The conversion of a finished recording into an animated GIF, as the recorder runs it.
class RecordingGIFConversion {
public:
    using Result = std::expected<KestruneKit::GIFSummary, KestruneKit::GIFConversionError>;
    RecordingGIFConversion(QString movie, QString output, int framesPerSecond, double scale);
    // Blocking; on a worker thread.
    Result run(const std::function<void(double)>& progress, const std::stop_token& stop) const;

private:
    KestruneKit::GIFConversion m_conversion;
};

} // namespace Kestrune
