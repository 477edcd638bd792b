#pragma once

#include "kit/core/SerialQueue.h"
#include "platform/movieedit/MovieCopyWriter.h"
#include "platform/movieedit/MovieReader.h"

#include <QString>

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

namespace KestruneKit {

// Makes a copy of a recording whose sound tracks are mixed into one AAC track. The picture is
// copied as stored, never decoded; every sound track is decoded, added at its own (full) volume
// into 48 kHz stereo float and encoded once with the computer-sound track's AAC settings. Two
// pumps, one per track and each on its own queue, move samples whenever the writer asks; a watch
// timer stops them when the writer stops writing. A failed or cancelled pass removes its output
// and leaves the movie untouched.
class AudioMixPass {
public:
    struct Summary {
        QString url;
        // The sum of the sample counts of the copied picture samples.
        qint64 videoSamples = 0;
        int audioTracksMixed = 0;
        // The source movie's duration in seconds.
        double duration = 0;

        friend bool operator==(const Summary&, const Summary&) = default;
    };

    class Failure {
    public:
        enum class Kind { reader, writer, nothingToMix, cancelled };

        static Failure reader(QString message) { return {Kind::reader, std::move(message)}; }
        static Failure writer(QString message) { return {Kind::writer, std::move(message)}; }
        static Failure nothingToMix() { return {Kind::nothingToMix, {}}; }
        // The caller cancelled the pass.
        static Failure cancelled() { return {Kind::cancelled, {}}; }

        Kind kind() const { return m_kind; }
        // A lower-case sentence without a final full stop (empty for nothingToMix and cancelled).
        const QString& message() const { return m_message; }

        friend bool operator==(const Failure&, const Failure&) = default;

    private:
        Failure(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

        Kind m_kind;
        QString m_message;
    };

    // One copy loop from a reader output to a writer input, run on its own serial queue.
    class Pump {
    public:
        Pump(std::shared_ptr<KestrunePlatform::MovieReader::Output> output,
             std::shared_ptr<KestrunePlatform::MovieCopyWriter::Input> input,
             KestrunePlatform::MovieCopyWriter& writer, const QString& label);
        ~Pump();
        Pump(const Pump&) = delete;
        Pump& operator=(const Pump&) = delete;

        void start();
        // Tells the pump to stop; from any thread.
        void release();
        // Waits until the pump has ended; returns the samples it moved.
        qint64 finished();

    private:
        void copy();
        void end();

        std::shared_ptr<KestrunePlatform::MovieReader::Output> m_output;
        std::shared_ptr<KestrunePlatform::MovieCopyWriter::Input> m_input;
        KestrunePlatform::MovieCopyWriter& m_writer;
        // Touched only on the queue.
        qint64 m_moved = 0;
        bool m_ended = false;
        std::promise<qint64> m_waiter;
        std::shared_future<qint64> m_result;
        // Guards m_releasedFlag and m_copyScheduled.
        std::mutex m_lock;
        bool m_releasedFlag = false;
        bool m_copyScheduled = false;
        // Last, so it stops (running what it still holds) before the rest goes away.
        SerialQueue m_queue;
    };

    // Where the pass makes its reader and writer; tests hand in their own to make a step fail.
    struct Makers {
        std::function<std::expected<std::unique_ptr<KestrunePlatform::MovieReader>, QString>(const QString&)> reader;
        std::function<std::expected<std::unique_ptr<KestrunePlatform::MovieCopyWriter>, QString>(const QString&)> writer;

        static Makers system();
    };

    AudioMixPass(QString movie, QString output) : m_movie(std::move(movie)), m_output(std::move(output)) {}

    const QString& movie() const { return m_movie; }
    const QString& output() const { return m_output; }

    // Runs the pass on the calling thread until it is done, fails or is cancelled.
    std::expected<Summary, Failure> run(const std::stop_token& cancellation = {},
                                        const Makers& makers = Makers::system()) const;

private:
    QString m_movie;
    QString m_output;
};

} // namespace KestruneKit
