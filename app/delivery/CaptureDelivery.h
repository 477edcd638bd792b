#pragma once

#include "app/capture/CaptureKind.h"
#include "app/delivery/ClipboardHandover.h"
#include "kit/image/CaptureOutput.h"
#include "kit/image/ExportEncoder.h"
#include "kit/scrolling/ScrollingCaptureLabel.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace KestrunePlatform {
class SoundPlayer;
}

namespace Kestrune {

struct CaptureFailure;

// Turns one captured image into a named file in the capture folder, hands the same image to the
// clipboard, records the file in the history, plays the shutter sound and tells the user, through
// the one failure alert, everything that did not go as asked.
//
// Files land whole: written and flushed under a hidden ".kestrune-" name in the destination
// folder, then published under the final name by a hard link, which cannot replace anything.
// Where the volume refuses hard links, the file is created directly under its final name, again
// exclusively: an existing file is never overwritten.
class CaptureDelivery {
public:
    CaptureDelivery() = delete;

    class IntelligenceScanQueue; // the one content-scan queue

    // Shows a skip wording once the capture gate is free: at once when it is, else at the first
    // release that finds it free. Main thread.
    static void reportDeferred(const CaptureFailure& wording);

    // An error of a file operation: a POSIX error number with the system's message, or the file
    // layer's own "a file with that name exists" after every free name was tried.
    struct FileError {
        enum class Domain { posix, file };
        Domain domain = Domain::posix;
        int code = 0;
        QString description;

        static constexpr int fileWriteFileExistsCode = 516;
        bool isAlreadyExists() const { return domain == Domain::posix && code == EEXIST; }
        friend bool operator==(const FileError&, const FileError&) = default;
    };

    // One encoded capture ready to be written.
    struct CaptureFile {
        QByteArray data;
        KestruneKit::ExportEncoder::Container container = KestruneKit::ExportEncoder::Container::png;
        qint64 pixelWidth = 0;
        qint64 pixelHeight = 0;
        // The format asked for when it could not be written and a PNG was written instead.
        std::optional<KestruneKit::ExportEncoder::Container> fellBackFrom;
        // 1x was asked for and the file holds the image at screen resolution.
        bool fellBackToScreenResolution = false;
    };

    // Where one capture file landed.
    struct CaptureWrite {
        // The published file's path; after a failure, the path the failed write into the chosen
        // folder reached.
        QString url;
        std::optional<FileError> error;
        // The chosen folder's error when the file was written to the Desktop instead.
        std::optional<FileError> rescuedFrom;
    };

    struct DeliveryResult {
        bool landedOnDisk = false;
        ClipboardHandover clipboard = ClipboardHandover::encodeFailed;
        // The file's name, or the name that was to be used.
        QString fileName;
        std::optional<QSizeF> writtenPixelSize;
        QSizeF pixelSize;
        std::optional<QString> fileURL;
    };

    // The system calls publishing goes through. Tests replace single calls to inject the errors a
    // root-run test cannot provoke; each returns 0 or -1 with errno set, as the system call does.
    struct FileCalls {
        std::function<int(const char* path, int flags, mode_t mode)> open;
        std::function<ssize_t(int fd, const void* data, size_t size)> write;
        std::function<int(int fd)> fsync;
        std::function<int(int fd)> close;
        std::function<int(const char* from, const char* to)> link;
        // renameat2 with RENAME_NOREPLACE.
        std::function<int(const char* from, const char* to)> renameNoReplace;
        std::function<int(const char* path)> unlink;
        std::function<long(const char* path)> linkMax; // pathconf(_PC_LINK_MAX)

        static FileCalls system();
    };
    // Replaces the file calls (none: the system's). Tests only.
    static void setFileCalls(std::optional<FileCalls> calls);
    // The file calls in use, for other writers of published files.
    static const FileCalls& fileCalls();

    // The player of the shutter sound (none: the standard libcanberra one). Tests only; forgets
    // the registration made with the previous player.
    static void setSoundPlayer(std::shared_ptr<KestrunePlatform::SoundPlayer> player);
    // The shutter sound, registered once per run: none when the resource is missing, the sound
    // service refused it or it could not play once. Main thread.
    static std::optional<quint32> shutterSoundID();

    // Delivers one capture: starts on the main thread, encodes and writes on a worker, and
    // finishes (history, clipboard, alerts, sound) on the main thread. Never fails: every problem
    // ends in the result and in an alert.
    static QFuture<DeliveryResult> deliver(QImage image, CaptureKind kind, KestruneKit::ScrollingCaptureLabel label,
                                           std::optional<QString> appName, std::optional<double> pixelsPerPoint);
    // The same with the application's name still being looked up: the image is encoded meanwhile,
    // and the name is awaited only to name the file.
    static QFuture<DeliveryResult> deliver(QImage image, CaptureKind kind, KestruneKit::ScrollingCaptureLabel label,
                                           QFuture<std::optional<QString>> appName,
                                           std::optional<double> pixelsPerPoint);

    // Image pixels per screen point: from the source rectangle's width when finite and positive,
    // else from the display's mode, else none.
    static std::optional<double> pixelsPerPoint(const QImage& image, std::optional<QRectF> sourceRect,
                                                std::optional<quint32> displayID);
    // The first of those: from the source rectangle alone, without asking the X server.
    static std::optional<double> sourcePixelsPerPoint(const QImage& image, std::optional<QRectF> sourceRect);

    // Encodes with the fallbacks: PNG when the chosen container fails, screen resolution when 1x
    // cannot be made. `fullPNG` is the PNG of the full image, already made.
    static CaptureFile encodeFile(const QImage& image, KestruneKit::ExportEncoder::Container container,
                                  KestruneKit::CaptureOutput::Scale scale, std::optional<double> pixelsPerPoint,
                                  const QByteArray& fullPNG);
    // The same, asking for the full image's PNG only when the file is that PNG or falls back to
    // it (empty when it cannot be made: the file's data is empty then too).
    static CaptureFile encodeFile(const QImage& image, KestruneKit::ExportEncoder::Container container,
                                  KestruneKit::CaptureOutput::Scale scale, std::optional<double> pixelsPerPoint,
                                  const std::function<QByteArray()>& fullPNG);

    static std::pair<QString, std::optional<FileError>> writeAndPublish(const QByteArray& data, const QString& folder,
                                                                       const QString& name, const QString& extension);
    // Publishes an already written temporary under a free name; the temporary stays where it is
    // when that fails. `beforeTheHiddenNameGoes` runs once the file is filed, while its hidden
    // name still leads to it too, so that a start-up sweep after a kill in that step sees it filed.
    static std::pair<QString, std::optional<FileError>> publish(const QString& temporary, const QString& name,
                                                               const QString& extension, const QString& folder,
                                                               const std::function<void()>& beforeTheHiddenNameGoes = {});
    static std::optional<FileError> writeExclusively(const QByteArray& data, const QString& path);
    static void removeTemporary(const QString& path);
    static std::optional<FileError> probeWritable(const QString& folder);
    static FileError posixError(int code);
    static FileError fileWriteFileExists();

    static QStringList folderRefusedNotice(const std::optional<FileError>& error,
                                           const std::optional<FileError>& rescuedFrom, const QString& folderPhrase,
                                           const std::optional<QString>& savedPath);
    static QString partialCaptureLead(KestruneKit::ScrollingCapturePartialCause cause, const QString& inFolder);
    static void showPartialCaptureAlert(KestruneKit::ScrollingCapturePartialCause cause, ClipboardHandover clipboard,
                                        const QString& inFolder);

    // The file name's suffix for a label: " (partial)", " (unverified)" or nothing.
    static QString nameSuffix(const KestruneKit::ScrollingCaptureLabel& label);
};

} // namespace Kestrune
