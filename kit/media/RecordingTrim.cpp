/*
 * Works out which whole frames of a movie to keep, exports them to a temporary file and swaps that
 * file in for the original. The trim method runs load, range, export, trash and move in that
 * order, and each failure before the trash step leaves the original where it was. The file steps
 * go through Operations, while reading the movie and removing the temporary file are done
 * directly.
 */
#include "kit/media/RecordingTrim.h"

#include "platform/files/FileMoves.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cmath>
#include <limits>

namespace KestruneKit {

using KestrunePlatform::MediaTime;
using KestrunePlatform::MovieAsset;
using KestrunePlatform::PassthroughExport::Status;

QString RecordingTrim::Failure::description() const
{
    switch (m_kind) {
    case Kind::notAMovie:
        return QStringLiteral("the movie could not be read (%1), and it is unchanged").arg(m_detail);
    case Kind::export_:
        return QStringLiteral("the trimmed movie could not be written (%1), and the recording is unchanged").arg(m_detail);
    case Kind::couldNotTrashOriginal:
        return QStringLiteral("the original could not be moved to the Trash (%1), "
                              "so nothing was replaced and the original is untouched")
            .arg(m_detail);
    case Kind::couldNotReplace:
        return m_detail;
    case Kind::emptyRange:
        return QStringLiteral("the range keeps nothing of the movie");
    case Kind::cancelled:
        return QStringLiteral("the trim was cancelled, and the recording is unchanged");
    }
    return {};
}

RecordingTrim::Operations RecordingTrim::Operations::system()
{
    return {
        .exportRange = &KestrunePlatform::PassthroughExport::run,
        .trashOriginal = &RecordingTrim::trashOriginal,
        .moveWithoutReplacing = &KestrunePlatform::FileMoves::moveWithoutReplacing,
        .restoreOriginal = &KestrunePlatform::FileMoves::putBackFromTrash,
    };
}

namespace {

const MediaTime zero = MediaTime::make(0, 1);

// `count` frames of `frame` each, in the frame's timescale; not numeric on overflow.
MediaTime frames(MediaTime frame, qint64 count)
{
    // A product past 64 bits becomes an invalid time, which keptRange turns into no range instead
    // of a wrapped, wrong one.
    qint64 value = 0;
    return __builtin_mul_overflow(frame.value, count, &value) ? MediaTime::invalid()
                                                              : MediaTime::make(value, frame.timescale);
}

} // namespace

std::expected<QString, QString> RecordingTrim::trashOriginal(const QString& path)
{
    return KestrunePlatform::FileMoves::moveToTrash(path);
}

std::optional<RecordingTrim::Time> RecordingTrim::frameDuration(const MovieAsset::VideoTrack& track)
{
    // A shortest sample of zero or less would give a useless frame grid, so it counts as unknown
    // and the nominal rate is tried.
    if (track.minFrameDuration.isNumeric() && track.minFrameDuration > zero) {
        return track.minFrameDuration;
    }
    if (track.nominalFrameRate > 0 && std::isfinite(track.nominalFrameRate)) {
        constexpr qint32 timescale = 600000;
        // 30 frames per second gives 20000 ticks and 29.97 gives 20020. The check below refuses
        // rates so high that they round to 0 ticks and rates so low that the ticks exceed 32 bits.
        const double ticks = std::round(timescale / track.nominalFrameRate);
        if (ticks >= 1 && ticks <= double(std::numeric_limits<qint32>::max())) {
            return Time::make(qint64(ticks), timescale);
        }
    }
    return std::nullopt;
}

std::optional<RecordingTrim::TimeRange> RecordingTrim::keptRange(TimeRange range, std::optional<Time> frameDuration,
                                                                 Time duration)
{
    if (!range.start.isNumeric() || !range.duration.isNumeric() || !duration.isNumeric()
        || !(duration > zero)) {
        return std::nullopt;
    }
    // A start before the movie moves to 0 and an end after it moves to the duration; a range
    // wholly outside the movie then has its end at or before its start and keeps nothing.
    Time start = range.start > zero ? range.start : zero;
    const Time requestedEnd = range.end();
    if (!requestedEnd.isNumeric()) {
        return std::nullopt;
    }
    Time end = requestedEnd < duration ? requestedEnd : duration;
    if (!(end > start)) {
        return std::nullopt;
    }
    if (frameDuration && frameDuration->isNumeric() && *frameDuration > zero) {
        const double frame = frameDuration->seconds();
        // Clamped before the cast, because converting a double that does not fit the integer type
        // is undefined.
        const auto wholeFrames = [](double count) {
            constexpr double lowest = std::numeric_limits<qint32>::min();
            constexpr double highest = std::numeric_limits<qint32>::max();
            return qint64(std::clamp(count, lowest, highest));
        };
        // With frames of 1/30 s, a start at 1.01 s is frame 30.3 and snaps down to 30, and an end
        // at 2.01 s is frame 60.3 and snaps up to 61. The tolerance absorbs rounding in the
        // division: a start at 29.9995 counts as frame 30, not 29.
        const qint64 startFrames = wholeFrames(std::floor(start.seconds() / frame + 0.001));
        const qint64 endFrames = wholeFrames(std::ceil(end.seconds() / frame - 0.001));
        start = frames(*frameDuration, startFrames);
        const Time snappedEnd = frames(*frameDuration, endFrames);
        if (!start.isNumeric() || !snappedEnd.isNumeric()) {
            return std::nullopt;
        }
        // Snapping up can pass the end of the movie when its last frame is cut short, so the
        // duration limits the end once more.
        end = snappedEnd < duration ? snappedEnd : duration;
    }
    // Snapping can close a tiny range: 29.9995 to 30.0005 frames becomes 30 to 30.
    if (!(end > start)) {
        return std::nullopt;
    }
    return TimeRange{start, end - start};
}

std::expected<QString, RecordingTrim::Failure> RecordingTrim::trim(const QString& movie, TimeRange range,
                                                                  const std::stop_token& cancellation,
                                                                  const Operations& operations)
{
    const auto asset = MovieAsset::load(movie);
    if (!asset) {
        return std::unexpected(Failure::notAMovie(asset.error()));
    }
    if (asset->videoTracks.empty()) {
        return std::unexpected(Failure::notAMovie(QStringLiteral("the file has no picture")));
    }
    // The first video track sets the frame grid for the whole movie.
    const auto kept = keptRange(range, frameDuration(asset->videoTracks.front()), asset->duration);
    if (!kept) {
        return std::unexpected(Failure::emptyRange());
    }
    // Nothing would be cut, so no file is touched. This is judged after snapping: a start inside
    // the first frame counts as 0.
    if (kept->start <= zero && kept->end() >= asset->duration) {
        return movie;
    }

    const QFileInfo original(movie);
    // In the movie's own folder, so the last move stays within one folder, and with a fresh UUID,
    // so two trims do not share a file.
    const QString temporary = original.absolutePath() + QStringLiteral("/.kestrune-trim-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mov");
    const auto discardTemporary = [&temporary] { QFile::remove(temporary); };

    const auto exported = operations.exportRange(movie, *kept, temporary, cancellation);
    if (exported.status != Status::completed) {
        discardTemporary();
        // An export that fails while a stop is requested is told as a cancellation, not as an
        // error.
        if (exported.status == Status::cancelled || cancellation.stop_requested()) {
            return std::unexpected(Failure::cancelled());
        }
        return std::unexpected(Failure::exportFailed(exported.error));
    }
    // From here on nothing waits, so a cancellation cannot stop the file moves halfway.
    if (cancellation.stop_requested()) {
        discardTemporary();
        return std::unexpected(Failure::cancelled());
    }

    // The original leaves its name before the trimmed file moves in, because the move that follows
    // does not replace. The returned place in the Trash is needed to undo this step.
    const auto trashed = operations.trashOriginal(movie);
    if (!trashed) {
        discardTemporary();
        return std::unexpected(Failure::couldNotTrashOriginal(trashed.error()));
    }
    const auto published = operations.moveWithoutReplacing(temporary, movie);
    if (published) {
        return movie;
    }
    const QString cause = QStringLiteral("the trimmed movie could not take the original's name (%1); ")
                              .arg(published.error());
    // The trimmed copy is deleted only when the original is back. Otherwise both files stay, and
    // the text gives both paths so that the user can find them.
    if (operations.restoreOriginal(*trashed, movie)) {
        discardTemporary();
        return std::unexpected(Failure::couldNotReplace(cause + QStringLiteral("the original is back in its place")));
    }
    return std::unexpected(Failure::couldNotReplace(
        cause + QStringLiteral("the original is in the Trash at %1 and the trimmed movie is at %2").arg(*trashed, temporary)));
}

} // namespace KestruneKit
