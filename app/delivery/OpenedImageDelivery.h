#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QPainter;
class QWidget;

namespace Kestrune {

class CaptureSession;

// Opens image files and clipboard images in the editor as captures of kind `opened`, scanned for
// sensitive content like any capture. Every decode runs in a decoding process (DecodingProcess)
// waited on by a worker, the clipboard's read under a 30-second deadline, and every open of a
// file under the decoding deadline, so a hostile file, a stalled mount or a clipboard owner that
// never answers leaves the interface live; whatever was refused is told to the user in one alert.
// Main thread unless a function says otherwise.
namespace OpenedImageDelivery {

// Why nothing was opened: the sentence the user reads.
struct Unreadable {
    QString reason;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using ReadResult = std::expected<QImage, Unreadable>;

inline constexpr std::chrono::seconds readDeadline{30};

// The caller's read on a worker, which must decode through DecodingProcess: the process's deadline
// bounds it, and the worker ends with its answer. Shows nothing itself.
void readImage(std::function<ReadResult()> work, QObject* context, std::function<void(ReadResult)> done);

// A file from outside, decoded in a decoding process while the calling thread waits: regular
// files only, the header's size and depth checked before any pixel, turned upright by its stored
// orientation.
ReadResult decode(const QString& path);
// Clipboard bytes, decoded the same way.
ReadResult decode(const QByteArray& data);

// The panel's file types, as name patterns: every kind the decoder opens.
const QStringList& openableTypes();

// Asks for the file to open; none when the user cancelled. The standard panel is Qt's own file
// dialog (not the desktop's, which could hand us a path through a portal we cannot check).
using FilePanel = std::function<std::optional<QString>()>;
void setFilePanel(FilePanel panel); // none: the standard panel

// Where an opened session is shown: the shell points it at the editor at start-up.
using EditorOpener = std::function<void(std::shared_ptr<CaptureSession>)>;
void setEditorOpener(EditorOpener opener);

// An open-file operation is under way (from the panel until its end).
bool filePanelUp();

// The open-file action. The caller has claimed the capture gate; every path releases it, and a
// chosen file's releases it before its picture decodes: captures go on meanwhile, and the editor
// opens once the picture is ready and no capture holds the gate.
void openFile();

// Registers the image as an `opened` session, opens its editor, queues its content scan and gives
// the registration's hold back. `source` ("file", "clipboard") only appears in the log.
std::shared_ptr<CaptureSession> openInEditor(const QImage& image, const QString& source);

// --- clipboard ---

// What a clipboard read may offer, by the rules of the read.
struct CloneOutcome {
    enum class Case {
        cloned,     // `path` is a private copy of the file: read it
        unclonable, // no copy could be made: read the named file itself
        refused,    // the named item is not a regular file: read nothing
    };
    Case outcome = Case::unclonable;
    QString path; // cloned only
    friend bool operator==(const CloneOutcome&, const CloneOutcome&) = default;
};

// One offer's bytes, held once: in a sealed memory file, which the decoding process reads.
class OfferBytes {
public:
    // A copy of `bytes` in a fresh file (empty when none could be made).
    OfferBytes(const QByteArray& bytes); // NOLINT(google-explicit-constructor): offers are bytes
    // An empty file, filled by append and then sealed; -1 when none could be made.
    static OfferBytes empty();
    OfferBytes(OfferBytes&& other) noexcept;
    OfferBytes& operator=(OfferBytes&& other) noexcept;
    OfferBytes(const OfferBytes&) = delete;
    OfferBytes& operator=(const OfferBytes&) = delete;
    ~OfferBytes();

    int descriptor() const { return m_descriptor; }
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_descriptor < 0 || m_size <= 0; }

    // Adds bytes at the end of a file not yet sealed; false when it cannot.
    bool append(const char* data, qsizetype size);
    // Seals the file once filled, so the decoding process gets exactly these bytes.
    bool seal();

private:
    OfferBytes() = default;
    int m_descriptor = -1;
    qint64 m_size = 0;
};

// What was read of the clipboard's content. Its bytes are fetched one type at a time, when the
// read comes to that type, so one read never holds more than one offer's bytes.
struct FetchedItem {
    std::optional<QString> path;        // the file the content names, when it names one
    QStringList advertisedImageTypes;   // the image types it offers, in its order
    // The bytes the owner gives for a type; none (or empty) when it gives none.
    std::function<std::optional<OfferBytes>(const QString& type)> fetch;
    std::optional<CloneOutcome> clone;  // present exactly when `path` is
};

// The clipboard's targets that name an image type we can decode (Qt's readers, SVG, PDF), in order.
QStringList imageTypes(const QStringList& targets);

// The open-clipboard action: claims the capture gate itself and releases it at the end.
void openClipboard();

// Reads the clipboard on the calling thread (a worker), giving up at `giveUpAt` or when the
// application quits: then it answers clipboardTimedOut and nothing further is fetched or decoded.
ReadResult readClipboard(std::chrono::steady_clock::time_point giveUpAt);

// Chooses the image among the items, fetching their offers in order (the named file, PNG, TIFF,
// then the other advertised types) and stopping at the first that decodes; otherwise the reason
// none could be opened, which names the size when an offer was refused as too large. Past
// `giveUpAt`, or once the application quits, it fetches and decodes nothing more and answers
// clipboardTimedOut.
ReadResult decodeFetched(const std::vector<FetchedItem>& items,
                         std::optional<std::chrono::steady_clock::time_point> giveUpAt = std::nullopt);

// Why nothing was opened when the clipboard's read ran out of time.
Unreadable clipboardTimedOut();

// For tests: how long the open-clipboard action waits (none: readDeadline).
void setReadDeadlineForTesting(std::optional<std::chrono::milliseconds> deadline);

// Bytes of another image type, decoded in this process: vectors (SVG, PDF) drawn, bitmaps
// through Qt's readers. The clipboard's offers themselves go to the decoding process.
std::optional<QImage> fallbackImage(const QString& type, const QByteArray& bytes);

// The pixel size a picture of `points` is drawn at, by the one vector rule of ImageFileDecoder.
std::optional<QSize> vectorPixelSize(QSizeF points);

// Draws a vector picture by that rule (a scale that fails to draw gives way to half of it) and
// logs the size drawn; none when no scale draws.
std::optional<QImage> rasterizeVector(QSizeF points, const std::function<QImage(QSize)>& render);

// --- clones of files named on the clipboard ---

// A private copy-on-write clone of the file in a fresh private folder on its file system.
CloneOutcome cloneForReading(const QString& path);
// True when the folder is gone or is not ours to remove (its entry is forgotten); false to retry.
bool removeCloneDirectory(const QString& folder);
void scheduleRemoval(const QString& folder);
void retryPendingRemovals();
void removeClones(const std::vector<FetchedItem>& items);
// The folder that fell off the list when it was full.
std::optional<QString> addPendingRemoval(const QString& folder);
// Whether the folder lies on a mounted file system of that device number.
bool isOnMountedVolume(const QString& folder, quint64 device);

// For tests: the folders waiting for removal, oldest first, and whether a folder is registered.
QStringList pendingRemovals();
bool isRegisteredCloneDirectory(const QString& folder);
// For tests: registers a folder as if a clone had made it (its identity read now).
void registerCloneDirectory(const QString& folder);
// For tests: where clone folders are made (none: the private cache folder).
void setCloneParentForTesting(std::optional<QString> parent);

inline constexpr int maximumPendingRemovals = 32;

} // namespace OpenedImageDelivery
} // namespace Kestrune
