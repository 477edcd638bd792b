#pragma once

#include "kit/detection/Finding.h"
#include "kit/image/FindingRowModel.h"

#include <QtGlobal>

#include <vector>

namespace Kestrune {

// Pairs every finding of a completed scan with its findings-panel row, in the panel's order, so
// that finding row i and stage box i name the same finding. The order is rebuilt here (the kit's
// ordered rows lose the link back to the finding) and checked against the kit's; a difference is
// logged once per call and the pairs are returned all the same.
namespace FindingCorrelation {

struct Entry {
    KestruneKit::Finding finding;
    KestruneKit::FindingRowModel row;
};

// Faces, e-mail addresses, phone numbers, card numbers, access keys, barcodes; within one kind the
// most confident first, a confidence that is not a number after every number, then the order the
// scan delivered them in.
std::vector<Entry> entries(const std::vector<KestruneKit::Finding>& findings, qint64 imageWidth, qint64 imageHeight);

// The kind's place in the panel's order (face 0 … barcode 5).
int kindRank(KestruneKit::FindingType type);

} // namespace FindingCorrelation
} // namespace Kestrune
