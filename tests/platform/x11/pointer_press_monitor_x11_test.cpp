#include "platform/x11/PointerPressMonitor.h"

#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

using namespace KestrunePlatform;
using KestruneTest::waitUntil;
using KestruneTest::xdotool;

// The usual receiver closes whatever the press dismissed and drops the monitor from its slot;
// presses still queued behind that one must not be read from the freed connection.
TEST(PointerPressMonitorTest, AReceiverMayDeleteTheMonitorFromItsSlot)
{
    auto monitor = PointerPressMonitor::create();
    ASSERT_TRUE(monitor) << "the fixture display has XInput 2";
    int presses = 0;
    QObject::connect(monitor.get(), &PointerPressMonitor::pressed, monitor.get(),
                     [&](const PointerPressMonitor::Press& press) {
                         EXPECT_EQ(press.button, 1);
                         ++presses;
                         monitor.reset();
                     });
    // Three presses reach the monitor's connection before Qt reads any of them.
    ASSERT_TRUE(xdotool({"mousemove", "300", "700", "click", "--repeat", "3", "--delay", "1", "1"}));
    ASSERT_TRUE(waitUntil([&] { return presses > 0; }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(monitor, nullptr);
}

TEST(PointerPressMonitorTest, ReportsEveryPrimaryPressWithItsPosition)
{
    auto monitor = PointerPressMonitor::create();
    ASSERT_TRUE(monitor);
    std::vector<PointerPressMonitor::Press> seen;
    QObject::connect(monitor.get(), &PointerPressMonitor::pressed, monitor.get(),
                     [&](const PointerPressMonitor::Press& press) { seen.push_back(press); });
    ASSERT_TRUE(xdotool({"mousemove", "310", "650", "click", "--repeat", "2", "--delay", "1", "1"}));
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0].position, QPoint(310, 650));
    EXPECT_EQ(seen[1].button, 1);
}
