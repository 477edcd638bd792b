// The editor window's keyboard loop, walked with Tab and Shift+Tab key events sent to the window as
// the platform sends them: both keys go through every control that takes focus from the keyboard,
// once each, in opposite directions.
#include "app/capture/CaptureSessionStore.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorToolbarView.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/FindingRowView.h"
#include "app/editor/RowGlyphButton.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "app/editor/ToolButton.h"
#include "app/editor/ToolRailView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColorSpace>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QWindow>

#include <algorithm>
#include <cmath>

using namespace Kestrune;

namespace {

using KestruneKit::Finding;
using KestruneKit::FindingType;

// A finding across the capture's width at height y (0 to 1, from the bottom).
Finding finding(FindingType type, double y)
{
    Finding result;
    result.type = type;
    result.confidence = 0.9;
    result.boundingBox = QRectF(0.1, y, 0.5, 0.1);
    result.matchedText = QStringLiteral("t");
    return result;
}

// What a control shows in a failure message: its class and accessible name.
std::string describe(const QWidget* widget)
{
    if (widget == nullptr) {
        return "(nothing)";
    }
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->accessibleName().isEmpty()) {
        text += QStringLiteral(" \"") + widget->accessibleName() + QLatin1Char('"');
    } else if (!widget->toolTip().isEmpty()) {
        text += QStringLiteral(" \"") + widget->toolTip() + QLatin1Char('"');
    }
    return text.toStdString();
}

class EditorKeyLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        QImage image(QSize(400, 300), QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::darkCyan);
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        m_session = CaptureSession::make(image, CaptureKind::still);
        CaptureSessionStore::shared().registerSession(m_session);
        EditorWindowController::open(m_session);
        m_editor = EditorWindowController::openEditor(m_session->id());
        ASSERT_NE(m_editor, nullptr);
        window()->activateWindow();
        QApplication::setActiveWindow(window());
        ASSERT_TRUE(window()->isActiveWindow());
    }

    void TearDown() override
    {
        if (EditorWindowController* editor = EditorWindowController::openEditor(m_session->id())) {
            editor->window()->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    EditorWindow* window() const { return m_editor->window(); }

    // One press and release of Tab, or of Shift+Tab, as the X platform delivers them (Shift+Tab
    // arrives as Backtab with Shift held); answers the control that has the keyboard afterwards.
    QWidget* press(bool backwards)
    {
        const int key = backwards ? Qt::Key_Backtab : Qt::Key_Tab;
        const Qt::KeyboardModifiers modifiers = backwards ? Qt::ShiftModifier : Qt::NoModifier;
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key, modifiers, QString());
            QApplication::sendEvent(window()->windowHandle(), &event);
        }
        return QApplication::focusWidget();
    }

    // The controls of the window a user can reach with the keyboard: shown, enabled and taking
    // focus from Tab.
    std::vector<QWidget*> keyboardControls() const
    {
        std::vector<QWidget*> controls;
        for (QWidget* widget : window()->findChildren<QWidget*>()) {
            if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
                && widget->focusProxy() == nullptr) {
                controls.push_back(widget);
            }
        }
        return controls;
    }

    void walk(const std::vector<QWidget*>& required);

    std::shared_ptr<CaptureSession> m_session;
    EditorWindowController* m_editor = nullptr;
};

// Walks the loop from the canvas with Tab as many times as it has controls, then back with
// Shift+Tab: every control comes once, the walk ends on the canvas again, and Shift+Tab comes back
// through the same controls in the opposite order.
void EditorKeyLoopTest::walk(const std::vector<QWidget*>& required)
{
    QWidget* canvas = m_editor->stage()->canvas();
    canvas->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), canvas);
    const std::vector<QWidget*> controls = keyboardControls();
    for (QWidget* control : required) {
        EXPECT_NE(std::find(controls.begin(), controls.end(), control), controls.end())
            << describe(control) << " does not take focus from the keyboard";
    }
    const std::size_t loopLength = controls.size();

    std::vector<QWidget*> forwards;
    for (std::size_t i = 0; i < loopLength; ++i) {
        forwards.push_back(press(false));
    }
    EXPECT_EQ(forwards.back(), canvas) << "Tab " << loopLength << " times from the canvas ended on "
                                       << describe(forwards.back());
    for (QWidget* control : controls) {
        EXPECT_EQ(std::count(forwards.begin(), forwards.end(), control), 1)
            << "Tab reached " << describe(control) << " other than once";
    }

    canvas->setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> backwards;
    for (std::size_t i = 0; i < loopLength; ++i) {
        backwards.push_back(press(true));
    }
    std::vector<QWidget*> expected(forwards.rbegin() + 1, forwards.rend());
    expected.push_back(canvas);
    ASSERT_EQ(backwards.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(backwards[i], expected[i]) << "Shift+Tab " << i + 1 << ": " << describe(backwards[i]) << " where "
                                             << describe(expected[i]) << " was expected";
    }
}

} // namespace

TEST_F(EditorKeyLoopTest, TabAndShiftTabWalkOneLoopThroughEveryControlInOppositeDirections)
{
    ASSERT_EQ(QApplication::focusWidget(), m_editor->stage()->canvas()) << "the canvas has the keys from the start";

    // The loop holds the canvas, the thirteen tools, the weight dots, the ink swatches, Frame, Copy
    // and Export, and the findings column's controls.
    EditorToolbarView* toolbar = m_editor->toolbar();
    std::vector<QWidget*> required{m_editor->stage()->canvas(), toolbar->frameButton(), toolbar->copyButton(),
                                   toolbar->exportButton()};
    ASSERT_EQ(m_editor->toolRail()->buttons().size(), 13u);
    required.insert(required.end(), m_editor->toolRail()->buttons().begin(), m_editor->toolRail()->buttons().end());
    required.insert(required.end(), toolbar->weightDots().begin(), toolbar->weightDots().end());
    required.insert(required.end(), toolbar->swatches().begin(), toolbar->swatches().end());

    // While the scan runs, and after one that found three things: the findings rows come into the
    // window after everything else.
    {
        SCOPED_TRACE("while the scan runs");
        walk(required);
    }
    m_session->setScanState(CaptureSession::ScanState::completed(
        {finding(FindingType::phone, 0.1), finding(FindingType::email, 0.4), finding(FindingType::email, 0.7)}, 1.0));
    FindingsPanelView* findings = m_editor->findingsPanel();
    ASSERT_EQ(findings->rowViews().size(), 3u);
    for (FindingRowView* row : findings->rowViews()) {
        required.push_back(row->redactButton());
        required.push_back(row->locateButton());
    }
    {
        SCOPED_TRACE("after a scan with findings");
        walk(required);
    }
}

TEST_F(EditorKeyLoopTest, TheCanvasAndTheFindingsListShowARingWhileTheKeyboardBroughtThemTheKeys)
{
    m_session->setScanState(CaptureSession::ScanState::completed(
        {finding(FindingType::phone, 0.1), finding(FindingType::email, 0.4)}, 1.0));
    QWidget* canvas = m_editor->stage()->canvas();
    QWidget* list = m_editor->findingsPanel()->scrollView();
    ASSERT_EQ(QApplication::focusWidget(), canvas);
    ASSERT_TRUE(list->isVisible());
    // The ring: a 2-point border in the focus colour (drawn over what lies beneath) along the top
    // edge, inside the view.
    const auto topMiddle = [](QWidget* view) { return view->grab().toImage().pixelColor(view->width() / 2, 1); };
    const QColor canvasPlain = topMiddle(canvas);
    const QColor listPlain = topMiddle(list);
    const auto ringed = [&](QWidget* view) {
        const QColor ring = InstrumentTheme::focusRing.resolve(*view);
        const QColor under = view == canvas ? canvasPlain : listPlain;
        const QColor drawn = topMiddle(view);
        const double a = ring.alphaF();
        const auto channel = [a](double top, double bottom) { return int(std::lround(255 * (top * a + bottom * (1 - a)))); };
        return std::abs(drawn.red() - channel(ring.redF(), under.redF())) <= 2
               && std::abs(drawn.green() - channel(ring.greenF(), under.greenF())) <= 2
               && std::abs(drawn.blue() - channel(ring.blueF(), under.blueF())) <= 2;
    };
    // Focus the editor gave the canvas when it opened is not the keyboard's: no ring.
    EXPECT_FALSE(ringed(canvas));
    EXPECT_FALSE(ringed(list));

    // Tab from the canvas round to the findings list: it shows the ring, and the canvas none.
    QWidget* reached = nullptr;
    for (int i = 0; i < 200 && reached != list; ++i) {
        reached = press(false);
    }
    ASSERT_EQ(reached, list) << "Tab never reached the findings list";
    EXPECT_TRUE(ringed(list));
    EXPECT_FALSE(ringed(canvas));

    // On round to the canvas: now the canvas shows it and the list has let it go.
    for (int i = 0; i < 200 && reached != canvas; ++i) {
        reached = press(false);
    }
    ASSERT_EQ(reached, canvas);
    EXPECT_TRUE(ringed(canvas));
    EXPECT_FALSE(ringed(list));
    // Shift+Tab then Tab again: still ringed, and away from the window and back too.
    press(true);
    EXPECT_FALSE(ringed(canvas));
    EXPECT_EQ(press(false), canvas);
    EXPECT_TRUE(ringed(canvas));
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_FALSE(window()->isActiveWindow());
    EXPECT_FALSE(ringed(canvas));
    window()->activateWindow();
    QApplication::setActiveWindow(window());
    ASSERT_EQ(QApplication::focusWidget(), canvas);
    EXPECT_TRUE(ringed(canvas));

    // A click on the capture puts the pointer in charge: the ring goes.
    const QPointF at(canvas->rect().center());
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, canvas->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    }
    EXPECT_EQ(QApplication::focusWidget(), canvas);
    EXPECT_FALSE(ringed(canvas));
}
