#pragma once

#include "platform/media/MediaTime.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Kestrune {

// The pictures of one movie for the trim window, decoded on a thread of its own
// ("kst.trim.frames"): first what the movie is (its length and the start of every frame), then
// the picture shown at any time asked for. Only the newest request is served; a picture shortly
// after the last one is decoded onward, any other one from the key picture before it. Results
// arrive on the thread that made the decoder, never after it is gone.
class TrimMovieDecoder final : public QObject {
    Q_OBJECT

public:
    struct Movie {
        // Where every frame starts, in seconds, in order.
        std::vector<double> frameStarts;
        // The end of the movie as the movie says it, exactly, and in seconds.
        KestrunePlatform::MediaTime duration;
        double seconds = 0;
        QSize pixelSize;
        bool hasSound = false;
    };

    // `onOpened` once, or `onFailed` with a lower-case reason; then `onPicture` for requests.
    std::function<void(const Movie&)> onOpened;
    std::function<void(const QString& reason)> onFailed;
    std::function<void(double frameStart, const QImage& picture)> onPicture;

    // Pictures are scaled to fit within `pictureLimit` pixels.
    TrimMovieDecoder(QString path, QSize pictureLimit, QObject* parent = nullptr);
    ~TrimMovieDecoder() override;

    // Asks for the picture shown at `seconds`; replaces a request not yet served.
    void show(double seconds);

    // The index of the frame shown at `seconds` among sorted frame starts (the first frame
    // before it starts); none for an empty list.
    static std::optional<std::size_t> frameAt(const std::vector<double>& frameStarts, double seconds);
    // The size that fits `pixelSize` within `limit`, keeping its proportions, in even pixels.
    static QSize fittedSize(QSize pixelSize, QSize limit);

private:
    void run(std::stop_token stop);

    QString m_path;
    QSize m_limit;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::optional<double> m_request;
    std::jthread m_thread;
};

} // namespace Kestrune
