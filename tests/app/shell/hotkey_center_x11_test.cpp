// The hot-key centre over the real X11 service, pressed through XTest.
#include "app/shell/HotkeyCenter.h"

#include "tests/app/common/PreferencesFixture.h"
#include "tests/support/Deadlines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

using namespace Kestrune;

namespace {

class HotkeyCenterX11Test : public PreferencesFixture {
protected:
    // Blocks until xdotool has ended and requires exit code 0. The ASSERT leaves only this helper,
    // so the test goes on after a failed press.
    void press(const QString& chord) { ASSERT_EQ(QProcess::execute("xdotool", {"key", chord}), 0); }
    // The count is the total since the test began, as fired is never cleared. Events are handled
    // only in here, so a press is not seen before this is called.
    bool waitFor(std::size_t count, int milliseconds = 2000)
    {
        QElapsedTimer timer;
        timer.start();
        while (fired.size() < count && timer.elapsed() < KestruneTest::deadline(milliseconds)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return fired.size() >= count;
    }
    std::vector<HotkeyAction> fired;
};

} // namespace

TEST_F(HotkeyCenterX11Test, SuspendedChordsDoNothingUntilResumed)
{
    // A chord of our own, so that a kestrune running beside this test holds nothing of it.
    writeSettings({{"hotkeys", QJsonObject{{"reopenLast", QJsonObject{{"keyCode", 0x65}, {"modifiers", 0x1200}}}}}});
    HotkeyCenter center;
    const auto registered = center.start([this](const HotkeyAction& action) { fired.push_back(action); });
    const HotkeyAction reopen = HotkeyAction::make(HotkeyAction::Case::reopenLast);
    ASSERT_TRUE(registered.contains(reopen));

    press("ctrl+shift+F9");
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(fired[0], reopen);

    center.suspendForRecording();
    press("ctrl+shift+F9");
    // Here the wait is meant to run out, so a short one keeps the test quick.
    EXPECT_FALSE(waitFor(2, 300));
    center.resumeFromRecording();
    press("ctrl+shift+F9");
    // The total reaches 2 only through the press after resuming, as the one made while suspended
    // was not counted.
    EXPECT_TRUE(waitFor(2));
    center.unregisterAll();
}
