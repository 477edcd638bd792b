#pragma once

#include "kit/core/RawValue.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <optional>

class QObject;

namespace Kestrune {

// What became of one copy to the clipboard. Every copy of the application follows one rule: it is
// written only if, once prepared, it is still the newest copy asked for and the clipboard has not
// changed since it was asked for, so a slower, older copy never overwrites a newer one and another
// application's content is not replaced.
enum class ClipboardHandover {
    write,
    supersededByLaterCopy,
    clipboardChangedWhileEncoding,
    foreignChangeDuringClear,
    pasteboardRefusedIt,
    encodeFailed,
};

constexpr auto rawValueTable(ClipboardHandover)
{
    return std::to_array<KestruneKit::RawValueEntry<ClipboardHandover>>({
        {ClipboardHandover::write, "write"},
        {ClipboardHandover::supersededByLaterCopy, "supersededByLaterCopy"},
        {ClipboardHandover::clipboardChangedWhileEncoding, "clipboardChangedWhileEncoding"},
        {ClipboardHandover::foreignChangeDuringClear, "foreignChangeDuringClear"},
        {ClipboardHandover::pasteboardRefusedIt, "pasteboardRefusedIt"},
        {ClipboardHandover::encodeFailed, "encodeFailed"},
    });
}

// The sentence capture delivery tells the user about a capture's copy; none for encodeFailed,
// whose alert says so in its own words.
std::optional<QString> clipboardSentence(ClipboardHandover outcome);

// The number of copies the application was asked for so far (main thread).
qint64 clipboardCopyGeneration();

// Our count of the clipboard's changes, fed by its change signal (the X server tells of other
// clients' writes through XFixes). Main thread.
qint64 clipboardChangeCount();

// One copy, taken on the main thread at the moment it is asked for, before anything is prepared.
class ClipboardHandoverTicket {
public:
    // Takes the change count and the next copy generation.
    static ClipboardHandoverTicket begin();

    // Writes the prepared bytes under their type ("image/png", "text/plain") when the copy is still
    // the newest and the clipboard has not changed meanwhile. Main thread.
    ClipboardHandover finish(const QByteArray& bytes, const QString& mimeType) const;

    qint64 changeCount() const { return m_changeCount; }
    qint64 generation() const { return m_generation; }

private:
    ClipboardHandoverTicket(qint64 changeCount, qint64 generation)
        : m_changeCount(changeCount)
        , m_generation(generation)
    {
    }

    qint64 m_changeCount;
    qint64 m_generation;
};

// Copies an image as PNG: the ticket is taken now, the encoding runs on a worker thread and the
// hand-over finishes on the main thread, while `context` lives.
QFuture<ClipboardHandover> copyImageAsPNG(const QImage& image, QObject* context);

} // namespace Kestrune
