#pragma once
// For tests that drive the real kestrune's editor: taking an area capture and opening it with the
// card's Edit row, finding the editor's window and clicking on the display.
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorToolbarView.h"
#include "app/editor/EditorWindow.h"
#include "app/panels/CardActionButton.h"
#include "app/panels/CornerCardView.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/ScreenGrab.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

namespace KestruneTest {

// Windows on the display titled exactly "Kestrune" that are mapped.
inline QStringList editorWindows()
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^Kestrune$"});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Where the card's Edit row is, in the card: the card lays its rows out with the bundled fonts.
inline QPoint editInCard()
{
    Kestrune::InstrumentTheme::registerBundledFonts();
    Kestrune::CornerCardView card(QImage(40, 30, QImage::Format_RGBA8888_Premultiplied), QStringLiteral("12:00:00"),
                                  std::nullopt);
    return card.editButton()->geometry().center();
}

// Takes an area capture dragged from `from` to `to` (300 × 200 at (100, 100) by default) and opens
// it in the editor with the card's Edit row; answers the session's id8 and the editor's window, or
// an empty string when a step failed. Lines logged by earlier captures of the same process are not
// taken for this one's.
inline std::pair<QString, QString> openEditorOnAreaCapture(KestruneTest::KestruneProcess& app,
                                                           QPoint from = QPoint(100, 100), QPoint to = QPoint(400, 300))
{
    // Waits for one more line holding the text than the log had when the capture began.
    const QString before = app.log();
    const auto waitForNew = [&](const QString& text) {
        return app.waitForLine(text, static_cast<int>(before.count(text)) + 1);
    };
    // The last match in the log.
    const auto lastMatch = [&](const QRegularExpression& expression) {
        QRegularExpressionMatch last;
        for (auto it = expression.globalMatch(app.log()); it.hasNext();) {
            last = it.next();
        }
        return last;
    };
    if (!xdotool({"key", "ctrl+shift+2"}) || !waitForNew(QStringLiteral("Kestrune overlay: cover "))) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    app.drain(600);
    const QPoint middle = (from + to) / 2;
    if (!xdotool({"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1", "mousemove",
                  QString::number(middle.x()), QString::number(middle.y()), "mousemove", QString::number(to.x()),
                  QString::number(to.y()), "mouseup", "1"})
        || !waitForNew(QStringLiteral("Kestrune card: shown ("))) {
        ADD_FAILURE() << app.logText();
        return {};
    }

    // The card's frame is logged bottom-up from the primary screen's bottom edge.
    static const QRegularExpression shown(QStringLiteral(R"(card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})"));
    const auto match = lastMatch(shown);
    if (!match.hasMatch()) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    const int cardX = match.captured(1).toInt();
    const int cardTop = primary.y() + primary.height() - match.captured(2).toInt() - match.captured(4).toInt();
    app.drain(800); // the card slides in
    const QPoint edit = QPoint(cardX, cardTop) + editInCard();
    if (!xdotool({"mousemove", QString::number(edit.x()), QString::number(edit.y()), "click", "1"})
        || !waitForNew(QStringLiteral("Kestrune editor: opened session "))) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    static const QRegularExpression opened(QStringLiteral(R"(Kestrune editor: opened session ([0-9A-F]{8}) \((\d+)x(\d+)\))"));
    const auto session = lastMatch(opened);
    if (!session.hasMatch()) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    EXPECT_EQ(session.captured(2), QString::number(to.x() - from.x()));
    EXPECT_EQ(session.captured(3), QString::number(to.y() - from.y()));
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune card: edit opened editor"))) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune editor: tool rail opens on Box"))) << app.logText();

    QStringList windows;
    if (!KestruneTest::waitUntil([&] {
            windows = editorWindows();
            return !windows.isEmpty();
        })) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    return {session.captured(1), windows.last()};
}

// The window's client area on the root window, as xwininfo reports it (xdotool's geometry of a
// framed window counts the frame in).
inline QRect windowGeometry(const QString& window)
{
    QProcess query;
    query.start(QStringLiteral("xwininfo"), {"-id", window});
    query.waitForFinished(5000);
    QRect frame;
    for (const QString& line : QString::fromUtf8(query.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        const QString key = line.section(QLatin1Char(':'), 0, 0).trimmed();
        if (key == QStringLiteral("Absolute upper-left X")) {
            frame.moveLeft(value.toInt());
        } else if (key == QStringLiteral("Absolute upper-left Y")) {
            frame.moveTop(value.toInt());
        } else if (key == QStringLiteral("Width")) {
            frame.setWidth(value.toInt());
        } else if (key == QStringLiteral("Height")) {
            frame.setHeight(value.toInt());
        }
    }
    return frame;
}

// Points kestrune at the test's accessibility bus. Qt 6.4 finds that bus through the session bus's
// launcher, not AT_SPI_BUS_ADDRESS.
inline void useAccessibilityBus(KestruneProcess& app, const AccessibilitySession& accessibility)
{
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"}) {
        app.setEnvironment(QString::fromLatin1(name), accessibility.environment().value(QString::fromLatin1(name)));
    }
}

// The first visible window whose name matches a pattern, waited for; empty when none showed.
inline QString visibleWindow(const QString& title)
{
    QString found;
    waitUntil([&] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", title});
        search.waitForFinished(5000);
        found = QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        return !found.isEmpty();
    });
    return found;
}

inline bool clickAt(QPoint point)
{
    return xdotool({"mousemove", "--sync", QString::number(point.x()), QString::number(point.y()), "click", "1"});
}

// A press at one point, a move through the middle to another and a release there.
inline bool dragFromTo(QPoint from, QPoint to)
{
    const QPoint middle = (from + to) / 2;
    return xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
                    "mousemove", "--sync", QString::number(middle.x()), QString::number(middle.y()), "mousemove",
                    "--sync", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"});
}

inline bool near(QColor a, std::uint32_t rgb, int tolerance)
{
    const QColor b = QColor::fromRgb(rgb);
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The bounding box, in the image, of the pixels near a colour.
inline QRect boxOf(const QImage& image, std::uint32_t rgb, int tolerance = 6)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (near(image.pixelColor(x, y), rgb, tolerance)) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

inline qint64 countNear(const QImage& image, const QRect& area, std::uint32_t rgb, int tolerance)
{
    qint64 count = 0;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            count += near(image.pixelColor(x, y), rgb, tolerance) ? 1 : 0;
        }
    }
    return count;
}

// The toolbar as kestrune lays it out in a window of that width, built here with the same fonts.
inline std::unique_ptr<Kestrune::EditorToolbarView> toolbarLaidOut(int width)
{
    Kestrune::InstrumentTheme::registerBundledFonts();
    auto toolbar = std::make_unique<Kestrune::EditorToolbarView>(
        QStringLiteral("12:00:00"), QStringLiteral("CAPTURE"), KestruneKit::AnnotationColor::optic,
        KestruneKit::AnnotationWeight::regular, [] {}, [] {}, [](KestruneKit::AnnotationColor) {},
        [](KestruneKit::AnnotationWeight) {}, [](const std::optional<KestruneKit::FrameStyle>&) {});
    toolbar->resize(width, Kestrune::EditorWindow::toolbarHeight);
    toolbar->layoutControls();
    return toolbar;
}

} // namespace KestruneTest
