// The clipboard half of opening images: what the clipboard's owner offers is read on a worker
// through a connection of our own, then the first offer that decodes wins.
#include "app/delivery/Abandonable.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "platform/log/SystemLog.h"
#include "platform/vector/VectorPicture.h"
#include "platform/x11/SelectionReader.h"

#include <QFileInfo>
#include <QImageReader>
#include <QUrl>

#include <cerrno>
#include <unistd.h>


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

// Past the give-up time, or quitting.
bool givenUp(std::optional<std::chrono::steady_clock::time_point> giveUpAt)
{
    return (giveUpAt && std::chrono::steady_clock::now() >= *giveUpAt) || DecodingProcess::stopping();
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

FetchedItem fetch(KestrunePlatform::SelectionReader& reader, const QStringList& targets,
                  std::chrono::steady_clock::time_point giveUpAt)
{
    FetchedItem item;
    item.advertisedImageTypes = imageTypes(targets);
    if (targets.contains(uriList)) {
        if (const std::optional<QByteArray> list = reader.fetch(uriList.toLatin1(), 1024 * 1024)) {
            item.path = firstFile(*list);
        }
        if (item.path) {
            // The named file may lie on a mount that no longer answers: a clone not made in time is
            // left behind (removed when it comes after all), and the file is not read.
            item.clone = untilAbandoned<CloneOutcome>([path = *item.path] { return cloneForReading(path); }, giveUpAt,
                                                      [] { return DecodingProcess::stopping(); },
                                                      [](CloneOutcome& late) {
                                                          if (late.outcome == CloneOutcome::Case::cloned) {
                                                              scheduleRemoval(QFileInfo(late.path).path());
                                                          }
                                                      })
                             .value_or(CloneOutcome{CloneOutcome::Case::refused, {}});
        }
    }
    item.fetch = [&reader, targets](const QString& type) -> std::optional<OfferBytes> {
        // What the owner does not list it would refuse: only listed types are asked for.
        if (!targets.contains(type)) {
            return std::nullopt;
        }
        // Each piece goes straight into the file the decoder reads: the offer is held once.
        OfferBytes offer = OfferBytes::empty();
        const bool fetched = offer.descriptor() >= 0
                             && reader.fetchInto(type.toLatin1(), maximumOfferBytes,
                                                 [&offer](const char* data, qsizetype length) { return offer.append(data, length); });
        if (!fetched || !offer.seal()) {
            return std::nullopt;
        }
        return offer;
    };
    return item;
}

// Bitmap offers through the image-file decoder, vector pictures drawn by the vector rule, both in
// the decoding process.
std::expected<QImage, ImageFileDecoder::Unreadable> decodeOffer(DecodingProcess& process, const QString& type,
                                                               const OfferBytes& bytes)
{
    auto decoded = process.decodeSealedBytes(bytes.descriptor(), type);
    if (decoded && (type == svg || type == pdf)) {
        log(QStringLiteral("rasterized vector clipboard at %1x%2").arg(decoded->width()).arg(decoded->height()));
    }
    if (!decoded) {
        log(QStringLiteral("clipboard offer %1 of %2 bytes refused, %3").arg(type).arg(bytes.size()).arg(decoded.error().reason));
    }
    return decoded;
}

} // namespace

OfferBytes OfferBytes::empty()
{
    OfferBytes offer;
    offer.m_descriptor = DecodingProtocol::bytesFile();
    return offer;
}

OfferBytes::OfferBytes(const QByteArray& bytes)
    : OfferBytes(empty())
{
    if (!append(bytes.constData(), bytes.size()) || !seal()) {
        *this = OfferBytes();
    }
}

OfferBytes::OfferBytes(OfferBytes&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
    , m_size(std::exchange(other.m_size, 0))
{
}

OfferBytes& OfferBytes::operator=(OfferBytes&& other) noexcept
{
    if (this != &other) {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

OfferBytes::~OfferBytes()
{
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
    }
}

bool OfferBytes::append(const char* data, qsizetype size)
{
    while (m_descriptor >= 0 && size > 0) {
        const ssize_t written = ::write(m_descriptor, data, static_cast<std::size_t>(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= written;
        m_size += written;
    }
    return m_descriptor >= 0;
}

bool OfferBytes::seal()
{
    return m_descriptor >= 0 && DecodingProtocol::sealBytes(m_descriptor);
}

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
    reader.stopWhen([] { return DecodingProcess::stopping(); });
    // The content as it stands now; every answer below must still belong to it.
    const KestrunePlatform::SelectionReader::Stamp plan = reader.stamp();
    std::vector<FetchedItem> items;
    if (plan.owner != 0) {
        QStringList targets;
        for (const QByteArray& target : reader.targets().value_or(QList<QByteArray>())) {
            targets << QString::fromLatin1(target);
        }
        items.push_back(fetch(reader, targets, giveUpAt));
    }
    // The offers are fetched as the decode comes to them; the content must still be the one
    // planned once the decode is done, or what was read may mix two contents.
    ReadResult result = decodeFetched(items, giveUpAt);
    removeClones(items);
    if (!result && result.error() == clipboardTimedOut()) {
        return result;
    }
    if (reader.stamp() != plan) {
        return std::unexpected(changed());
    }
    return result;
}

Unreadable clipboardTimedOut()
{
    return {QStringLiteral("The clipboard's contents could not be read in time, so nothing was opened. Try again.")};
}

ReadResult decodeFetched(const std::vector<FetchedItem>& items, std::optional<std::chrono::steady_clock::time_point> giveUpAt)
{
    if (items.empty()) {
        return std::unexpected(copyAnImage());
    }
    bool offered = false;
    // An offer refused for its size says so: the user can do something about that.
    std::optional<Unreadable> refusedAsTooLarge;
    const auto note = [&](const ImageFileDecoder::Unreadable& why) {
        if (why.kind == ImageFileDecoder::Unreadable::Kind::tooLarge && !refusedAsTooLarge) {
            refusedAsTooLarge = Unreadable{why.reason};
        }
    };
    const auto timedOut = [](const ImageFileDecoder::Unreadable& why) {
        return why.kind == ImageFileDecoder::Unreadable::Kind::timedOut;
    };
    // One process decodes the offers in turn; none of its answers is waited for past the give-up time.
    DecodingProcess process;
    process.giveUpAt(giveUpAt);
    for (const FetchedItem& item : items) {
        if (item.path) {
            const CloneOutcome clone = item.clone.value_or(CloneOutcome{});
            offered = true;
            if (clone.outcome != CloneOutcome::Case::refused) {
                auto read = process.decode(clone.outcome == CloneOutcome::Case::cloned ? clone.path : *item.path);
                if (read) {
                    return std::move(*read);
                }
                if (timedOut(read.error())) {
                    return std::unexpected(clipboardTimedOut());
                }
                note(read.error());
            }
        }
        QStringList types{png, tiff};
        for (const QString& type : item.advertisedImageTypes) {
            if (!types.contains(type)) {
                types << type;
            }
        }
        for (const QString& type : types) {
            if (givenUp(giveUpAt)) {
                log(QStringLiteral("clipboard read given up, no further offer fetched"));
                return std::unexpected(clipboardTimedOut());
            }
            // One offer's bytes at a time, dropped before the next is asked for.
            const std::optional<OfferBytes> bytes = item.fetch ? item.fetch(type) : std::nullopt;
            if (!bytes || bytes->isEmpty()) {
                continue;
            }
            if (type == png || type == tiff) {
                offered = true;
            }
            auto read = decodeOffer(process, type, *bytes);
            if (read) {
                return std::move(*read);
            }
            if (timedOut(read.error())) {
                return std::unexpected(clipboardTimedOut());
            }
            note(read.error());
        }
        offered = offered || !item.advertisedImageTypes.isEmpty();
    }
    // The last offer's fetch may have ended for want of time.
    if (givenUp(giveUpAt)) {
        return std::unexpected(clipboardTimedOut());
    }
    if (refusedAsTooLarge) {
        return std::unexpected(*refusedAsTooLarge);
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
    return decoded ? std::optional<QImage>(std::move(*decoded)) : std::nullopt;
}

std::optional<QSize> vectorPixelSize(QSizeF points)
{
    return ImageFileDecoder::vectorPixelSize(points);
}

std::optional<QImage> rasterizeVector(QSizeF points, const std::function<QImage(QSize)>& render)
{
    std::optional<QImage> image = ImageFileDecoder::drawVector(points, render);
    if (image) {
        log(QStringLiteral("rasterized vector clipboard at %1x%2").arg(image->width()).arg(image->height()));
    }
    return image;
}

} // namespace Kestrune::OpenedImageDelivery
