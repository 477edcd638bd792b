// The editor window controller's findings and redactions: rendering the scan state into the
// stage, the status bar and the findings column, keeping finding rows and the redaction layers
// made from them paired, and answering the column's actions. Kept apart from the window's
// building so each reads on its own.
#include "app/capture/CaptureSessionStore.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/ScanLineView.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "kit/core/RectMath.h"
#include "kit/image/FindingGeometry.h"
#include "kit/image/ScanTimeFormatter.h"
#include "platform/log/SystemLog.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

// Gives null when the layer is of another kind, so callers test the result before reading the rect
// or the source.
const KestruneKit::AnnotationKind::Redaction* redactionOf(const KestruneKit::AnnotationLayer& layer)
{
    return layer.kind.as<KestruneKit::AnnotationKind::Redaction>();
}

} // namespace

// Reads the IDs from the document afresh on each call and gives an empty set without a stage. The
// flatten approval compares this set with the approved one, so adding or removing a redaction asks
// for approval again.
std::set<QUuid> EditorWindowController::currentRedactionIDs() const
{
    std::set<QUuid> ids;
    if (m_stage) {
        for (const KestruneKit::AnnotationLayer& layer : m_stage->canvas()->document().redactionLayers()) {
            ids.insert(layer.id);
        }
    }
    return ids;
}

// The link map may hold layers that are no longer in the document, because unaccepting a row keeps
// its link. Only links whose layer is live count, so a row is accepted exactly while one of its
// layers is on the stage.
std::set<int> EditorWindowController::acceptedRows() const
{
    const std::set<QUuid> live = currentRedactionIDs();
    std::set<int> rows;
    for (const auto& [layerID, row] : m_acceptedRowByLayerID) {
        if (live.contains(layerID)) {
            rows.insert(row);
        }
    }
    return rows;
}

// The one source of a finding's redaction rectangle. Accepting a row stores this result in the
// layer and relinking compares against it exactly, so a change to the arguments here would stop
// existing layers from matching their findings. The entry must be in range, since at() throws
// otherwise.
QRectF EditorWindowController::findingRedactionRect(std::size_t entry) const
{
    const QImage& image = m_session->image();
    return KestruneKit::FindingGeometry::imageRect(m_findingEntries.at(entry).finding, image.width(), image.height(), 4);
}

KestruneKit::AnnotationLayer EditorWindowController::findingRedaction(std::size_t entry) const
{
    // The finding's type goes in as the redaction's source. That marks the layer as made from a
    // finding, keeps it out of the manual rows and lets relinking find its row again.
    const KestruneKit::AnnotationKind::Redaction redaction{findingRedactionRect(entry),
                                                           m_findingEntries.at(entry).finding.type};
    return {redaction, KestruneKit::AnnotationColor::optic, 2};
}

// Turns a column row into the manual redaction it shows, counting redactions without a source in
// document order. The layer comes back as a copy, so it stays usable after the document is
// replaced.
std::optional<KestruneKit::AnnotationLayer> EditorWindowController::manualRedactionLayer(int row) const
{
    // Manual rows follow the finding rows: with 3 findings, row 4 gives k = 1, the second manual
    // redaction, and row 2 gives -1, which is no manual row. Both sides are made signed first,
    // since an unsigned subtraction would wrap instead of going negative.
    const qsizetype k = qsizetype(row) - qsizetype(m_findingEntries.size());
    if (k < 0 || !m_stage) {
        return std::nullopt;
    }
    qsizetype position = 0;
    for (const KestruneKit::AnnotationLayer& layer : m_stage->canvas()->document().redactionLayers()) {
        const auto* redaction = redactionOf(layer);
        if (redaction == nullptr || redaction->source) {
            continue;
        }
        if (position == k) {
            return layer;
        }
        ++position;
    }
    return std::nullopt;
}

// Rendering --------------------------------------------------------------------------------------

void EditorWindowController::documentDidChange()
{
    // Rows are rebuilt from the document on every change, so a layer that comes back also brings
    // back its row's accepted state without the links being touched.
    renderFindingRows();
    showOutputDimensions();
    if (m_stage) {
        syncToolbarFrame(m_stage->canvas()->document().frame());
    }
}

void EditorWindowController::renderFindingRows()
{
    if (!m_stage || !m_findingsPanel) {
        return;
    }
    // Only redactions without a source get a row of their own; one made from a finding shows as
    // that finding's accepted state. This must use the same test and order as
    // manualRedactionLayer, or a click would act on a different layer than the row shows.
    std::vector<FindingsPanelView::Row> manualRows;
    for (const KestruneKit::AnnotationLayer& layer : m_stage->canvas()->document().redactionLayers()) {
        if (const auto* redaction = redactionOf(layer); redaction != nullptr && !redaction->source) {
            manualRows.push_back({KestruneKit::FindingRowModel::manual(redaction->rect), FindingsPanelRow::Kind::manual()});
        }
    }
    // Before a completed scan the column holds manual rows alone, numbered from 0. That agrees
    // with manualRedactionLayer because renderUnscanned empties the finding entries before it
    // renders the rows.
    switch (m_session->scanState().state) {
    case CaptureSession::ScanState::Case::pending:
        m_findingsPanel->update(manualRows, FindingsPanelView::Phase::pending);
        return;
    case CaptureSession::ScanState::Case::skipped:
        m_findingsPanel->update(manualRows, FindingsPanelView::Phase::skipped);
        return;
    case CaptureSession::ScanState::Case::completed:
        break;
    }
    const std::set<int> accepted = acceptedRows();
    std::vector<FindingsPanelView::Row> rows;
    rows.reserve(m_findingEntries.size() + manualRows.size());
    for (std::size_t i = 0; i < m_findingEntries.size(); ++i) {
        rows.push_back({m_findingEntries[i].row, FindingsPanelRow::Kind::finding(accepted.contains(int(i)))});
    }
    // Findings first, manual rows after: with 2 findings and 1 manual redaction the manual one is
    // row 2. The row actions tell the two kinds apart by this order alone.
    rows.insert(rows.end(), manualRows.begin(), manualRows.end());
    m_findingsPanel->update(rows, FindingsPanelView::Phase::completed);
}

void EditorWindowController::renderScanState(bool live)
{
    if (!m_stage || !m_statusBar) {
        return;
    }
    const CaptureSession::ScanState& state = m_session->scanState();
    if (state.state != CaptureSession::ScanState::Case::completed) {
        renderUnscanned(state.state == CaptureSession::ScanState::Case::pending);
        return;
    }
    const QImage& image = m_session->image();
    std::vector<FindingCorrelation::Entry> entries = FindingCorrelation::entries(state.findings, image.width(), image.height());
    // The staggered intro needs both a live update and a pending state rendered just before. The
    // flag is read here because it is reset further down.
    const bool staggered = live && m_lastRenderedPending;
    m_stage->scanLine()->setScanning(false);
    m_stage->updateScanChrome();
    m_stage->findings.clear();
    // Boxes are appended in entry order, so one index names the same finding on the stage, in the
    // column and in the link map.
    for (const FindingCorrelation::Entry& entry : entries) {
        m_stage->findings.append(entry.finding);
    }
    m_stage->pendingFindingsIntro = staggered && !entries.empty();
    m_stage->updateScanChrome();
    m_statusBar->scanStatus = EditorStatusBar::ScanStatus::processed(KestruneKit::ScanTimeFormatter::string(state.duration));
    m_statusBar->refresh();
    // Counted before the move below, which leaves the vector unfit for reading.
    const std::size_t count = entries.size();
    m_findingEntries = std::move(entries);
    // Needs the new entries in place, and must run before the rows are rendered, since their
    // accepted state comes from the links it builds.
    relinkAcceptedRedactions();
    renderFindingRows();
    m_lastRenderedPending = false;
    log(QStringLiteral("scan state completed rendered (%1 findings, %2)")
            .arg(count)
            .arg(staggered ? QStringLiteral("staggered") : QStringLiteral("composed")));
}

void EditorWindowController::renderUnscanned(bool pending)
{
    // A running scan starts the sweep once the boxes are gone; a skipped one stops it first.
    if (pending) {
        m_stage->findings.clear();
        m_stage->pendingFindingsIntro = false;
        m_stage->updateScanChrome();
    }
    m_stage->scanLine()->setScanning(pending);
    m_stage->updateScanChrome();
    if (!pending) {
        m_stage->findings.clear();
        m_stage->pendingFindingsIntro = false;
        m_stage->updateScanChrome();
    }
    m_statusBar->scanStatus =
        pending ? EditorStatusBar::ScanStatus::scanning() : EditorStatusBar::ScanStatus::notScanned();
    m_statusBar->refresh();
    // Links are row numbers into the entries, so both go together. Layers made from findings stay
    // in the document but have no row until a completed scan links them again.
    m_findingEntries.clear();
    m_acceptedRowByLayerID.clear();
    renderFindingRows();
    m_lastRenderedPending = pending;
    log(QStringLiteral("scan state %1 rendered (session %2)")
            .arg(pending ? QStringLiteral("pending") : QStringLiteral("skipped"), m_session->id8()));
}

// Rebuilds the links after a scan by pairing each sourced redaction with the first unclaimed
// finding of the same type and exactly the same rectangle. The caller must have checked that there
// is a stage.
void EditorWindowController::relinkAcceptedRedactions()
{
    std::map<QUuid, int> links;
    std::set<std::size_t> claimed;
    for (const KestruneKit::AnnotationLayer& layer : m_stage->canvas()->document().redactionLayers()) {
        const auto* redaction = redactionOf(layer);
        if (redaction == nullptr || !redaction->source) {
            continue;
        }
        bool linked = false;
        for (std::size_t i = 0; i < m_findingEntries.size() && !linked; ++i) {
            // A finding is claimed once, so duplicates pair one to one: if rows 0 and 3 have the
            // same type and rectangle, the first matching layer takes row 0 and the second takes
            // row 3.
            if (claimed.contains(i) || m_findingEntries[i].finding.type != *redaction->source) {
                continue;
            }
            if (KestruneKit::RectMath::exactlyEqual(findingRedactionRect(i), redaction->rect)) {
                links[layer.id] = int(i);
                claimed.insert(i);
                linked = true;
            }
        }
        if (!linked) {
            log(QStringLiteral("redaction layer %1 matches no finding row (stays on stage)").arg(sessionId8(layer.id)));
        }
    }
    // Replaces the old map whole, since its row numbers referred to the previous entries. Links of
    // layers not in the document now are dropped too.
    m_acceptedRowByLayerID = std::move(links);
}

// The column's actions ---------------------------------------------------------------------------

void EditorWindowController::focusRow(int row)
{
    if (!m_stage) {
        return;
    }
    m_stage->finishTextEdit();
    if (row >= 0 && std::size_t(row) < m_findingEntries.size()) {
        m_stage->focusFinding(row);
        return;
    }
    if (const auto layer = manualRedactionLayer(row)) {
        // The dereference needs no null test: manualRedactionLayer returns only layers for which
        // redactionOf gave a redaction.
        m_stage->focusRedaction(redactionOf(*layer)->rect);
    }
}

void EditorWindowController::performRowAction(int row)
{
    if (!m_stage) {
        return;
    }
    // Comes before the document is copied. The copy later replaces the whole document, so anything
    // that ending a text edit changed after the copy would be overwritten.
    m_stage->finishTextEdit();
    if (row >= 0 && std::size_t(row) < m_findingEntries.size()) {
        toggleFindingRow(row);
        return;
    }
    const auto layer = manualRedactionLayer(row);
    if (!layer) {
        return;
    }
    KestruneKit::EditorDocument document = m_stage->canvas()->document();
    document.removeLayer(layer->id);
    m_stage->canvas()->setDocument(std::move(document));
    log(QStringLiteral("manual redaction %1 removed via panel").arg(sessionId8(layer->id)));
}

// Accepts or unaccepts one finding by adding or removing its layer. Accepting again after an
// unaccept adds a new layer with its own link, so several layer IDs can point to one row; the
// search therefore looks for a link whose layer is live.
void EditorWindowController::toggleFindingRow(int row)
{
    if (!m_stage || row < 0 || std::size_t(row) >= m_findingEntries.size()) {
        return;
    }
    const std::set<QUuid> live = currentRedactionIDs();
    for (const auto& [layerID, linkedRow] : m_acceptedRowByLayerID) {
        if (linkedRow == row && live.contains(layerID)) {
            // Unaccepting keeps the link: an undo brings the layer, and the row's state, back.
            const QUuid id = layerID;
            KestruneKit::EditorDocument document = m_stage->canvas()->document();
            document.removeLayer(id);
            m_stage->canvas()->setDocument(std::move(document));
            log(QStringLiteral("finding row %1 unaccepted (redaction %2 removed)").arg(row).arg(sessionId8(id)));
            return;
        }
    }
    const QRectF rect = findingRedactionRect(std::size_t(row));
    // Without an area there is nothing to cover, so neither a layer nor a link is made and the row
    // stays unaccepted.
    if (rect.isEmpty()) {
        log(QStringLiteral("finding row %1 has no redactable area").arg(row));
        return;
    }
    const KestruneKit::AnnotationLayer layer = findingRedaction(std::size_t(row));
    // Linked before the document is set, so rows rendered during that change already find the row
    // accepted.
    m_acceptedRowByLayerID[layer.id] = row;
    KestruneKit::EditorDocument document = m_stage->canvas()->document();
    document.add(layer);
    m_stage->canvas()->setDocument(std::move(document));
    // The casts cut off fractions for the log only: a width of 120.7 is logged as 120, while the
    // layer keeps the full rectangle.
    log(QStringLiteral("finding row %1 accepted (redaction %2x%3 at (%4,%5))")
            .arg(row)
            .arg(qint64(rect.width()))
            .arg(qint64(rect.height()))
            .arg(qint64(rect.x()))
            .arg(qint64(rect.y())));
}

void EditorWindowController::redactAllFindings()
{
    if (!m_stage) {
        return;
    }
    m_stage->finishTextEdit();
    const std::set<int> accepted = acceptedRows();
    KestruneKit::EditorDocument document = m_stage->canvas()->document();
    int added = 0;
    for (std::size_t i = 0; i < m_findingEntries.size(); ++i) {
        // Skips rows already accepted, which would otherwise get a second layer, and those without
        // an area. Of 4 findings with row 1 accepted and row 3 empty, rows 0 and 2 are added.
        if (accepted.contains(int(i)) || findingRedactionRect(i).isEmpty()) {
            continue;
        }
        const KestruneKit::AnnotationLayer layer = findingRedaction(i);
        m_acceptedRowByLayerID[layer.id] = int(i);
        // One undo step per layer, one document change for all of them.
        document.add(layer);
        ++added;
    }
    // With nothing to add, the document is not set at all, so no change is made for an action
    // without effect.
    if (added == 0) {
        return;
    }
    m_stage->canvas()->setDocument(std::move(document));
    log(QStringLiteral("redact all accepted %1 findings").arg(added));
}

void EditorWindowController::copyPayload(const QString& text)
{
    // One replacing write: clearing first would leave an empty clipboard for other applications
    // to see, and lose the old contents if the write then failed.
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void EditorWindowController::scanNow()
{
    if (m_stage) {
        m_stage->finishTextEdit();
    }
    log(QStringLiteral("scan now requested (session %1)").arg(m_session->id8()));
    // Only asks for the scan. Entries, links and rows stay as they are until renderScanState runs
    // for the session's new state.
    CaptureSessionStore::shared().requestRescan(m_session->id());
}

} // namespace Kestrune
