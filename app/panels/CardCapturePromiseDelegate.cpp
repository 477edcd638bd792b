/*
 * Gets one drag-out's file ready, either by pointing at the delivered file or by handing
 * CaptureDragFile an encode step and a write step. Both steps share an admission token taken
 * before any work, and the encoding runs under the payload's lock. Once the file is ready or has
 * failed, onFinished runs, provided the delegate is still alive.
 */
#include "app/panels/CardCapturePromiseDelegate.h"

#include "app/delivery/ExportAdmission.h"
#include "platform/log/SystemLog.h"

#include <QFileInfo>

namespace Kestrune {

namespace {

std::function<void()>& beforeEncodeHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

void CardCapturePromiseDelegate::setBeforeEncode(std::function<void()> hook)
{
    beforeEncodeHook() = std::move(hook);
}

CardCapturePromiseDelegate::CardCapturePromiseDelegate(QString fileName, std::shared_ptr<CardDragPayload> payload,
                                                       std::optional<QString> savedFilePath)
    : m_fileName(std::move(fileName))
    , m_payload(std::move(payload))
    , m_savedFilePath(std::move(savedFilePath))
{
}

bool CardCapturePromiseDelegate::start(QObject* context)
{
    namespace SystemLog = KestrunePlatform::SystemLog;
    if (m_savedFilePath) {
        // The delivered file is offered as it is: name and bytes unchanged, nothing to write.
        m_file = CaptureDragFile::existing(*m_savedFilePath);
    } else {
        if (!ExportAdmission::admit()) {
            SystemLog::write(u"card", QStringLiteral("drag-out refused, the app is quitting"));
            return false;
        }
        // Retired once, when the background job lets go of both steps, on every path after admission.
        const std::shared_ptr<void> admitted(nullptr, [](void*) { ExportAdmission::retire(); });
        const QString name = m_fileName;
        const std::shared_ptr<CardDragPayload> payload = m_payload;
        // The closure owns copies of the payload, the name, the hook and the admission token, and
        // nothing of the delegate itself, so it can run after the delegate is gone. The hook is
        // copied here, so a later setBeforeEncode does not touch a drag that has already started.
        auto encode = [payload, name, admitted, before = beforeEncodeHook()]() -> std::optional<QByteArray> {
            if (before) {
                before();
            }
            std::optional<QByteArray> bytes;
            {
                // encodeIfNeeded takes no lock itself, so it is held here, and only for the
                // encoding; the logging below runs without it.
                const QMutexLocker locker(&payload->lock);
                bytes = payload->encodeIfNeeded();
            }
            if (!bytes) {
                SystemLog::write(u"card", QStringLiteral("drag-out has no bytes for %1").arg(name));
            }
            return bytes;
        };
        auto write = [admitted](const QByteArray& bytes, const QString& path) {
            const bool written = CaptureDragFile::writeFile(bytes, path);
            SystemLog::write(u"card", written ? QStringLiteral("drag-out wrote %1").arg(QFileInfo(path).fileName())
                                              : QStringLiteral("drag-out write failed, could not write %1").arg(path));
            return written;
        };
        m_file = CaptureDragFile::produce(m_fileName, std::move(encode), std::move(write));
    }
    // A weak pointer, so that waiting for the file does not keep the delegate alive. onFinished is
    // looked up when the callback runs, which lets a caller set it after start() has returned.
    m_file->whenReady(context, [weak = weak_from_this()](const std::optional<QString>&) {
        const auto self = weak.lock();
        if (self && self->onFinished) {
            self->onFinished();
        }
    });
    return true;
}

} // namespace Kestrune
