#pragma once
// Accessibility trees of the test's own making for the scroll probes: a window holding a scroll
// area whose vertical scroll bar has a value range, in the shapes GTK and Qt give them.
#include "tests/support/FakeAccessibilityReader.h"

#include <QRect>
#include <QString>

namespace KestruneTest {

struct ScrollTree {
    // AT-SPI state bits.
    static constexpr quint64 vertical = 1ULL << 29;
    static constexpr quint64 horizontal = 1ULL << 14;

    enum class Shape {
        gtk, // frame > scroll pane > (text, horizontal bar, vertical bar)
        qt,  // frame > text > (filler viewport, filler > vertical bar), bars without orientation
    };

    // A window at `window` whose scroll area fills it; the bar is 15 points wide at its right.
    explicit ScrollTree(Shape shape = Shape::gtk, QRect window = QRect(0, 0, 1000, 800), double range = 4200,
                        double current = 0)
        : window(window)
    {
        const QString app = FakeAccessibilityReader::applicationPath;
        reader.add("/window", app, QStringLiteral("frame"), window);
        const QRect bar(window.right() - 14, window.top(), 15, window.height());
        if (shape == Shape::gtk) {
            reader.add("/area", "/window", QStringLiteral("scroll pane"), window);
            reader.add("/content", "/area", QStringLiteral("text"), window.adjusted(0, 0, -15, 0));
            reader.add("/hbar", "/area", QStringLiteral("scroll bar"), QRect(-2147483647 - 1, -2147483647 - 1, 1, 1))
                .states = horizontal;
            auto& v = reader.add("/bar", "/area", QStringLiteral("scroll bar"), bar);
            v.states = vertical;
            v.value = KestrunePlatform::AccessibleValue{0, range, current};
        } else {
            reader.add("/area", "/window", QStringLiteral("text"), window);
            reader.add("/content", "/area", QStringLiteral("filler"), window.adjusted(1, 1, -16, -1));
            reader.add("/hidden", "/area", QStringLiteral("filler"), QRect());
            reader.add("/hbar", "/hidden", QStringLiteral("scroll bar"), QRect())
                .value = KestrunePlatform::AccessibleValue{0, 0, 0};
            reader.add("/barholder", "/area", QStringLiteral("filler"), bar);
            reader.add("/bar", "/barholder", QStringLiteral("scroll bar"), bar).value =
                KestrunePlatform::AccessibleValue{0, range, current};
        }
    }

    void setCurrent(double current) { reader.nodes["/bar"].value->current = current; }

    QRect window;
    FakeAccessibilityReader reader;
};

} // namespace KestruneTest
