/*
 * Runs the editor windows, one for each open capture session, and ties each window's parts
 * together. open() either brings a session's editor forward or builds a controller, which makes
 * the stage, toolbar, rail, findings panel and status bar and joins them through callbacks.
 * Choices from the toolbar and rail pass through the controller to the stage's interaction or
 * document, and the results go back to the toolbar and status bar. A process-wide registry owns
 * the controllers until windowWillClose() takes one out and schedules its deletion. The session is
 * retained in the store while its editor is open.
 */
#include "app/editor/EditorWindowController.h"

#include "app/capture/CaptureSessionStore.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorToolbarView.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "app/common/Preferences.h"
#include "kit/core/RectMath.h"
#include "app/editor/ToolRailView.h"
#include "kit/image/ScanTimeFormatter.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QMimeData>
#include <QColorSpace>
#include <QFuture>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <map>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

using Registry = std::map<QUuid, std::unique_ptr<EditorWindowController>>;

// Maps a session's id to the controller that owns its window, which is what limits a session to
// one editor. It is built at first use.
Registry& registry()
{
    // Windows cannot be destroyed once the application object is gone: editors still open when
    // the process ends are left to the operating system then.
    struct Editors {
        Registry map;
        ~Editors()
        {
            if (QCoreApplication::instance() == nullptr) {
                for (auto& entry : map) {
                    // release() gives up the pointer without deleting it, so the map can be
                    // destroyed while the controllers and their windows are left alone.
                    static_cast<void>(entry.second.release());
                }
            }
        }
    };
    static Editors editors;
    return editors.map;
}

// Returns a reference so that setDisplayNamer() can replace the function. The default asks the X
// server for its displays and gives no name when the query fails or no display has the id;
// screen() then falls back to the primary screen.
EditorWindowController::DisplayNamer& displayNamer()
{
    static EditorWindowController::DisplayNamer namer = [](quint32 outputID) -> std::optional<QString> {
        const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
        if (!content) {
            return std::nullopt;
        }
        for (const KestrunePlatform::ScreenDisplay& display : content->displays) {
            if (display.id == outputID) {
                return display.name;
            }
        }
        return std::nullopt;
    };
    return namer;
}

QString dimensionsText(qint64 width, qint64 height)
{
    return QStringLiteral("%1 \u00D7 %2").arg(width).arg(height);
}

} // namespace

// Building -------------------------------------------------------------------------------------

EditorWindowController::EditorWindowController(std::shared_ptr<CaptureSession> session)
    : m_session(std::move(session))
{
    const QUuid id = m_session->id();
    // Balanced by the release in windowWillClose(). The two must stay paired, or the store's hold
    // on the session outlives the editor.
    CaptureSessionStore::shared().retain(id);

    const QScreen* target = screen(m_session->displayID());
    // screen() can return null when no screen is connected. A scale of 2 and a fallback area then
    // stand in, so the sizes below can still be worked out.
    m_scale = target != nullptr ? target->devicePixelRatio() : 2.0;
    m_visible = target != nullptr ? QRectF(target->availableGeometry()) : fallbackVisibleArea();

    m_window = std::make_unique<EditorWindow>();
    auto* findingsPanel = new FindingsPanelView(m_window.get());
    m_findingsPanel = findingsPanel;
    findingsPanel->subjectNoun = subjectNoun(m_session->kind());
    // Below the window's minimum of 780 × 582, Qt raises the size to that minimum.
    const QSizeF content = contentSize(m_session->image().size(), m_scale, m_visible);
    // Rounded up, so a fractional size never costs the content part of a pixel.
    m_window->resize(static_cast<int>(std::ceil(content.width())), static_cast<int>(std::ceil(content.height())));

    auto* stage = new StageView(m_session->image(), m_scale);
    m_stage = stage;
    auto* statusBar = new EditorStatusBar;
    m_statusBar = statusBar;
    m_statusColorSpace = colorSpaceLabel(m_session->image());
    m_window->setPart(EditorWindow::Part::statusBar, statusBar);
    // The stored inks and weights have to be in place before the toolbar is built, because its
    // constructor is given the interaction's current ink and weight.
    stage->interaction()->inks = Preferences::annotationInks();
    stage->interaction()->weights = Preferences::annotationWeights();

    // The callbacks below live in widgets and may fire while the controller is going away, so each
    // holds a weak pointer and does nothing once that is null.
    QPointer<EditorWindowController> weak(this);
    QPointer<StageView> weakStage = stage;
    // The C locale keeps the capture time in plain digits and 24-hour form, whatever the user's
    // regional settings are.
    auto* toolbar = new EditorToolbarView(
        QLocale::c().toString(m_session->capturedAt().toLocalTime(), QStringLiteral("HH:mm:ss")),
        m_session->kind() == CaptureKind::opened ? QStringLiteral("IMAGE") : QStringLiteral("CAPTURE"),
        stage->interaction()->currentInk(), stage->interaction()->currentWeight(),
        [weak] {
            if (weak) {
                weak->beginCopyOrExport(OutputAction::copy);
            }
        },
        [weak] {
            if (weak) {
                weak->beginCopyOrExport(OutputAction::exportImage);
            }
        },
        [weak](KestruneKit::AnnotationColor ink) {
            if (weak) {
                weak->inkChosen(ink);
            }
        },
        [weak](KestruneKit::AnnotationWeight weight) {
            if (weak) {
                weak->weightChosen(weight);
            }
        },
        [weak](const std::optional<KestruneKit::FrameStyle>& style) {
            if (weak) {
                weak->frameChosen(style);
            }
        });
    // Asked each time the frame menu is built, so the pixel-cap tests use the capture area as it
    // is at that moment.
    toolbar->visibleSizeProvider = [weakStage] {
        return weakStage ? weakStage->canvas()->captureRect().size() : QSizeF(0, 0);
    };
    m_toolbar = toolbar;
    m_window->setPart(EditorWindow::Part::toolbar, toolbar);
    auto* rail = new ToolRailView(EditorTool::box, [weak](EditorTool tool) {
        if (weak) {
            weak->toolSelected(tool);
        }
    });
    m_toolRail = rail;
    m_window->setPart(EditorWindow::Part::rail, rail);
    // This has to wait for the rail, because its selected tool decides which swatches and dots are
    // shown.
    toolbar->syncSwatches(rail->selectedTool(), stage->interaction()->currentInk());
    toolbar->syncWeightDots(rail->selectedTool(), stage->interaction()->currentWeight());
    log(QStringLiteral("tool rail opens on ") + editorToolTitle(rail->selectedTool()));

    QPointer<ToolRailView> weakRail = rail;
    // Committing a crop leaves the crop tool by way of the rail, which holds the selected tool, so
    // the rail and the stage do not drift apart.
    stage->interaction()->onCropCommitRequested = [weakRail] {
        if (weakRail) {
            weakRail->select(EditorTool::box);
        }
    };
    // A tool letter on the stage chooses the tool as the rail does.
    stage->onToolShortcut = [weakRail](EditorTool tool) {
        if (weakRail) {
            weakRail->select(tool);
        }
    };
    stage->interaction()->onMeasureCopyRequested = [weak](const QString& text) {
        if (weak) {
            weak->copyMeasurement(text);
        }
    };
    stage->onInstrumentChanged = [weak] {
        if (weak) {
            weak->showOutputDimensions();
        }
    };
    m_window->setPart(EditorWindow::Part::findings, findingsPanel);
    m_window->setPart(EditorWindow::Part::stage, stage);
    // The first document is set before onDocumentChanged is attached further down, so setting it
    // does not count as a user's edit.
    stage->canvas()->setDocument(KestruneKit::EditorDocument(QSizeF(m_session->image().size())));

    // The file name and the drag-out share this container, so a dragged file's extension fits its
    // content. startSizeEstimate() derives the same one from the same image.
    const KestruneKit::ExportEncoder::Container container = outputContainer(m_session->image());
    statusBar->setFileName(defaultFileName(m_session->kind(), m_session->capturedAt(), container));
    installDragOut(container);

    // The canvas takes the keys from the start.
    m_window->setKeyboardHome(stage->canvas());
    stage->canvas()->setFocus(Qt::OtherFocusReason);

    statusBar->dimensions = dimensionsText(m_session->image().width(), m_session->image().height());
    statusBar->colorSpace = m_statusColorSpace;
    statusBar->refresh();
    // The bar is shown without waiting for the size, which is filled in when the background
    // encoding is done.
    startSizeEstimate();
    findingsPanel->onRedactByHand = [weakRail] {
        if (weakRail) {
            weakRail->select(EditorTool::redact);
        }
    };
    findingsPanel->onRowClick = [weak](int row) {
        if (weak) {
            weak->focusRow(row);
        }
    };
    findingsPanel->onActionClick = [weak](int row) {
        if (weak) {
            weak->performRowAction(row);
        }
    };
    findingsPanel->onRedactAll = [weak] {
        if (weak) {
            weak->redactAllFindings();
        }
    };
    findingsPanel->onCopyPayload = [weak](const QString& text) {
        if (weak) {
            weak->copyPayload(text);
        }
    };
    findingsPanel->onScanNow = [weak] {
        if (weak) {
            weak->scanNow();
        }
    };
    stage->onDocumentChanged = [weak] {
        if (weak) {
            weak->documentDidChange();
        }
    };

    // The scan state at opening is drawn here with false, while changes that reach the observer
    // below are drawn with true.
    renderScanState(false);
    // The token is kept so that windowWillClose() can remove the observer, since the session may
    // live longer than this editor.
    m_scanObserverToken = m_session->addObserver([weak](CaptureSession&) {
        if (weak) {
            weak->renderScanState(true);
        }
    });

    // Uses the window's actual size and not the computed content size, because the minimum may
    // have enlarged the window.
    m_window->move(centredOrigin(m_visible, QSizeF(m_window->size())).toPoint());
    m_window->onClose = [weak] {
        if (weak) {
            weak->windowWillClose();
        }
    };
}

// Defined here, where EditorWindow is a complete type, as the unique_ptr that holds the window
// needs in order to delete it.
EditorWindowController::~EditorWindowController() = default;

EditorToolbarView* EditorWindowController::toolbar() const
{
    return m_toolbar;
}

// Encodes the whole image on a pool thread just to learn its byte count, then shows the count in
// the status bar.
void EditorWindowController::startSizeEstimate()
{
    // The estimate holds the image and the bar, never the controller.
    const QImage image = m_session->image();
    const KestruneKit::ExportEncoder::Container container = outputContainer(image);
    QPointer<EditorStatusBar> bar = m_statusBar;
    // The bar is the continuation's context, so the result is delivered on the bar's own thread,
    // where touching a widget is allowed. If encoding gives no count, the size field stays as it
    // was.
    QtConcurrent::run([image, container] { return KestruneKit::ExportEncoder::encodedByteCount(image, container); })
        .then(m_statusBar, [bar](std::optional<qint64> bytes) {
            if (bar && bytes) {
                bar->fileSize = EditorStatusBar::byteCountText(*bytes);
                bar->refresh();
            }
        });
}

void EditorWindowController::toolSelected(EditorTool tool)
{
    if (!m_stage) {
        return;
    }
    // Text being typed is finished while the old tool is still active, before anything about the
    // tool changes.
    m_stage->finishTextEdit();
    AnnotationInteraction& interaction = *m_stage->interaction();
    // The switch comes before the two syncs, so the ink and weight they read and mark are those in
    // force under the new tool.
    interaction.setActiveTool(tool);
    if (m_toolbar) {
        m_toolbar->syncSwatches(tool, interaction.currentInk());
        m_toolbar->syncWeightDots(tool, interaction.currentWeight());
    }
    // Choosing crop again during a crop keeps the session, and with it the rectangle the user has
    // already drawn.
    if (tool == EditorTool::crop && !interaction.cropSession()) {
        interaction.beginCropSession();
    }
}

// Toolbar handlers -------------------------------------------------------------------------------

void EditorWindowController::inkChosen(KestruneKit::AnnotationColor ink)
{
    if (!m_stage) {
        return;
    }
    m_stage->finishTextEdit();
    AnnotationInteraction& interaction = *m_stage->interaction();
    // The tool is noted before the ink is applied, so the preference is stored under the tool that
    // was active when the user picked.
    const EditorTool tool = interaction.activeTool();
    interaction.setInk(ink);
    Preferences::setInk(ink, tool);
}

void EditorWindowController::weightChosen(KestruneKit::AnnotationWeight weight)
{
    if (!m_stage) {
        return;
    }
    // Follows the same order as inkChosen(): end the text edit, note the tool, apply the choice,
    // then remember it for that tool.
    m_stage->finishTextEdit();
    AnnotationInteraction& interaction = *m_stage->interaction();
    const EditorTool tool = interaction.activeTool();
    interaction.setWeight(weight);
    Preferences::setWeight(weight, tool);
}

void EditorWindowController::beginCopyOrExport(OutputAction action)
{
    if (!m_stage) {
        return;
    }
    m_stage->finishTextEdit();
    AnnotationInteraction& interaction = *m_stage->interaction();
    // A crop still being adjusted is committed so that the output shows it. The crop tool remains
    // active, so a new session is started at once for further adjustment.
    if (interaction.cropSession()) {
        interaction.commitCrop();
        interaction.beginCropSession();
    }
    QPointer<EditorWindowController> weak(this);
    // The output itself waits in this callback. It may run after the method has returned, or after
    // the editor has closed, so the controller is checked again first.
    requestFlattenApproval(action, [weak, action] {
        if (!weak) {
            return;
        }
        if (action == OutputAction::copy) {
            weak->copyFlattened();
        } else if (action == OutputAction::exportImage) {
            weak->beginExport();
        }
    });
}

void EditorWindowController::copyMeasurement(const QString& text)
{
    // One hand-over replaces everything on the clipboard; the line says whether it took.
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* data = new QMimeData;
    data->setText(text);
    // The clipboard takes ownership of the data object, so it must not be deleted or changed after
    // this call.
    clipboard->setMimeData(data, QClipboard::Clipboard);
    // setMimeData() reports no failure, so success is judged by owning the clipboard and reading
    // the same text back.
    if (clipboard->ownsClipboard() && clipboard->text(QClipboard::Clipboard) == text) {
        log(QStringLiteral("measure copied"));
    } else {
        log(QStringLiteral("measure not copied, the clipboard did not take it"));
    }
}

void EditorWindowController::frameChosen(const std::optional<KestruneKit::FrameStyle>& style)
{
    if (!m_stage) {
        return;
    }
    m_stage->finishTextEdit();
    // The document is changed as a copy and handed back whole, so the canvas learns of the new
    // frame through setDocument() like any other document change.
    KestruneKit::EditorDocument document = m_stage->canvas()->document();
    document.setFrame(style);
    m_stage->canvas()->setDocument(std::move(document));
    log(QStringLiteral("frame ") + (style ? frameDescription(*style) : QStringLiteral("none")));
}

QString EditorWindowController::frameDescription(const KestruneKit::FrameStyle& style)
{
    return style.ground.displayName() + QStringLiteral(", ") + KestruneKit::displayName(style.padding)
        + QStringLiteral(", ") + KestruneKit::displayName(style.ratio);
}

void EditorWindowController::syncToolbarFrame(const std::optional<KestruneKit::FrameStyle>& frame)
{
    if (!m_toolbar) {
        return;
    }
    // The generation rises only on a real difference. Edits that leave the frame alone therefore
    // do not cause a picture that is still loading to be dropped, while a frame changed outside
    // the menu does.
    if (m_toolbar->selectedFrameStyle != frame) {
        ++m_toolbar->framePickGeneration;
    }
    m_toolbar->selectedFrameStyle = frame;
}

void EditorWindowController::showOutputDimensions()
{
    if (!m_statusBar || !m_stage) {
        return;
    }
    const AnnotationInteraction& interaction = *m_stage->interaction();
    const KestruneKit::EditorDocument& document = m_stage->canvas()->document();
    // Outside a crop session this is the size the document would be output at.
    QSizeF size = document.outputPixelSize();
    // During a crop the bar follows the rectangle being dragged. The rectangle is standardized
    // first, because dragging can turn its sides negative, then brought to whole pixels, and
    // canvasSize() works out the output size from that.
    if (const auto& session = interaction.cropSession()) {
        const QRectF crop =
            KestruneKit::RectMath::integral(KestruneKit::RectMath::standardized(session->geometry.rect()));
        size = document.canvasSize(crop.size());
    }
    m_statusBar->dimensions = dimensionsText(qint64(size.width()), qint64(size.height()));
    m_statusBar->colorSpace = m_statusColorSpace;
    m_statusBar->refresh();
}

// Opening and closing ----------------------------------------------------------------------------

void EditorWindowController::open(std::shared_ptr<CaptureSession> session)
{
    if (!session) {
        return;
    }
    // Read before the session is moved into the controller, after which the parameter is empty.
    const QUuid id = session->id();
    auto& editors = registry();
    if (const auto existing = editors.find(id); existing != editors.end()) {
        existing->second->bringForward();
        return;
    }
    std::unique_ptr<EditorWindowController> controller(new EditorWindowController(std::move(session)));
    // The plain pointer is taken before ownership moves to the registry, and stays valid because
    // the map holds the object itself by pointer.
    EditorWindowController* editor = controller.get();
    // Registered before the window shows, so a close event finds the entry and can free the
    // controller.
    editors.emplace(id, std::move(controller));
    editor->m_window->show();
    editor->m_window->raise();
    editor->m_window->activateWindow();
    // The stage has its size once the window shows: the capture opens fitted to its width.
    if (editor->m_stage) {
        editor->m_stage->zoomToFit();
    }
    log(QStringLiteral("opened session %1 (%2x%3)")
            .arg(sessionId8(id))
            .arg(editor->m_session->image().width())
            .arg(editor->m_session->image().height()));
}

void EditorWindowController::bringForward()
{
    // Raising and activating do not by themselves restore a minimized window, so it is brought
    // back to its normal state first.
    if (m_window->isMinimized()) {
        m_window->showNormal();
        log(QStringLiteral("restored minimized session ") + m_session->id8());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    log(QStringLiteral("focused existing session ") + m_session->id8());
}

// Called from the window's close event. It first stops what could still call into the editor (the
// timer, a pending drag and the scan observer), then gives up the controller and the session.
void EditorWindowController::windowWillClose()
{
    if (m_receiptTimer) {
        m_receiptTimer->stop();
    }
    if (m_stage) {
        m_stage->cancelPendingDragOut();
    }
    if (m_scanObserverToken) {
        m_session->removeObserver(*m_scanObserverToken);
        // Cleared so that a repeated close does not remove the observer a second time.
        m_scanObserverToken.reset();
    }
    if (m_toolbar) {
        // A frame picture may still be loading. loadFramePicture() reads this flag and drops the
        // picture, but still frees the capture gate.
        m_toolbar->editorClosed = true;
    }
    // The controller is inside its own window's close event: it leaves the registry now and is
    // freed once the event has returned.
    auto& editors = registry();
    // The entry must be this very controller. After a first close there is none left, so a second
    // close event does not schedule another deletion.
    if (const auto entry = editors.find(m_session->id()); entry != editors.end() && entry->second.get() == this) {
        // Released before the erase, which would otherwise delete the controller and its window in
        // the middle of the window's own event.
        entry->second.release();
        editors.erase(entry);
        deleteLater();
    }
    // The session can still be used here, because deleteLater() frees the controller only once
    // control is back in the event loop.
    CaptureSessionStore::shared().release(m_session->id());
    log(QStringLiteral("closed session ") + m_session->id8());
}

// Registry and rules -----------------------------------------------------------------------------

EditorWindowController* EditorWindowController::openEditor(const QUuid& sessionID)
{
    // The pointer returned is borrowed from the registry and is null when the session has no
    // editor. It should not be kept past the editor's closing.
    const auto entry = registry().find(sessionID);
    return entry != registry().end() ? entry->second.get() : nullptr;
}

int EditorWindowController::openEditorCount()
{
    return static_cast<int>(registry().size());
}

QString EditorWindowController::defaultFileName(CaptureKind kind, const QDateTime& capturedAt,
                                                KestruneKit::ExportEncoder::Container container)
{
    const QString stem = kind == CaptureKind::opened ? QStringLiteral("Kestrune Image") : QStringLiteral("Kestrune Capture");
    // Dots separate the time, as in 09.04.05, because a colon is not allowed in file names on some
    // file systems.
    const QString time = QLocale::c().toString(capturedAt.toLocalTime(), QStringLiteral("yyyy-MM-dd HH.mm.ss"));
    return stem + QLatin1Char(' ') + time + QStringLiteral(" edited.") + KestruneKit::ExportEncoder::fileExtension(container);
}

void EditorWindowController::setDisplayNamer(DisplayNamer namer)
{
    // Applies to the whole process, for editors opened afterwards. An empty function makes
    // screen() go straight to the primary screen.
    displayNamer() = std::move(namer);
}

QScreen* EditorWindowController::screen(std::optional<quint32> displayID)
{
    // The session knows its display by an output id, which Qt does not use, so the id is turned
    // into a name and matched with the names of Qt's screens. If any step fails, the primary
    // screen is used.
    if (displayID && displayNamer()) {
        if (const std::optional<QString> name = displayNamer()(*displayID)) {
            for (QScreen* candidate : QGuiApplication::screens()) {
                if (candidate->name() == *name) {
                    return candidate;
                }
            }
        }
    }
    return QGuiApplication::primaryScreen();
}

QSizeF EditorWindowController::contentSize(QSize imagePixels, qreal scale, const QRectF& visible)
{
    // The 292 is the rail and findings panel (46 + 246), and 120 is room around the image. An
    // image 1920 pixels wide at scale 2 needs 960 + 292 + 120 = 1372 points, which fits under 0.85
    // × 1920 = 1632. The cap is applied last and so beats the floor of 760 on a narrow screen.
    const qreal width = std::min(0.85 * visible.width(), std::max(760.0, imagePixels.width() / scale + 292 + 120));
    // The 74 is the toolbar and status bar (46 + 28). An image 1080 pixels high at scale 2 asks
    // for 540 + 74 + 120 = 734 points.
    const qreal height = std::min(0.85 * visible.height(), std::max(440.0, imagePixels.height() / scale + 74 + 120));
    return {width, height};
}

QPointF EditorWindowController::centredOrigin(const QRectF& visible, QSizeF windowSize)
{
    // The result is not held inside the area: a window 780 wide centred in an area 700 wide
    // starting at 0 gets x = -40.
    return {visible.center().x() - windowSize.width() / 2, visible.center().y() - windowSize.height() / 2};
}

QString EditorWindowController::colorSpaceLabel(const QImage& image)
{
    const QColorSpace space = image.colorSpace();
    const QString name = space.isValid() ? space.description() : QString();
    // Covers both an image without a valid colour space and a valid space that has no description.
    if (name.isEmpty()) {
        return QStringLiteral("RGB");
    }
    // This test ignores case, while the P3 and Adobe tests below need the exact spelling. The
    // first match decides the label.
    if (name.contains(QStringLiteral("sRGB"), Qt::CaseInsensitive)) {
        return QStringLiteral("sRGB");
    }
    if (name.contains(QStringLiteral("P3"))) {
        return QStringLiteral("P3");
    }
    if (name.contains(QStringLiteral("Adobe"))) {
        return QStringLiteral("Adobe RGB");
    }
    // Any other description is shown as it stands, less this prefix. remove() edits in place, so
    // it works on a copy of the constant name.
    return QString(name).remove(QStringLiteral("kCGColorSpace"));
}

KestruneKit::ExportEncoder::Container EditorWindowController::outputContainer(const QImage& image)
{
    // Floating-point pixels go to TIFF because PNG stores only integer samples and would lose
    // their range and precision.
    return KestruneKit::ExportEncoder::isFloatingPoint(image) ? KestruneKit::ExportEncoder::Container::tiff
                                                              : KestruneKit::ExportEncoder::Container::png;
}

QString EditorWindowController::subjectNoun(CaptureKind kind)
{
    return kind == CaptureKind::opened ? QStringLiteral("image") : QStringLiteral("capture");
}

} // namespace Kestrune
