#pragma once

#include "kit/core/RawValue.h"
#include "kit/image/ExportEncoder.h"

#include <QString>

#include <vector>

namespace KestruneKit {

// How captures are written: the image container, the pixel scale and the file-name template.
struct CaptureOutput {
    enum class Scale { screen, oneX };

    ExportEncoder::Container container = ExportEncoder::Container::png;
    Scale scale = Scale::screen;
    QString nameTemplate;

    friend bool operator==(const CaptureOutput&, const CaptureOutput&) = default;

    // PNG at screen resolution with the default name template.
    static CaptureOutput defaultOutput();

    // The containers offered for captures: png, jpeg, heic and webp where this system can write
    // them. TIFF is never offered for captures, although the encoder writes it.
    static const std::vector<ExportEncoder::Container>& availableContainers();
    static std::vector<ExportEncoder::Container>
    availableAmong(const std::vector<ExportEncoder::Container>& writable);
};

constexpr auto rawValueTable(CaptureOutput::Scale)
{
    return std::to_array<RawValueEntry<CaptureOutput::Scale>>({
        {CaptureOutput::Scale::screen, "screen"},
        {CaptureOutput::Scale::oneX, "oneX"},
    });
}

} // namespace KestruneKit
