// The instrument controls on a real X display, in light and dark: Tab typed through XTest walks
// the buttons, swatches and dots of a scrolling gallery, and the one ring follows, drawn above
// the scroll area's edge for a half-scrolled button. KESTRUNE_TEST_SHOTS names a folder to keep
// the window's pictures in.
#include "app/common/FocusRing.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;

namespace {

// The window is held by value and ends up as the ancestor of the widgets made here, so the raw
// pointers are valid as long as the Gallery and nothing is deleted by hand.
struct Gallery {
    QWidget window;
    QScrollArea* area = nullptr;
    std::vector<InstrumentControl*> controls; // in Tab order
    InstrumentButton* lowButton = nullptr;

    explicit Gallery(bool light)
    {
        // The palette selects the appearance, since the theme tells light from dark by comparing
        // Window with WindowText. Both must therefore be set from the same variant.
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, InstrumentTheme::editorGround.resolve(light));
        palette.setColor(QPalette::Base, InstrumentTheme::editorGround.resolve(light));
        palette.setColor(QPalette::WindowText, InstrumentTheme::textPrimary.resolve(light));
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.setWindowTitle(QStringLiteral("Instrument gallery"));
        window.resize(520, 200);
        area = new QScrollArea(&window);
        area->setGeometry(10, 10, 500, 120);
        // Tab must not stop at the scroll area itself, or the walk would fall one step behind the
        // controls list.
        area->setFocusPolicy(Qt::NoFocus);
        area->setFrameShape(QFrame::NoFrame);
        auto* content = new QWidget;
        content->setPalette(palette);
        // Taller than the area's 120, so there is something to scroll; the spacing of 140 further
        // down places the last button below the part visible at first.
        content->resize(480, 300);
        auto* row = new QHBoxLayout;
        const std::pair<const char*, InstrumentButton::Style> buttons[] = {
            {"Copy", InstrumentButton::Style::secondary},
            {"Export", InstrumentButton::Style::primary},
            {"Discard", InstrumentButton::Style::destructive},
        };
        for (const auto& [title, style] : buttons) {
            controls.push_back(new InstrumentButton(QString::fromLatin1(title), style, [] {}));
        }
        int index = 0;
        for (AnnotationColor color : {AnnotationColor::optic, AnnotationColor::paper, AnnotationColor::yellow,
                                      AnnotationColor::red, AnnotationColor::green}) {
            auto* swatch = new InkSwatchButton(color, [] {});
            // Only the first swatch, optic, starts selected; the post-increment makes the
            // comparison true just for index 0.
            swatch->setSelected(index++ == 0);
            controls.push_back(swatch);
        }
        for (AnnotationWeight weight : {AnnotationWeight::thin, AnnotationWeight::regular, AnnotationWeight::bold}) {
            auto* dot = new WeightDotButton(weight, [] {});
            dot->setSelected(weight == AnnotationWeight::regular);
            controls.push_back(dot);
        }
        for (InstrumentControl* control : controls) {
            row->addWidget(control);
        }
        row->addStretch();
        auto* column = new QVBoxLayout(content);
        // The row had no parent until now. Adding it to the content's layout is what gives its
        // controls the content widget as their parent.
        column->addLayout(row);
        column->addSpacing(140);
        lowButton = new InstrumentButton(QStringLiteral("Flatten and copy"), InstrumentButton::Style::secondary, [] {});
        column->addWidget(lowButton, 0, Qt::AlignLeft);
        column->addStretch();
        controls.push_back(lowButton);
        area->setWidget(content);
    }

    // Searches direct children only: the ring belongs to the window and not to the scroll area, so
    // the area's edge cannot clip it. Gives null while there is no overlay.
    FocusRingOverlay* overlay() { return window.findChild<FocusRingOverlay*>(QString(), Qt::FindDirectChildrenOnly); }
};

void keep(const QImage& image, const QString& name)
{
    const QByteArray folder = qgetenv("KESTRUNE_TEST_SHOTS");
    // Without the variable nothing is written. The folder has to exist already, as saving an image
    // does not create it, and the result of the save does not affect the test.
    if (!folder.isEmpty()) {
        image.save(QDir(QString::fromLocal8Bit(folder)).filePath(name));
    }
}

// The ring is teal: blue and green well above red, in both appearances.
bool looksLikeRing(const QColor& pixel)
{
    // Margins and not an exact colour, since the ring may be translucent and blend with what lies
    // below. For example #57c7d4 is (87, 199, 212) and passes with 212 over 127 and 199 over 117,
    // while a grey has equal channels and fails.
    return pixel.blue() > pixel.red() + 40 && pixel.green() > pixel.red() + 30;
}

// The parameter is true for the light appearance and false for the dark one.
class InstrumentGalleryX11Test : public testing::TestWithParam<bool> {};

} // namespace

TEST_P(InstrumentGalleryX11Test, TabWalksTheControlsAndTheRingFollowsAboveTheScrollAreasEdge)
{
    const bool light = GetParam();
    Gallery gallery(light);
    gallery.window.move(KestruneTest::fixtureScreen().topLeft() + QPoint(100, 100));
    gallery.window.show();
    gallery.window.activateWindow();
    // Activation on X11 is asynchronous. A Tab typed before it is done would go to whichever
    // window has the keyboard.
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return gallery.window.isActiveWindow(); }));
    gallery.controls.front()->setFocus();
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return gallery.controls.front()->hasFocus(); }));

    for (std::size_t i = 1; i < gallery.controls.size(); ++i) {
        ASSERT_TRUE(KestruneTest::xdotool({"key", "Tab"}));
        // The key travels through the X server, so focus has not moved yet when xdotool returns;
        // the overlay may be looked at only after this wait.
        ASSERT_TRUE(KestruneTest::waitUntil([&] { return gallery.controls[i]->hasFocus(); })) << i;
        ASSERT_NE(gallery.overlay(), nullptr);
        // Compares addresses: each control has its own ring seat, and the one overlay must point
        // at the seat of the control that now has focus.
        ASSERT_EQ(gallery.overlay()->seat(), &gallery.controls[i]->focusRing()) << i;
        ASSERT_TRUE(gallery.overlay()->applied()) << i;
        // Three buttons, optic and paper come first, so index 5 is yellow, whose #ffc400 has no
        // blue and cannot pass for the ring.
        if (i == 5) { // the yellow swatch
            static_cast<ChoiceControl*>(gallery.controls[i])->setSelected(true);
            // The condition is never true, so this waits out the whole timeout and lets the
            // selection's restyling settle before the picture is taken.
            KestruneTest::waitUntil([] { return false; }, 200);
            const QImage shot = gallery.window.grab().toImage();
            keep(shot, QStringLiteral("gallery-%1-swatch.png").arg(light ? "light" : "dark"));
            const QRectF ring = gallery.overlay()->applied()->frame;
            // One pixel in from the frame's left side at half height falls on the ring's line. The
            // frame can index the picture directly because both use the window's coordinates.
            EXPECT_TRUE(looksLikeRing(shot.pixelColor(QPoint(int(ring.left()) + 1, int(ring.center().y())))));
        }
    }

    // Half scrolled out at the bottom edge: the whole ring still shows, below that edge too.
    InstrumentButton* low = gallery.lowButton;
    const int viewportHeight = gallery.area->viewport()->height();
    // Puts the button's middle on the viewport's bottom edge. With y 200, height 26 and a viewport
    // of 120, the value is 200 + 13 - 120 = 93, and the button's top then shows at 107.
    gallery.area->verticalScrollBar()->setValue(low->y() + low->height() / 2 - viewportHeight);
    KestruneTest::waitUntil([] { return false; }, 200);
    ASSERT_TRUE(gallery.overlay()->applied());
    const QRectF ring = gallery.overlay()->applied()->frame;
    const int edge = gallery.area->mapTo(&gallery.window, QPoint(0, viewportHeight)).y();
    // The button's own bottom lies half its height below the edge, 13 for a height of 26, so the
    // ring has to reach further down than the button.
    EXPECT_GT(ring.bottom(), edge + low->height() / 2);
    const QImage shot = gallery.window.grab().toImage();
    keep(shot, QStringLiteral("gallery-%1-half-scrolled.png").arg(light ? "light" : "dark"));
    // This pixel lies outside the scroll area and the next one inside it, so together they show
    // that the ring is drawn on both sides of the edge.
    EXPECT_TRUE(looksLikeRing(shot.pixelColor(QPoint(int(ring.center().x()), int(ring.bottom()) - 1))));
    EXPECT_TRUE(looksLikeRing(shot.pixelColor(QPoint(int(ring.center().x()), int(ring.top()) + 1))));
}

// The lambda makes the test names end in Light or Dark in place of a parameter index.
INSTANTIATE_TEST_SUITE_P(Appearances, InstrumentGalleryX11Test, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Light" : "Dark"; });
