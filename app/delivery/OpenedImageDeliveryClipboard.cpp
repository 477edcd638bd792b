// The clipboard half of opening images: what the clipboard's owner offers is read on a worker
// through a connection of our own, then the first offer that decodes wins.
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "platform/log/SystemLog.h"
#include "platform/vector/VectorPicture.h"
#include "platform/x11/SelectionReader.h"

#include <QBuffer>
#include <QImageReader>
#include <QUrl>

#include <cmath>

namespace Kestrune::OpenedImageDelivery {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"open", message);
}

const QString png = QStringLiteral("image/png");
const QString tiff = QStringLiteral("image/tiff");
const QString svg = QStringLiteral("image/svg+xml");
const QString pdf = QStringLiteral("application/pdf");
const QString uriList = QStringLiteral("text/uri-list");

// No offer of an image is larger than the largest image it may decode to.
constexpr qint64 maximumOfferBytes = ImageFileDecoder::maximumDecodedBytes;

Unreadable copyAnImage()
{
    return {QStringLiteral("Copy an image, then try again.")};
}

Unreadable undecodable()
{
    return {QStringLiteral(
        "The clipboard holds an image Kestrune could not decode. Copy it again, or save it to a file and open that.")};
}

Unreadable changed()
{
    return {QStringLiteral("The clipboard changed while that was opening. Copy the image again, then try again.")};
}

// The first local file a URI list names (comment lines skipped).
std::optional<QString> firstFile(const QByteArray& list)
{
    for (const QByteArray& line : list.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) {
            continue;
        }
        const QUrl url = QUrl::fromEncoded(trimmed);
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
            return url.toLocalFile();
        }
    }
    return std::nullopt;
}

FetchedItem fetch(KestrunePlatform::SelectionReader& reader, const QStringList& targets)
{
    FetchedItem item;
    item.advertisedImageTypes = imageTypes(targets);
    if (targets.contains(uriList)) {
        if (const std::optional<QByteArray> list = reader.fetch(uriList.toLatin1(), 1024 * 1024)) {
            item.path = firstFile(*list);
        }
        if (item.path) {
            item.clone = cloneForReading(*item.path);
        }
    }
    QStringList types{png, tiff};
    for (const QString& type : item.advertisedImageTypes) {
        if (!types.contains(type)) {
            types << type;
        }
    }
    // What the owner does not list it would refuse: only listed types are asked for.
    for (const QString& type : types) {
        if (!targets.contains(type)) {
            continue;
        }
        if (std::optional<QByteArray> bytes = reader.fetch(type.toLatin1(), maximumOfferBytes); bytes && !bytes->isEmpty()) {
            item.data.insert(type, std::move(*bytes));
        }
    }
    return item;
}

} // namespace

QStringList imageTypes(const QStringList& targets)
{
    static const QStringList readable = [] {
        // HEIC and HEIF through libheif, which Qt's readers do not list.
        QStringList types{svg, pdf, QStringLiteral("image/heic"), QStringLiteral("image/heif")};
        for (const QByteArray& type : QImageReader::supportedMimeTypes()) {
            types << QString::fromLatin1(type);
        }
        return types;
    }();
    QStringList offered;
    for (const QString& target : targets) {
        if (readable.contains(target) && !offered.contains(target)) {
            offered << target;
        }
    }
    return offered;
}

ReadResult readClipboard(std::chrono::steady_clock::time_point giveUpAt)
{
    retryPendingRemovals();
    auto opened = KestrunePlatform::SelectionReader::open(giveUpAt);
    if (!opened) {
        log(QStringLiteral("clipboard unavailable, ") + opened.error());
        return std::unexpected(copyAnImage());
    }
    KestrunePlatform::SelectionReader& reader = **opened;
    // The content as it stands now; every answer below must still belong to it.
    const KestrunePlatform::SelectionReader::Stamp plan = reader.stamp();
    std::vector<FetchedItem> items;
    if (plan.owner != 0) {
        QStringList targets;
        for (const QByteArray& target : reader.targets().value_or(QList<QByteArray>())) {
            targets << QString::fromLatin1(target);
        }
        items.push_back(fetch(reader, targets));
    }
    if (reader.stamp() != plan) {
        removeClones(items);
        return std::unexpected(changed());
    }
    ReadResult result = decodeFetched(items);
    removeClones(items);
    return result;
}

ReadResult decodeFetched(const std::vector<FetchedItem>& items)
{
    if (items.empty()) {
        return std::unexpected(copyAnImage());
    }
    bool offered = false;
    for (const FetchedItem& item : items) {
        if (item.path) {
            const CloneOutcome clone = item.clone.value_or(CloneOutcome{});
            if (clone.outcome == CloneOutcome::Case::refused) {
                offered = true;
            } else {
                ReadResult read = decode(clone.outcome == CloneOutcome::Case::cloned ? clone.path : *item.path);
                if (read) {
                    return read;
                }
                offered = true;
            }
        }
        bool bitmapPresent = false;
        for (const QString& type : {png, tiff}) {
            if (const auto bytes = item.data.constFind(type); bytes != item.data.cend()) {
                bitmapPresent = true;
                ReadResult read = decode(*bytes);
                if (read) {
                    return read;
                }
            }
        }
        offered = offered || bitmapPresent;
        for (const QString& type : item.advertisedImageTypes) {
            if (const auto bytes = item.data.constFind(type); bytes != item.data.cend()) {
                if (std::optional<QImage> image = fallbackImage(type, *bytes)) {
                    return std::move(*image);
                }
            }
        }
        offered = offered || !item.advertisedImageTypes.isEmpty();
    }
    return std::unexpected(offered ? undecodable() : copyAnImage());
}

std::optional<QImage> fallbackImage(const QString& type, const QByteArray& bytes)
{
    if (type == svg || type == pdf) {
        using KestrunePlatform::VectorPicture;
        const std::optional<VectorPicture> picture =
            VectorPicture::read(type == svg ? VectorPicture::Kind::svg : VectorPicture::Kind::pdf, bytes);
        if (!picture) {
            return std::nullopt;
        }
        return rasterizeVector(picture->pointSize(), [&](QSize pixels) { return picture->render(pixels); });
    }
    auto decoded = ImageFileDecoder::decode(bytes);
    if (!decoded) {
        if (decoded.error().kind == ImageFileDecoder::Unreadable::Kind::tooLarge) {
            QBuffer buffer;
            buffer.setData(bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            const QSize size = reader.size();
            log(QStringLiteral("clipboard fallback refused %1 bytes")
                    .arg(4.0 * std::max(size.width(), 0) * std::max(size.height(), 0), 0, 'f', 0));
        }
        return std::nullopt;
    }
    return std::move(*decoded);
}

std::optional<QSize> vectorPixelSize(QSizeF points)
{
    if (!std::isfinite(points.width()) || !std::isfinite(points.height()) || points.width() < 1
        || points.height() < 1) {
        return std::nullopt;
    }
    // Kept in double until the size is known to fit, so a huge picture cannot overflow a count.
    for (double scale = 2;; scale /= 2) {
        const double width = std::round(points.width() * scale);
        const double height = std::round(points.height() * scale);
        if (!(width >= 1 && height >= 1)) {
            return std::nullopt;
        }
        if (width * height * 4 <= static_cast<double>(ImageFileDecoder::maximumDecodedBytes)) {
            return QSize(static_cast<int>(width), static_cast<int>(height));
        }
    }
}

std::optional<QImage> rasterizeVector(QSizeF points, const std::function<QImage(QSize)>& render)
{
    const std::optional<QSize> pixels = vectorPixelSize(points);
    if (!pixels) {
        return std::nullopt;
    }
    QImage image = render(*pixels);
    if (image.isNull()) {
        return std::nullopt;
    }
    log(QStringLiteral("rasterized vector clipboard at %1x%2").arg(pixels->width()).arg(pixels->height()));
    return image;
}

} // namespace Kestrune::OpenedImageDelivery
