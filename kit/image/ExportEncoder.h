#pragma once

#include "kit/core/RawValue.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace KestruneKit {

// Turns an image into the bytes of an image file in one of five formats. The only place that
// knows the formats' identifiers, extensions, display names and quality.
namespace ExportEncoder {

enum class Container { png, tiff, jpeg, heic, webp };

constexpr auto rawValueTable(Container)
{
    return std::to_array<RawValueEntry<Container>>({
        {Container::png, "png"},
        {Container::tiff, "tiff"},
        {Container::jpeg, "jpeg"},
        {Container::heic, "heic"},
        {Container::webp, "webp"},
    });
}

QString typeIdentifier(Container container);
QString fileExtension(Container container);
// Every extension a file of the format goes by, the one Kestrune writes (fileExtension) first.
QStringList fileExtensions(Container container);
QString displayName(Container container);
// The compression quality (0-1) of the lossy formats; none for PNG and TIFF.
std::optional<double> lossyQuality(Container container);

// The running count of bytes an encoding produced.
struct Counter {
    qint64 bytes = 0;
};

// The encoded file bytes, or none when this system cannot write the format or the image.
std::optional<QByteArray> encode(const QImage& image, Container container);

// The number of bytes encode would give, without keeping them.
std::optional<qint64> encodedByteCount(const QImage& image, Container container);

// True when the image's components are floating-point numbers.
bool isFloatingPoint(const QImage& image);

// The containers this system can write, in declaration order; computed once.
const std::vector<Container>& writableContainers();

// The containers, in declaration order, that Qt writers of these formats (lower-case names such
// as "png") and a HEVC encoder, when present, can write.
std::vector<Container> writableAmong(const QList<QByteArray>& qtWriterFormats, bool canEncodeHeic);

} // namespace ExportEncoder
} // namespace KestruneKit
