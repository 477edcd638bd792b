#pragma once

#include "platform/media/AudioStreamDescription.h"
#include "platform/media/MediaTime.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace KestrunePlatform {

// One buffer of sound: its format, the time of its first frame and its samples, in one buffer
// for an interleaved format or one buffer per channel for a non-interleaved one. Bytes are
// implicitly shared, so copies are cheap.
struct AudioSampleBuffer {
    std::optional<AudioStreamDescription> format; // none: the buffer has no format description
    MediaTime presentationTime;
    qint64 frameCount = 0;
    QList<QByteArray> buffers;

    // Whether every buffer holds at least frameCount frames of the format (and there are as many
    // buffers as the layout needs).
    bool isWellFormed() const;
};

} // namespace KestrunePlatform
