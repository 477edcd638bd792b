#pragma once

#include "platform/media/MediaTime.h"
#include "platform/movieedit/MovieSample.h"

#include <QString>

#include <array>
#include <expected>
#include <memory>
#include <vector>

namespace KestrunePlatform {

// What a movie file holds, read from its header and sample tables without decoding anything.
struct MovieAsset {
    struct VideoTrack {
        // The track's number among all the file's tracks.
        int trackIndex = -1;
        // The shortest time between two of its samples; not numeric when the track has fewer
        // than two samples in its table.
        MediaTime minFrameDuration;
        // Its average frame rate; 0 when unknown.
        double nominalFrameRate = 0;
        // How its samples are coded; what a copy of the track takes as its format hint.
        std::shared_ptr<const MovieTrackFormat> format;
        // The display matrix the track is shown with (16.16 and 2.30 fixed point, row by row).
        std::array<qint32, 9> preferredTransform = identityTransform;
    };

    static constexpr std::array<qint32, 9> identityTransform = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

    // The end of the longest track.
    MediaTime duration;
    std::vector<VideoTrack> videoTracks;
    // The numbers of the sound tracks among all the file's tracks.
    std::vector<int> soundTracks;

    // Reads the movie at `path`; the text says why it could not be read.
    static std::expected<MovieAsset, QString> load(const QString& path);
};

} // namespace KestrunePlatform
