#pragma once

#include <QImage>
#include <QString>

namespace KestruneKit::CodeImages {

enum class Format { qr, code128, ean13 };

// A code drawn by ZXing's own writer, black on white, each module `moduleSize` pixels wide
// (and linear codes `barHeight` pixels high), with a quiet zone around it.
QImage code(Format format, const QString& contents, int moduleSize, int barHeight = 120);

} // namespace KestruneKit::CodeImages
