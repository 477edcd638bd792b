#pragma once

#include "app/delivery/CaptureDragFile.h"

#include <QByteArray>

#include <memory>
#include <optional>

class QMimeData;

namespace Kestrune {

// What a drag-out offers the receiving application: the image itself as PNG, and the drag file
// as a file URL (text/uri-list) naming where the file is or will be.
class CaptureDragProvider {
public:
    CaptureDragProvider(std::optional<QByteArray> png, std::shared_ptr<CaptureDragFile> file = {});

    const std::shared_ptr<CaptureDragFile>& file() const { return m_file; }
    void setFile(std::shared_ptr<CaptureDragFile> file) { m_file = std::move(file); }

    // A fresh payload for one drag; the caller (QDrag) takes ownership.
    QMimeData* makeMimeData() const;

private:
    std::optional<QByteArray> m_png;
    std::shared_ptr<CaptureDragFile> m_file;
};

} // namespace Kestrune
