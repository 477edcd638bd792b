/*
 * Everything slow about the movie happens on one worker thread, started by the constructor and
 * joined by the destructor. The worker loads the movie, posts its description or the reason it
 * failed, then sleeps until show() leaves a time in the single slot guarded by m_mutex. It turns
 * that time into a frame index, reaches the frame by decoding onward or by seeking, and posts a
 * copy of the picture. The posted calls look up onOpened, onFailed and onPicture on the object's
 * own thread, so the worker itself never touches those members.
 */
#include "app/recording/TrimMovieDecoder.h"

#include "platform/media/MovieReader.h"
#include "platform/movieedit/MovieAsset.h"

#include <QPointer>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrune {
namespace {

// A picture at most this far after the last one is reached by decoding onward rather than by
// seeking to a key picture.
constexpr double decodeOnwardLimit = 1.0;

} // namespace

TrimMovieDecoder::TrimMovieDecoder(QString path, QSize pictureLimit, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_limit(pictureLimit)
{
    // Started in the body, when m_mutex, m_wake and m_request, which run() uses, are already
    // constructed.
    m_thread = std::jthread([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "kst.trim.frames");
        run(std::move(stop));
    });
}

TrimMovieDecoder::~TrimMovieDecoder()
{
    // The stop request also ends the wait in run(). The join lets a decode under way finish first,
    // and must come before the members and the QObject base are destroyed.
    m_thread.request_stop();
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TrimMovieDecoder::show(double seconds)
{
    {
        const std::lock_guard lock(m_mutex);
        // Overwrites a time not yet taken: after 1.0, 1.2 and 1.4 arrive during one decode, only
        // 1.4 is served.
        m_request = seconds;
    }
    m_wake.notify_all();
}

std::optional<std::size_t> TrimMovieDecoder::frameAt(const std::vector<double>& frameStarts, double seconds)
{
    if (frameStarts.empty()) {
        return std::nullopt;
    }
    // A hair of slack, so a time computed as a frame's start lands on that frame.
    const auto after = std::upper_bound(frameStarts.begin(), frameStarts.end(), seconds + 1e-9);
    // The frame shown is the one before the first later start. With starts 0, 0.04 and 0.08, a
    // time of 0.05 finds 0.08 and gives index 1.
    return after == frameStarts.begin() ? 0 : std::size_t(after - frameStarts.begin() - 1);
}

QSize TrimMovieDecoder::fittedSize(QSize pixelSize, QSize limit)
{
    if (pixelSize.isEmpty()) {
        return {};
    }
    // Bounding the limit by the picture's own size means it is never enlarged. A 1080x1920 picture
    // within 1600x900 is scaled into 1080x900 and becomes 506x900; a 101x51 one loses its odd
    // pixels and becomes 100x50.
    const QSize fitted = pixelSize.scaled(limit.boundedTo(pixelSize), Qt::KeepAspectRatio);
    return {std::max(2, fitted.width() & ~1), std::max(2, fitted.height() & ~1)};
}

void TrimMovieDecoder::run(std::stop_token stop)
{
    const QPointer<TrimMovieDecoder> self(this);
    const auto deliver = [this, self](auto call) {
        QMetaObject::invokeMethod(this, [self, call = std::move(call)] {
            if (self) {
                call();
            }
        }, Qt::QueuedConnection);
    };
    const auto fail = [this, &deliver](QString reason) {
        deliver([this, reason] {
            if (onFailed) {
                onFailed(reason);
            }
        });
    };

    const auto asset = KestrunePlatform::MovieAsset::load(m_path);
    if (!asset) {
        fail(asset.error());
        return;
    }
    auto opened = KestrunePlatform::MovieReader::open(m_path);
    if (!opened) {
        fail(opened.error().noVideoTrack ? QStringLiteral("the movie has no pictures") : opened.error().text);
        return;
    }
    std::unique_ptr<KestrunePlatform::MovieReader> reader = std::move(*opened);
    auto times = reader->sampleTimes();
    if (!times) {
        fail(times.error());
        return;
    }
    Movie movie;
    // Non-finite times go before the sort, as NaN has no place in its ordering. Dropping
    // duplicates gives each start one index.
    std::erase_if(*times, [](double t) { return !std::isfinite(t); });
    std::sort(times->begin(), times->end());
    times->erase(std::unique(times->begin(), times->end()), times->end());
    movie.frameStarts = std::move(*times);
    movie.duration = asset->duration;
    movie.seconds = asset->duration.seconds();
    movie.pixelSize = QSize(reader->properties().width, reader->properties().height);
    movie.hasSound = !asset->soundTracks.empty();
    // The loop below indexes frameStarts with a fallback of 0, so at least one frame must exist.
    if (movie.frameStarts.empty() || !std::isfinite(movie.seconds)) {
        fail(QStringLiteral("the movie has no pictures"));
        return;
    }
    const QSize size = fittedSize(movie.pixelSize, m_limit);
    if (auto started = reader->startDecoding(size.width(), size.height()); !started) {
        fail(started.error());
        return;
    }
    deliver([this, movie] {
        if (onOpened) {
            onOpened(movie);
        }
    });

    // The frame the decoder stands after (the next picture it hands is the one after it), or
    // `nowhere` when it has to seek first.
    constexpr std::size_t nowhere = std::numeric_limits<std::size_t>::max();
    std::size_t decoded = nowhere;
    while (!stop.stop_requested()) {
        double wanted = 0;
        {
            std::unique_lock lock(m_mutex);
            // False comes back only when a stop is requested with nothing pending.
            if (!m_wake.wait(lock, stop, [this] { return m_request.has_value(); })) {
                return;
            }
            wanted = *m_request;
            m_request.reset();
        }
        const std::size_t index = frameAt(movie.frameStarts, wanted).value_or(0);
        if (index == decoded) {
            continue;
        }
        const double start = movie.frameStarts[index];
        // After a frame at 2.0, a wish for 2.5 is decoded onward; 1.9 or 4.0 needs a seek.
        bool onward = decoded != nowhere && index > decoded && start - movie.frameStarts[decoded] <= decodeOnwardLimit;
        if (onward) {
            // Decode without converting every picture up to the wanted one.
            for (std::size_t skip = decoded + 1; skip < index && onward; ++skip) {
                const auto dropped = reader->nextPicture(false);
                // Running out of pictures or failing here is not reported; it falls back to the
                // seek below.
                onward = dropped.has_value() && dropped->has_value();
            }
        }
        if (!onward) {
            if (auto sought = reader->seek(start); !sought) {
                fail(sought.error());
                return;
            }
        }
        auto picture = reader->nextPicture(true);
        if (!picture) {
            fail(picture.error());
            return;
        }
        if (!*picture) {
            // Past the last picture the decoder can give: start afresh next time.
            decoded = nowhere;
            continue;
        }
        // The position follows the time of the picture actually handed out, which need not be the
        // start asked for.
        decoded = frameAt(movie.frameStarts, **picture).value_or(0);
        // QImage only wraps the reader's buffer here, so the copy is what lets the picture travel
        // to another thread while decoding goes on.
        const QImage image = QImage(reader->bgra(), size.width(), size.height(), qsizetype(reader->stride()),
                                    QImage::Format_RGB32)
                                 .copy();
        const double shown = movie.frameStarts[decoded];
        deliver([this, shown, image] {
            if (onPicture) {
                onPicture(shown, image);
            }
        });
    }
}

} // namespace Kestrune
