#include "platform/codecs/PngCodec.h"

#include "platform/codecs/ImageOpacity.h"

#include <QColorSpace>
#include <QThread>
#include <QThreadPool>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <csetjmp>
#include <memory>
#include <mutex>
#include <vector>

namespace KestrunePlatform::PngCodec {
namespace {

constexpr int compressionLevel = 3;

struct Output {
    const HeifCodec::ByteSink* sink;
    bool failed = false;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* output = static_cast<Output*>(png_get_io_ptr(png));
    if (!output->failed && !(*output->sink)(reinterpret_cast<const char*>(data), length)) {
        output->failed = true;
        png_error(png, "the output refused the bytes");
    }
}

void flushNothing(png_structp) { }

// Errors unwind to the setjmp in writeFile and come out as a failed encoding; warnings are of no
// use to the user.
[[noreturn]] void stopWriting(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) { }

struct Extras {
    QByteArray profile;
    QByteArray profileName;
    std::vector<QByteArray> texts; // key, value, key, value ...
    std::vector<png_text> entries; // pointing into texts
};

// One horizontal band of the image's rows, compressed on its own: a raw deflate stream that ends
// in a full flush (the last band: the final block), so that the bands laid end to end form one
// zlib stream, as a decoder reads it.
struct Band {
    int firstRow = 0;
    int endRow = 0;
    QByteArray deflated;
    uLong adler = 1; // of the band's filtered bytes alone
    qint64 filteredBytes = 0;
    bool failed = false;
};

// Rows of an image that the writer does not read directly, each converted by Qt's own conversion
// as the writer reaches it. The two latest are kept, the row and the row above it, so that a band
// read from top to bottom converts each row once; one per band.
class ConvertedRows {
public:
    const uchar* row(const QImage& image, QImage::Format target, int y)
    {
        Slot* older = &m_slots[0];
        for (Slot& slot : m_slots) {
            if (slot.y == y) {
                return slot.line.constBits();
            }
            older = slot.y < older->y ? &slot : older;
        }
        // The row itself, read in place; only the converted copy is made.
        const QImage line(image.constScanLine(y), image.width(), 1, image.bytesPerLine(), image.format());
        older->line = line.convertToFormat(target);
        older->y = older->line.isNull() ? std::numeric_limits<int>::min() : y;
        return older->line.isNull() ? nullptr : older->line.constBits();
    }

private:
    struct Slot {
        int y = std::numeric_limits<int>::min();
        QImage line;
    };
    std::array<Slot, 2> m_slots;
};

// The pixel bytes of each row as the file stores them: RGB for an opaque image, straight RGBA
// otherwise. The capture formats are read straight from the image; any other format is converted
// row by row, never whole, so that writing never holds a second copy of the picture.
class RowSource {
public:
    RowSource(const QImage& image, bool opaque)
        : m_image(image)
        , m_channels(opaque ? 3 : 4)
    {
        const QImage::Format format = image.format();
        if (opaque && (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
                       || format == QImage::Format_ARGB32_Premultiplied)) {
            m_layout = Layout::bgrx; // alpha is 0xFF throughout, so premultiplied equals straight
        } else if (opaque && (format == QImage::Format_RGBX8888 || format == QImage::Format_RGBA8888
                              || format == QImage::Format_RGBA8888_Premultiplied)) {
            m_layout = Layout::rgbx;
        } else if ((opaque && format == QImage::Format_RGB888) || (!opaque && format == QImage::Format_RGBA8888)) {
            m_layout = Layout::same;
        } else {
            m_layout = Layout::converted;
            m_target = opaque ? QImage::Format_RGB888 : QImage::Format_RGBA8888;
        }
    }

    bool isNull() const { return m_image.isNull(); }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    qsizetype rowBytes() const { return qsizetype(m_image.width()) * m_channels; }

    // Row y predicted from the row above ("up"; the first row from zeros), with its filter-type
    // byte in front, in one pass over the image's own rows. On screen content "up" comes within a
    // few per cent of trying every filter on every row, at a fraction of the time. `converted`
    // holds the rows of a format read through a conversion, one for each band; false when a row
    // could not be converted (no memory).
    bool filterUp(int y, uchar* out, ConvertedRows& converted) const
    {
        *out++ = PNG_FILTER_VALUE_UP;
        if (m_layout == Layout::converted) {
            const uchar* above = y == 0 ? nullptr : converted.row(m_image, m_target, y - 1);
            const uchar* row = converted.row(m_image, m_target, y);
            if (!row || (y > 0 && !above)) {
                return false;
            }
            if (y == 0) {
                predict<true>(Layout::same, row, row, out);
            } else {
                predict<false>(Layout::same, row, above, out);
            }
            return true;
        }
        const uchar* row = m_image.constScanLine(y);
        if (y == 0) {
            predict<true>(m_layout, row, row, out);
        } else {
            predict<false>(m_layout, row, m_image.constScanLine(y - 1), out);
        }
        return true;
    }

private:
    enum class Layout { same, bgrx, rgbx, converted };

    template <bool firstRow>
    void predict(Layout layout, const uchar* row, const uchar* above, uchar* out) const
    {
        static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGB32 is stored B, G, R, X");
        const auto up = [&](qsizetype i) { return firstRow ? uchar(0) : above[i]; };
        const int width = m_image.width();
        switch (layout) {
        case Layout::same:
        case Layout::converted:
            for (qsizetype i = 0, n = rowBytes(); i < n; ++i) {
                out[i] = uchar(row[i] - up(i));
            }
            break;
        case Layout::bgrx:
            for (int x = 0; x < width; ++x) {
                out[x * 3] = uchar(row[x * 4 + 2] - up(x * 4 + 2));
                out[x * 3 + 1] = uchar(row[x * 4 + 1] - up(x * 4 + 1));
                out[x * 3 + 2] = uchar(row[x * 4] - up(x * 4));
            }
            break;
        case Layout::rgbx:
            for (int x = 0; x < width; ++x) {
                out[x * 3] = uchar(row[x * 4] - up(x * 4));
                out[x * 3 + 1] = uchar(row[x * 4 + 1] - up(x * 4 + 1));
                out[x * 3 + 2] = uchar(row[x * 4 + 2] - up(x * 4 + 2));
            }
            break;
        }
    }

    QImage m_image;
    int m_channels;
    Layout m_layout = Layout::same;
    QImage::Format m_target = QImage::Format_Invalid;
};

// Feeds bytes to a raw deflate stream, growing the band's output as it fills.
bool deflateInto(z_stream& stream, const uchar* data, std::size_t size, int flush, QByteArray& out)
{
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    do {
        if (out.size() - qsizetype(stream.total_out) < 65536) {
            out.resize(std::max<qsizetype>(out.size() * 2, qsizetype(stream.total_out) + 65536));
        }
        stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(std::min<qsizetype>(out.size() - qsizetype(stream.total_out), 1 << 30));
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR) {
            return false;
        }
        if (flush == Z_FINISH && status == Z_STREAM_END) {
            return true;
        }
    } while (stream.avail_in > 0 || stream.avail_out == 0);
    return flush != Z_FINISH;
}

// The band's rows, filtered and deflated. A band after the first is primed with the previous
// band's last 32 KiB of filtered bytes, the window a single stream would have had there, so that
// splitting costs next to nothing in size.
void compressBand(const RowSource& rows, Band& band, bool last)
{
    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        band.failed = true;
        return;
    }
    const qsizetype filteredRow = rows.rowBytes() + 1;
    std::vector<uchar> filtered(static_cast<std::size_t>(filteredRow));
    ConvertedRows converted;
    bool ok = true;
    if (band.firstRow > 0) {
        constexpr qsizetype window = 32768;
        const int primingRows = int(std::min<qsizetype>(band.firstRow, (window + filteredRow - 1) / filteredRow));
        std::vector<uchar> dictionary(std::size_t(primingRows * filteredRow));
        for (int i = 0; ok && i < primingRows; ++i) {
            ok = rows.filterUp(band.firstRow - primingRows + i, dictionary.data() + i * filteredRow, converted);
        }
        const qsizetype take = std::min<qsizetype>(window, qsizetype(dictionary.size()));
        ok = ok && deflateSetDictionary(&stream, dictionary.data() + dictionary.size() - std::size_t(take),
                                  static_cast<uInt>(take))
            == Z_OK;
    }
    band.filteredBytes = qint64(band.endRow - band.firstRow) * filteredRow;
    // Room for the worst case up front: pages the output never reaches are never touched, and the
    // bytes are never moved to a larger buffer.
    band.deflated.resize(qsizetype(deflateBound(&stream, uLong(band.filteredBytes))) + 16);
    for (int y = band.firstRow; ok && y < band.endRow; ++y) {
        ok = rows.filterUp(y, filtered.data(), converted);
        if (!ok) {
            break;
        }
        band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(filteredRow));
        const bool lastRow = y + 1 == band.endRow;
        ok = deflateInto(stream, filtered.data(), std::size_t(filteredRow),
                         lastRow ? (last ? Z_FINISH : Z_FULL_FLUSH) : Z_NO_FLUSH, band.deflated);
    }
    band.deflated.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    band.failed = !ok;
}

// Qt's thread pool hands a task to its thread through locks ThreadSanitizer cannot see (Qt is not
// built for it): a sanitized build is told of the hand-over, so that it reports only real races.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
char poolHandOver;
void handOver() { __tsan_release(&poolHandOver); }
void takeOver() { __tsan_acquire(&poolHandOver); }
#else
void handOver() { }
void takeOver() { }
#endif

// The threads that compress bands beside the caller. They are our own, so that a band never
// queues behind other work on the application's shared pool.
QThreadPool& bandThreads()
{
    static QThreadPool* pool = [] {
        auto* threads = new QThreadPool; // lives for the process
        threads->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        threads->setExpiryTimeout(30000);
        return threads;
    }();
    return *pool;
}

// What the caller and the helpers share. Helpers that start after every band is taken leave at
// once, so the caller never waits for a helper that has not begun. The caller takes the bands
// away once the last is done, so a helper counts them from `count`, never from the vector.
struct BandWork {
    BandWork(const RowSource& source, std::size_t bandCount)
        : rows(&source)
        , bands(bandCount)
        , count(bandCount)
    {
    }
    const RowSource* rows;
    std::vector<Band> bands;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;

    void work()
    {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            compressBand(*rows, bands[i], i + 1 == count);
            const std::lock_guard lock(mutex);
            if (++done == count) {
                finished.notify_all();
            }
        }
    }
};

// The whole image as one zlib stream, its bands compressed in parallel; empty when zlib fails.
std::vector<Band> compressRows(const RowSource& rows)
{
    // Bands of about 512 KiB of pixels keep each thread busy long enough to pay for its
    // priming window, and a few more bands than threads even out their speeds.
    const qint64 pixelBytes = qint64(rows.rowBytes()) * rows.height();
    const int threads = bandThreads().maxThreadCount() + 1;
    const int count = int(std::clamp<qint64>(pixelBytes / (512 * 1024), 1, std::min(2 * threads, rows.height())));
    auto work = std::make_shared<BandWork>(rows, std::size_t(count));
    for (int i = 0; i < count; ++i) {
        work->bands[std::size_t(i)].firstRow = int(qint64(rows.height()) * i / count);
        work->bands[std::size_t(i)].endRow = int(qint64(rows.height()) * (i + 1) / count);
    }
    for (int i = 1; i < std::min(count, threads); ++i) {
        std::function<void()> task = [work] {
            takeOver();
            work->work();
        };
        handOver();
        bandThreads().start(std::move(task));
    }
    work->work();
    {
        std::unique_lock lock(work->mutex);
        work->finished.wait(lock, [&] { return work->done == work->count; });
    }
    std::vector<Band> bands = std::move(work->bands);
    if (std::any_of(bands.begin(), bands.end(), [](const Band& b) { return b.failed; })) {
        return {};
    }
    return bands;
}

bool writeFile(png_structp png, png_infop info, const QImage& image, const RowSource& rows, bool opaque, Extras& extras,
               const std::vector<Band>& bands)
{
    // Nothing with a destructor lives in this function: a libpng error jumps back out of it.
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width()), static_cast<png_uint_32>(rows.height()), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!extras.profile.isEmpty()) {
        png_set_iCCP(png, info, extras.profileName.isEmpty() ? "ICC profile" : extras.profileName.constData(),
                     PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(extras.profile.constData()),
                     static_cast<png_uint_32>(extras.profile.size()));
    }
    if (!extras.entries.empty()) {
        png_set_text(png, info, extras.entries.data(), static_cast<int>(extras.entries.size()));
    }
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::max(image.dotsPerMeterX(), 0)),
                 static_cast<png_uint_32>(std::max(image.dotsPerMeterY(), 0)), PNG_RESOLUTION_METER);
    // libpng writes the signature and every chunk before the pixels; the pixels' zlib stream is
    // ours: its two-byte header (32 KiB window, compression level 3 of 0-3 said as "fast"), the
    // bands, then the Adler-32 of all the filtered bytes.
    png_write_info(png, info);
    uLong adler = 1;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const Band& band = bands[i];
        adler = i == 0 ? band.adler : adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredBytes));
    }
    // Chunks stay far below the format's 2 GiB limit however tall the image.
    constexpr qsizetype chunkLimit = qsizetype(1) << 30;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const QByteArray& deflated = bands[i].deflated;
        qsizetype offset = 0;
        do {
            const qsizetype piece = std::min(chunkLimit, deflated.size() - offset);
            const bool first = i == 0 && offset == 0;
            const bool last = i + 1 == bands.size() && offset + piece == deflated.size();
            png_write_chunk_start(png, reinterpret_cast<png_const_bytep>("IDAT"),
                                  static_cast<png_uint_32>(piece + (first ? 2 : 0) + (last ? 4 : 0)));
            if (first) {
                static constexpr png_byte zlibHeader[2] = {0x78, 0x5E};
                png_write_chunk_data(png, zlibHeader, 2);
            }
            png_write_chunk_data(png, reinterpret_cast<png_const_bytep>(deflated.constData() + offset),
                                 static_cast<png_size_t>(piece));
            if (last) {
                const png_byte trailer[4] = {png_byte(adler >> 24), png_byte(adler >> 16), png_byte(adler >> 8),
                                             png_byte(adler)};
                png_write_chunk_data(png, trailer, 4);
            }
            png_write_chunk_end(png);
            offset += piece;
        } while (offset < deflated.size());
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

} // namespace

bool canEncode(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return !image.isNull();
    default:
        return false;
    }
}

bool encode(const QImage& image, const HeifCodec::ByteSink& sink)
{
    if (!canEncode(image)) {
        return false;
    }
    // The four formats with alpha that this writer takes keep it in the fourth byte of a pixel.
    const bool opaque = ImageOpacity::everyPixelOpaque(image);
    const RowSource rows(image, opaque);
    if (rows.isNull()) {
        return false;
    }
    const std::vector<Band> bands = compressRows(rows);
    if (bands.empty()) {
        return false;
    }
    // Kept alive until the file is written: libpng holds pointers into them.
    Extras extras;
    if (image.colorSpace().isValid()) {
        extras.profile = image.colorSpace().iccProfile();
        extras.profileName = image.colorSpace().description().left(79).toLatin1();
    }
    for (const QString& key : image.textKeys()) {
        extras.texts.push_back(key.left(79).toLatin1());
        extras.texts.push_back(image.text(key).toUtf8());
    }
    for (std::size_t i = 0; i + 1 < extras.texts.size(); i += 2) {
        png_text entry{};
        entry.compression = PNG_ITXT_COMPRESSION_NONE;
        entry.key = extras.texts[i].data();
        entry.text = extras.texts[i + 1].data();
        entry.itxt_length = static_cast<png_size_t>(extras.texts[i + 1].size());
        extras.entries.push_back(entry);
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, stopWriting, ignoreWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Output output{&sink};
    png_set_write_fn(png, &output, writeBytes, flushNothing);
    const bool written = writeFile(png, info, image, rows, opaque, extras, bands);
    png_destroy_write_struct(&png, &info);
    return written && !output.failed;
}

} // namespace KestrunePlatform::PngCodec
