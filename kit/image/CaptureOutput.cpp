/*
 * Supplies the default capture settings and picks the image containers to offer by checking a
 * fixed list against what the encoder can write.
 */
#include "kit/image/CaptureOutput.h"

#include "kit/image/CaptureName.h"

#include <algorithm>

namespace KestruneKit {

CaptureOutput CaptureOutput::defaultOutput()
{
    return {ExportEncoder::Container::png, Scale::screen, CaptureName::defaultTemplate};
}

std::vector<ExportEncoder::Container>
CaptureOutput::availableAmong(const std::vector<ExportEncoder::Container>& writable)
{
    using ExportEncoder::Container;
    std::vector<Container> offered;
    // This list sets the order, whatever order writable has: tiff, jpeg, png gives png, jpeg.
    for (const Container candidate : {Container::png, Container::jpeg, Container::heic, Container::webp}) {
        if (std::find(writable.begin(), writable.end(), candidate) != writable.end()) {
            offered.push_back(candidate);
        }
    }
    return offered;
}

const std::vector<ExportEncoder::Container>& CaptureOutput::availableContainers()
{
    // Worked out on the first call and kept for the life of the process.
    static const std::vector<ExportEncoder::Container> offered =
        availableAmong(ExportEncoder::writableContainers());
    return offered;
}

} // namespace KestruneKit
