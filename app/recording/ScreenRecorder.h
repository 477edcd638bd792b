#pragma once

#include "app/recording/RecordingActivity.h"
#include "app/recording/RecordingOutput.h"
#include "app/recording/RecordingSink.h"
#include "app/recording/RecordingStream.h"
#include "kit/media/AudioMixPass.h"
#include "kit/media/GIFConversion.h"
#include "kit/media/RecordingSession.h"
#include "kit/media/VideoFileWriter.h"

#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QTimer>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// Films one recording at a time. This is the recorder's record: what the current (or last)
// recording holds, the activity the status menu offers from it, and the rules that keep an
// earlier recording's late results out of a later one. Main thread only: it has no lock.
//
// The generation rule: `generation` rises by one at every accepted start (acceptStart) and never
// otherwise. Every asynchronous path of a recording keeps the generation of its start and drops
// its result when the generation has moved on.
class ScreenRecorder {
public:
    struct PixelSize {
        int width = 0;
        int height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    // What the stop hands to the finishing of the movie: copies of the fields of the same names.
    struct Parts {
        std::shared_ptr<KestruneKit::VideoFileWriter> writer;
        std::shared_ptr<RecordingSink> sink;
        std::shared_ptr<RecordingStream> stream;
        std::optional<QString> folder;
        QDateTime startedAt;
        RecordingOutput output;
        double scale = 1.0;
        std::optional<QString> nameApp;
        PixelSize filmedPixelSize;
    };

    // Folders that take the place of the chosen capture folder and of the Desktop at the start.
    struct FolderOverrides {
        std::optional<QString> chosen;
        std::optional<QString> desktop;
    };

    ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // The one recorder of the process, made on first use.
    static ScreenRecorder& shared();

    RecordingActivity activity() const;

    // Raises the generation for a start that goes ahead and returns the new one.
    int acceptStart();

    // Releases what the recording of generation `g` held (readout timer, stream, writer, sink),
    // tells `onStateChange` and releases the capture gate; an older generation releases nothing.
    void tearDown(int g);

    Parts parts() const;

    KestruneKit::RecordingSession session;
    std::function<void()> onStateChange;
    int generation = 0;
    std::shared_ptr<KestruneKit::VideoFileWriter> writer;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<RecordingStream> stream;
    std::unique_ptr<QTimer> timer;
    QDateTime startedAt;
    std::optional<QString> rescuedFrom;
    std::optional<QString> streamFailure;
    std::optional<QString> folder;
    std::optional<QString> chosenFolderResolved;
    std::optional<QString> lastPublished;
    RecordingOutput output = RecordingOutput::movie();
    double scale = 1.0;
    std::optional<QFuture<std::expected<KestruneKit::GIFSummary, KestruneKit::GIFConversionError>>> conversionTask;
    bool conversionCancelled = false;
    bool quitRequested = false;
    std::optional<QFuture<std::expected<KestruneKit::AudioMixPass::Summary, KestruneKit::AudioMixPass::Failure>>> mixTask;
    std::optional<QString> nameApp;
    PixelSize filmedPixelSize;
};

} // namespace Kestrune
