#include "platform/codecs/HeifCodec.h"

#include "platform/codecs/ImageOpacity.h"

#include <libheif/heif.h>

#include <QColorSpace>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace KestrunePlatform::HeifCodec {
namespace {

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};

using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Image = std::unique_ptr<heif_image, ImageDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using Encoder = std::unique_ptr<heif_encoder, EncoderDeleter>;

struct WriteState {
    const ByteSink* sink;
    bool aborted = false;
};

heif_error writeBlock(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* state = static_cast<WriteState*>(userdata);
    if (!(*state->sink)(static_cast<const char*>(data), size)) {
        state->aborted = true;
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "sink refused"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

bool canEncode()
{
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

bool encode(const QImage& image, int quality, const ByteSink& sink)
{
    if (image.isNull() || !canEncode()) {
        return false;
    }
    // libheif takes straight (not premultiplied) colour. A capture is opaque even in a format
    // that could carry alpha: an image whose every pixel is opaque gets no alpha plane.
    QImage source = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const bool alpha = source.format() == QImage::Format_RGBA8888 && !ImageOpacity::everyPixelOpaque(source);
    if (!alpha && source.format() != QImage::Format_RGB888) {
        source = source.convertToFormat(QImage::Format_RGB888);
    }
    const int width = source.width();
    const int height = source.height();

    Context context(heif_context_alloc());
    if (!context) {
        return false;
    }
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok) {
        return false;
    }
    Encoder encoder(rawEncoder);
    if (heif_encoder_set_lossy_quality(encoder.get(), quality).code != heif_error_Ok) {
        return false;
    }

    heif_image* rawImage = nullptr;
    const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (heif_image_create(width, height, heif_colorspace_RGB, chroma, &rawImage).code != heif_error_Ok) {
        return false;
    }
    Image heifImage(rawImage);
    if (heif_image_add_plane(heifImage.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok) {
        return false;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heifImage.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y) {
        std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, source.constScanLine(y), rowBytes);
    }
    // The file carries the image's colour profile, as the other formats' writers embed it; an
    // image that names none is a screen's pixels, and X11 screens are sRGB.
    const QColorSpace space = image.colorSpace().isValid() ? image.colorSpace() : QColorSpace(QColorSpace::SRgb);
    const QByteArray profile = space.iccProfile();
    if (!profile.isEmpty()
        && heif_image_set_raw_color_profile(heifImage.get(), "prof", profile.constData(),
                                            static_cast<size_t>(profile.size()))
                   .code
               != heif_error_Ok) {
        return false;
    }

    heif_image_handle* rawHandle = nullptr;
    if (heif_context_encode_image(context.get(), heifImage.get(), encoder.get(), nullptr, &rawHandle).code
        != heif_error_Ok) {
        return false;
    }
    Handle handle(rawHandle);

    WriteState state{&sink};
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = &writeBlock;
    const heif_error written = heif_context_write(context.get(), &writer, &state);
    return written.code == heif_error_Ok && !state.aborted;
}

namespace {

// --- the boxes that say what decoding the primary image will make ---
// libheif sizes a grid or overlay from its own data, not from the size its header states, and
// decodes every tile at the tile's own size: both are read here, before anything is decoded.

struct Box {
    quint32 type = 0;
    QByteArrayView body;
};

quint64 bigEndian(QByteArrayView bytes, qsizetype at, int width)
{
    quint64 value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

constexpr quint32 fourcc(const char (&name)[5])
{
    return (quint32(quint8(name[0])) << 24) | (quint32(quint8(name[1])) << 16) | (quint32(quint8(name[2])) << 8)
           | quint32(quint8(name[3]));
}

// Reads big-endian fields front to back; every read past the end fails and leaves it failed.
class Fields {
public:
    explicit Fields(QByteArrayView bytes)
        : m_bytes(bytes)
    {
    }
    quint64 read(int width)
    {
        if (width == 0) {
            return 0;
        }
        if (m_failed || width < 0 || m_bytes.size() - m_at < width) {
            m_failed = true;
            return 0;
        }
        const quint64 value = bigEndian(m_bytes, m_at, width);
        m_at += width;
        return value;
    }
    bool failed() const { return m_failed; }
    QByteArrayView rest() const { return m_failed ? QByteArrayView() : m_bytes.sliced(m_at); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_failed = false;
};

// The boxes laid end to end in `bytes`. One that claims more than is left is read to the end of
// what is there and ends the walk: libheif reads such a box as far as its data goes, and the
// checks made here must see at least what libheif will act on.
std::vector<Box> boxes(QByteArrayView bytes)
{
    std::vector<Box> found;
    qsizetype at = 0;
    while (bytes.size() - at >= 8) {
        quint64 size = bigEndian(bytes, at, 4);
        const auto type = static_cast<quint32>(bigEndian(bytes, at + 4, 4));
        qsizetype header = 8;
        if (size == 1) {
            if (bytes.size() - at < 16) {
                break;
            }
            size = bigEndian(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = quint64(bytes.size() - at);
        }
        if (size < quint64(header)) {
            break;
        }
        if (size > quint64(bytes.size() - at)) {
            found.push_back({type, bytes.sliced(at + header)});
            break;
        }
        found.push_back({type, bytes.sliced(at + header, qsizetype(size) - header)});
        at += qsizetype(size);
    }
    return found;
}

// One stretch of an item's data; libheif joins an item's extents end to end.
struct Extent {
    quint64 offset = 0;
    quint64 length = 0;
};

struct Location {
    int method = 0; // 0: in the file, 1: in the item data box
    quint64 base = 0;
    std::vector<Extent> extents;
};

struct Meta {
    quint32 primary = 0;
    std::map<quint32, quint32> types;                    // item → item type (0: an entry of no type)
    std::map<quint32, Location> locations;               // item → where its data lies
    std::map<quint32, std::vector<quint32>> derivedFrom; // item → the items it is derived from
    std::map<quint32, std::vector<int>> properties;      // item → property indexes (from 1)
    std::vector<std::optional<std::pair<quint32, quint32>>> sizes; // property → its image size, if one
    bool hasItemData = false;
    QByteArrayView itemData;
};

// Each reader below answers false for a box it cannot read whole, or one that libheif could read
// otherwise than it does: the file is then refused as damaged rather than judged by a guess.

bool readItemInfo(QByteArrayView body, Meta& meta)
{
    Fields fields(body);
    const int version = int(fields.read(1));
    fields.read(3);
    const quint64 count = fields.read(version == 0 ? 2 : 4);
    if (fields.failed()) {
        return false;
    }
    if (count == 0) {
        return true; // libheif reads no entries then, whatever follows
    }
    for (const Box& entry : boxes(fields.rest())) {
        if (entry.type != fourcc("infe")) {
            continue;
        }
        Fields infe(entry.body);
        const int infeVersion = int(infe.read(1));
        infe.read(3);
        quint32 id = 0;
        quint32 type = 0;
        if (infeVersion < 2) {
            id = quint32(infe.read(2));
        } else {
            id = quint32(infe.read(infeVersion == 2 ? 2 : 4));
            infe.read(2);
            type = quint32(infe.read(4));
        }
        if (infe.failed() || !meta.types.emplace(id, type).second) {
            return false;
        }
    }
    return true;
}

bool readLocations(QByteArrayView body, Meta& meta)
{
    Fields fields(body);
    const int version = int(fields.read(1));
    fields.read(3);
    const auto sizes = fields.read(1);
    const auto more = fields.read(1);
    const int offsetSize = int(sizes >> 4);
    const int lengthSize = int(sizes & 15);
    const int baseSize = int(more >> 4);
    const int indexSize = int(more & 15);
    // libheif reads fields of 4 and 8 bytes only (any other width as none), and an extent's index
    // in version 2 alone, where the standard has it from version 1.
    const auto readable = [](int size) { return size == 0 || size == 4 || size == 8; };
    if (fields.failed() || version > 2 || !readable(offsetSize) || !readable(lengthSize) || !readable(baseSize)
        || (version == 2 && !readable(indexSize)) || (version == 1 && indexSize != 0)) {
        return false;
    }
    const quint64 count = fields.read(version < 2 ? 2 : 4);
    for (quint64 i = 0; i < count && !fields.failed(); ++i) {
        const auto id = quint32(fields.read(version < 2 ? 2 : 4));
        Location location;
        location.method = version >= 1 ? int(fields.read(2) & 15) : 0;
        fields.read(2);
        location.base = fields.read(baseSize);
        const quint64 extents = fields.read(2);
        for (quint64 e = 0; e < extents && !fields.failed(); ++e) {
            fields.read(version == 2 ? indexSize : 0);
            const quint64 offset = fields.read(offsetSize);
            const quint64 length = fields.read(lengthSize);
            location.extents.push_back({offset, length});
        }
        if (fields.failed() || !meta.locations.emplace(id, std::move(location)).second) {
            return false;
        }
    }
    return !fields.failed();
}

bool readReferences(QByteArrayView body, Meta& meta)
{
    Fields fields(body);
    const int version = int(fields.read(1));
    fields.read(3);
    if (fields.failed()) {
        return false;
    }
    const int idSize = version == 0 ? 2 : 4;
    for (const Box& reference : boxes(fields.rest())) {
        Fields entry(reference.body);
        const auto from = quint32(entry.read(idSize));
        const quint64 count = entry.read(2);
        std::vector<quint32> to;
        for (quint64 i = 0; i < count && !entry.failed(); ++i) {
            to.push_back(quint32(entry.read(idSize)));
        }
        if (entry.failed()) {
            return false;
        }
        if (reference.type == fourcc("dimg") && !meta.derivedFrom.emplace(from, std::move(to)).second) {
            return false;
        }
    }
    return true;
}

bool readProperties(QByteArrayView body, Meta& meta)
{
    bool sawContainer = false;
    bool sawAssociations = false;
    for (const Box& box : boxes(body)) {
        if (box.type == fourcc("ipco")) {
            if (std::exchange(sawContainer, true)) {
                return false;
            }
            for (const Box& property : boxes(box.body)) {
                if (property.type != fourcc("ispe")) {
                    meta.sizes.push_back(std::nullopt);
                    continue;
                }
                Fields ispe(property.body);
                ispe.read(4);
                const auto width = quint32(ispe.read(4));
                const auto height = quint32(ispe.read(4));
                if (ispe.failed()) {
                    return false;
                }
                meta.sizes.push_back(std::pair(width, height));
            }
        } else if (box.type == fourcc("ipma")) {
            if (std::exchange(sawAssociations, true)) {
                return false;
            }
            Fields fields(box.body);
            const int version = int(fields.read(1));
            const quint64 flags = fields.read(3);
            const quint64 count = fields.read(4);
            for (quint64 i = 0; i < count && !fields.failed(); ++i) {
                const auto id = quint32(fields.read(version < 1 ? 2 : 4));
                const quint64 associations = fields.read(1);
                std::vector<int> indexes;
                for (quint64 a = 0; a < associations && !fields.failed(); ++a) {
                    const quint64 entry = fields.read((flags & 1) != 0 ? 2 : 1);
                    indexes.push_back(int(entry & ((flags & 1) != 0 ? 0x7fff : 0x7f)));
                }
                if (fields.failed() || !meta.properties.emplace(id, std::move(indexes)).second) {
                    return false;
                }
            }
            if (fields.failed()) {
                return false;
            }
        }
    }
    return true;
}

// Every property an item names exists, and no item has two sizes.
bool propertiesHoldTogether(const Meta& meta)
{
    for (const auto& [id, indexes] : meta.properties) {
        int sizes = 0;
        for (const int index : indexes) {
            if (std::size_t(index) > meta.sizes.size()) {
                return false;
            }
            sizes += index >= 1 && meta.sizes[std::size_t(index - 1)] ? 1 : 0;
        }
        if (sizes > 1) {
            return false;
        }
    }
    return true;
}

// The file's item boxes; none when there are none, or when a box cannot be read, or comes twice:
// libheif reads the first of each, so a second one is where a walk and libheif would part.
std::optional<Meta> readMeta(QByteArrayView file)
{
    std::optional<Meta> found;
    for (const Box& top : boxes(file)) {
        if (top.type != fourcc("meta")) {
            continue;
        }
        if (found || top.body.size() < 4) {
            return std::nullopt;
        }
        Meta meta;
        std::set<quint32> seen;
        for (const Box& box : boxes(top.body.sliced(4))) {
            static const std::set<quint32> once{fourcc("pitm"), fourcc("iinf"), fourcc("iloc"),
                                                fourcc("iref"), fourcc("iprp"), fourcc("idat")};
            if (once.contains(box.type) && !seen.insert(box.type).second) {
                return std::nullopt;
            }
            bool read = true;
            if (box.type == fourcc("pitm")) {
                Fields fields(box.body);
                const int version = int(fields.read(1));
                fields.read(3);
                meta.primary = quint32(fields.read(version == 0 ? 2 : 4));
                read = !fields.failed();
            } else if (box.type == fourcc("iinf")) {
                read = readItemInfo(box.body, meta);
            } else if (box.type == fourcc("iloc")) {
                read = readLocations(box.body, meta);
            } else if (box.type == fourcc("iref")) {
                read = readReferences(box.body, meta);
            } else if (box.type == fourcc("iprp")) {
                read = readProperties(box.body, meta);
            } else if (box.type == fourcc("idat")) {
                meta.hasItemData = true;
                meta.itemData = box.body;
            }
            if (!read) {
                return std::nullopt;
            }
        }
        if (!seen.contains(fourcc("pitm")) || !propertiesHoldTogether(meta)) {
            return std::nullopt;
        }
        found = std::move(meta);
    }
    return found;
}

// The item's stored size (its 'ispe'), when it has one.
std::optional<QSize> storedSize(const Meta& meta, quint32 id)
{
    const auto indexes = meta.properties.find(id);
    if (indexes == meta.properties.end()) {
        return std::nullopt;
    }
    for (const int index : indexes->second) {
        if (index >= 1 && std::size_t(index) <= meta.sizes.size() && meta.sizes[std::size_t(index - 1)]) {
            const auto [width, height] = *meta.sizes[std::size_t(index - 1)];
            return QSize(int(std::min<quint32>(width, INT_MAX)), int(std::min<quint32>(height, INT_MAX)));
        }
    }
    return std::nullopt;
}

// The first `wanted` bytes of an item's data, its extents joined as libheif joins them; none when
// an extent lies outside the file or the item data box, which libheif skips or refuses.
std::optional<QByteArray> itemBytes(const Meta& meta, QByteArrayView file, quint32 id, qsizetype wanted)
{
    const auto location = meta.locations.find(id);
    if (location == meta.locations.end()) {
        return std::nullopt;
    }
    const Location& at = location->second;
    if (at.method > 1 || (at.method == 1 && !meta.hasItemData)) {
        return std::nullopt;
    }
    const QByteArrayView source = at.method == 1 ? meta.itemData : file;
    const auto size = quint64(source.size());
    QByteArray joined;
    for (const Extent& extent : at.extents) {
        quint64 start = 0;
        if (__builtin_add_overflow(at.base, extent.offset, &start) || start > size || extent.length > size - start) {
            return std::nullopt;
        }
        const auto take = std::min<quint64>(extent.length, quint64(wanted - joined.size()));
        joined.append(source.sliced(qsizetype(start), qsizetype(take)));
    }
    return joined;
}

// The layout a grid or overlay item's own data asks for.
struct Canvas {
    QSize size;
    quint64 rows = 0; // a grid's; none for an overlay
    quint64 columns = 0;
};

std::optional<Canvas> canvasOf(const Meta& meta, QByteArrayView file, quint32 id, quint32 type)
{
    // A version, flags, a grid's rows and columns or an overlay's background, and two sides of at
    // most four bytes each.
    const std::optional<QByteArray> data = itemBytes(meta, file, id, 20);
    if (!data) {
        return std::nullopt;
    }
    Fields fields(*data);
    if (fields.read(1) != 0) {
        return std::nullopt; // libheif reads version 0 alone
    }
    const bool wide = (fields.read(1) & 1) != 0;
    Canvas canvas;
    if (type == fourcc("grid")) {
        canvas.rows = fields.read(1) + 1;
        canvas.columns = fields.read(1) + 1;
    } else {
        fields.read(8); // the background colour
    }
    const quint64 width = fields.read(wide ? 4 : 2);
    const quint64 height = fields.read(wide ? 4 : 2);
    if (fields.failed()) {
        return std::nullopt;
    }
    canvas.size = QSize(int(std::min<quint64>(width, INT_MAX)), int(std::min<quint64>(height, INT_MAX)));
    return canvas;
}

std::optional<QSize> canvasSize(const Meta& meta, QByteArrayView file, quint32 id, quint32 type)
{
    const std::optional<Canvas> canvas = canvasOf(meta, file, id, type);
    return canvas ? std::optional(canvas->size) : std::nullopt;
}

bool isComposed(quint32 type)
{
    return type == fourcc("grid") || type == fourcc("iovl");
}

// False when the items the primary image is made of do not hold together: the item boxes cannot
// be read whole or come twice, the primary item or one it is derived from is not declared, or is
// not an image libheif decodes (libheif 1.15 stops the process on an assertion for that), a grid's
// or overlay's own data cannot be read, or a grid's tiles cannot fill its canvas: too few of them,
// too small, or of no stated size (every image item of a whole file states one). libheif fills the
// rest of a grid without a word, so a file of a few hundred bytes would cost seconds and gigabytes
// of blank canvas.
bool holdsTogether(QByteArrayView file)
{
    const std::optional<Meta> meta = readMeta(file);
    if (!meta) {
        return false;
    }
    static const std::set<quint32> images{fourcc("hvc1"), fourcc("av01"), fourcc("grid"), fourcc("iden"),
                                          fourcc("iovl")};
    const auto type = meta->types.find(meta->primary);
    if (type == meta->types.end() || !images.contains(type->second)) {
        return false;
    }
    // The same levels the size check follows.
    std::set<quint32> level{meta->primary};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::set<quint32> next;
        for (const quint32 id : level) {
            const quint32 itemType = meta->types.at(id);
            if (isComposed(itemType) && !canvasOf(*meta, file, id, itemType)) {
                return false;
            }
            const auto from = meta->derivedFrom.find(id);
            if (from == meta->derivedFrom.end()) {
                continue;
            }
            for (const quint32 part : from->second) {
                const auto partType = meta->types.find(part);
                if (partType == meta->types.end() || !images.contains(partType->second)) {
                    return false;
                }
                next.insert(part);
            }
        }
        level = std::move(next);
    }
    if (type->second != fourcc("grid")) {
        return true;
    }
    const std::optional<Canvas> canvas = canvasOf(*meta, file, meta->primary, type->second);
    if (!canvas) {
        return false;
    }
    const auto tiles = meta->derivedFrom.find(meta->primary);
    if (tiles == meta->derivedFrom.end() || tiles->second.size() != canvas->rows * canvas->columns) {
        return false;
    }
    const std::optional<QSize> tile = storedSize(*meta, tiles->second.front());
    return tile
           && (canvas->columns * quint64(std::max(tile->width(), 0)) >= quint64(canvas->size.width())
               && canvas->rows * quint64(std::max(tile->height(), 0)) >= quint64(canvas->size.height()));
}

qint64 bytesOf(QSize size, int bitDepth)
{
    return ImageInfo{size.width(), size.height(), bitDepth}.decodedBytes();
}

// The largest image decoding the primary item makes along the way: its canvas when it is a grid or
// an overlay, or any one of the images it is made of, whichever needs the most bytes.
std::optional<QSize> largestDecoded(QByteArrayView file, int bitDepth)
{
    const std::optional<Meta> meta = readMeta(file);
    if (!meta) {
        return std::nullopt;
    }
    std::optional<QSize> largest;
    const auto consider = [&](std::optional<QSize> size) {
        if (size && (!largest || bytesOf(*size, bitDepth) > bytesOf(*largest, bitDepth))) {
            largest = size;
        }
    };
    // Derived items (a grid of identities of tiles, say) are followed a few levels down.
    std::set<quint32> level{meta->primary};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::set<quint32> next;
        for (const quint32 id : level) {
            consider(storedSize(*meta, id));
            const auto type = meta->types.find(id);
            if (type != meta->types.end() && isComposed(type->second)) {
                consider(canvasSize(*meta, file, id, type->second));
            }
            if (const auto from = meta->derivedFrom.find(id); from != meta->derivedFrom.end()) {
                next.insert(from->second.begin(), from->second.end());
            }
        }
        level = std::move(next);
    }
    return largest;
}

// libheif's own default for heif_context_set_maximum_image_size_limit (its MAX_IMAGE_WIDTH).
constexpr int libheifDefaultSide = 32768;

Context readContext(const QByteArray& bytes, int maximumSide)
{
    Context context(heif_context_alloc());
    if (!context) {
        return nullptr;
    }
    // libheif refuses any image, grid or tile with a side at or over this, before reading it.
    heif_context_set_maximum_image_size_limit(context.get(), maximumSide);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                   static_cast<size_t>(bytes.size()), nullptr)
            .code
        != heif_error_Ok) {
        return nullptr;
    }
    return context;
}

Handle primaryHandle(heif_context* context)
{
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context, &rawHandle).code != heif_error_Ok) {
        return nullptr;
    }
    return Handle(rawHandle);
}

// The header's own size and depth, with the largest image decoding will make along the way.
std::optional<ImageInfo> inspect(const QByteArray& bytes)
{
    // The header is read whatever size it states, so a refusal can name that size; nothing is
    // decoded here.
    const Context context = readContext(bytes, std::numeric_limits<int>::max());
    const Handle handle = context ? primaryHandle(context.get()) : nullptr;
    if (!handle) {
        return std::nullopt;
    }
    const int depth = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    ImageInfo info{heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()),
                   depth > 0 ? depth : 8};
    info.decodeWidth = info.width;
    info.decodeHeight = info.height;
    const std::optional<QSize> largest = largestDecoded(QByteArrayView(bytes), info.bitDepth);
    if (largest && bytesOf(*largest, info.bitDepth) > bytesOf(QSize(info.width, info.height), info.bitDepth)) {
        info.decodeWidth = largest->width();
        info.decodeHeight = largest->height();
    }
    info.holdsTogether = holdsTogether(QByteArrayView(bytes));
    return info;
}

void releaseImage(void* image)
{
    heif_image_release(static_cast<heif_image*>(image));
}

} // namespace

qint64 ImageInfo::decodedBytes() const
{
    const qint64 bytesPerChannel = (static_cast<qint64>(std::max(bitDepth, 1)) + 7) / 8;
    qint64 largest = 0;
    for (const auto& [w, h] : {std::pair(width, height), std::pair(decodeWidth, decodeHeight)}) {
        qint64 bytes = 0;
        if (w < 0 || h < 0 || __builtin_mul_overflow(static_cast<qint64>(w) * h, 4 * bytesPerChannel, &bytes)) {
            return std::numeric_limits<qint64>::max();
        }
        largest = std::max(largest, bytes);
    }
    return largest;
}

qint64 ImageInfo::workingBytes() const
{
    const qint64 output = decodedBytes();
    qint64 working = 0;
    if (__builtin_mul_overflow(output / 4, 7, &working)) {
        return std::numeric_limits<qint64>::max();
    }
    return working;
}

std::optional<ImageInfo> primaryImageInfo(const QByteArray& bytes)
{
    return inspect(bytes);
}

std::optional<QImage> decode(const QByteArray& bytes, qint64 maxDecodedBytes)
{
    // A hostile file may ask for gigabytes, in its header or only in a grid's data or a tile:
    // refuse before libheif allocates the planes.
    const std::optional<ImageInfo> info = inspect(bytes);
    if (!info || info->width <= 0 || info->height <= 0 || info->workingBytes() > maxDecodedBytes
        || !info->holdsTogether) {
        return std::nullopt;
    }
    // And libheif's own limit holds what it meets to the largest side checked above, never above
    // its default: it squares the side it is given into a limit on pixels, so a higher side would
    // let a canvas it never checked through. HEVC codes a picture in blocks of up to 64 pixels a
    // side and libheif checks the coded picture, before cropping it to the stated size, so the
    // side allowed is the checked one rounded up to whole blocks.
    constexpr int largestCodingBlock = 64;
    const int checkedSide = std::max({info->width, info->height, info->decodeWidth, info->decodeHeight});
    const int codedSide = checkedSide > libheifDefaultSide - largestCodingBlock
                              ? libheifDefaultSide - 1
                              : (checkedSide + largestCodingBlock - 1) / largestCodingBlock * largestCodingBlock;
    const Context context = readContext(bytes, codedSide + 1);
    const Handle handle = context ? primaryHandle(context.get()) : nullptr;
    if (!handle) {
        return std::nullopt;
    }
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
        != heif_error_Ok) {
        return std::nullopt;
    }
    Image decoded(rawImage);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(decoded.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (plane == nullptr || width <= 0 || height <= 0 || stride < width * 4
        || heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8) {
        return std::nullopt;
    }
    // The image keeps libheif's pixels rather than a copy of them: one full-size copy at a time.
    QImage result(plane, width, height, stride, QImage::Format_RGBA8888, &releaseImage, decoded.get());
    if (result.isNull()) {
        return std::nullopt;
    }
    decoded.release();
    return result;
}

} // namespace KestrunePlatform::HeifCodec
