/*
 * Builds a drag's payload from the image bytes and the drag file's destination, which may name a
 * file still being written.
 */
#include "app/delivery/CaptureDragProvider.h"

#include <QMimeData>
#include <QUrl>

namespace Kestrune {

CaptureDragProvider::CaptureDragProvider(std::optional<QByteArray> png, std::shared_ptr<CaptureDragFile> file)
    : m_png(std::move(png))
    , m_file(std::move(file))
{
}

QMimeData* CaptureDragProvider::makeMimeData() const
{
    auto* data = new QMimeData;
    if (m_png) {
        data->setData(QStringLiteral("image/png"), *m_png);
    }
    // Without a private folder the destination is empty and no URL is offered.
    if (m_file && !m_file->destination().isEmpty()) {
        data->setUrls({QUrl::fromLocalFile(m_file->destination())});
    }
    return data;
}

} // namespace Kestrune
