#pragma once

#include <QAccessible>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

namespace Kestrune {

class CaptureFileTagView;
class ModeSegmentElement;

// The 28-point strip along the editor window's bottom edge, a dark plate that reads like an
// instrument's status line: the file tag at the left, then the output's dimensions, colour space
// and estimated file size joined by middle dots, and the content scan's state at the right. Each
// text is its own static-text element for assistive technology. Whoever sets a text asks for
// layout and display afterwards (`refresh`). Main thread only.
class EditorStatusBar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 28;

    // The content scan's state as the bar shows it.
    struct ScanStatus {
        enum class Case { processed, scanning, notScanned };
        Case state = Case::scanning;
        QString scanTime; // processed only, such as 00:00:01.25

        static ScanStatus processed(QString time) { return {Case::processed, std::move(time)}; }
        static ScanStatus scanning() { return {Case::scanning, {}}; }
        static ScanStatus notScanned() { return {Case::notScanned, {}}; }

        QString text() const;
        QColor color() const;
    };

    explicit EditorStatusBar(QWidget* parent = nullptr);
    ~EditorStatusBar() override;

    // The file tag; hidden until a file name is set.
    CaptureFileTagView* dragHandle() const { return m_dragHandle; }
    // Shows the tag with the name and places it.
    void setFileName(const QString& name);

    QString dimensions;
    QString colorSpace;
    std::optional<QString> fileSize;
    std::optional<ScanStatus> scanStatus;

    // Lays the tag out again and repaints, after the texts above changed.
    void refresh();

    // The text of a byte count in decimal units: "732 B", "483 KB", "12.4 MB".
    static QString byteCountText(qint64 bytes);
    // The metadata texts present, in order, and their joined form.
    std::vector<QString> metadataSegments() const;
    QString metadataText() const;
    // How wide the file tag may be: what the bar leaves after its margins, the metadata and the
    // status (its text width plus 16; none without a status), never below 120, never above the
    // tag's ideal width.
    static int fileTagWidth(qreal barWidth, qreal metadataWidth, std::optional<qreal> statusTextWidth, int idealWidth);

    // Static-text elements for the metadata segments and the status, with frames in screen
    // coordinates, after the tag when it is visible.
    QList<QAccessibleInterface*> accessibilityChildren();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutFileTag();
    qreal metadataX() const;
    ModeSegmentElement* element(std::size_t index);

    CaptureFileTagView* m_dragHandle;
    // dimensions, colour space, file size, status
    std::array<QAccessible::Id, 4> m_elementIds{};
};

} // namespace Kestrune
