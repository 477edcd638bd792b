/*
 * Shares one row between a file tag, metadata text and a scan status, with all text measured and
 * drawn through caption(). layoutFileTag sizes the tag from the other two widths, metadataX starts
 * the metadata after the placed tag, and paintEvent and accessibilityChildren both build on
 * metadataX, so drawn and reported positions agree. The texts are public fields that trigger
 * nothing when assigned; the tag's width follows them at the next refresh, setFileName or resize.
 */
#include "app/editor/EditorStatusBar.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/CaptureFileTagView.h"
#include "app/overlay/ModeSegmentElement.h"

#include <QPainter>

#include <algorithm>

namespace Kestrune {
namespace {

// Used at both ends of the bar and again between the tag and the metadata.
constexpr qreal margin = 10;
const QString separator = QStringLiteral(" \u00B7 ");

InstrumentTheme::MonoText caption(const QString& text, const QColor& color)
{
    return InstrumentTheme::monoCaption(text, color, QTextOption::NoWrap);
}

} // namespace

QString EditorStatusBar::ScanStatus::text() const
{
    switch (state) {
    case Case::processed:
        return QStringLiteral("PROCESSED LOCALLY \u00B7 ") + scanTime;
    case Case::scanning:
        return QStringLiteral("SCANNING LOCALLY");
    case Case::notScanned:
        return QStringLiteral("NOT SCANNED");
    }
    return {};
}

QColor EditorStatusBar::ScanStatus::color() const
{
    return state == Case::notScanned ? InstrumentTheme::plateTextMuted : InstrumentTheme::optic;
}

EditorStatusBar::EditorStatusBar(QWidget* parent)
    : QWidget(parent)
    , m_dragHandle(new CaptureFileTagView(this))
{
    installAccessibleInterface<EditorStatusBar, ListedChildrenAccessible<EditorStatusBar, QAccessible::StatusBar>>();
    // The explicit hide keeps the tag from appearing together with the bar. isVisibleTo(this)
    // stays false until setFileName shows it, and layout, metadataX and accessibility all depend
    // on that answer.
    m_dragHandle->hide();
}

EditorStatusBar::~EditorStatusBar()
{
    // An id of zero marks a slot for which element() never registered anything.
    for (QAccessible::Id id : m_elementIds) {
        if (id != 0) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }
}

void EditorStatusBar::setFileName(const QString& name)
{
    // The name goes in before layoutFileTag asks the tag for its ideal width.
    m_dragHandle->setFileName(name);
    m_dragHandle->show();
    layoutFileTag();
    update();
}

void EditorStatusBar::refresh()
{
    // isVisibleTo(this) ignores whether the window itself is showing, so the tag is also placed
    // before the bar first appears.
    if (m_dragHandle->isVisibleTo(this)) {
        layoutFileTag();
    }
    update();
}

QString EditorStatusBar::byteCountText(qint64 bytes)
{
    if (bytes < 1000) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes < 1000000) {
        return QString::asprintf("%.0f KB", static_cast<double>(bytes) / 1000.0);
    }
    return QString::asprintf("%.1f MB", static_cast<double>(bytes) / 1000000.0);
}

// accessibilityChildren repeats this order when it works out the segments' positions, so the two
// must change together.
std::vector<QString> EditorStatusBar::metadataSegments() const
{
    std::vector<QString> segments;
    if (!dimensions.isEmpty()) {
        segments.push_back(dimensions);
    }
    if (!colorSpace.isEmpty()) {
        segments.push_back(colorSpace);
    }
    if (fileSize) {
        segments.push_back(*fileSize);
    }
    return segments;
}

QString EditorStatusBar::metadataText() const
{
    QStringList parts;
    for (const QString& segment : metadataSegments()) {
        parts.append(segment);
    }
    return parts.join(separator);
}

// With a bar of 800, metadata of 200 and a status of 150, 800 - 10 - 10 - 200 - 166 - 10 leaves
// 404; an ideal width of 260 is then granted in full, and one of 500 is cut to 404. On a bar of
// 400 only 4 would remain, so the floor of 120 applies. The ideal width is compared last, so an
// ideal of 90 gives 90.
int EditorStatusBar::fileTagWidth(qreal barWidth, qreal metadataWidth, std::optional<qreal> statusTextWidth,
                                  int idealWidth)
{
    const qreal status = statusTextWidth ? *statusTextWidth + 16 : 0;
    const qreal available = std::max(barWidth - margin - margin - metadataWidth - status - margin, 120.0);
    return static_cast<int>(std::min(available, static_cast<qreal>(idealWidth)));
}

void EditorStatusBar::layoutFileTag()
{
    const qreal meta = caption(metadataText(), InstrumentTheme::plateTextFaint).size().width();
    std::optional<qreal> status;
    if (scanStatus) {
        status = caption(scanStatus->text(), scanStatus->color()).size().width();
    }
    const int tagWidth = fileTagWidth(width(), meta, status, m_dragHandle->idealWidth());
    m_dragHandle->setGeometry(static_cast<int>(margin), (barHeight - CaptureFileTagView::tagHeight) / 2, tagWidth,
                              CaptureFileTagView::tagHeight);
}

qreal EditorStatusBar::metadataX() const
{
    // QRect::right() is the last column inside the rectangle, hence the 1. A tag at 10 with width
    // 120 has its right at 129, and the metadata starts at 140.
    return m_dragHandle->isVisibleTo(this) ? m_dragHandle->geometry().right() + 1 + margin : margin;
}

void EditorStatusBar::resizeEvent(QResizeEvent* event)
{
    // The space left for the tag depends on the bar's width.
    if (m_dragHandle->isVisibleTo(this)) {
        layoutFileTag();
    }
    QWidget::resizeEvent(event);
}

void EditorStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), InstrumentTheme::plate);
    // The hairline along the top edge.
    painter.fillRect(QRectF(0, 0, width(), 1), InstrumentTheme::well.resolve(*this));
    const InstrumentTheme::MonoText meta = caption(metadataText(), InstrumentTheme::plateTextFaint);
    const QSizeF metaSize = meta.size();
    meta.draw(painter, QPointF(metadataX(), (barHeight - metaSize.height()) / 2));
    if (scanStatus) {
        const InstrumentTheme::MonoText status = caption(scanStatus->text(), scanStatus->color());
        const QSizeF statusSize = status.size();
        status.draw(painter, QPointF(width() - margin - statusSize.width(), (barHeight - statusSize.height()) / 2));
    }
}

// Registers the element for a slot on first use and returns the same one afterwards. The cast
// holds because only ModeSegmentElement objects are registered under these ids.
ModeSegmentElement* EditorStatusBar::element(std::size_t index)
{
    QAccessible::Id& id = m_elementIds.at(index);
    if (id == 0) {
        id = QAccessible::registerAccessibleInterface(new ModeSegmentElement(QAccessible::StaticText, this));
    }
    return static_cast<ModeSegmentElement*>(QAccessible::accessibleInterface(id));
}

QList<QAccessibleInterface*> EditorStatusBar::accessibilityChildren()
{
    QList<QAccessibleInterface*> children;
    if (m_dragHandle->isVisibleTo(this)) {
        children.append(QAccessible::queryAccessibleInterface(m_dragHandle));
    }
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    // The bar paints the metadata as one joined string, so each segment's place is found by adding
    // up the widths of the texts and separators before it. With the first text at 140, 80 wide,
    // and a separator of 12, the second starts at 232.
    const qreal separatorWidth = caption(separator, InstrumentTheme::plateTextFaint).size().width();
    qreal x = metadataX();
    // Each segment keeps its own element, so assistive technology sees a stable object per text.
    const std::array<const QString*, 3> texts{&dimensions, &colorSpace, fileSize ? &*fileSize : nullptr};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A missing text takes no width but keeps its slot: without a colour space the file size
        // still uses element 2.
        if (texts.at(i) == nullptr || texts.at(i)->isEmpty()) {
            continue;
        }
        const QSizeF size = caption(*texts.at(i), InstrumentTheme::plateTextFaint).size();
        ModeSegmentElement* segment = element(i);
        segment->value = *texts.at(i);
        segment->label = *texts.at(i);
        // Aligning grows the frame outward to whole pixels, so it still covers the text, before it
        // is moved to screen coordinates.
        segment->frame = QRectF(x, (barHeight - size.height()) / 2, size.width(), size.height()).toAlignedRect().translated(origin);
        children.append(segment);
        x += size.width() + separatorWidth;
    }
    if (scanStatus) {
        const QString text = scanStatus->text();
        const QSizeF size = caption(text, scanStatus->color()).size();
        // Slots 0 to 2 belong to the metadata, so the status has slot 3.
        ModeSegmentElement* status = element(3);
        status->value = text;
        status->label = text;
        status->frame = QRectF(width() - margin - size.width(), (barHeight - size.height()) / 2, size.width(), size.height())
                            .toAlignedRect()
                            .translated(origin);
        children.append(status);
    }
    return children;
}

} // namespace Kestrune
