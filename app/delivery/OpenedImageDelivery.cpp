#include "app/delivery/OpenedImageDelivery.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureSession.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/common/MainThread.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/ImageFilePanel.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>


namespace Kestrune::OpenedImageDelivery {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"open", message);
}

struct FileState {
    bool panelUp = false;
    FilePanel panel;
    EditorOpener editorOpener;
};

FileState& fileState()
{
    static FileState state;
    return state;
}

std::optional<std::chrono::milliseconds>& testReadDeadline()
{
    static std::optional<std::chrono::milliseconds> deadline;
    return deadline;
}

// One panel serves every open and is never destroyed: Qt's model of the folders it lists waits
// for its lookup thread when it goes, and that thread waits for good on a listed folder that lies
// on a mount whose server has stopped, which would freeze the interface and the quit.
ImageFilePanel& standardPanel()
{
    static auto* panel = [] {
        auto* made = new ImageFilePanel(nullptr, QStringLiteral("Open an image to annotate, redact and export."),
                                        QStringLiteral("Open"));
        made->setDirectory(QDir::homePath());
        return made;
    }();
    return *panel;
}

std::optional<QString> runStandardPanel()
{
    ImageFilePanel& dialog = standardPanel();
    dialog.clearChoice();
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    if (dialog.exec() != QDialog::Accepted || dialog.chosenFile().isEmpty()) {
        return std::nullopt;
    }
    return dialog.chosenFile();
}

QString fileName(const QString& path)
{
    return QFileInfo(path).fileName();
}

// Runs the work once no capture holds the gate: a picture that finished decoding during a capture
// opens its editor after it, not over its overlay.
void whenGateFree(std::function<void()> work)
{
    if (!CaptureGate::isBusy()) {
        work();
        return;
    }
    CaptureGate::whenReleased([work = std::move(work)]() mutable { whenGateFree(std::move(work)); });
}

} // namespace

void readImage(std::function<ReadResult()> work, QObject* context, std::function<void(ReadResult)> done)
{
    // The work decodes through a decoding process, whose deadline bounds it: the thread ends with
    // its answer.
    DecodingProcess::start(
        [work = std::move(work)]() -> DecodingProcess::Answer {
            ReadResult result = work();
            if (result) {
                return std::move(*result);
            }
            return std::unexpected(ImageFileDecoder::Unreadable{ImageFileDecoder::Unreadable::Kind::noImage,
                                                                result.error().reason});
        },
        context,
        [done = std::move(done)](DecodingProcess::Answer answer) {
            done(answer ? ReadResult(std::move(*answer)) : ReadResult(std::unexpected(Unreadable{answer.error().reason})));
        });
}

ReadResult decode(const QString& path)
{
    DecodingProcess process;
    auto decoded = process.decode(path);
    if (!decoded) {
        return std::unexpected(Unreadable{decoded.error().reason});
    }
    return std::move(*decoded);
}

ReadResult decode(const QByteArray& data)
{
    DecodingProcess process;
    auto decoded = process.decodeBytes(data);
    if (decoded) {
        return std::move(*decoded);
    }
    switch (decoded.error().kind) {
    case ImageFileDecoder::Unreadable::Kind::notAnImage:
    case ImageFileDecoder::Unreadable::Kind::notRegular:
        return std::unexpected(Unreadable{QStringLiteral("The clipboard data is not an image.")});
    case ImageFileDecoder::Unreadable::Kind::damaged:
    case ImageFileDecoder::Unreadable::Kind::noImage:
        return std::unexpected(Unreadable{QStringLiteral("The clipboard data holds no image.")});
    case ImageFileDecoder::Unreadable::Kind::timedOut:
        return std::unexpected(clipboardTimedOut());
    case ImageFileDecoder::Unreadable::Kind::tooLarge:
        break;
    }
    return std::unexpected(Unreadable{decoded.error().reason});
}

const QStringList& openableTypes()
{
    static const QStringList types = [] {
        QStringList patterns;
        for (const QString& suffix : ImageFileDecoder::openableSuffixes()) {
            patterns << QStringLiteral("*.") + suffix;
        }
        return patterns;
    }();
    return types;
}

void setFilePanel(FilePanel panel)
{
    fileState().panel = std::move(panel);
}

void setEditorOpener(EditorOpener opener)
{
    fileState().editorOpener = std::move(opener);
}

bool filePanelUp()
{
    return fileState().panelUp;
}

void openFile()
{
    requireMainThread("OpenedImageDelivery::openFile off the main thread");
    FileState& state = fileState();
    if (state.panelUp) {
        log(QStringLiteral("file panel already up, ignored"));
        CaptureGate::release();
        return;
    }
    state.panelUp = true;
    const std::optional<QString> path = state.panel ? state.panel() : runStandardPanel();
    if (!path || path->isEmpty()) {
        log(QStringLiteral("file panel cancelled"));
        state.panelUp = false;
        CaptureGate::release();
        return;
    }
    const QString name = fileName(*path);
    // A picture may take its whole deadline to decode; captures go on meanwhile, and the open
    // stays under way (a second open is refused) until its picture is in the editor.
    log(QStringLiteral("file %1 decoding").arg(name));
    CaptureGate::release();
    // The chosen file itself is read, in a decoding process whose deadline ends the worker too;
    // nothing is copied.
    DecodingProcess::start(
        [chosen = *path] {
            DecodingProcess process;
            return process.decode(chosen);
        },
        qApp,
        [name](DecodingProcess::Answer result) {
            if (result) {
                log(QStringLiteral("file %1 %2x%3").arg(name).arg(result->width()).arg(result->height()));
                whenGateFree([image = std::move(*result)] {
                    openInEditor(image, QStringLiteral("file"));
                    fileState().panelUp = false;
                });
            } else {
                log(QStringLiteral("file %1 unreadable, %2").arg(name, result.error().reason));
                fileState().panelUp = false;
                CaptureFailure{QStringLiteral("That file could not be opened"), result.error().reason}.report();
            }
        });
}

std::shared_ptr<CaptureSession> openInEditor(const QImage& image, const QString& source)
{
    requireMainThread("OpenedImageDelivery::openInEditor off the main thread");
    std::shared_ptr<CaptureSession> session = CaptureSession::make(image, CaptureKind::opened);
    CaptureSessionStore& store = CaptureSessionStore::shared();
    store.registerSession(session);
    store.retain(session->id());
    if (fileState().editorOpener) {
        fileState().editorOpener(session);
    }
    CaptureDelivery::IntelligenceScanQueue::submit(session->id(), image, false);
    log(QStringLiteral("editor opened for %1 session %2").arg(source, session->id8()));
    // The editor and the scan hold the session from here on.
    store.release(session->id());
    return session;
}

void setReadDeadlineForTesting(std::optional<std::chrono::milliseconds> deadline)
{
    testReadDeadline() = deadline;
}

void openClipboard()
{
    requireMainThread("OpenedImageDelivery::openClipboard off the main thread");
    if (!CaptureGate::claim()) {
        return;
    }
    // A decoding request like a file's: the worker gives up at the deadline itself, so nothing is
    // fetched or decoded after its answer, and the quit ends it with its decoder.
    const auto giveUpAt = std::chrono::steady_clock::now() + testReadDeadline().value_or(readDeadline);
    readImage([giveUpAt] { return readClipboard(giveUpAt); }, qApp, [](ReadResult result) {
        if (result) {
            log(QStringLiteral("clipboard %1x%2").arg(result->width()).arg(result->height()));
            openInEditor(*result, QStringLiteral("clipboard"));
        } else {
            log(QStringLiteral("clipboard rejected, ") + result.error().reason);
            CaptureFailure{QStringLiteral("Nothing was opened from the clipboard"), result.error().reason}.report();
        }
        CaptureGate::release();
    });
}

} // namespace Kestrune::OpenedImageDelivery
