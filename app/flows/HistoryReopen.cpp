#include "app/flows/HistoryReopen.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureHistory.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/delivery/DecodingProcess.h"
#include "platform/log/SystemLog.h"

#include <QFileInfo>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

namespace Kestrune::HistoryReopen {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"history", message);
}

EditorOpener& editorOpener()
{
    static EditorOpener opener;
    return opener;
}

bool refusedWhileCapturing()
{
    if (!CaptureGate::isBusy()) {
        return false;
    }
    log(QStringLiteral("reopen ignored, a capture is in flight"));
    return true;
}

QString localPath(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

QFuture<std::optional<QImage>> decodeOnWorker(const QString& path)
{
    return QtConcurrent::run([path]() -> std::optional<QImage> {
        // The file may have been replaced since it was written: decoded as any file from outside.
        DecodingProcess process;
        auto decoded = process.decode(path);
        return decoded ? std::optional<QImage>(std::move(*decoded)) : std::nullopt;
    });
}

// The reopen after its decode. Kept out of the coroutine, as the decode's start is: the compiler we
// build with may destroy temporaries made inside a coroutine twice.
bool openDecoded(const KestruneKit::CaptureRecord& record, const QString& fileName, std::optional<QImage> image)
{
    if (!image) {
        log(QStringLiteral("could not read ") + fileName);
        const CaptureFailure failure{QStringLiteral("Kestrune could not open that capture."),
                                     fileName + QStringLiteral(" is no longer readable. Capture a new one.")};
        failure.report();
        return false;
    }
    const CaptureKind kind =
        record.kind == KestruneKit::CaptureRecordKind::scrolling ? CaptureKind::scrolling : CaptureKind::still;
    std::shared_ptr<CaptureSession> session = CaptureSession::make(std::move(*image), kind, record.capturedAt);
    CaptureSessionStore& store = CaptureSessionStore::shared();
    store.registerSession(session);
    // A reopened capture is not scanned again.
    store.markSkipped(session->id());
    if (editorOpener()) {
        editorOpener()(session);
    }
    log(QStringLiteral("reopened ") + fileName);
    return true;
}

} // namespace

void setEditorOpener(EditorOpener opener)
{
    editorOpener() = std::move(opener);
}

QCoro::Task<bool> reopenLatestCapture()
{
    if (refusedWhileCapturing()) {
        co_return false;
    }
    const std::optional<KestruneKit::CaptureRecord> record = historyStore().mostRecent();
    if (!record) {
        log(QStringLiteral("nothing to reopen"));
        co_return false;
    }
    // Awaited into a named result: GCC 12 has mishandled temporaries in a
    // co_await inside co_return (a trim's heap corruption came from that form).
    const bool reopened = co_await reopenCapture(*record);
    co_return reopened;
}

QCoro::Task<bool> reopenCapture(KestruneKit::CaptureRecord record)
{
    if (refusedWhileCapturing()) {
        co_return false;
    }
    const QString path = localPath(record.fileURL);
    const QString fileName = QFileInfo(path).fileName();
    std::optional<QImage> image = co_await decodeOnWorker(path);
    if (refusedWhileCapturing()) {
        co_return false;
    }
    co_return openDecoded(record, fileName, std::move(image));
}

} // namespace Kestrune::HistoryReopen
