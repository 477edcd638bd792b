#pragma once

#include "app/editor/FindingsPanelRow.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;

namespace Kestrune {

class FindingRowView;
class InstrumentButton;
class RedactAllControl;

// The "CHECKED" plate of the findings column: the six kinds the scan looks for, each with its
// count once the scan completed, or without numbers while it runs. One static-text element
// "Checked" for assistive technology whose value reads the counts ("face 0, email 0, …") or
// "Checking face, email, …". Main thread only.
class CheckedPlateView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int plateHeight = 116;
    // The kinds in the plate's order.
    static const std::vector<QString>& kinds();

    explicit CheckedPlateView(QWidget* parent = nullptr);

    // Counts by tag (a missing tag counts 0), or none while the scan runs.
    void setCounts(std::optional<std::map<QString, int>> counts);
    const std::optional<std::map<QString, int>>& counts() const { return m_counts; }
    // The count text of kind i: the number, or empty without counts.
    QString valueText(std::size_t kind) const;
    QString accessibleValue() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<std::map<QString, int>> m_counts;
};

// The 246-point column at the editor window's right edge: what the content scan found and the
// redactions drawn by hand, one row each, with their actions. It holds no findings logic: the
// editor window hands it the rows and the scan phase, and it reports every use back through its
// callbacks, by the row's index in the list it was last given. A second redaction click on the
// same thing within the double-click interval, or on anything once the rows were rebuilt under
// the pointer, is swallowed. Main thread only.
class FindingsPanelView final : public QWidget {
    Q_OBJECT

public:
    using Row = FindingsPanelRow;
    enum class Phase { pending, skipped, completed };

    // What the last accepted redaction click was aimed at, whatever its position.
    struct RedactTarget {
        KestruneKit::FindingRowModel model;
        bool isManual = false;
        friend bool operator==(const RedactTarget&, const RedactTarget&) = default;
    };

    static constexpr int panelWidth = 246;
    static constexpr int rowPitch = 38;

    explicit FindingsPanelView(QWidget* parent = nullptr);
    ~FindingsPanelView() override;

    std::function<void(int)> onRowClick;
    std::function<void(int)> onActionClick;
    std::function<void()> onRedactAll;
    std::function<void()> onScanNow;
    std::function<void()> onRedactByHand;
    std::function<void(const QString&)> onCopyPayload;

    // The noun of the not-scanned message: "capture" or "image".
    QString subjectNoun = QStringLiteral("capture");

    // Shows the rows and the scan phase.
    void update(const std::vector<Row>& rows, Phase phase);
    // Sets the redact-all control's count; focus leaves it when it hides.
    void updateRedactAll(int count);

    // Seconds on a monotonic clock; tests put in their own.
    using Clock = std::function<double()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }

    QLabel* headerLabel() const { return m_headerLabel; }
    QLabel* messageLabel() const { return m_messageLabel; }
    InstrumentButton* scanNowButton() const { return m_scanNowButton; }
    InstrumentButton* redactByHandButton() const { return m_redactByHandButton; }
    CheckedPlateView* checkedPlate() const { return m_checkedPlate; }
    RedactAllControl* redactAllControl() const { return m_redactAllControl; }
    QScrollArea* scrollView() const { return m_scrollView; }
    QWidget* rowsContainer() const { return m_rowsContainer; }
    const std::vector<FindingRowView*>& rowViews() const { return m_rowViews; }
    const std::vector<Row>& currentRows() const { return m_currentRows; }
    bool rowsMovedSinceRedact() const { return m_rowsMovedSinceRedact; }

    using QWidget::update;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setRows(const std::vector<Row>& rows);
    void setMessage(const QString& message);
    void layoutContents();
    void applyColors();
    std::optional<int> indexOf(FindingRowView* view) const;
    void rowLocate(FindingRowView* view);
    void rowCopy(FindingRowView* view);
    void rowRedact(FindingRowView* view);

    QLabel* m_headerLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    InstrumentButton* m_scanNowButton = nullptr;
    CheckedPlateView* m_checkedPlate = nullptr;
    InstrumentButton* m_redactByHandButton = nullptr;
    RedactAllControl* m_redactAllControl = nullptr;
    QScrollArea* m_scrollView = nullptr;
    QWidget* m_rowsContainer = nullptr;
    std::vector<FindingRowView*> m_rowViews;
    std::vector<Row> m_currentRows;
    double m_lastRedactTime = 0;
    std::optional<RedactTarget> m_lastRedactTarget;
    bool m_rowsMovedSinceRedact = false;
    Clock m_clock;
};

} // namespace Kestrune
