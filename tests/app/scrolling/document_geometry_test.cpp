// The document-geometry reader over trees of the test's own making: what it binds, the numbers
// of its samples, and how it gives up.
#include "app/scrolling/DocumentGeometrySession.h"
#include "platform/log/SystemLog.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Kestrune;
using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollTravelExtremity;
using KestruneTest::FakeAccessibilityReader;

namespace {

const QString bound =
    QStringLiteral("Kestrune capture: document geometry probe bound (unclipped content view; origin route)");
constexpr quint64 vertical = 1ULL << 29;

std::shared_ptr<AXRead::Reader> borrowed(FakeAccessibilityReader& reader)
{
    return std::shared_ptr<AXRead::Reader>(&reader, [](AXRead::Reader*) {});
}

// A window at y 100, 1000 x 600, filled by a GTK scroll pane: viewport > document view, and a
// vertical bar 15 points wide at its right unless `withBar` is false.
struct DocumentTree {
    explicit DocumentTree(int documentHeight = 2000, int documentTop = -900, bool withBar = true)
    {
        reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), window.toRect());
        reader.add("/area", "/window", QStringLiteral("scroll pane"), window.toRect());
        reader.add("/viewport", "/area", QStringLiteral("viewport"), QRect(0, 100, 985, 600));
        reader.add("/document", "/viewport", QStringLiteral("panel"), QRect(0, documentTop, 985, documentHeight));
        if (withBar) {
            auto& bar = reader.add("/bar", "/area", QStringLiteral("scroll bar"), QRect(985, 100, 15, 600));
            bar.states = vertical;
            bar.value = KestrunePlatform::AccessibleValue{0, 1400, 0};
        }
    }

    void place(int top, int height) { reader.nodes["/document"].extents = QRect(0, top, 985, height); }

    const QRectF window{0, 100, 1000, 600};
    FakeAccessibilityReader reader;
};

} // namespace

TEST(DocumentGeometryTest, BindsTheDocumentViewAndReadsItsOffset)
{
    KestrunePlatform::SystemLog::Capture log;
    DocumentTree tree;
    DocumentGeometrySession session(FakeAccessibilityReader::pid, tree.window, borrowed(tree.reader));
    EXPECT_FALSE(session.isBound());
    const auto first = session.read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(session.isBound());
    EXPECT_NEAR(first->value, 1000.0 / 1400, 1e-12); // about 0.714
    EXPECT_DOUBLE_EQ(first->visibleProportion, 0.3);
    EXPECT_EQ(first->extremity, ScrollTravelExtremity::interior);
    EXPECT_EQ(first->barPlace, ScrollBarPlace::columns(0.985, 1.0));
    EXPECT_EQ(first->source, KestruneKit::ScrollSampleSource::unattributed());
    EXPECT_EQ(first->viewportPoints, 600.0);
    EXPECT_EQ(log.lines().count(bound), 1);
}

TEST(DocumentGeometryTest, SmallMovesAreHeldBackExceptAtAnEnd)
{
    DocumentTree tree;
    DocumentGeometrySession session(FakeAccessibilityReader::pid, tree.window, borrowed(tree.reader));
    ASSERT_TRUE(session.read());
    // Extents come in whole pixels: at four pixels a point, a pixel is a quarter point.
    const double scale = AXRead::pixelsPerPoint();
    AXRead::setPixelsPerPoint(4);
    tree.reader.nodes["/area"].extents = QRect(0, 400, 4000, 2400);
    tree.reader.nodes["/document"].extents = QRect(0, -3601, 3940, 8000); // moved by a quarter point
    EXPECT_FALSE(session.read());
    AXRead::setPixelsPerPoint(scale);
    tree.reader.nodes["/area"].extents = QRect(0, 100, 1000, 600);
    tree.place(-1300, 2000); // the bottom
    const auto end = session.read();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->extremity, ScrollTravelExtremity::end);
    EXPECT_NEAR(end->value, 1.0, 1e-3); // the extent keeps a point beyond the viewport's bottom
    tree.place(-1300, 2000);
    const auto again = session.read();
    ASSERT_TRUE(again); // at an end it is published even unmoved
    EXPECT_EQ(again->extremity, ScrollTravelExtremity::end);
}

TEST(DocumentGeometryTest, AGrowingDocumentIsReportedWithinItsDrift)
{
    DocumentTree tree;
    DocumentGeometrySession session(FakeAccessibilityReader::pid, tree.window, borrowed(tree.reader));
    ASSERT_TRUE(session.read());
    tree.place(-950, 2100);
    const auto grown = session.read();
    ASSERT_TRUE(grown);
    EXPECT_DOUBLE_EQ(grown->visibleProportion, 600.0 / 2016);
    EXPECT_DOUBLE_EQ(grown->value, 1050.0 / (2016 - 600));
}

TEST(DocumentGeometryTest, WhatItNeverBinds)
{
    struct Case {
        const char* name;
        int documentHeight;
        int extraContents;
    };
    for (const Case c : {Case{"one point taller than the viewport", 601, 0}, Case{"nine contents", 2000, 8},
                         Case{"no taller content", 600, 0}}) {
        SCOPED_TRACE(c.name);
        DocumentTree tree(c.documentHeight, 100);
        for (int i = 0; i < c.extraContents; ++i) {
            tree.reader.add(QStringLiteral("/extra%1").arg(i), "/viewport", QStringLiteral("label"),
                            QRect(0, 100 + i, 10, 10));
        }
        DocumentGeometrySession session(FakeAccessibilityReader::pid, tree.window, borrowed(tree.reader));
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(session.read());
        }
        EXPECT_FALSE(session.isBound());
        // The fourth reading finds the attempts used up: it dies without asking anything, and
        // stays dead.
        const auto asked = tree.reader.questions.size();
        tree.place(-900, 2000);
        EXPECT_FALSE(session.read());
        EXPECT_FALSE(session.read());
        EXPECT_EQ(tree.reader.questions.size(), asked);
        EXPECT_FALSE(session.isBound());
    }
}

TEST(DocumentGeometryTest, BindsOnALaterAttemptAndKnowsWhenThereIsNoBar)
{
    DocumentTree tree(600, 100, false);
    DocumentGeometrySession session(FakeAccessibilityReader::pid, tree.window, borrowed(tree.reader));
    EXPECT_FALSE(session.read());
    tree.place(-900, 2000);
    const auto sample = session.read();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->barPlace, ScrollBarPlace::absent());
}

TEST(DocumentGeometryTest, RefusesAScrollAreaThatCoversTooLittleOfTheWindow)
{
    KestrunePlatform::SystemLog::Capture log;
    DocumentTree tree;
    // The window's centre lies in the scroll area, which covers less than half its width.
    DocumentGeometrySession session(FakeAccessibilityReader::pid, QRectF(-600, 100, 2200, 600), borrowed(tree.reader));
    tree.reader.nodes["/window"].extents = QRect(-600, 100, 2200, 600);
    EXPECT_FALSE(session.read());
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune capture: document geometry probe refused the scroll area "
                                               "under the wheel point (covers too little of the window to speak "
                                               "for it)")),
              1);
}
