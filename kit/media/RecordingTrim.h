#pragma once

#include "platform/movieedit/MovieAsset.h"
#include "platform/movieedit/MediaTimeRange.h"
#include "platform/movieedit/PassthroughExport.h"

#include <QString>

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

namespace KestruneKit {

// Cuts a published movie down to a time range and leaves the result under the movie's own name.
// The kept range is copied without re-encoding into a hidden file beside the movie, the original
// goes to the Trash, and the copy takes its name. At every step either the untouched original or
// the finished trim is under the original name; a failed last step puts the original back if it
// can, and otherwise says where both files are.
class RecordingTrim {
public:
    using Time = KestrunePlatform::MediaTime;
    using TimeRange = KestrunePlatform::MediaTimeRange;

    class Failure {
    public:
        enum class Kind { notAMovie, export_, couldNotTrashOriginal, couldNotReplace, emptyRange, cancelled };

        static Failure notAMovie(QString detail) { return {Kind::notAMovie, std::move(detail)}; }
        static Failure exportFailed(QString detail) { return {Kind::export_, std::move(detail)}; }
        static Failure couldNotTrashOriginal(QString detail) { return {Kind::couldNotTrashOriginal, std::move(detail)}; }
        // `text` is the whole description.
        static Failure couldNotReplace(QString text) { return {Kind::couldNotReplace, std::move(text)}; }
        static Failure emptyRange() { return {Kind::emptyRange, {}}; }
        // The caller cancelled the trim; the recording is unchanged.
        static Failure cancelled() { return {Kind::cancelled, {}}; }

        Kind kind() const { return m_kind; }
        const QString& detail() const { return m_detail; }
        // A lower-case sentence without a final full stop, for the caller's own message.
        QString description() const;

        friend bool operator==(const Failure&, const Failure&) = default;

    private:
        Failure(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}

        Kind m_kind;
        QString m_detail;
    };

    // The steps that touch files, so tests can make one of them fail.
    struct Operations {
        std::function<KestrunePlatform::PassthroughExport::Result(
            const QString& movie, TimeRange range, const QString& output, const std::stop_token& cancellation)>
            exportRange;
        std::function<std::expected<QString, QString>(const QString& path)> trashOriginal;
        std::function<std::expected<void, QString>(const QString& from, const QString& to)> moveWithoutReplacing;
        std::function<std::expected<void, QString>(const QString& inTrash, const QString& to)> restoreOriginal;

        static Operations system();
    };

    RecordingTrim() = delete;

    // Trims the movie at `movie` to `range` in place and returns its path (always `movie`).
    // Cancellation stops a running export; once the export is done the file moves run to their end.
    static std::expected<QString, Failure> trim(const QString& movie, TimeRange range,
                                                const std::stop_token& cancellation = {},
                                                const Operations& operations = Operations::system());

    // The time one frame of the track lasts: its shortest sample when that is known, else one
    // over its nominal rate (at a timescale of 600,000); none when neither is known.
    static std::optional<Time> frameDuration(const KestrunePlatform::MovieAsset::VideoTrack& track);

    // The range that a trim keeps: `range` clamped to the movie and snapped outward to whole
    // frames (with a tolerance of 0.001 frame); none when nothing is left.
    static std::optional<TimeRange> keptRange(TimeRange range, std::optional<Time> frameDuration, Time duration);

    // Moves the file to the Trash; returns where it now is.
    static std::expected<QString, QString> trashOriginal(const QString& path);
};

} // namespace KestruneKit
