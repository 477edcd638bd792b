/*
 * Turns a captured image into a file, a clipboard copy and whatever the user has to be told.
 * deliver() starts on the main thread and sends prepare() to a worker, which encodes, names and
 * publishes the file; finishDelivery() then handles history, clipboard and alert or sound back on
 * the main thread. A timer watches the folder meanwhile: if it stays silent too long,
 * keepWithoutFile() answers the caller instead, and the late worker only settles its file.
 * Captures get their final name by hard link, exclusive creation or a rename that refuses to
 * replace, so a file already there keeps its content.
 */
#include "app/delivery/CaptureDelivery.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureHistory.h"
#include "app/capture/WindowCaptureService.h"
#include "app/common/Preferences.h"
#include "app/delivery/KeptElsewhere.h"
#include "app/delivery/WritesInFlight.h"
#include "kit/core/Precondition.h"
#include "kit/core/PrivateFolder.h"
#include "kit/image/CaptureName.h"
#include "kit/image/CaptureScaler.h"
#include "platform/files/FolderAnswer.h"
#include "platform/files/RegularFile.h"
#include "platform/log/SystemLog.h"
#include "platform/sound/SoundPlayer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Kestrune {

using KestruneKit::ExportEncoder::Container;
using KestruneKit::ScrollingCaptureLabel;
using KestruneKit::ScrollingCapturePartialCause;

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"capture", message);
}

// Counts the repeats after the first try: a loop with this limit makes at most 17 calls before it
// reports the interruption as an error.
constexpr int retriesWhileInterrupted = 16;
// The highest number tried behind a name, so that the search for a free one ends in any folder.
constexpr qint64 lastCandidate = 100000;

// Worker threads read this without a lock, so it may be exchanged only while no write is running.
std::optional<CaptureDelivery::FileCalls> replacementCalls;

const CaptureDelivery::FileCalls& calls()
{
    static const CaptureDelivery::FileCalls system = CaptureDelivery::FileCalls::system();
    return replacementCalls ? *replacementCalls : system;
}

// Gives the bytes the system calls expect. The array has to outlive the call that uses its
// pointer: it is either a temporary within the same expression or kept in a named variable.
QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// The first candidate carries no number: "Shot" with "png" gives "Shot.png" for k = 1 and "Shot
// 2.png" for k = 2.
QString candidatePath(const QString& folder, const QString& name, const QString& extension, qint64 k)
{
    const QString base = k == 1 ? name : name + QStringLiteral(" ") + QString::number(k);
    return QDir(folder).filePath(base + QStringLiteral(".") + extension);
}

// A fresh UUID keeps writers in the same folder apart, also those of another process. The prefixes
// passed in begin with a dot, which hides the file in ordinary listings.
QString temporaryName(const QString& prefix, const QString& suffix)
{
    return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + suffix;
}

// These errors mean that the file system does not offer hard links here, so another way of
// publishing may work. Others, such as a full disk, are reported as they are.
bool linksRefused(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether the folder allows more than one link per file; no answer counts as unlimited.
bool folderAllowsLinks(const QString& folder)
{
    errno = 0;
    const long limit = calls().linkMax(encoded(folder).constData());
    // pathconf answers -1 both for "no limit" and for a failure, and either way the link's own
    // error is then the one reported. A limit of 1 leaves no room for a second name.
    return limit < 0 || limit > 1;
}

// Carries errno out of the retry loop as a value, before a later call can change it.
struct LinkAttempt {
    int result = 0;
    int error = 0;
};

// One hard link, tried again while interrupted (at most 16 more times).
LinkAttempt linkRetrying(const QString& from, const QString& to)
{
    for (int attempt = 0;; ++attempt) {
        if (calls().link(encoded(from).constData(), encoded(to).constData()) == 0) {
            return {0, 0};
        }
        const int error = errno;
        if (error != EINTR || attempt >= retriesWhileInterrupted) {
            return {-1, error};
        }
    }
}

// Compares device and inode, which two hard links to one file share. Only a failure to look at `a`
// is put into `statError`; when `b` cannot be looked at the answer is false without an error, and
// writeAndPublish() then goes by the content.
bool sameFile(const QString& a, const QString& b, int* statError)
{
    struct stat first {};
    struct stat second {};
    if (::stat(encoded(a).constData(), &first) != 0) {
        *statError = errno;
        return false;
    }
    *statError = 0;
    if (::stat(encoded(b).constData(), &second) != 0) {
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Exclusive creation under each free candidate name, from `k` on.
std::pair<QString, std::optional<CaptureDelivery::FileError>>
createExclusively(const QByteArray& data, const QString& folder, const QString& name, const QString& extension,
                  qint64 k)
{
    // Writes straight under the visible name, so unlike a linked file this one can be seen while
    // it is still growing. A taken name leads to the next number: starting at k = 3 with "Shot
    // 3.png" present, the file becomes "Shot 4.png". Any other error ends the search, as the next
    // name would meet it too.
    for (; k <= lastCandidate; ++k) {
        const QString candidate = candidatePath(folder, name, extension, k);
        const auto error = CaptureDelivery::writeExclusively(data, candidate);
        if (!error) {
            return {candidate, std::nullopt};
        }
        if (!error->isAlreadyExists()) {
            return {candidate, error};
        }
    }
    return {candidatePath(folder, name, extension, lastCandidate), CaptureDelivery::fileWriteFileExists()};
}

// Whether the bytes at `path` differ from `data`; a read error is returned with its own cause.
std::optional<CaptureDelivery::FileError> readBackDiffers(const QString& path, const QByteArray& data, bool* differs)
{
    const int fd = calls().open(encoded(path).constData(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return CaptureDelivery::posixError(errno);
    }
    QByteArray bytes;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, got);
            if (bytes.size() > data.size()) {
                break; // longer: differs, however long it is
            }
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    // The read error was saved before this call, since closing may set errno itself.
    calls().close(fd);
    if (error != 0) {
        return CaptureDelivery::posixError(error);
    }
    *differs = bytes != data;
    return std::nullopt;
}

QString describe(const CaptureDelivery::FileError& error)
{
    return error.description;
}

// --- shutter sound state (main thread) -----------------------------------------------------------

std::shared_ptr<KestrunePlatform::SoundPlayer> replacementPlayer;
// Tells a sound not tried yet from one that was tried and failed, as both leave `shutterID` empty.
bool shutterAttempted = false;
std::optional<quint32> shutterID;

std::shared_ptr<KestrunePlatform::SoundPlayer> player()
{
    return replacementPlayer ? replacementPlayer : KestrunePlatform::SoundPlayer::standard();
}

// The sound service needs a file path; the resource is copied once into the private runtime folder.
const QString bundleMissing = QStringLiteral("missing from bundle");

// The bundled shutter sound as a file of our own (libcanberra plays files); an error says why
// there is none: `bundleMissing` when the sound is not in the bundle at all.
std::expected<QString, QString> shutterSoundFile()
{
    QFile resource(QStringLiteral(":/Sounds/shutter.wav"));
    if (!resource.open(QIODevice::ReadOnly)) {
        return std::unexpected(bundleMissing);
    }
    const QByteArray bytes = resource.readAll();
    const auto folder = KestruneKit::PrivateFolder::runtime(QStringLiteral("Sounds"));
    if (!folder) {
        return std::unexpected(QStringLiteral("its folder is unavailable: ") + folder.error());
    }
    const QString path = QDir(*folder).filePath(QStringLiteral("shutter.wav"));
    // Whatever else stands at the path (a FIFO would block this thread for ever) is replaced.
    const auto existing = KestrunePlatform::RegularFile::read(path, bytes.size());
    // The read is limited to the size of the bundled sound, so a longer file fails it and is
    // replaced just like one with other bytes. An equal copy is used again without writing.
    if (existing && *existing == bytes) {
        return path;
    }
    // Written under another name and then renamed over the target, so that the path never shows a
    // half-written sound.
    const QString temporary = QDir(*folder).filePath(temporaryName(QStringLiteral(".kestrune-"), QStringLiteral(".tmp")));
    if (const auto error = CaptureDelivery::writeExclusively(bytes, temporary)) {
        return std::unexpected(QStringLiteral("it could not be copied: ") + error->description);
    }
    // Our own private folder: replacing a stale copy of our own sound there is safe.
    if (::rename(encoded(temporary).constData(), encoded(path).constData()) != 0) {
        // Taken before removeTemporary(), whose unlink may change errno.
        const int error = errno;
        CaptureDelivery::removeTemporary(temporary);
        return std::unexpected(QStringLiteral("it could not be copied: ") + CaptureDelivery::posixError(error).description);
    }
    return path;
}

// The shutter state and a delivery's watch have no locks and rely on running on the application's
// thread. The application object has to exist as well, because the continuations are sent to it.
void requireMainThread()
{
    KestruneKit::precondition(QCoreApplication::instance() != nullptr
                                  && QThread::currentThread() == QCoreApplication::instance()->thread(),
                              "capture delivery finishes on the main thread");
}

// What the worker half of a delivery hands to the main-thread half.
struct Prepared {
    // False when encoding gave no bytes at all: no write was tried, and finishDelivery() reports
    // just that.
    bool encoded = false;
    // The image at full size for the clipboard. It can be empty although the file was written,
    // when the file has another format and only the PNG failed.
    QByteArray png;
    CaptureDelivery::CaptureFile file;
    QString fileName;
    CaptureDelivery::CaptureWrite write;
    // The file was written and stays where it is. False after a refused write, and also when a
    // copy filed elsewhere made this one superfluous.
    bool landed = false;
    // The two phrases can name different folders: after a rescue this one tells the folder that
    // refused, the next one where the file really is.
    QString chosenFolderPhrase;
    QString writtenInFolderPhrase;
    // The quit filed the capture here while its own write waited on its folder.
    std::optional<QString> filedElsewhere;
};

// The application's name once its look-up has ended; none when it found none or gave no answer.
std::optional<QString> nameOf(QFuture<std::optional<QString>> appName)
{
    // Blocks the worker until the look-up ends. A cancelled look-up ends without a result, so the
    // count is asked before the result is taken.
    appName.waitForFinished();
    return appName.resultCount() > 0 ? appName.result() : std::nullopt;
}

// The worker half, in an order that matters: encode the file, complete its name, offer the bytes
// to the quit, enter the folder, and make the clipboard's PNG last unless the file already needed
// it. Whatever can wait without end therefore comes after the point where the capture can be filed
// by someone else.
Prepared prepare(const QImage& image, CaptureKind kind, const ScrollingCaptureLabel& label,
                 const QFuture<std::optional<QString>>& appName, std::optional<double> pixelsPerPoint,
                 WritesInFlight::Write& write, const std::shared_ptr<KeptElsewhere::Filing>& filing)
{
    Prepared p;
    Container container = Container::png;
    KestruneKit::CaptureOutput::Scale scale = KestruneKit::CaptureOutput::Scale::screen;
    // The format and scale chosen in Settings hold for stills; other kinds keep the PNG at screen
    // resolution set above.
    if (kind == CaptureKind::still) {
        container = Preferences::captureContainer();
        scale = Preferences::captureScale();
    }
    const QString nameTemplate = Preferences::captureNameTemplate();
    // Taken once, before the encoding, so that a slow encoder or folder does not shift the time in
    // the name.
    const QDateTime capturedAt = QDateTime::currentDateTime();

    auto render = [&](qint64 width, qint64 height) {
        KestruneKit::CaptureName::Values values;
        values.date = capturedAt;
        // An opened image has a fixed template and does not wait for an application name.
        if (kind == CaptureKind::opened) {
            values.kind = KestruneKit::CaptureName::Kind::capture;
            return KestruneKit::CaptureName::render(QStringLiteral("Kestrune Image {date} {time}"), values)
                + CaptureDelivery::nameSuffix(label);
        }
        // Asked for only now, after the encoding: the look-up runs beside it.
        values.app = nameOf(appName);
        values.kind = kind == CaptureKind::scrolling ? KestruneKit::CaptureName::Kind::scrollingCapture
                                                     : KestruneKit::CaptureName::Kind::capture;
        values.width = width;
        values.height = height;
        return KestruneKit::CaptureName::render(nameTemplate, values) + CaptureDelivery::nameSuffix(label);
    };

    // The full PNG goes to the clipboard; it is also the file when PNG at screen resolution was
    // asked for, and the fallback when the chosen format cannot be written. Any other file is
    // encoded and written first, so that it never waits for the clipboard's copy.
    std::optional<QByteArray> png;
    // Encodes at most once. A failure is remembered too, as an empty array, so it is neither tried
    // nor logged again. When the file is itself the full PNG, file and clipboard share these
    // bytes.
    auto fullPNG = [&]() -> QByteArray {
        if (!png) {
            png = KestruneKit::ExportEncoder::encode(image, Container::png).value_or(QByteArray());
            if (png->isEmpty()) {
                log(QStringLiteral("PNG encoding failed for image %1x%2").arg(image.width()).arg(image.height()));
            } else {
                log(QStringLiteral("png encoded %1 bytes").arg(png->size()));
            }
        }
        return *png;
    };
    p.file = CaptureDelivery::encodeFile(image, container, scale, pixelsPerPoint, fullPNG);
    // The name is still rendered, with the image's own size, so that the result carries one even
    // though nothing was written.
    if (p.file.data.isEmpty()) {
        p.fileName = render(image.width(), image.height()) + QStringLiteral(".png");
        return p;
    }
    p.encoded = true;
    log(QStringLiteral("file encoded as %1 %2x%3, %4 bytes")
            .arg(KestruneKit::ExportEncoder::displayName(p.file.container))
            .arg(p.file.pixelWidth)
            .arg(p.file.pixelHeight)
            .arg(p.file.data.size()));

    // Uses the size of the file and not of the capture: an image of 2000 x 1000 written as 1000 x
    // 500 passes the smaller numbers to the template.
    const QString name = render(p.file.pixelWidth, p.file.pixelHeight);
    const QString extension = KestruneKit::ExportEncoder::fileExtension(p.file.container);
    // The file is in hand before any folder is touched: a quit that cannot wait for the folder
    // files it elsewhere.
    write.offerKeeper(KeptElsewhere::keeper(p.file.data, name, extension, write.folder(), QStringLiteral("capture"),
                                            filing, [kind, width = p.file.pixelWidth, height = p.file.pixelHeight](
                                                        const QString& path) { recordInHistory(path, kind, width, height); }));
    // From here on this thread is in the folders, which may not answer.
    std::optional<WritesInFlight::InFolder> inside(std::in_place, write);
    // Looked up only once the file is made: checking the folder may wait on a file system that
    // does not answer, and the main thread gives up on it with the encoded image in hand.
    const QString folder = captureDestinationFolder();
    // Tells the watch on the main thread which folder to question, before the write can block in
    // it.
    write.setFolder(folder);
    // The path is filled in on failure as well, with the candidate that was tried, because the log
    // line and the file name below are taken from it.
    auto [url, error] = CaptureDelivery::writeAndPublish(p.file.data, folder, name, extension);
    p.write = {url, error, std::nullopt};
    if (error) {
        if (isDesktopFolder(folder)) {
            // The chosen folder is the Desktop: nowhere else to go.
        } else {
            log(QStringLiteral("chosen folder refused the write (%1), trying the Desktop").arg(describe(*error)));
            // Looked up (and made, when missing) only now: a chosen folder that takes the file
            // leaves the home without a Desktop folder as it was.
            write.setFolder(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
            const QString desktop = desktopFolder();
            auto [desktopURL, desktopError] = CaptureDelivery::writeAndPublish(p.file.data, desktop, name, extension);
            if (!desktopError) {
                // Clears the error but keeps the first folder's as the one rescued from: the file
                // counts as landed, and the user still hears that the chosen folder refused it.
                p.write = {desktopURL, std::nullopt, error};
            } else {
                // The chosen folder's error stays in place and is the one the user is told; the
                // Desktop's goes to the log alone.
                log(QStringLiteral("the Desktop refused the write too (%1)").arg(describe(*desktopError)));
            }
        }
    }
    if (!p.write.error) {
        // Asked only after a successful write, since a refused one left no file that could be a
        // second copy.
        if (const auto first = filing->settle(p.write.url)) {
            // The quit filed it elsewhere while this write waited on its folder: one copy is enough.
            CaptureDelivery::removeTemporary(p.write.url);
            log(QStringLiteral("file written late at %1 and removed: the capture was saved at %2 meanwhile")
                    .arg(p.write.url, *first));
            p.filedElsewhere = first;
        }
    }
    p.landed = !p.write.error && !p.filedElsewhere;
    if (p.landed) {
        log(QStringLiteral("file written ") + p.write.url);
    } else if (p.write.error) {
        log(QStringLiteral("file write failed at %1 with error %2").arg(p.write.url, describe(*p.write.error)));
    }
    // Taken from the path and not from the rendered name, so that a number added for a taken name
    // is included, as in "Shot 2.png".
    p.fileName = QFileInfo(p.write.url).fileName();
    p.chosenFolderPhrase = folderPhrase(folder);
    p.writtenInFolderPhrase = inFolderPhrase(QFileInfo(p.write.url).absolutePath());
    // The folders are left before the clipboard's PNG is made, so that its encoding does not count
    // as time spent in them.
    inside.reset();
    p.png = fullPNG();
    return p;
}

QString partialCauseSentence(ScrollingCapturePartialCause cause)
{
    switch (cause) {
    case ScrollingCapturePartialCause::captureLimit:
        return QStringLiteral("The window kept scrolling past the capture limit, so the image stops early.");
    case ScrollingCapturePartialCause::scrollStopped:
        return QStringLiteral("The window stopped scrolling before the document ended, so the image stops early.");
    case ScrollingCapturePartialCause::seamUnverified:
        return QStringLiteral("A seam in this capture could not be verified against the window's own scroll "
                              "position, so a band of rows may be missing or repeated.");
    }
    return {};
}

std::optional<QString> partialHint(ScrollingCapturePartialCause cause)
{
    switch (cause) {
    case ScrollingCapturePartialCause::captureLimit:
        // Without a hint the alert simply ends with the sentences before it.
        return std::nullopt;
    case ScrollingCapturePartialCause::scrollStopped:
        return QStringLiteral("Try again with the window in front and nothing covering it.");
    case ScrollingCapturePartialCause::seamUnverified:
        return QStringLiteral("Try the capture again once the window has finished loading its content.");
    }
    return std::nullopt;
}

QString causeName(ScrollingCapturePartialCause cause)
{
    switch (cause) {
    case ScrollingCapturePartialCause::captureLimit:
        return QStringLiteral("captureLimit");
    case ScrollingCapturePartialCause::scrollStopped:
        return QStringLiteral("scrollStopped");
    case ScrollingCapturePartialCause::seamUnverified:
        return QStringLiteral("seamUnverified");
    }
    return {};
}

// What came of a shutter sound, once the sound service has said. Main thread.
void shutterStarted(int status)
{
    if (status == 0) {
        log(QStringLiteral("shutter sound played"));
        return;
    }
    if (status == KestrunePlatform::SoundPlayer::soundServiceBusy) {
        // The server may answer again; only this capture goes without its sound.
        log(QStringLiteral("shutter sound skipped (%1)").arg(player()->describe(status)));
        return;
    }
    // What keeps the sound from playing (no sound server, no output) stays until Kestrune
    // starts again: it is said once, and later captures stay silent, as a missing sound does.
    log(QStringLiteral("shutter sound could not play (%1)").arg(player()->describe(status)));
    // With `shutterAttempted` still set, the empty ID makes shutterSoundID() answer none from now
    // on, until setSoundPlayer() resets both.
    shutterID.reset();
}

void playShutter()
{
    if (!Preferences::shutterSoundEnabled()) {
        return;
    }
    const auto id = CaptureDelivery::shutterSoundID();
    if (!id) {
        return;
    }
    if (!replacementPlayer) {
        // The standard player's callbacks post to the application: it is closed before the
        // application goes, also when a sound is still waiting on the sound server.
        static const bool closedAtTheEnd = [] {
            // Added from a static's initialiser, so once per process however many captures play a
            // sound.
            qAddPostRoutine([] { KestrunePlatform::SoundPlayer::standard()->close(); });
            return true;
        }();
        Q_UNUSED(closedAtTheEnd);
    }
    // The sound service may wait on its server without end: the sound starts off this thread,
    // and the capture goes on at once.
    player()->play(
        *id,
        [](int status) { QMetaObject::invokeMethod(qApp, [status] { shutterStarted(status); }, Qt::AutoConnection); },
        [] {
            // Always queued, even when the player reports on the main thread, whereas the start
            // status above is then handled at once.
            QMetaObject::invokeMethod(qApp, [] { log(QStringLiteral("shutter sound completed")); }, Qt::QueuedConnection);
        });
}

// Alerts and the shutter sound: exactly one of them happens. Main thread.
void tellTheUser(const Prepared& p, ClipboardHandover clipboard, const ScrollingCaptureLabel& label)
{
    // The cases are tried in a fixed order and the first match returns: a refusing folder or
    // clipboard, a changed format or scale, a partial image, a clipboard left unwritten, and last
    // the plain success with its sound. The first alert therefore gathers the news of the later
    // cases as well, which would otherwise go untold.
    const bool folderRefused = p.write.error.has_value() || p.write.rescuedFrom.has_value();
    if (folderRefused || clipboard == ClipboardHandover::pasteboardRefusedIt) {
        log(QStringLiteral("showing delivery failure alert"));
        QStringList sentences = CaptureDelivery::folderRefusedNotice(
            p.write.error, p.write.rescuedFrom, p.chosenFolderPhrase,
            p.landed ? std::optional<QString>(p.write.url) : std::nullopt);
        // Format and scale are told only of a file that stands; when both folders refused, the
        // sentences would describe nothing.
        if (p.landed) {
            if (p.file.fellBackFrom) {
                const QString format = KestruneKit::ExportEncoder::displayName(*p.file.fellBackFrom);
                sentences << (p.file.fellBackToScreenResolution
                                  ? QStringLiteral("It was saved as a PNG at screen resolution because it could not be "
                                                   "written in the %1 format at 1x.")
                                        .arg(format)
                                  : QStringLiteral("It was saved as a PNG because it could not be written in the %1 "
                                                   "format.")
                                        .arg(format));
            } else if (p.file.fellBackToScreenResolution) {
                sentences << QStringLiteral("It was saved at screen resolution because it could not be written at 1x.");
            }
        }
        if (const auto sentence = clipboardSentence(clipboard)) {
            sentences << *sentence;
        }
        if (const auto cause = label.partialCause()) {
            sentences << partialCauseSentence(*cause);
            if (const auto hint = partialHint(*cause)) {
                sentences << *hint;
            }
        }
        // Left out when only the clipboard refused, as another folder would not change that.
        if (folderRefused) {
            sentences << QStringLiteral("Choose another folder in Settings.");
        }
        CaptureFailure{QStringLiteral("Capture delivery failed"), sentences.join(QLatin1Char(' '))}.report();
        return;
    }
    if (const auto fallback = CaptureFailure::deliveryFallback(p.file.fellBackFrom, p.file.fellBackToScreenResolution)) {
        log(QStringLiteral("showing fallback alert (format %1, screen resolution %2)")
                .arg(p.file.fellBackFrom ? KestruneKit::rawValue(*p.file.fellBackFrom) : QStringLiteral("kept"),
                     p.file.fellBackToScreenResolution ? QStringLiteral("true") : QStringLiteral("false")));
        fallback->report();
        return;
    }
    if (const auto cause = label.partialCause()) {
        log(QStringLiteral("showing partial capture alert (%1)").arg(causeName(*cause)));
        CaptureDelivery::showPartialCaptureAlert(*cause, clipboard, p.writtenInFolderPhrase);
        return;
    }
    // A clipboard left unwritten for a reason other than a refusal is logged without an alert. The
    // sound stays off too, since it is kept for deliveries that reached the clipboard.
    if (clipboard != ClipboardHandover::write) {
        log(QStringLiteral("delivery complete, clipboard not written (%1), no sound")
                .arg(KestruneKit::rawValue(clipboard)));
        return;
    }
    log(QStringLiteral("delivery complete, no alert needed"));
    playShutter();
}

// How often a delivery asks whether its folder still answers, and how long the folder may go
// without answering before the capture is delivered without its file.
constexpr std::chrono::milliseconds folderWatchInterval{100};
// Twenty watch intervals of 100 ms, so on an idle main thread the giving up comes about a tenth of
// a second after the limit at the latest.
constexpr std::chrono::milliseconds silentFolderLimit{2000};

// The folder a capture is about to be written to, told without touching any file system: the
// folder chosen in Settings, else the Desktop.
QString expectedCaptureFolder()
{
    // Goes by the stored text, because captureDirectory() would ask the folder and could hold up
    // the main thread. The worker may settle on another folder, for example when the stored one is
    // gone, and then corrects this guess through setFolder().
    if (const auto chosen = Preferences::stringValue(Preferences::Key::captureDirectoryBookmark);
        chosen && QDir::isAbsolutePath(*chosen)) {
        return QDir::cleanPath(*chosen);
    }
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

// A delivery's watch over its folder. Main thread.
struct FolderWatch {
    // The application is its parent; stop() hands it to deleteLater() and clears the pointer.
    QTimer* timer = nullptr;
    std::unique_ptr<KestrunePlatform::FolderAnswer> answer;
    // Decides who completes the promise. Once it is set, the worker's continuation leaves the
    // promise, the clipboard and the alerts alone.
    bool gaveUp = false;

    // Called from the worker's continuation and from the watch's own tick, so after a give-up it
    // runs twice and the null check makes the second call do nothing. deleteLater() is needed
    // because the timer may be stopped from within its own timeout, where deleting it directly
    // would pull it away under the running signal.
    void stop()
    {
        if (timer != nullptr) {
            timer->stop();
            timer->deleteLater();
            timer = nullptr;
        }
    }
};

// The main-thread half of a delivery whose worker half ended: history, clipboard, alerts, sound.
CaptureDelivery::DeliveryResult finishDelivery(const Prepared& p, const ClipboardHandoverTicket& ticket,
                                               CaptureKind kind, const ScrollingCaptureLabel& label,
                                               const QImage& image)
{
    CaptureDelivery::DeliveryResult result;
    result.fileName = p.fileName;
    if (!p.encoded) {
        log(QStringLiteral("showing encoding failure alert"));
        CaptureFailure{QStringLiteral("Capture delivery failed"),
                       QStringLiteral("The capture could not be encoded as a PNG image. Nothing was saved or "
                                      "copied to the clipboard. Try again.")}
            .report();
        result.pixelSize = QSizeF(image.width(), image.height());
        return result;
    }
    result.pixelSize = QSizeF(p.file.pixelWidth, p.file.pixelHeight);
    if (p.landed || p.filedElsewhere) {
        if (p.landed) { // a copy the quit filed is in the history already
            recordInHistory(p.write.url, kind, p.file.pixelWidth, p.file.pixelHeight);
        }
        // A copy the quit filed counts as on disk too, and the URL then points to that copy, since
        // the one in the folder was removed.
        result.landedOnDisk = true;
        result.fileURL = p.landed ? p.write.url : *p.filedElsewhere;
        result.writtenPixelSize = result.pixelSize;
    }
    // The file may stand in another format while the clipboard's PNG could not be made.
    result.clipboard =
        p.png.isEmpty() ? ClipboardHandover::encodeFailed : ticket.finish(p.png, QStringLiteral("image/png"));
    log(QStringLiteral("clipboard ") + KestruneKit::rawValue(result.clipboard));
    // Comes after the clipboard was handed its image, because both the choice of alert and its
    // wording depend on that outcome.
    tellTheUser(p, result.clipboard, label);
    return result;
}

// A delivery whose folder does not answer: the image goes to the clipboard (and, through the
// result, to the card) and the user is told where it is. The folder's name is told from its path
// alone: asking the folder itself would wait with the write.
CaptureDelivery::DeliveryResult keepWithoutFile(const QByteArray& png, const ClipboardHandoverTicket& ticket,
                                                const QImage& image, const QString& folder)
{
    // The result names no file, although one may still land later: only the image's full size and
    // the clipboard's outcome are filled in.
    CaptureDelivery::DeliveryResult result;
    result.pixelSize = QSizeF(image.width(), image.height());
    result.clipboard = png.isEmpty() ? ClipboardHandover::encodeFailed : ticket.finish(png, QStringLiteral("image/png"));
    log(QStringLiteral("clipboard ") + KestruneKit::rawValue(result.clipboard));
    // Compares the cleaned texts of the paths, so a trailing slash makes no difference and the
    // silent folder is not asked.
    const bool desktop =
        QDir::cleanPath(folder) == QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    QStringList sentences{
        QStringLiteral("The capture could not be saved yet: %1 (%2) is not answering.")
            .arg(desktop ? QStringLiteral("your Desktop") : QStringLiteral("the capture folder"), folder)};
    sentences << clipboardSentence(result.clipboard)
                     .value_or(QStringLiteral("The image could not be copied to the clipboard."));
    sentences << QStringLiteral("It is also in the capture's card. It is saved in the folder if the folder answers "
                                "again while Kestrune runs; if Kestrune quits first, it is saved in your Pictures "
                                "folder.");
    log(QStringLiteral("showing folder not answering alert"));
    CaptureFailure{QStringLiteral("Capture not saved yet"), sentences.join(QLatin1Char(' '))}.report();
    return result;
}

} // namespace

// --- file calls ----------------------------------------------------------------------------------

CaptureDelivery::FileCalls CaptureDelivery::FileCalls::system()
{
    FileCalls c;
    // open takes a variable argument list, so the lambda gives it a fixed signature. The mode
    // matters only when a file is created; readers pass 0.
    c.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    c.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
    c.fsync = [](int fd) { return ::fsync(fd); };
    c.close = [](int fd) { return ::close(fd); };
    c.link = [](const char* from, const char* to) { return ::link(from, to); };
    c.renameNoReplace = [](const char* from, const char* to) {
        // With RENAME_NOREPLACE the kernel fails with EEXIST when the target exists, where a plain
        // rename would replace it. publish() relies on this to keep files already in the folder.
        return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
    };
    c.unlink = [](const char* path) { return ::unlink(path); };
    c.linkMax = [](const char* path) { return ::pathconf(path, _PC_LINK_MAX); };
    return c;
}

void CaptureDelivery::setFileCalls(std::optional<FileCalls> replacement)
{
    // An empty replacement brings the system's calls back.
    replacementCalls = std::move(replacement);
}

CaptureDelivery::FileError CaptureDelivery::posixError(int code)
{
    // Takes the code as an argument and does not read errno, so a caller can save the error first,
    // clean up, and report the original cause.
    return {FileError::Domain::posix, code, QString::fromLocal8Bit(std::strerror(code))};
}

CaptureDelivery::FileError CaptureDelivery::fileWriteFileExists()
{
    // Made without an errno value, for a search that ended with no name to be had: every number up
    // to the limit was taken, or three links in a row of tries led to another file.
    return {FileError::Domain::file, FileError::fileWriteFileExistsCode,
            QStringLiteral("The file could not be saved because a file with the same name already exists.")};
}

// Creates, fills, syncs and closes a new file; each failure after the creation also unlinks the
// name, so that no partial file is left under it. A file already there is not opened: O_CREAT with
// O_EXCL turns that into EEXIST, which createExclusively() takes as the sign to try the next
// number.
std::optional<CaptureDelivery::FileError> CaptureDelivery::writeExclusively(const QByteArray& data, const QString& path)
{
    const QByteArray name = encoded(path);
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = calls().open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            break;
        }
        const int error = errno;
        if (error != EINTR || attempt >= retriesWhileInterrupted) {
            return posixError(error);
        }
    }
    // The error arrives by value, so the close and the unlink here cannot replace it. Used only
    // while the descriptor is still open.
    auto failWith = [&](int error) {
        calls().close(fd);
        calls().unlink(name.constData());
        return posixError(error);
    };
    qsizetype written = 0;
    while (written < data.size()) {
        // A write may take only a part: of 100 bytes with 60 taken, the next round offers the
        // remaining 40 from offset 60.
        const ssize_t n = calls().write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWith(errno);
        }
        if (n == 0) {
            // No bytes taken and no error would keep the loop going without progress, so it is
            // reported as an I/O error.
            return failWith(EIO);
        }
        written += n;
    }
    for (int attempt = 0;; ++attempt) {
        // Asks for the data to reach the disk before success is told; without this a full disk or
        // a failing server could show only after the file was reported as saved.
        if (calls().fsync(fd) == 0) {
            break;
        }
        const int error = errno;
        if (error != EINTR || attempt >= retriesWhileInterrupted) {
            return failWith(error);
        }
    }
    // Some file systems, network ones among them, report a delayed write error only here. The
    // close is not repeated, and failWith() is not used, because on Linux the descriptor is
    // released even when close fails, and its number may already belong to another thread's file.
    if (calls().close(fd) != 0) {
        const int error = errno;
        calls().unlink(name.constData());
        return posixError(error);
    }
    return std::nullopt;
}

// A file that is already gone counts as removed. After a second failure the name is only logged: a
// hidden leftover does not undo what the caller achieved, so no error is returned.
void CaptureDelivery::removeTemporary(const QString& path)
{
    const QByteArray name = encoded(path);
    if (calls().unlink(name.constData()) == 0 || errno == ENOENT) {
        return;
    }
    if (calls().unlink(name.constData()) == 0 || errno == ENOENT) {
        return;
    }
    const int error = errno;
    log(QStringLiteral("failed to remove temp %1 after retry: %2")
            .arg(QFileInfo(path).fileName(), posixError(error).description));
}

// Writes a hidden temporary and gives it the visible name by hard link, so the name appears with
// its full content, and a taken name is refused instead of replaced. With "Shot.png" present, k =
// 1 ends in EEXIST and k = 2 makes "Shot 2.png". Once the temporary is written, each way out of
// this method calls removeTemporary() for it; a return added later has to do the same.
std::pair<QString, std::optional<CaptureDelivery::FileError>>
CaptureDelivery::writeAndPublish(const QByteArray& data, const QString& folder, const QString& name,
                                 const QString& extension)
{
    const QString temporary = QDir(folder).filePath(temporaryName(QStringLiteral(".kestrune-"), QStringLiteral(".tmp")));
    if (const auto error = writeExclusively(data, temporary)) {
        // No visible name was tried yet; the first candidate goes back so that messages have a
        // path to tell.
        return {candidatePath(folder, name, extension, 1), error};
    }
    int mismatches = 0;
    for (qint64 k = 1; k <= lastCandidate; ++k) {
        const QString candidate = candidatePath(folder, name, extension, k);
        const LinkAttempt attempt = linkRetrying(temporary, candidate);
        if (attempt.result == 0) {
            // A link reported as made is still checked. If candidate and temporary do not show the
            // same device and inode, the bytes decide, and equal content is accepted as the
            // finished file.
            int statError = 0;
            const bool same = sameFile(candidate, temporary, &statError);
            if (statError != 0) {
                removeTemporary(temporary);
                return {candidate, posixError(statError)};
            }
            if (same) {
                removeTemporary(temporary);
                return {candidate, std::nullopt};
            }
            bool differs = false;
            if (const auto readError = readBackDiffers(candidate, data, &differs)) {
                removeTemporary(temporary);
                return {candidate, readError};
            }
            if (!differs) {
                removeTemporary(temporary);
                return {candidate, std::nullopt};
            }
            // Foreign content under the candidate's name moves the search to the next number
            // twice; the third time ends it, so a folder that keeps answering this way is not
            // tried through all the numbers.
            if (++mismatches >= 3) {
                removeTemporary(temporary);
                return {candidate, fileWriteFileExists()};
            }
            continue;
        }
        if (attempt.error == EEXIST) {
            continue;
        }
        // The folder's limit is asked for the file systems that refuse a link with some other
        // error but admit to one link per file.
        if (linksRefused(attempt.error) || !folderAllowsLinks(folder)) {
            removeTemporary(temporary);
            log(QStringLiteral("link refused (%1) in %2, publishing by exclusive create").arg(attempt.error).arg(folder));
            // Goes on from the current number, since the smaller ones were dealt with already. The
            // bytes are written anew from memory, after the temporary has given back its space.
            return createExclusively(data, folder, name, extension, k);
        }
        removeTemporary(temporary);
        return {candidate, posixError(attempt.error)};
    }
    removeTemporary(temporary);
    return {candidatePath(folder, name, extension, lastCandidate), fileWriteFileExists()};
}

// The counterpart of writeAndPublish() for a file that already stands complete under a hidden
// name. Its bytes are not at hand here, so a doubtful link cannot be settled by content, and a
// folder without links gets a rename instead of a second write. When publishing fails the
// temporary is left in place, and it is up to the caller to keep or remove it.
std::pair<QString, std::optional<CaptureDelivery::FileError>>
CaptureDelivery::publish(const QString& temporary, const QString& name, const QString& extension, const QString& folder,
                         const std::function<void()>& beforeTheHiddenNameGoes)
{
    int mismatches = 0;
    for (qint64 k = 1; k <= lastCandidate; ++k) {
        const QString candidate = candidatePath(folder, name, extension, k);
        const LinkAttempt attempt = linkRetrying(temporary, candidate);
        if (attempt.result == 0) {
            int statError = 0;
            if (sameFile(candidate, temporary, &statError)) {
                // Runs while the file carries both names, so the caller can take note of the new
                // one before the hidden one becomes invalid.
                if (beforeTheHiddenNameGoes) {
                    beforeTheHiddenNameGoes();
                }
                removeTemporary(temporary);
                return {candidate, std::nullopt};
            }
            // A candidate that cannot be looked at counts as a mismatch too; the third one ends
            // the search and leaves the temporary alone.
            if (++mismatches >= 3) {
                return {candidate, fileWriteFileExists()};
            }
            continue;
        }
        if (attempt.error == EEXIST) {
            continue;
        }
        if (linksRefused(attempt.error) || !folderAllowsLinks(folder)) {
            log(QStringLiteral("link refused (%1) in %2, publishing by exclusive rename").arg(attempt.error).arg(folder));
            // Carries on with the same counter, so names found taken are not tried again, and
            // stops at the same limit as the outer loop.
            for (; k <= lastCandidate; ++k) {
                const QString target = candidatePath(folder, name, extension, k);
                if (calls().renameNoReplace(encoded(temporary).constData(), encoded(target).constData()) == 0) {
                    // Without links there is no moment under both names.
                    if (beforeTheHiddenNameGoes) {
                        beforeTheHiddenNameGoes();
                    }
                    // The rename used up the hidden name, so there is nothing left to remove.
                    return {target, std::nullopt};
                }
                const int error = errno;
                if (error != EEXIST) {
                    return {target, posixError(error)};
                }
            }
            return {candidatePath(folder, name, extension, lastCandidate), fileWriteFileExists()};
        }
        return {candidate, posixError(attempt.error)};
    }
    return {candidatePath(folder, name, extension, lastCandidate), fileWriteFileExists()};
}

const CaptureDelivery::FileCalls& CaptureDelivery::fileCalls()
{
    return calls();
}

// Finds out by writing a real file of one byte, as permission bits alone do not tell of a
// read-only mount or a full disk. A failed write cleans up after itself, so only a successful
// probe has to be removed here.
std::optional<CaptureDelivery::FileError> CaptureDelivery::probeWritable(const QString& folder)
{
    const QString probe = QDir(folder).filePath(temporaryName(QStringLiteral(".kestrune-probe-"), QString()));
    const auto error = writeExclusively(QByteArray(1, '\0'), probe);
    if (!error) {
        removeTemporary(probe);
    }
    return error;
}

// --- encoding ------------------------------------------------------------------------------------

CaptureDelivery::CaptureFile CaptureDelivery::encodeFile(const QImage& image, Container container,
                                                         KestruneKit::CaptureOutput::Scale scale,
                                                         std::optional<double> pixelsPerPoint, const QByteArray& fullPNG)
{
    // Capturing by reference holds because the callback is used before this call returns.
    return encodeFile(image, container, scale, pixelsPerPoint, [&fullPNG] { return fullPNG; });
}

// Falls back step by step: the chosen format at the chosen scale, then a PNG at the reduced size,
// then the full PNG at screen resolution. `fullPNG` is a callback so that its encoding happens
// only on the ways that need it; a file in another format leaves that work for after the write.
CaptureDelivery::CaptureFile CaptureDelivery::encodeFile(const QImage& image, Container container,
                                                         KestruneKit::CaptureOutput::Scale scale,
                                                         std::optional<double> pixelsPerPoint,
                                                         const std::function<QByteArray()>& fullPNG)
{
    CaptureFile file;
    QImage source = image;
    bool reduced = false;
    bool fellBack = false;
    if (scale == KestruneKit::CaptureOutput::Scale::oneX) {
        std::optional<QImage> smaller;
        if (pixelsPerPoint) {
            smaller = KestruneKit::CaptureScaler::downscaled(image, *pixelsPerPoint);
        }
        if (smaller) {
            source = *smaller;
            // Set only when the size really changed. An image that keeps its size, as at 1 pixel
            // per point, can still use the full PNG and share it with the clipboard.
            reduced = source.size() != image.size();
        } else {
            log(QStringLiteral("could not write at 1x (scale %1), writing at screen resolution")
                    .arg(pixelsPerPoint ? QString::number(*pixelsPerPoint) : QStringLiteral("unknown")));
            // Here 1x was asked for and could not be had, and `source` is still the full image.
            // `reduced` stands for the opposite case, so the two are not set together.
            fellBack = true;
        }
    }
    auto fullPNGFile = [&](std::optional<Container> from, bool screenResolution) {
        return CaptureFile{fullPNG(), Container::png, image.width(), image.height(), from, screenResolution};
    };
    if (!reduced && container == Container::png) {
        return fullPNGFile(std::nullopt, fellBack);
    }
    if (const auto data = KestruneKit::ExportEncoder::encode(source, container)) {
        return CaptureFile{*data, container, source.width(), source.height(), std::nullopt, fellBack};
    }
    // Empty when PNG itself was the chosen format: then no change of format is to be reported,
    // only the lost scale.
    const std::optional<Container> from = container != Container::png ? std::optional(container) : std::nullopt;
    log(QStringLiteral("%1 encoding failed for %2x%3, writing a PNG")
            .arg(KestruneKit::ExportEncoder::displayName(container))
            .arg(source.width())
            .arg(source.height()));
    // Keeps the chosen size at the price of the format: an image of 2000 x 1000 reduced to 1000 x
    // 500 is first tried as a PNG of 1000 x 500, and only when that fails too as one of 2000 x
    // 1000.
    if (container != Container::png && reduced) {
        if (const auto data = KestruneKit::ExportEncoder::encode(source, Container::png)) {
            return CaptureFile{*data, Container::png, source.width(), source.height(), from, false};
        }
    }
    if (reduced || fellBack) {
        log(QStringLiteral("writing %1x%2 at screen resolution, not the 1x chosen").arg(image.width()).arg(image.height()));
    }
    // The data may be empty if this PNG fails as well; prepare() takes that as nothing encoded.
    return fullPNGFile(from, reduced || fellBack);
}

std::optional<double> CaptureDelivery::sourcePixelsPerPoint(const QImage& image, std::optional<QRectF> sourceRect)
{
    // Keeps zero, negative, infinite and NaN widths out of the division. An image 2880 pixels wide
    // from a source 1440 points wide gives 2.
    if (sourceRect && std::isfinite(sourceRect->width()) && sourceRect->width() > 0) {
        return image.width() / sourceRect->width();
    }
    return std::nullopt;
}

std::optional<double> CaptureDelivery::pixelsPerPoint(const QImage& image, std::optional<QRectF> sourceRect,
                                                      std::optional<quint32> displayID)
{
    // The source rectangle goes first because it belongs to this very image, and because it spares
    // the request to the capture service below.
    if (const auto fromSource = sourcePixelsPerPoint(image, sourceRect)) {
        return fromSource;
    }
    if (displayID) {
        // The display's mode: its pixels per point as the capture service works them out.
        if (const auto content = WindowCaptureService().fetchContent()) {
            for (const CapturableDisplay& display : WindowCaptureService::displays(*content)) {
                // Both widths have to be positive, so that neither a division by zero nor a scale
                // of 0 comes out. A pixel width of 3840 over 1920 points gives 2; without a
                // matching display the scale stays unknown.
                if (display.screenDisplay.id == *displayID && display.frame.width() > 0
                    && display.screenDisplay.frame.width() > 0) {
                    return display.screenDisplay.frame.width() / display.frame.width();
                }
            }
        }
    }
    return std::nullopt;
}

// --- texts ---------------------------------------------------------------------------------------

QString CaptureDelivery::nameSuffix(const ScrollingCaptureLabel& label)
{
    const auto cause = label.partialCause();
    if (!label.isPartial() || !cause) {
        return {};
    }
    // Becomes part of the name before any number is added, so a second partial capture of the same
    // name is "Shot (partial) 2.png".
    return *cause == ScrollingCapturePartialCause::seamUnverified ? QStringLiteral(" (unverified)")
                                                                  : QStringLiteral(" (partial)");
}

QStringList CaptureDelivery::folderRefusedNotice(const std::optional<FileError>& error,
                                                 const std::optional<FileError>& rescuedFrom,
                                                 const QString& folderPhrase, const std::optional<QString>& savedPath)
{
    auto couldNotSave = [&](const FileError& e) {
        return QStringLiteral("The image could not be saved to %1: %2").arg(folderPhrase, e.description);
    };
    // An error goes before a rescue, and a rescue before the bare path. The last is for an alert
    // raised by the clipboard alone, which still has to say where the file is.
    if (error) {
        return {couldNotSave(*error)};
    }
    if (rescuedFrom) {
        return {couldNotSave(*rescuedFrom),
                savedPath ? QStringLiteral("It was saved to your Desktop instead, at %1.").arg(*savedPath)
                          : QStringLiteral("It was saved to your Desktop instead.")};
    }
    if (savedPath) {
        return {QStringLiteral("The image was saved to %1.").arg(*savedPath)};
    }
    return {};
}

QString CaptureDelivery::partialCaptureLead(ScrollingCapturePartialCause cause, const QString& inFolder)
{
    return cause == ScrollingCapturePartialCause::seamUnverified
        ? QStringLiteral("The capture is %1.").arg(inFolder)
        : QStringLiteral("The partial capture is %1.").arg(inFolder);
}

void CaptureDelivery::showPartialCaptureAlert(ScrollingCapturePartialCause cause, ClipboardHandover clipboard,
                                              const QString& inFolder)
{
    QStringList sentences{partialCauseSentence(cause), partialCaptureLead(cause, inFolder)};
    if (const auto sentence = clipboardSentence(clipboard)) {
        sentences << *sentence;
    }
    if (const auto hint = partialHint(cause)) {
        sentences << *hint;
    }
    // An unverified seam is not known to have lost anything, so neither this title nor
    // partialCaptureLead() calls the capture partial.
    const QString title = cause == ScrollingCapturePartialCause::seamUnverified
        ? QStringLiteral("Capture saved with an unverified seam")
        : QStringLiteral("Capture saved as partial");
    CaptureFailure{title, sentences.join(QLatin1Char(' '))}.report();
}

// --- shutter sound -------------------------------------------------------------------------------

void CaptureDelivery::setSoundPlayer(std::shared_ptr<KestrunePlatform::SoundPlayer> replacement)
{
    // An ID belongs to the player that registered it, so the state is cleared together with the
    // exchange, and the next sound is registered with the new player.
    replacementPlayer = std::move(replacement);
    shutterAttempted = false;
    shutterID.reset();
}

std::optional<quint32> CaptureDelivery::shutterSoundID()
{
    requireMainThread();
    if (shutterID) {
        return shutterID;
    }
    if (shutterAttempted) {
        return std::nullopt;
    }
    // Set before the work begins, so that each early return below is final: the cause is logged
    // once, and later captures skip the copying and registering.
    shutterAttempted = true;
    const auto path = shutterSoundFile();
    if (!path) {
        log(path.error() == bundleMissing ? QStringLiteral("shutter sound asset missing from bundle")
                                          : QStringLiteral("shutter sound unavailable, ") + path.error());
        return std::nullopt;
    }
    const auto id = player()->registerSound(*path);
    if (!id) {
        log(QStringLiteral("shutter sound registration failed (status %1)").arg(id.error()));
        return std::nullopt;
    }
    shutterID = *id;
    return shutterID;
}

// --- delivery ------------------------------------------------------------------------------------

QFuture<CaptureDelivery::DeliveryResult> CaptureDelivery::deliver(QImage image, CaptureKind kind,
                                                                  ScrollingCaptureLabel label,
                                                                  std::optional<QString> appName,
                                                                  std::optional<double> pixelsPerPoint)
{
    // A name known beforehand is passed on as a finished future, so the worker has nothing to wait
    // for when it builds the file name.
    return deliver(std::move(image), kind, std::move(label), QtFuture::makeReadyFuture(std::move(appName)),
                   pixelsPerPoint);
}

// Returns without waiting for the encoding or the folder. The future is completed once, either by
// the worker's continuation or by the watch after it gave up. Both decide on the main thread,
// which is why `gaveUp` needs no lock and why both of them have to stay there.
QFuture<CaptureDelivery::DeliveryResult> CaptureDelivery::deliver(QImage image, CaptureKind kind,
                                                                  ScrollingCaptureLabel label,
                                                                  QFuture<std::optional<QString>> appName,
                                                                  std::optional<double> pixelsPerPoint)
{
    requireMainThread();
    // Copied into both continuations, and used only by the one that delivers to the caller.
    const ClipboardHandoverTicket ticket = ClipboardHandoverTicket::begin();
    // Counted in until the file is filed (or refused), so that a quit in the meantime waits for it.
    const std::shared_ptr<WritesInFlight::Write> write =
        WritesInFlight::begin(QStringLiteral("capture"), expectedCaptureFolder(), true);
    // Shared by the worker's write and by the keeper offered to the quit, so that the two can
    // settle on a single file.
    const auto filing = std::make_shared<KeptElsewhere::Filing>();
    // A promise of its own, and not the worker's future, so that the caller can be answered while
    // the worker still waits in a folder. QPromise cannot be copied, hence the shared pointer for
    // the two continuations.
    const auto promise = std::make_shared<QPromise<DeliveryResult>>();
    promise->start();
    const auto watch = std::make_shared<FolderWatch>();
    // The image is captured by value: QImage shares its pixels until one side changes them, so the
    // worker and the continuations keep it past the caller's return at little cost.
    QtConcurrent::run([image, kind, label, appName, pixelsPerPoint, write, filing] {
        return prepare(image, kind, label, appName, pixelsPerPoint, *write, filing);
    }).then(qApp, [ticket, kind, label, image, write, promise, watch](const Prepared& p) {
        // Comes first, so that no later tick can give up on a delivery that is about to be told.
        watch->stop();
        if (watch->gaveUp) {
            // The delivery was told already: only the file's late landing is left to settle.
            if (p.landed) {
                // finishDelivery(), which makes the history entry otherwise, is skipped on this
                // branch.
                recordInHistory(p.write.url, kind, p.file.pixelWidth, p.file.pixelHeight);
                log(QStringLiteral("file written late, after its folder answered again: ") + p.write.url);
            } else if (p.encoded && p.write.error) {
                log(QStringLiteral("file write failed late at %1 with error %2").arg(p.write.url, describe(*p.write.error)));
            }
        } else {
            promise->addResult(finishDelivery(p, ticket, kind, label, image));
            promise->finish();
        }
        // Reached on both branches: the write stays counted through a give-up until the worker is
        // through, so a quit still knows of a file that is on its way.
        write->end();
    });
    // A folder that stops answering would hold the capture (and the capture gate) for as long as
    // it is silent: once it has been silent for a while, the image goes to the clipboard and the
    // card without its file, and the write goes on in the background.
    watch->timer = new QTimer(qApp);
    watch->timer->setInterval(folderWatchInterval);
    // The lambda keeps the watch alive for as long as the timer exists, and stop() ends that by
    // deleting the timer. The write is held in the same way, so its folder can be asked on each
    // tick.
    QObject::connect(watch->timer, &QTimer::timeout, qApp, [ticket, image, write, promise, watch] {
        const QString folder = write->folder();
        // The silence is measured for one folder at a time: when the worker turns from a refusing
        // folder to the Desktop, the Desktop starts with a fresh question and not with the time
        // already lost.
        if (!watch->answer || watch->answer->folder() != folder) {
            watch->answer = std::make_unique<KestrunePlatform::FolderAnswer>(folder);
        }
        if (!watch->answer->silentFor(silentFolderLimit)) {
            return;
        }
        watch->stop();
        // Set before the encoding below starts. The worker may come back while it runs, and must
        // find the promise taken, or the capture would be delivered twice.
        watch->gaveUp = true;
        log(QStringLiteral("folder %1 has not answered for %2s, delivering the capture without its file")
                .arg(folder)
                .arg(std::chrono::duration<double>(silentFolderLimit).count()));
        // The worker may still be stuck in the folder and cannot hand over its bytes, so the PNG
        // is encoded separately on another thread, and the main thread stays free meanwhile.
        QtConcurrent::run([image] { return KestruneKit::ExportEncoder::encode(image, Container::png).value_or(QByteArray()); })
            .then(qApp, [ticket, image, folder, promise](const QByteArray& png) {
                promise->addResult(keepWithoutFile(png, ticket, image, folder));
                promise->finish();
            });
    });
    watch->timer->start();
    return promise->future();
}

} // namespace Kestrune
