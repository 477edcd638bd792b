// Reads a real GTK window's accessibility tree over a private accessibility bus.
#include "platform/accessibility/AccessibilityReader.h"
#include "tests/support/GtkWindowSuite.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <csignal>

using namespace KestrunePlatform;
using Timeout = AccessibilityReader::Timeout;

namespace {

// Generous, for reads that should succeed; the time-out test passes its own short limit.
constexpr Timeout timeout{2000};

class AccessibilityReaderTest : public KestruneTest::GtkWindowSuite {
protected:
    // value() throws when no element has the name, which fails the test there instead of reading
    // an empty result. The reader and app come from the suite.
    AccessibleElement named(const QString& name) { return KestruneTest::findNamed(*reader, *app, name).value(); }
};

} // namespace

TEST_F(AccessibilityReaderTest, ReadsRolesChildrenParentsAndInterfaces)
{
    const auto windows = reader->children(*app, timeout);
    ASSERT_TRUE(windows);
    // Exactly one window, so first() below and in the other tests is the window meant.
    ASSERT_EQ(windows->size(), 1);
    EXPECT_EQ(reader->roleName(windows->first(), timeout), QStringLiteral("frame"));
    EXPECT_EQ(reader->parent(windows->first(), timeout), *app);
    // Above the application is the registry's desktop.
    const auto desktop = reader->parent(*app, timeout);
    ASSERT_TRUE(desktop);
    // The desktop lives on another bus connection than the application, so a parent must carry its
    // own bus name and not inherit the child's.
    EXPECT_NE(desktop->bus, app->bus);
    EXPECT_EQ(desktop->path, QStringLiteral("/org/a11y/atspi/accessible/root"));

    const auto wide = named(QStringLiteral("wide-17"));
    const auto children = reader->children(wide, timeout);
    ASSERT_TRUE(children);
    EXPECT_EQ(children->size(), 17);
    EXPECT_EQ(reader->roleName(children->first(), timeout), QStringLiteral("label"));
    // Goes down and back up: the parent of a child must equal the element it was reached from, bus
    // and path alike.
    EXPECT_EQ(reader->parent(children->first(), timeout), wide);
    EXPECT_EQ(reader->roleName(named(QStringLiteral("big-pane")), timeout), QStringLiteral("scroll pane"));

    const auto interfaces = reader->interfaces(wide, timeout);
    ASSERT_TRUE(interfaces);
    EXPECT_TRUE(interfaces->contains(QStringLiteral("org.a11y.atspi.Component")));
    const auto state = reader->state(windows->first(), timeout);
    ASSERT_TRUE(state);
    EXPECT_TRUE(*state & (1ULL << 30)); // visible
}

TEST_F(AccessibilityReaderTest, ExtentsHitTestsAndTextBounds)
{
    const auto leaf = named(QStringLiteral("deep-leaf"));
    const auto leafExtents = reader->extents(leaf, timeout);
    ASSERT_TRUE(leafExtents);
    EXPECT_GT(leafExtents->width(), 0);
    const auto window = reader->children(*app, timeout)->first();
    const auto windowExtents = reader->extents(window, timeout);
    ASSERT_TRUE(windowExtents);
    // Holds only if both rectangles use the same coordinate origin, which the hit test below also
    // needs.
    EXPECT_TRUE(windowExtents->contains(*leafExtents));

    // The window answers its direct child at the point only: going down reaches the leaf.
    AccessibleElement current = window;
    int steps = 0;
    // The bound of 64 ends the walk even if elements kept answering each other. A null child means
    // that nothing lies deeper, so steps counts the descents made.
    for (; steps < 64; ++steps) {
        const auto child = reader->accessibleAtPoint(current, leafExtents->center(), timeout);
        ASSERT_TRUE(child);
        if (child->isNull()) {
            break;
        }
        current = *child;
    }
    EXPECT_EQ(current, leaf);
    // Checks that the walk really went level by level: a reader that jumped straight to the leaf
    // would reach it with steps at 1.
    EXPECT_GE(steps, 40);

    const auto text = named(QStringLiteral("text-label"));
    const auto textExtents = reader->extents(text, timeout);
    // From offset 0, 5 takes in "hello" of "hello text", so its width must lie strictly between
    // zero and the whole label's.
    const auto range = reader->rangeExtents(text, 0, 5, timeout);
    ASSERT_TRUE(range);
    ASSERT_TRUE(textExtents);
    EXPECT_GT(range->width(), 0);
    EXPECT_LT(range->width(), textExtents->width());
    // Allows one pixel on each side for rounding: a label at 10,20 sized 100x16 is widened to 9,19
    // sized 102x18.
    EXPECT_TRUE(textExtents->adjusted(-1, -1, 1, 1).contains(*range));
    // "hello text": ten characters; an element without text has no count (GTK answers a plain
    // failure, not a missing interface).
    EXPECT_EQ(reader->characterCount(text, timeout), 10);
    // The result holds no value at all, which differs from a count of zero.
    EXPECT_FALSE(reader->characterCount(window, timeout));
}

TEST_F(AccessibilityReaderTest, MissingInterfacesAndVanishedObjectsAreErrorsByName)
{
    // The application element has no geometry.
    const auto extents = reader->extents(*app, timeout);
    ASSERT_FALSE(extents);
    EXPECT_EQ(extents.error().name, AccessibilityErrorNames::unknownMethod);
    // The bus name is the live application's and only the path is made up, so the error must speak
    // of the object, not of a lost application.
    const auto gone = reader->roleName(AccessibleElement{app->bus, QStringLiteral("/org/a11y/atspi/accessible/99999")}, timeout);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().name, AccessibilityErrorNames::unknownObject);
}

TEST_F(AccessibilityReaderTest, AStoppedApplicationCostsOneTimeOut)
{
    // Read before the stop, since this call needs the application to answer.
    const auto window = reader->children(*app, timeout)->first();
    ::kill(static_cast<pid_t>(helper->processId()), SIGSTOP);
    // A process under SIGSTOP keeps its bus connection, so the bus reports no loss and only the
    // time-out can end the read.
    QElapsedTimer timer;
    timer.start();
    const auto role = reader->roleName(window, Timeout(100));
    const qint64 elapsed = timer.elapsed();
    ::kill(static_cast<pid_t>(helper->processId()), SIGCONT);
    // The checks wait until the helper runs again: a failed ASSERT leaves the test at once and
    // would otherwise leave it stopped.
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().name, AccessibilityErrorNames::noReply);
    // The floor shows that the reader really waited, with 10 ms of tolerance; the ceiling leaves
    // 300 ms over the limit for a busy machine.
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 400);
    // The same reader and element work again, so a timed-out read does not spoil the connection.
    EXPECT_EQ(reader->roleName(window, timeout), QStringLiteral("frame"));
}

TEST(AccessibilityReaderWithoutBusTest, EveryReadFailsWithoutACrash)
{
    // Making the reader succeeds even without a bus; the failure shows at the first read.
    const auto reader = makeDBusAccessibilityReader(QStringLiteral("unix:path=/nonexistent/kestrune-bus"));
    const auto apps = reader->applications(timeout);
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error().kind, AccessibilityError::Kind::error);
    // A read of one element must fail as well, even though no listing ever gave this address.
    EXPECT_FALSE(reader->roleName(AccessibleElement{":1.1", "/x"}, timeout));
}

TEST(AccessibilityReaderWithoutBusTest, ALauncherlessSessionHasNoAccessibilityBus)
{
    // A session bus where nobody answers for the accessibility bus.
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    // Unlike the test above, the connection itself works here; what fails is finding the
    // accessibility bus through it.
    const auto reader = makeDBusAccessibilityReader(address);
    EXPECT_FALSE(reader->applications(timeout));
    daemon.kill();
    // Waits for the daemon to end before its QProcess is destroyed.
    daemon.waitForFinished(5000);
}
