#pragma once

#include "kit/detection/RecognizedLine.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <optional>

namespace KestruneKit {

// The page reading breaks random strings: a space in the middle of a secret, O read as 0, l for
// 1. Lines that look as if they hold a key are read a second time on their own, with only the
// characters of keys allowed, and the keys found in that reading replace the characters they
// cover in the first; nothing else of the first reading changes.
namespace KeyRereading {

// Whether a line of the page reading looks as if it holds a key: a long run of letters and
// digits, a key service's prefix, a "key", "token" or "secret" label, or base64 pieces joined
// by dots.
bool looksLikeKey(const QString& text);

// The piece of `image` to read again for a line whose box (normalised, origin bottom-left) is
// `lineBox`: the line with a margin, inside the image; none when nothing of it is inside.
std::optional<QRect> lineRect(const QRectF& lineBox, QSize imageSize);

// The piece cut out and made easy to read: dark text on a light ground, its line at least
// about 40 pixels high.
QImage prepared(const QImage& image, const QRect& rect);

// `first` with every key found in `second` (the second reading of the same line, boxes in the
// same space) put in place of the characters of `first` it covers, as long as the result still
// shows that key and every finding `first` had. The key's boxes keep to the height of `first`'s
// line box. `first` unchanged when either has no usable
// character boxes or nothing qualifies.
RecognizedLine merged(const RecognizedLine& first, const RecognizedLine& second);

} // namespace KeyRereading
} // namespace KestruneKit
