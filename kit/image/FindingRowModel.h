#pragma once

#include "kit/detection/Finding.h"

#include <QRectF>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace KestruneKit {

// One row of the findings panel: a short upper-case tag for the kind, the row's text, and what
// the row's copy action puts on the clipboard (none when the row offers no copy).
struct FindingRowModel {
    QString tag;
    QString value;
    std::optional<QString> copyPayload;

    // The row of one finding in an image of that pixel size.
    FindingRowModel(const Finding& finding, qint64 imageWidth, qint64 imageHeight);
    FindingRowModel(QString tag, QString value, std::optional<QString> copyPayload);

    // The row of a redaction the user drew (a rectangle in image pixels).
    static FindingRowModel manual(const QRectF& rect);

    // The rows in display order: faces, e-mail addresses, phone numbers, card numbers, access keys,
    // barcodes; within one kind the most confident first, and a confidence that is not a number
    // after every number; ties keep the detection order.
    static std::vector<FindingRowModel> ordered(const std::vector<Finding>& findings, qint64 imageWidth,
                                                qint64 imageHeight);

    friend bool operator==(const FindingRowModel&, const FindingRowModel&) = default;
};

} // namespace KestruneKit
