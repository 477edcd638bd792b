#pragma once

#include "platform/movieedit/MediaTimeRange.h"

#include <QString>

#include <stop_token>

namespace KestrunePlatform {

// Copies a time range of a movie's picture and sound tracks into a new QuickTime movie without
// decoding or encoding a sample. Copying starts at the key frame before the range (and one sound
// packet earlier, for the decoder's overlap), and edit lists make the new movie present exactly
// the range: from its start to its end, nothing before and nothing after.
namespace PassthroughExport {

enum class Status { completed, cancelled, failed };

struct Result {
    Status status = Status::failed;
    // Why the export failed; empty otherwise.
    QString error;
};

// Writes the copy to `output`, which must not exist yet (it is created exclusively, never
// replaced). A failed or cancelled export may leave a partial file at `output` for the caller
// to remove. Cancellation is looked at between packets.
Result run(const QString& source, MediaTimeRange range, const QString& output,
           const std::stop_token& cancellation = {});

} // namespace PassthroughExport
} // namespace KestrunePlatform
