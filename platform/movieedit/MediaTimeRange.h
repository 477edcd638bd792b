#pragma once

#include "platform/media/MediaTime.h"

namespace KestrunePlatform {

// A stretch of a movie: from `start`, lasting `duration`.
struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    MediaTime end() const { return start + duration; }
    friend bool operator==(const MediaTimeRange&, const MediaTimeRange&) = default;
};

} // namespace KestrunePlatform
