#pragma once

#include "app/delivery/CaptureDragFile.h"
#include "app/panels/CardDragPayload.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// One drag-out's file. A receiver on this desktop reads the file named by the drag's URL when the
// drop lands, so the file is made before that: the delivered file when it still exists, else a
// PNG of the capture written into the private drag folder as the drag begins.
class CardCapturePromiseDelegate : public std::enable_shared_from_this<CardCapturePromiseDelegate> {
public:
    CardCapturePromiseDelegate(QString fileName, std::shared_ptr<CardDragPayload> payload,
                               std::optional<QString> savedFilePath);

    const QString& fileName() const { return m_fileName; }
    const std::shared_ptr<CardDragPayload>& payload() const { return m_payload; }
    const std::optional<QString>& savedFilePath() const { return m_savedFilePath; }
    const std::shared_ptr<CaptureDragFile>& file() const { return m_file; }

    // Called on the main thread once the file is there or has failed.
    std::function<void()> onFinished;

    // Starts making the file; false when the application is quitting and takes no more writes.
    bool start(QObject* context);

    // Runs on a drag-out's background job before it encodes; none by default. Tests set it (before
    // any drag starts) to hold an export in flight for as long as they need; none clears it.
    static void setBeforeEncode(std::function<void()> hook);

private:
    QString m_fileName;
    std::shared_ptr<CardDragPayload> m_payload;
    std::optional<QString> m_savedFilePath;
    std::shared_ptr<CaptureDragFile> m_file;
};

} // namespace Kestrune
