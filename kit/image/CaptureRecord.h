#pragma once

#include "kit/core/RawValue.h"

#include <QDateTime>
#include <QUrl>
#include <QtGlobal>

namespace KestruneKit {

enum class CaptureRecordKind { still, scrolling };

constexpr auto rawValueTable(CaptureRecordKind)
{
    return std::to_array<RawValueEntry<CaptureRecordKind>>({
        {CaptureRecordKind::still, "still"},
        {CaptureRecordKind::scrolling, "scrolling"},
    });
}

// One entry of the capture history: which file was written, of what kind and size, and when.
// The history file keeps capturedAt to the millisecond.
struct CaptureRecord {
    QUrl fileURL;
    CaptureRecordKind kind = CaptureRecordKind::still;
    qint64 pixelWidth = 0;
    qint64 pixelHeight = 0;
    QDateTime capturedAt;

    friend bool operator==(const CaptureRecord&, const CaptureRecord&) = default;
};

} // namespace KestruneKit
