/*
 * Lets a copy prepared in the background reach the clipboard only if nothing overtook it. begin()
 * notes the change count and takes the next generation; finish() compares both with the current
 * values, writes, and then checks the count again to see whether its own write was the only one.
 * The generation and the count are plain variables without a lock, which is why the functions that
 * use them insist on the main thread.
 */
#include "app/delivery/ClipboardHandover.h"

#include "app/common/MainThread.h"
#include "kit/core/Precondition.h"
#include "kit/image/ExportEncoder.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <QtConcurrent>

namespace Kestrune {

namespace {

void requireMainThread()
{
    Kestrune::requireMainThread("the clipboard is used on the main thread only");
}

// Raised when a copy is asked for, not when it is written, so a newer request supersedes an older
// one even if its own encoding fails later.
qint64 copyGeneration = 0;

// Counts the clipboard's changes from the first use on; a copy compares counts, never absolute
// values, so the changes before that do not matter.
qint64& changeCounter()
{
    // The initialiser connects the signal once, on the first call. The handler runs only on later
    // changes, when the variable is already initialised. Changes of the other modes, such as the
    // mouse selection, are not counted.
    static qint64 count = [] {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, QGuiApplication::clipboard(),
                         [](QClipboard::Mode mode) {
                             if (mode == QClipboard::Clipboard) {
                                 ++changeCounter();
                             }
                         });
        return qint64(0);
    }();
    return count;
}

} // namespace

std::optional<QString> clipboardSentence(ClipboardHandover outcome)
{
    switch (outcome) {
    case ClipboardHandover::write:
        return QStringLiteral("The image was copied to the clipboard.");
    case ClipboardHandover::supersededByLaterCopy:
        return QStringLiteral("You asked for a newer copy, so this image was not copied to the clipboard.");
    case ClipboardHandover::clipboardChangedWhileEncoding:
        return QStringLiteral("The clipboard changed while this image was being prepared, so it was not copied there.");
    case ClipboardHandover::foreignChangeDuringClear:
    case ClipboardHandover::pasteboardRefusedIt:
        return QStringLiteral("The image could not be copied to the clipboard.");
    case ClipboardHandover::encodeFailed:
        return std::nullopt;
    }
    return std::nullopt;
}

qint64 clipboardCopyGeneration()
{
    requireMainThread();
    return copyGeneration;
}

qint64 clipboardChangeCount()
{
    requireMainThread();
    return changeCounter();
}

ClipboardHandoverTicket ClipboardHandoverTicket::begin()
{
    requireMainThread();
    const qint64 count = changeCounter();
    copyGeneration = KestruneKit::checkedAdd(copyGeneration, 1);
    return ClipboardHandoverTicket(count, copyGeneration);
}

ClipboardHandover ClipboardHandoverTicket::finish(const QByteArray& bytes, const QString& mimeType) const
{
    requireMainThread();
    // Checked before the change count: if ticket 4 finishes after ticket 5 has begun, it is
    // reported as superseded, whether or not ticket 5 has already changed the clipboard.
    if (m_generation != copyGeneration) {
        return ClipboardHandover::supersededByLaterCopy;
    }
    if (m_changeCount != changeCounter()) {
        return ClipboardHandover::clipboardChangedWhileEncoding;
    }
    // Setting the data replaces the clipboard in one step, which is one change of our own; any
    // other count means somebody else wrote at the same moment.
    auto* data = new QMimeData;
    if (mimeType == QStringLiteral("text/plain")) {
        data->setText(QString::fromUtf8(bytes));
    } else {
        data->setData(mimeType, bytes);
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard takes ownership of the data.
    clipboard->setMimeData(data, QClipboard::Clipboard);
    // With a count of 7 at begin(), our write alone makes it 8; 9 means another change came in
    // between. The content is cleared only while it is still ours, so another application's is not
    // wiped.
    if (changeCounter() != m_changeCount + 1) {
        if (clipboard->ownsClipboard()) {
            clipboard->clear(QClipboard::Clipboard);
        }
        return ClipboardHandover::foreignChangeDuringClear;
    }
    // The X server may refuse us the selection: then we do not own it.
    if (!clipboard->ownsClipboard()) {
        return ClipboardHandover::pasteboardRefusedIt;
    }
    return ClipboardHandover::write;
}

QFuture<ClipboardHandover> copyImageAsPNG(const QImage& image, QObject* context)
{
    // Taken before the worker starts, so that a change or a newer copy during the encoding is
    // noticed in finish().
    const ClipboardHandoverTicket ticket = ClipboardHandoverTicket::begin();
    return QtConcurrent::run([image] { return KestruneKit::ExportEncoder::encode(image, KestruneKit::ExportEncoder::Container::png); })
        .then(context, [ticket](const std::optional<QByteArray>& png) {
            if (!png) {
                return ClipboardHandover::encodeFailed;
            }
            return ticket.finish(*png, QStringLiteral("image/png"));
        });
}

} // namespace Kestrune
