// The editor's output: flatten approval, the receipt, and copy and export of the flattened image.
#include "app/editor/EditorWindowController.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureHistory.h"
#include "app/common/FolderLook.h"
#include "app/common/Preferences.h"
#include "app/delivery/ClipboardHandover.h"
#include "app/delivery/ExportConfirmSheet.h"
#include "app/delivery/ReceiptBarView.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/ExportFormatPopUp.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "kit/core/RawValue.h"
#include "kit/image/CaptureOutput.h"
#include "kit/image/FlattenRenderer.h"
#include "platform/log/SystemLog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent>

#include <cerrno>

namespace Kestrune {

using KestruneKit::ExportEncoder::Container;

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

std::optional<QByteArray> standardRender(const QImage& image, const KestruneKit::EditorDocument& document,
                                         Container container)
{
    const std::optional<QImage> flat = KestruneKit::FlattenRenderer::flatten(image, document);
    if (!flat) {
        return std::nullopt;
    }
    return KestruneKit::ExportEncoder::encode(*flat, container);
}

EditorWindowController::OutputRenderer& replacementRenderer()
{
    static EditorWindowController::OutputRenderer renderer;
    return renderer;
}

// Flattens and encodes on a worker; the answer comes back on the main thread, whether or not the
// editor is still open.
QFuture<std::optional<QByteArray>> renderOffMainThread(const QImage& image, const KestruneKit::EditorDocument& document,
                                                       Container container)
{
    EditorWindowController::OutputRenderer renderer = replacementRenderer();
    if (!renderer) {
        renderer = standardRender;
    }
    return QtConcurrent::run([renderer = std::move(renderer), image, document, container] {
        return renderer(image, document, container);
    });
}

QString mimeType(Container container)
{
    return container == Container::tiff ? QStringLiteral("image/tiff") : QStringLiteral("image/png");
}

// Keeps the receipt bar at its place in the window as the window is resized.
class ReceiptBarPlacement final : public QObject {
public:
    explicit ReceiptBarPlacement(QWidget* bar)
        : QObject(bar)
        , m_bar(bar)
    {
        bar->parentWidget()->installEventFilter(this);
        place();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && watched == m_bar->parentWidget()) {
            place();
        }
        return false;
    }

private:
    void place() { m_bar->setGeometry(EditorWindowController::receiptFrame(m_bar->parentWidget()->size())); }

    QWidget* m_bar;
};

// The save dialog of an export. The name the user accepts gets the chosen format's extension
// when it has another one, before the dialog's own question about replacing a file is asked, so
// that question is about the file that will be written.
class ExportSavePanel final : public QFileDialog {
public:
    ExportSavePanel(QWidget* parent, std::shared_ptr<Container> choice)
        : QFileDialog(parent)
        , m_choice(std::move(choice))
    {
    }

    void accept() override
    {
        auto* nameField = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // A folder's name opens the folder, as the dialog does with a folder's full path. Qt looks
        // for a folder of a typed name relative to the process's working folder (and adds the
        // extension to the name when it finds none there); the name is one in the dialog's folder.
        if (nameField != nullptr) {
            const QString typed = nameField->text();
            if (!typed.isEmpty() && !typed.startsWith(QLatin1Char('~')) && !typed.contains(QLatin1Char('"'))) {
                const QString inFolder = QDir::cleanPath(directory().absoluteFilePath(typed));
                if (QDir::isRelativePath(typed) && QFileInfo(inFolder).isDir()) {
                    nameField->setText(inFolder);
                    QFileDialog::accept();
                    // In the folder, the name field is free for the file's name, and the list of
                    // names that completed the folder's goes: it would stay over the format row,
                    // shown again once the folder's listing came in.
                    nameField->clear();
                    if (QCompleter* completer = nameField->completer()) {
                        completer->setCompletionPrefix(QString());
                        completer->popup()->hide();
                    }
                    return;
                }
            }
        }
        const QStringList files = selectedFiles();
        if (files.size() == 1 && !QFileInfo(files.constFirst()).isDir()) {
            const QString fixed = EditorWindowController::withContainerExtension(files.constFirst(), *m_choice);
            if (fixed != files.constFirst()) {
                // Moves to the file's folder and drops a selection in the list; the name field is
                // written here, since Qt's dialog leaves it alone while it has the keyboard, as it
                // has when Return is pressed in it.
                selectFile(fixed);
                if (nameField != nullptr) {
                    nameField->setText(QFileInfo(fixed).fileName());
                }
            }
        }
        QFileDialog::accept();
    }

private:
    std::shared_ptr<Container> m_choice;
};

} // namespace

QString EditorWindowController::outputActionName(OutputAction action)
{
    switch (action) {
    case OutputAction::copy:
        return QStringLiteral("copy");
    case OutputAction::exportImage:
        return QStringLiteral("export");
    case OutputAction::drag:
        return QStringLiteral("drag");
    }
    return {};
}

// Flatten approval ---------------------------------------------------------------------------------

void EditorWindowController::requestFlattenApproval(OutputAction action, std::function<void()> then)
{
    if (flattenApprovalRequested) {
        flattenApprovalRequested(action);
    }
    const QString name = outputActionName(action);
    const std::set<QUuid> live = currentRedactionIDs();
    if (live.empty()) {
        if (then) {
            then();
        }
        return;
    }
    if (live == m_approvedRedactionIDs) {
        log(QStringLiteral("flatten already approved for this redaction set (%1)").arg(name));
        if (then) {
            then();
        }
        return;
    }
    if (!m_window) {
        return;
    }
    if (bringOpenSheetForward()) {
        return;
    }
    log(QStringLiteral("flatten confirm presented (%1)").arg(name));
    QPointer<EditorWindowController> weak(this);
    QPointer<ExportConfirmSheet> sheet = new ExportConfirmSheet(action == OutputAction::copy);
    m_flattenSheet = sheet;
    sheet->begin(m_window.get(), [weak, sheet, action, then = std::move(then)](int code) {
        if (sheet) {
            sheet->deleteLater();
        }
        if (weak) {
            weak->flattenApprovalEnded(code == 1, action, then);
        }
    });
}

bool EditorWindowController::bringOpenSheetForward()
{
    // Like a sheet, a second one never stacks on the first: the open one comes forward.
    QWidget* open = nullptr;
    if (m_flattenSheet && m_flattenSheet->isVisible()) {
        open = m_flattenSheet;
    } else if (m_exportPanel && m_exportPanel->isVisible()) {
        open = m_exportPanel;
    }
    if (open == nullptr) {
        return false;
    }
    log(QStringLiteral("a sheet is already open, brought forward"));
    open->raise();
    open->activateWindow();
    return true;
}

void EditorWindowController::flattenApprovalEnded(bool confirmed, OutputAction action, const std::function<void()>& then)
{
    const QString name = outputActionName(action);
    if (!confirmed) {
        log(QStringLiteral("flatten cancelled (%1)").arg(name));
        return;
    }
    m_approvedRedactionIDs = currentRedactionIDs();
    log(QStringLiteral("flatten approved (%1 redactions, %2)").arg(m_approvedRedactionIDs.size()).arg(name));
    if (then) {
        then();
    }
}

bool EditorWindowController::allowsDragOut()
{
    const std::set<QUuid> live = currentRedactionIDs();
    if (live.empty() || live == m_approvedRedactionIDs) {
        return true;
    }
    // The refused drag ends first; the sheet follows once its event has returned.
    QPointer<EditorWindowController> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (weak) {
            weak->requestFlattenApproval(OutputAction::drag, nullptr);
        }
    });
    return false;
}

// Receipt --------------------------------------------------------------------------------------------

QRect EditorWindowController::receiptFrame(QSize window)
{
    const int height = 28;
    return {EditorWindow::railWidth, window.height() - EditorWindow::statusBarHeight - height,
            window.width() - EditorWindow::railWidth - EditorWindow::findingsWidth, height};
}

ReceiptBarView* EditorWindowController::receiptBar() const
{
    return m_receiptBar;
}

void EditorWindowController::showReceipt()
{
    if (!m_window) {
        return;
    }
    if (!m_receiptBar) {
        auto* bar = new ReceiptBarView(m_window.get());
        new ReceiptBarPlacement(bar);
        bar->raise();
        m_receiptBar = bar;
        bar->show();
    }
    log(QStringLiteral("receipt shown"));
    if (!m_receiptTimer) {
        m_receiptTimer = new QTimer(this);
        m_receiptTimer->setSingleShot(true);
        m_receiptTimer->setInterval(receiptMilliseconds);
        connect(m_receiptTimer, &QTimer::timeout, this, [this] { dismissReceipt(); });
    }
    // One count for the bar: every delivery starts it again.
    m_receiptTimer->start();
}

void EditorWindowController::dismissReceipt()
{
    if (!m_receiptBar) {
        return;
    }
    ReceiptBarView* bar = m_receiptBar;
    m_receiptBar = nullptr;
    if (m_receiptTimer) {
        m_receiptTimer->stop();
    }
    bar->dismiss();
    log(QStringLiteral("receipt dismissed"));
}

// Failure texts ------------------------------------------------------------------------------------

QString EditorWindowController::renderFailureMessage(const QString& action, CaptureKind kind, qint64 width, qint64 height)
{
    const bool opened = kind == CaptureKind::opened;
    return QStringLiteral("This %1 is %2 x %3 pixels and could not be rendered at full size. Close other apps and %4 "
                          "again, or %5.")
        .arg(subjectNoun(kind))
        .arg(width)
        .arg(height)
        .arg(action, opened ? QStringLiteral("open a smaller image") : QStringLiteral("capture a smaller area"));
}

QString EditorWindowController::exportFailureMessage(const ExportWriter::WriteError& error)
{
    const bool outOfSpace = error.errorNumber == ENOSPC || error.errorNumber == EDQUOT;
    const QString advice = outOfSpace ? QStringLiteral("Free space on that volume or export to another one.")
                                      : QStringLiteral("Choose another location and export again.");
    const QString description = error.text.trimmed();
    if (description.isEmpty()) {
        return advice;
    }
    if (description.endsWith(QLatin1Char('.')) || description.endsWith(QLatin1Char('!'))
        || description.endsWith(QLatin1Char('?'))) {
        return description + QLatin1Char(' ') + advice;
    }
    return description + QStringLiteral(". ") + advice;
}

void EditorWindowController::showFailureSheet(const QString& title, const QString& detail)
{
    if (!m_window) {
        return;
    }
    auto* alert = new QMessageBox(m_window.get());
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    if (const auto& icon = appIcon()) {
        alert->setIconPixmap(icon->pixmap(64, 64));
    }
    alert->setText(title);
    alert->setInformativeText(detail);
    alert->open();
    log(QStringLiteral("failure sheet shown, ") + title);
}

// Copy -----------------------------------------------------------------------------------------------

void EditorWindowController::setOutputRenderer(OutputRenderer renderer)
{
    replacementRenderer() = std::move(renderer);
}

void EditorWindowController::copyFlattened()
{
    if (!m_stage) {
        return;
    }
    const QImage image = m_session->image();
    const KestruneKit::EditorDocument document = m_stage->canvas()->document();
    const bool redacted = !document.redactionLayers().empty();
    const CaptureKind kind = m_session->kind();
    // Taken after the approval: a clipboard change while the sheet was up is the user's own and
    // must not void the copy they just confirmed.
    const ClipboardHandoverTicket ticket = ClipboardHandoverTicket::begin();
    const Container container = outputContainer(image);
    QPointer<EditorWindowController> weak(this);
    renderOffMainThread(image, document, container)
        .then(QCoreApplication::instance(), [weak, ticket, container, redacted, kind, size = image.size()](
                                                const std::optional<QByteArray>& data) {
            if (!data) {
                log(QStringLiteral("copy could not render the image (%1x%2)").arg(size.width()).arg(size.height()));
                if (weak) {
                    weak->showFailureSheet(QStringLiteral("Copy failed"),
                                           renderFailureMessage(QStringLiteral("copy"), kind, size.width(), size.height()));
                }
                return;
            }
            const ClipboardHandover outcome = ticket.finish(*data, mimeType(container));
            log(QStringLiteral("copy flattened %1 %2 bytes, %3")
                    .arg(KestruneKit::ExportEncoder::fileExtension(container))
                    .arg(data->size())
                    .arg(KestruneKit::rawValue(outcome)));
            if (!weak) {
                return;
            }
            if (outcome == ClipboardHandover::pasteboardRefusedIt) {
                weak->showFailureSheet(QStringLiteral("Copy failed"), *clipboardSentence(outcome));
            } else if (outcome == ClipboardHandover::write && redacted) {
                weak->showReceipt();
            }
        });
}

// Export ---------------------------------------------------------------------------------------------

Container EditorWindowController::exportContainer(const QImage& image, CaptureKind kind)
{
    if (KestruneKit::ExportEncoder::isFloatingPoint(image)) {
        return Container::tiff;
    }
    return kind == CaptureKind::opened ? Container::png : Preferences::captureContainer();
}

namespace {

// The extension a name ends in when it is one of an image format's ("jpeg" in "x.jpeg"); none
// for a name without one, an extension of something else ("shot" in "my.shot") or a name that is
// all extension (".png").
std::optional<QString> imageExtension(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) {
        return std::nullopt;
    }
    const QString extension = name.mid(dot + 1);
    for (const Container container : KestruneKit::allCases<Container>()) {
        if (KestruneKit::ExportEncoder::fileExtensions(container).contains(extension, Qt::CaseInsensitive)) {
            return extension;
        }
    }
    return std::nullopt;
}

} // namespace

QString EditorWindowController::replacingExtension(const QString& name, Container container)
{
    // One rule whether the format is picked before or after the name is typed: the format decides
    // the extension. Another format's extension gives way to it; anything else after a dot is part
    // of the name ("Shot 10.00.00", "my.shot") and keeps it.
    const std::optional<QString> extension = imageExtension(name);
    if (extension && KestruneKit::ExportEncoder::fileExtensions(container).contains(*extension, Qt::CaseInsensitive)) {
        return name; // "x.jpeg" stays as it is for JPEG: any extension of the format will do
    }
    const QString stem = extension ? name.left(name.size() - extension->size() - 1) : name;
    return stem + QLatin1Char('.') + KestruneKit::ExportEncoder::fileExtension(container);
}

QString EditorWindowController::withContainerExtension(const QString& path, Container container)
{
    const QString name = QFileInfo(path).fileName();
    return path.left(path.size() - name.size()) + replacingExtension(name, container);
}

QString EditorWindowController::nameFilter(Container container)
{
    QStringList patterns;
    for (const QString& extension : KestruneKit::ExportEncoder::fileExtensions(container)) {
        patterns.push_back(QStringLiteral("*.") + extension);
    }
    return QStringLiteral("%1 image (%2)")
        .arg(KestruneKit::ExportEncoder::displayName(container), patterns.join(QLatin1Char(' ')));
}

EditorWindowController::FormatAccessory
EditorWindowController::makeFormatAccessory(const std::vector<Container>& containers, Container selected,
                                            std::function<void(Container)> onChange)
{
    auto* popUp = new ExportFormatPopUp(containers, std::move(onChange));
    const auto at = std::find(containers.begin(), containers.end(), selected);
    popUp->setCurrentIndex(at != containers.end() ? static_cast<int>(at - containers.begin()) : -1);
    auto* label = new QLabel(QStringLiteral("Format:"));
    label->setBuddy(popUp);
    return {label, popUp};
}

QFileDialog* EditorWindowController::exportPanel() const
{
    return m_exportPanel;
}

void EditorWindowController::beginExport()
{
    if (!m_window || !m_stage) {
        return;
    }
    if (bringOpenSheetForward()) {
        return;
    }
    // The panel opens in the capture folder, which is asked on a thread of its own first: a
    // folder that does not answer would hold the interface inside the panel's first look. A
    // second Export meanwhile is the same one.
    if (m_exportFolderAsking) {
        log(QStringLiteral("export already waiting for its folder"));
        return;
    }
    m_exportFolderAsking = true;
    const auto asked = std::make_shared<FolderLook::Asked>();
    FolderLook::ask<QString>(
        this, [asked] { return captureDestinationFolder(asked.get()); }, FolderLook::limit,
        [this, asked](std::optional<QString> folder) {
            m_exportFolderAsking = false;
            if (!m_window || !m_stage) {
                return;
            }
            if (!folder) {
                const QString silent = asked->get();
                QString named = folderPhraseByName(silent, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
                named[0] = named[0].toUpper();
                log(QStringLiteral("export panel not opened: the folder %1 did not answer within %2 s")
                        .arg(silent)
                        .arg(FolderLook::limit.count() / 1000));
                showFailureSheet(
                    QStringLiteral("Export could not open"),
                    QStringLiteral("%1 did not answer within %2 seconds, so the Export panel was not opened there. "
                                   "Try again once the folder answers.")
                        .arg(named)
                        .arg(FolderLook::limit.count() / 1000));
                return;
            }
            if (!bringOpenSheetForward()) {
                openExportPanel(*folder);
            }
        });
}

void EditorWindowController::openExportPanel(const QString& folder)
{
    const QImage image = m_session->image();
    const CaptureKind kind = m_session->kind();
    const Container initial = exportContainer(image, kind);
    auto choice = std::make_shared<Container>(initial);

    // Qt's own dialog, not the desktop's: it carries the format row and stays modal to this window.
    auto* panel = new ExportSavePanel(m_window.get(), choice);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowTitle(QStringLiteral("Export"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
    panel->setDirectory(folder);
    panel->setNameFilter(nameFilter(initial));
    panel->setDefaultSuffix(KestruneKit::ExportEncoder::fileExtension(initial));
    panel->selectFile(defaultFileName(kind, m_session->capturedAt(), initial));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);

    if (!KestruneKit::ExportEncoder::isFloatingPoint(image)) {
        QPointer<QFileDialog> weakPanel(panel);
        const FormatAccessory accessory =
            makeFormatAccessory(KestruneKit::CaptureOutput::availableContainers(), initial, [weakPanel, choice](Container picked) {
                *choice = picked;
                if (!weakPanel) {
                    return;
                }
                auto* nameField = weakPanel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                const QString name = nameField != nullptr ? nameField->text() : QString();
                weakPanel->setNameFilter(nameFilter(picked));
                weakPanel->setDefaultSuffix(KestruneKit::ExportEncoder::fileExtension(picked));
                if (!name.isEmpty()) {
                    // The dialog has put the filter's extension in place of the name's last one;
                    // the name follows the one rule of the Export instead.
                    const QString fixed = replacingExtension(name, picked);
                    weakPanel->selectFile(fixed);
                    if (nameField != nullptr) {
                        nameField->setText(fixed);
                    }
                }
            });
        // The format row takes the place of the dialog's own "Files of type" row (hidden below).
        auto* grid = qobject_cast<QGridLayout*>(panel->layout());
        auto* typeCombo = panel->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        const int typeIndex = grid != nullptr && typeCombo != nullptr ? grid->indexOf(typeCombo) : -1;
        if (typeIndex >= 0) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(typeIndex, &row, &column, &rowSpan, &columnSpan);
            grid->addWidget(accessory.label, row, 0);
            grid->addWidget(accessory.popUp, row, column, rowSpan, columnSpan);
        } else if (grid != nullptr) {
            const int row = grid->rowCount();
            grid->addWidget(accessory.label, row, 0);
            grid->addWidget(accessory.popUp, row, 1);
        } else {
            panel->layout()->addWidget(accessory.label);
            panel->layout()->addWidget(accessory.popUp);
        }
    }
    // One format choice: the dialog's own type row would offer a second one, which names only the
    // format chosen, so it stays hidden whether or not the format can be picked.
    for (const char* name : {"fileTypeCombo", "fileTypeLabel"}) {
        if (auto* typeRow = panel->findChild<QWidget*>(QLatin1String(name))) {
            typeRow->hide();
        }
    }

    // The output is made from the document as it is when the dialog opens.
    const KestruneKit::EditorDocument document = m_stage->canvas()->document();
    const bool redacted = !document.redactionLayers().empty();
    QPointer<EditorWindowController> weak(this);
    QPointer<QFileDialog> weakPanel(panel);
    connect(panel, &QDialog::finished, QCoreApplication::instance(),
            [weak, weakPanel, choice, image, document, redacted, kind](int response) {
                const QStringList files = weakPanel ? weakPanel->selectedFiles() : QStringList();
                if (response != QDialog::Accepted || files.size() != 1) {
                    return;
                }
                // The ticket is taken now: a later export to the same file overtakes this one.
                const ExportWriter::Ticket ticket = ExportWriter::shared().ticket(ExportDestination(files.constFirst()));
                const Container container = *choice;
                const QSize size = image.size();
                renderOffMainThread(image, document, container)
                    .then(QCoreApplication::instance(), [weak, ticket, size, kind, redacted](const std::optional<QByteArray>& data) {
                        // The outcome is told in the editor while it is open, through the one
                        // failure alert once it has closed.
                        const auto failed = [weak](const QString& message) {
                            if (weak && weak->window() != nullptr && weak->window()->isVisible()) {
                                weak->showFailureSheet(QStringLiteral("Export failed"), message);
                            } else {
                                CaptureFailure{QStringLiteral("Export failed"), message}.report();
                            }
                        };
                        if (!data) {
                            ExportWriter::shared().finish(ticket);
                            log(QStringLiteral("export could not render the image (%1x%2)").arg(size.width()).arg(size.height()));
                            failed(renderFailureMessage(QStringLiteral("export"), kind, size.width(), size.height()));
                            return;
                        }
                        ExportWriter::shared()
                            .write(*data, ticket, [](const ExportWriter::WriteError& error) { return exportFailureMessage(error); })
                            .then(QCoreApplication::instance(), [weak, redacted, failed](const ExportWriter::Outcome& outcome) {
                                switch (outcome.result) {
                                case ExportWriter::Outcome::Case::written:
                                    if (weak && redacted) {
                                        weak->showReceipt();
                                    }
                                    break;
                                case ExportWriter::Outcome::Case::superseded:
                                    break;
                                case ExportWriter::Outcome::Case::failed:
                                    failed(outcome.message);
                                    break;
                                }
                            });
                    });
            });
    m_exportPanel = panel;
    panel->open();
}

} // namespace Kestrune
